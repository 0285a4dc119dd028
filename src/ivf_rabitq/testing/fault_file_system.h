// A FileSystem wrapper for crash and fault tests (linked into tests only).
//
// Faults: it counts every operation that changes the disk and can
//   - fail the N-th such operation with an I/O error (`fail_at`), and optionally every one
//     after it (`crash_at`: the process is "dead" from then on, nothing more reaches disk);
//   - make a failing append write part of its bytes first and then report "No space left on
//     device" (`set_short_appends`), as a full disk or a split write would.
//
// Power loss: below a tracked root (`track`) it keeps a model of what stable storage holds,
// as the kernel would after a power cut (the model LevelDB's fault-injection env and SQLite's
// crash VFS use):
//   - a file's data is durable only up to its last successful sync; a failed sync loses the
//     unsynced bytes for good (EIO semantics: the kernel drops the dirty pages and a later
//     sync succeeds without them, so they come back as zeros);
//   - creates, renames and unlinks of directory entries are durable only once their
//     directory was synced; a new directory's own entry needs its parent synced;
// and `power_loss()` rewrites the tree below the root with exactly that durable image.
// Everything below the root must be written through this wrapper between `track` and
// `power_loss` (files that appear behind its back are adopted as durable).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // A failing append first writes the first half of its bytes, then fails with ENOSPC.
  void set_short_appends(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    short_appends_ = on;
  }
  // The next sync of a file named `name` (in any directory) fails with EIO, losing that
  // file's unsynced bytes, independently of fail_at/crash_at. Empty: none.
  void fail_next_sync_of(std::string name) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_sync_of_ = std::move(name);
  }
  // Number of mutating operations seen so far (successful or failed).
  uint64_t op_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ops_;
  }
  // Forgets the counters and the scheduled fault (not the durability model).
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    ops_ = 0;
    fail_at_ = 0;
    crash_ = false;
  }

  // Starts modelling stable storage below `root`, taking everything there now as durable
  // (the root's own directory entry included). Replaces an earlier model.
  Status track(const platform::Path& root);
  // Simulated power cut: the tree below the root becomes exactly what was durable, and the
  // model starts afresh from it; the fault schedule is cleared. Open files and maps of the
  // old tree must be gone (they would point at replaced files).
  Status power_loss();

  Result<std::unique_ptr<platform::ReadableFile>> open_readable(const platform::Path& path) override {
    return base_.open_readable(path);
  }
  Result<std::vector<uint8_t>> read_file(const platform::Path& path) override {
    return base_.read_file(path);
  }
  Result<std::unique_ptr<platform::WritableFile>> open_writable(const platform::Path& path,
                                                                bool append) override;
  Result<std::unique_ptr<platform::LockFile>> open_lock_file(const platform::Path& path) override;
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

  // One file or directory of the model (an inode: renames move it, syncs follow it).
  struct Node {
    bool is_dir = false;
    std::vector<uint8_t> data;     // file: what reads see now
    std::vector<uint8_t> durable;  // file: what a power loss keeps
    // file: byte ranges whose write-back failed; they reach disk as zeros at a later sync
    std::vector<std::pair<uint64_t, uint64_t>> lost;
    std::map<std::string, std::shared_ptr<Node>> entries;          // directory: now
    std::map<std::string, std::shared_ptr<Node>> durable_entries;  // directory: last sync
  };
  using NodePtr = std::shared_ptr<Node>;

  // Called by the wrapped files; public for them only. Requires nothing held.
  Status file_append(const NodePtr& node, platform::WritableFile& base,
                     std::span<const uint8_t> data);
  Status file_sync(const NodePtr& node, platform::WritableFile& base, const std::string& name);

 private:
  // Counts one mutating operation and tells whether it fails. Requires mu_.
  bool next_op_fails();
  // With KORVANE_FAULT_TRACE set, one line per operation on standard error. Requires mu_.
  void trace(const char* what, const platform::Path& path);
  // The model's directory at `dir`, adopting it from disk when the model lacks it; null when
  // `dir` is not below (or at) the root. Requires mu_.
  Node* dir_node(const platform::Path& dir);
  // The entry `name` of `dir`, adopting it from disk when only the disk has it. Requires mu_.
  NodePtr entry(Node& dir, const platform::Path& path);
  NodePtr snapshot(const platform::Path& path);
  Status materialize(const Node& dir, const platform::Path& path);

  platform::FileSystem& base_;
  mutable std::mutex mu_;
  uint64_t ops_ = 0;
  uint64_t fail_at_ = 0;
  bool crash_ = false;
  bool short_appends_ = false;
  std::string fail_sync_of_;
  std::optional<platform::Path> root_;
  NodePtr root_node_;
};

}  // namespace korvane::testing
