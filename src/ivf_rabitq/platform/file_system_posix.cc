// POSIX implementation of the file-system seam (Linux: flock, mmap, fdatasync, rename).
// Every descriptor is opened with O_CLOEXEC so children started by the host never inherit
// our locks or log file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "ivf_rabitq/platform/file_system.h"

namespace korvane::platform {

namespace {

Error last_error() { return Error::from_errno(errno); }

// read(2) retried on EINTR: bytes read (0 at end of file), or -1 with errno set.
ssize_t retry_read(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileStat to_file_stat(const struct stat& st) {
  FileStat out;
  out.size_bytes = static_cast<uint64_t>(st.st_size);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  return out;
}

// Opens a file that must be a regular one. O_NONBLOCK makes the open of a FIFO return at once
// (it would otherwise wait for a peer) and has no effect on regular files; anything that is
// not a regular file is refused. -1 with `*error` set on failure.
int open_regular(const char* path, int flags, mode_t mode, std::optional<Error>* error) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO opened for writing without a reader: it is still not a file.
    *error = errno == ENXIO ? Error::invalid_data(kNotRegularFile) : last_error();
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = last_error();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? Error::from_errno(EISDIR) : Error::invalid_data(kNotRegularFile);
    ::close(fd);
    return -1;
  }
  return fd;
}

Status write_fully(int fd, const uint8_t* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status();
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, bool append) : fd_(fd), append_(append) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status append(std::span<const uint8_t> data) override {
    if (fd_ < 0) return Error::from_errno(EBADF);
    if (!append_) {
      KORVANE_RETURN_IF_ERROR(write_fully(fd_, data.data(), data.size()));
      written_ += data.size();
      return Status();
    }
    // Append mode: one write() or a failure. Finishing a short write with a second write
    // would let another process's append land in between, splitting a log record; the torn
    // bytes left instead are skipped by replay like a crash's.
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    if (static_cast<size_t>(n) != data.size()) return Error::from_errno(ENOSPC);
    return Status();
  }
  Status sync() override {
    if (fd_ < 0) return Error::from_errno(EBADF);
    int rc;
    do {
      rc = ::fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? Status() : last_error();
  }
  void start_writeback() override {
    // Only a truncated file knows which range it wrote; an append-mode file is the log,
    // which syncs itself.
    if (fd_ < 0 || append_ || written_ == hinted_) return;
    (void)::sync_file_range(fd_, static_cast<off_t>(hinted_),
                            static_cast<off_t>(written_ - hinted_), SYNC_FILE_RANGE_WRITE);
    hinted_ = written_;
  }
  Result<uint64_t> size() override {
    struct stat st;
    if (fd_ < 0) return Error::from_errno(EBADF);
    if (::fstat(fd_, &st) != 0) return last_error();
    return static_cast<uint64_t>(st.st_size);
  }
  Status close() override {
    if (fd_ < 0) return Error::from_errno(EBADF);
    int rc = ::close(fd_);
    fd_ = -1;
    // Linux closes the descriptor even when close reports EINTR; never retry.
    return (rc == 0 || errno == EINTR) ? Status() : last_error();
  }

 private:
  int fd_;
  bool append_;
  uint64_t written_ = 0;  // bytes written through this descriptor (truncated files)
  uint64_t hinted_ = 0;   // bytes handed to start_writeback so far
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }
  Result<size_t> read(void* buffer, size_t n) override {
    const ssize_t got = retry_read(fd_, buffer, n);
    if (got < 0) return last_error();
    return static_cast<size_t>(got);
  }
  Result<size_t> read_at(uint64_t offset, void* buffer, size_t n) override {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, static_cast<uint8_t*>(buffer) + done, n - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return last_error();
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  Result<FileStat> stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_error();
    return to_file_stat(st);
  }

 private:
  int fd_;
};

class PosixLockFile final : public LockFile {
 public:
  explicit PosixLockFile(int fd) : fd_(fd) {}
  ~PosixLockFile() override { ::close(fd_); }
  Status lock_shared() override { return lock(LOCK_SH); }
  Status lock_exclusive() override { return lock(LOCK_EX); }
  Status unlock() override { return lock(LOCK_UN); }

 private:
  // flock locks belong to the open file description, which gives exactly the per-opening
  // semantics we need (fcntl record locks are per process and would merge openings).
  Status lock(int op) {
    int rc;
    do {
      rc = ::flock(fd_, op);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? Status() : last_error();
  }
  int fd_;
};

Status remove_tree_at(int parent_fd, const char* name);

Status remove_dir_contents(int dir_fd) {
  // fdopendir takes ownership of its descriptor, so give it a duplicate.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return last_error();
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    Error e = last_error();
    ::close(dup_fd);
    return e;
  }
  Status result;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    Status st = remove_tree_at(dir_fd, entry->d_name);
    if (!st.ok() && result.ok()) result = st;
  }
  ::closedir(dir);
  return result;
}

