#include "ivf_rabitq/testing/fault_file_system.h"

#include <unistd.h>

#include <cerrno>

namespace korvane::testing {

namespace {

class FaultWritableFile final : public platform::WritableFile {
 public:
  FaultWritableFile(FaultFileSystem& fs, std::string path,
                    std::unique_ptr<platform::WritableFile> base)
      : fs_(fs), path_(std::move(path)), base_(std::move(base)) {}

  Status append(std::span<const uint8_t> data) override {
    KORVANE_RETURN_IF_ERROR(fs_.before_mutation("append"));
    fs_.record_write(path_);
    return base_->append(data);
  }
  Status sync() override {
    KORVANE_RETURN_IF_ERROR(fs_.before_mutation("sync"));
    KORVANE_RETURN_IF_ERROR(base_->sync());
    KORVANE_ASSIGN_OR_RETURN(uint64_t len, base_->size());
    fs_.record_sync(path_, len);
    return Status();
  }
  Result<uint64_t> size() override { return base_->size(); }
  Status close() override { return base_->close(); }

 private:
  FaultFileSystem& fs_;
  std::string path_;
  std::unique_ptr<platform::WritableFile> base_;
};

}  // namespace

Status FaultFileSystem::before_mutation(const char* what) {
  std::lock_guard<std::mutex> lock(mu_);
  ++ops_;
  if (fail_at_ != 0 && (ops_ == fail_at_ || (crash_ && ops_ > fail_at_))) {
    (void)what;
    return Error::from_errno(EIO);
  }
  return Status();
}

void FaultFileSystem::record_sync(const std::string& path, uint64_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  synced_len_[path] = len;
}

void FaultFileSystem::record_write(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  synced_len_.try_emplace(path, 0);
}

Result<std::unique_ptr<platform::WritableFile>> FaultFileSystem::open_writable(
    const platform::Path& path, bool append) {
  KORVANE_RETURN_IF_ERROR(before_mutation("open_writable"));
  KORVANE_ASSIGN_OR_RETURN(auto file, base_.open_writable(path, append));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A truncating open throws away what was synced before; an append keeps it.
    if (!append) {
      synced_len_[path.string()] = 0;
    } else if (!synced_len_.count(path.string())) {
      auto size = file->size();
      synced_len_[path.string()] = size.ok() ? *size : 0;
    }
  }
  return std::unique_ptr<platform::WritableFile>(
      new FaultWritableFile(*this, path.string(), std::move(file)));
}

Status FaultFileSystem::rename(const platform::Path& from, const platform::Path& to) {
  KORVANE_RETURN_IF_ERROR(before_mutation("rename"));
  KORVANE_RETURN_IF_ERROR(base_.rename(from, to));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = synced_len_.find(from.string());
  if (it != synced_len_.end()) {
    synced_len_[to.string()] = it->second;
    synced_len_.erase(it);
  }
  return Status();
}

Status FaultFileSystem::remove_file(const platform::Path& path) {
  KORVANE_RETURN_IF_ERROR(before_mutation("remove_file"));
  KORVANE_RETURN_IF_ERROR(base_.remove_file(path));
  std::lock_guard<std::mutex> lock(mu_);
  synced_len_.erase(path.string());
  return Status();
}

Status FaultFileSystem::remove_tree(const platform::Path& path) {
  KORVANE_RETURN_IF_ERROR(before_mutation("remove_tree"));
  return base_.remove_tree(path);
}

Status FaultFileSystem::create_dir(const platform::Path& path) {
  KORVANE_RETURN_IF_ERROR(before_mutation("create_dir"));
  return base_.create_dir(path);
}

Status FaultFileSystem::sync_dir(const platform::Path& path) {
  KORVANE_RETURN_IF_ERROR(before_mutation("sync_dir"));
  return base_.sync_dir(path);
}

Status FaultFileSystem::drop_unsynced_writes() {
  std::map<std::string, uint64_t> files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    files = synced_len_;
  }
  Status first;
  for (const auto& [path, len] : files) {
    if (!base_.exists(path)) continue;
    if (::truncate(path.c_str(), static_cast<off_t>(len)) != 0 && first.ok()) {
      first = Error::from_errno(errno);
    }
  }
  return first;
}

}  // namespace korvane::testing
