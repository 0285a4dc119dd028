// The file-system seam: every file, directory, lock and memory map the core touches goes
// through a FileSystem, so tests can wrap it to fail the N-th operation or drop unsynced
// writes (testing/fault_file_system.h). file_system_posix.cc is the Linux implementation;
// another OS adds its own file_system_<os>.cc behind the same interface.
//
// Errors: failures are Error::from_errno(code) without the path in the message, rendered
// "<description> (os error <code>)"; callers add the context their messages need.
//
// Files are opened so that nothing can block the caller: a FIFO or device found where a file
// was expected is refused (kInvalidData kNotRegularFile) instead of waiting for a peer that
// may never come, while the caller holds the directory's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ivf_rabitq/base/result.h"

namespace korvane::platform {

using Path = std::filesystem::path;

// The error text of a read, map or write of something that is not a regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

struct FileStat {
  uint64_t size_bytes = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  bool is_directory = false;
  bool is_regular = false;  // a regular file (not a directory, FIFO, socket or device)
};

// A file opened for writing: either truncated-and-sequential or append-mode. Append-mode
// writes of one call land contiguously at the end even when other processes append to the
// same file (O_APPEND), which the write-ahead log relies on.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data`. A truncated file loops on short writes; an append-mode file makes
  // exactly one write call and reports a short write as an error (ENOSPC), so one append
  // never lands as two pieces with another writer's bytes between them.
  [[nodiscard]] virtual Status append(std::span<const uint8_t> data) = 0;
  // Flushes the file's data to stable storage (fdatasync).
  [[nodiscard]] virtual Status sync() = 0;
  // A hint: starts writing the bytes written so far to the device without waiting, so a
  // long stream's final sync() has less left to wait for. Not a durability step (only
  // sync() is), and it reports nothing; the default does nothing.
  virtual void start_writeback() {}
  // Current size of the file as seen through this descriptor.
  [[nodiscard]] virtual Result<uint64_t> size() = 0;
  // Closes the descriptor; further calls fail. The destructor closes silently.
  [[nodiscard]] virtual Status close() = 0;
};

// A file opened for sequential reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `n` bytes; returns 0 at end of file.
  [[nodiscard]] virtual Result<size_t> read(void* buffer, size_t n) = 0;
  // Reads up to `n` bytes at `offset` without moving the sequential position; fewer only at
  // end of file. Safe to call from several threads at once.
  [[nodiscard]] virtual Result<size_t> read_at(uint64_t offset, void* buffer, size_t n) = 0;
  [[nodiscard]] virtual Result<FileStat> stat() = 0;
};

// An open lock file carrying whole-file advisory locks that belong to this opening (not to
// the process): two openings in one process each hold their own shared lock, and closing
// one releases only its own. Locks block until granted. Destroying the object closes the
// file, which releases its lock.
class LockFile {
 public:
  virtual ~LockFile() = default;
  [[nodiscard]] virtual Status lock_shared() = 0;
  [[nodiscard]] virtual Status lock_exclusive() = 0;
  [[nodiscard]] virtual Status unlock() = 0;
};

// A read-only memory map of a whole file. An empty file maps as an empty span. Movable,
// unmaps on destruction.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const uint8_t* data, size_t size, void* base, size_t map_len)
      : data_(data), size_(size), base_(base), map_len_(map_len) {}
  MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // Tells the OS this process no longer needs the pages it touched: they leave its resident
  // set (the file's cached pages stay) and are read in again on the next access. A
  // long scan calls it behind itself so the whole file is never resident at once.
  void drop_resident_pages() const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* base_ = nullptr;  // what munmap needs; null for empty files and heap copies
  size_t map_len_ = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  [[nodiscard]] virtual Result<std::unique_ptr<ReadableFile>> open_readable(const Path& path) = 0;
  // Reads the whole file.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> read_file(const Path& path) = 0;
  // At most the first `max_bytes` bytes of a file (fewer when it is shorter). For small
  // fixed-size files read on hot paths: no size query and no read past what is wanted.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> read_file_prefix(const Path& path,
                                                                      size_t max_bytes) {
    Result<std::vector<uint8_t>> all = read_file(path);
    if (all.ok() && all->size() > max_bytes) all->resize(max_bytes);
    return all;
  }
  // Creates the file if missing; truncates it unless `append` (then every write appends).
  [[nodiscard]] virtual Result<std::unique_ptr<WritableFile>> open_writable(const Path& path,
                                                                            bool append) = 0;
  // Opens (creating if missing, never truncating) a lock file for reading and writing.
  [[nodiscard]] virtual Result<std::unique_ptr<LockFile>> open_lock_file(const Path& path) = 0;
  // Maps the whole file read-only; `prefault` asks for its pages to be read in at once.
  // A size that does not fit a signed 64-bit length fails with kInvalidData
  // "memory map length overflows isize".
  [[nodiscard]] virtual Result<MappedFile> map_file(const Path& path, bool prefault) = 0;
  [[nodiscard]] virtual Result<FileStat> stat(const Path& path) = 0;
  // True when something (file or directory) exists at `path`; errors count as absent.
  virtual bool exists(const Path& path) = 0;
  // Atomic rename; replaces an existing file target; fails for a non-empty directory target.
  [[nodiscard]] virtual Status rename(const Path& from, const Path& to) = 0;
  [[nodiscard]] virtual Status remove_file(const Path& path) = 0;
  // Removes a directory and everything below it; a missing path is success.
  [[nodiscard]] virtual Status remove_tree(const Path& path) = 0;
  // Creates one directory level; an existing directory is success.
  [[nodiscard]] virtual Status create_dir(const Path& path) = 0;
  // Names of the entries of a directory (no "." or ".."), in no particular order.
  [[nodiscard]] virtual Result<std::vector<std::string>> list_dir(const Path& path) = 0;
  // Flushes a directory's entries to stable storage (best effort on platforms without it).
  [[nodiscard]] virtual Status sync_dir(const Path& path) = 0;
};

// The process's real file system. Thread-safe; lives for the whole process.
FileSystem& default_file_system();

}  // namespace korvane::platform
