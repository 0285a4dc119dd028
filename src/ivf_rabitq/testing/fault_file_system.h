// A FileSystem wrapper for crash and fault tests (linked into tests only). It counts every
// operation that changes the disk and can
//   - fail the N-th such operation with an I/O error (`fail_at`), and optionally every one
//     after it (`crash_at`: the process is "dead" from then on, nothing more reaches disk);
//   - forget writes that were never synced (`drop_unsynced_writes`), truncating each file
//     written through it back to its length at its last sync, as a power loss would.
// Tests loop N over every operation of a publish or checkpoint and reopen each result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ivf_rabitq/platform/file_system.h"

namespace korvane::testing {

class FaultFileSystem final : public platform::FileSystem {
 public:
  explicit FaultFileSystem(platform::FileSystem& base) : base_(base) {}

  // Fails only the `n`-th mutating operation (1-based); 0 disables.
  void fail_at(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_at_ = n;
    crash_ = false;
  }
  // Fails the `n`-th mutating operation and every later one.
  void crash_at(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_at_ = n;
    crash_ = true;
  }
  // Number of mutating operations seen so far (successful or failed).
  uint64_t op_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ops_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    ops_ = 0;
    fail_at_ = 0;
    crash_ = false;
    synced_len_.clear();
  }
  // Truncates every file written through this wrapper to its length at its last sync
  // (files never synced become empty). Returns the first error, if any.
  Status drop_unsynced_writes();

  // Called by the wrapped files; public for them only.
  Status before_mutation(const char* what);
  void record_sync(const std::string& path, uint64_t len);
  void record_write(const std::string& path);

  Result<std::unique_ptr<platform::ReadableFile>> open_readable(const platform::Path& path) override {
    return base_.open_readable(path);
  }
  Result<std::vector<uint8_t>> read_file(const platform::Path& path) override {
    return base_.read_file(path);
  }
  Result<std::unique_ptr<platform::WritableFile>> open_writable(const platform::Path& path,
                                                                bool append) override;
  Result<std::unique_ptr<platform::LockFile>> open_lock_file(const platform::Path& path) override {
    return base_.open_lock_file(path);
  }
  Result<platform::MappedFile> map_file(const platform::Path& path, bool prefault) override {
    return base_.map_file(path, prefault);
  }
  Result<platform::FileStat> stat(const platform::Path& path) override { return base_.stat(path); }
  bool exists(const platform::Path& path) override { return base_.exists(path); }
  Status rename(const platform::Path& from, const platform::Path& to) override;
  Status remove_file(const platform::Path& path) override;
  Status remove_tree(const platform::Path& path) override;
  Status create_dir(const platform::Path& path) override;
  Result<std::vector<std::string>> list_dir(const platform::Path& path) override {
    return base_.list_dir(path);
  }
  Status sync_dir(const platform::Path& path) override;

 private:
  platform::FileSystem& base_;
  mutable std::mutex mu_;
  uint64_t ops_ = 0;
  uint64_t fail_at_ = 0;
  bool crash_ = false;
  // Files written through us: path -> length at the last sync (absent: never synced).
  std::map<std::string, uint64_t> synced_len_;
};

}  // namespace korvane::testing