Status remove_tree_at(int parent_fd, const char* name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : last_error();
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    Status inner = remove_dir_contents(fd);
    ::close(fd);
    if (!inner.ok()) return inner;
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    return Status();
  }
  if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return last_error();
  return Status();
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<ReadableFile>> open_readable(const Path& path) override {
    std::optional<Error> error;
    int fd = open_regular(path.c_str(), O_RDONLY, 0, &error);
    if (fd < 0) return std::move(*error);
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd));
  }

  Result<std::vector<uint8_t>> read_file(const Path& path) override {
    std::optional<Error> error;
    int fd = open_regular(path.c_str(), O_RDONLY, 0, &error);
    if (fd < 0) return std::move(*error);
    std::vector<uint8_t> out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // Only a hint: the file may change while we read; the loop reads to end of file.
      out.reserve(static_cast<size_t>(st.st_size));
    }
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = retry_read(fd, buffer, sizeof(buffer));
      if (got < 0) {
        Error e = last_error();
        ::close(fd);
        return e;
      }
      if (got == 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    ::close(fd);
    return out;
  }

  Result<std::vector<uint8_t>> read_file_prefix(const Path& path, size_t max_bytes) override {
    std::optional<Error> error;
    int fd = open_regular(path.c_str(), O_RDONLY, 0, &error);
    if (fd < 0) return std::move(*error);
    std::vector<uint8_t> out(max_bytes);
    size_t have = 0;
    while (have < max_bytes) {
      const ssize_t got = retry_read(fd, out.data() + have, max_bytes - have);
      if (got < 0) {
        Error e = last_error();
        ::close(fd);
        return e;
      }
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
    ::close(fd);
    out.resize(have);
    return out;
  }

  Result<std::unique_ptr<WritableFile>> open_writable(const Path& path, bool append) override {
    int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    std::optional<Error> error;
    int fd = open_regular(path.c_str(), flags, 0644, &error);
    if (fd < 0) return std::move(*error);
    // Back to blocking writes: a full disk must fail the write, not make it retry.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, append));
  }

  Result<std::unique_ptr<LockFile>> open_lock_file(const Path& path) override {
    int fd = retry_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return last_error();
    return std::unique_ptr<LockFile>(new PosixLockFile(fd));
  }

  Result<MappedFile> map_file(const Path& path, bool prefault) override {
    std::optional<Error> error;
    int fd = open_regular(path.c_str(), O_RDONLY, 0, &error);
    if (fd < 0) return std::move(*error);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      Error e = last_error();
      ::close(fd);
      return e;
    }
    if (st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      ::close(fd);
      return Error::invalid_data("memory map length overflows isize");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) {
      // mmap of a zero-length file fails with EINVAL: an empty file is an empty span.
      ::close(fd);
      return MappedFile();
    }
    int flags = MAP_SHARED;
    if (prefault) flags |= MAP_POPULATE;
    void* base = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
    Error map_error = last_error();
    ::close(fd);  // the mapping stays valid without the descriptor
    if (base == MAP_FAILED) return map_error;
    return MappedFile(static_cast<const uint8_t*>(base), size, base, size);
  }

  Result<FileStat> stat(const Path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return to_file_stat(st);
  }

  bool exists(const Path& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return Status();
  }

  Status remove_file(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return Status();
  }

  Status remove_tree(const Path& path) override {
    Path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    const Path name = path.filename();
    if (name.empty()) return Error::from_errno(EINVAL);
    int parent_fd = retry_open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (parent_fd < 0) return errno == ENOENT ? Status() : last_error();
    Status st = remove_tree_at(parent_fd, name.c_str());
    ::close(parent_fd);
    return st;
  }

  Status create_dir(const Path& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
        return Error::from_errno(EEXIST);
      }
      return last_error();
    }
    return Status();
  }

  Result<std::vector<std::string>> list_dir(const Path& path) override {
    int fd = retry_open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return last_error();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      Error e = last_error();
      ::close(fd);
      return e;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }

  Status sync_dir(const Path& path) override {
    int fd = retry_open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return last_error();
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    Error e = last_error();
    ::close(fd);
    return rc == 0 ? Status() : Status(e);
  }
};

}  // namespace

FileSystem& default_file_system() {
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed: used at exit too
  return *fs;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, map_len_);
    data_ = other.data_;
    size_ = other.size_;
    base_ = other.base_;
    map_len_ = other.map_len_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.base_ = nullptr;
    other.map_len_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(base_, map_len_);
}

void MappedFile::drop_resident_pages() const {
  // The mapping is private and read-only, so dropping its pages loses nothing: the next
  // access reads them again from the page cache. Failure only leaves them resident.
  if (base_ != nullptr) (void)::madvise(base_, map_len_, MADV_DONTNEED);
}

}  // namespace korvane::platform
