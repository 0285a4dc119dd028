/*
 * Wraps a real file system so that tests can make a chosen operation fail and can act out a power
 * loss. Beside the real files it keeps a tree of nodes for one tracked root, each node pairing its
 * current state with its durable state. Writes and name changes reach the current state; a file
 * sync makes bytes durable, a directory sync makes names durable. Counted operations ask
 * next_op_fails before they touch the disk. power_loss wipes the root, writes back the durable
 * state alone and tracks the result anew, so track must succeed first. One mutex guards the tree
 * and the counters.
 */
#include "ivf_rabitq/testing/fault_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace korvane::testing {

namespace {

using platform::Path;

// A trailing slash survives lexically_normal and would leave filename() empty, so "/t/a/" becomes
// "/t/a"; a lone "/" is kept. Works on the text alone and resolves no symbolic links.
Path normal(const Path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return Path(s);
}

// Routes append and sync through the file system, so both are counted and update the node, while
// size and close go straight to the base file. Holds a plain reference, so the FaultFileSystem
// must outlive it. The shared node keeps the handle tied to its file across a rename.
class FaultWritableFile final : public platform::WritableFile {
 public:
  FaultWritableFile(FaultFileSystem& fs, FaultFileSystem::NodePtr node, std::string name,
                    std::unique_ptr<platform::WritableFile> base)
      : fs_(fs), node_(std::move(node)), name_(std::move(name)), base_(std::move(base)) {}

  Status append(std::span<const uint8_t> data) override {
    return fs_.file_append(node_, *base_, data);
  }
  Status sync() override { return fs_.file_sync(node_, *base_, name_); }
  Result<uint64_t> size() override { return base_->size(); }
  Status close() override { return base_->close(); }

 private:
  FaultFileSystem& fs_;
  FaultFileSystem::NodePtr node_;  // null outside the tracked tree
  std::string name_;
  std::unique_ptr<platform::WritableFile> base_;
};

class FaultLockFile final : public platform::LockFile {
 public:
  explicit FaultLockFile(std::unique_ptr<platform::LockFile> base) : base_(std::move(base)) {}
  Status lock_shared() override { return base_->lock_shared(); }
  Status lock_exclusive() override { return base_->lock_exclusive(); }
  Status unlock() override { return base_->unlock(); }

 private:
  std::unique_ptr<platform::LockFile> base_;
};

}  // namespace

// Call once per operation with mu_ held: it counts even when no fault is armed (fail_at_ of 0).
// With fail_at_ at 3, operation 3 alone fails; with crash_ set as well, operations 4, 5 and onward
// fail too.
bool FaultFileSystem::next_op_fails() {
  ++ops_;
  return fail_at_ != 0 && (ops_ == fail_at_ || (crash_ && ops_ > fail_at_));
}

void FaultFileSystem::trace(const char* what, const Path& path) {
  // The environment is read on the first call only, so setting the variable later has no effect.
  static const bool on = std::getenv("KORVANE_FAULT_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "[fault fs] %llu %s %s\n", static_cast<unsigned long long>(ops_), what, path.c_str());
}

FaultFileSystem::NodePtr FaultFileSystem::snapshot(const Path& path) {
  Result<platform::FileStat> st = base_.stat(path);
  if (!st.ok()) return nullptr;
  auto node = std::make_shared<Node>();
  if (st->is_directory) {
    node->is_dir = true;
    Result<std::vector<std::string>> names = base_.list_dir(path);
    if (names.ok()) {
      for (const std::string& name : *names) {
        if (NodePtr child = snapshot(path / name)) node->entries[name] = child;
      }
    }
    // The copied map shares the child nodes, so a file synced later is durable through both maps;
    // only the sets of names can drift apart.
    node->durable_entries = node->entries;
  } else {
    Result<std::vector<uint8_t>> bytes = base_.read_file(path);
    if (bytes.ok()) node->data = std::move(bytes).value();
    node->durable = node->data;
  }
  return node;
}

Status FaultFileSystem::track(const Path& root) {
  std::lock_guard<std::mutex> lock(mu_);
  root_ = normal(root);
  root_node_ = snapshot(*root_);
  // A missing root and a root that is a file both end here, leaving nothing tracked.
  if (!root_node_ || !root_node_->is_dir) {
    root_.reset();
    root_node_.reset();
    return Error::from_errno(ENOTDIR);
  }
  return Status();
}

// Walks down from the root by name: with root /t, the path /t/a/b visits /t/a, then /t/a/b, and
// the root itself gives ".". Null means untracked, and callers then use the base file system
// alone.
FaultFileSystem::Node* FaultFileSystem::dir_node(const Path& dir) {
  if (!root_) return nullptr;
  const Path rel = normal(dir).lexically_relative(*root_);
  if (rel.empty()) return nullptr;
  Node* node = root_node_.get();
  Path at = *root_;
  for (const Path& part : rel) {
    if (part == ".") continue;
    if (part == "..") return nullptr;
    at /= part;
    NodePtr child = entry(*node, at);
    if (!child || !child->is_dir) return nullptr;
    node = child.get();
  }
  return node;
}

// A name absent from entries is looked up on disk and adopted as durable, so callers must ask
// before the base operation creates or moves the file.
FaultFileSystem::NodePtr FaultFileSystem::entry(Node& dir, const Path& path) {
  const std::string name = normal(path).filename().native();
  auto it = dir.entries.find(name);
  if (it != dir.entries.end()) return it->second;
  // Written behind our back (by a test's setup through the real file system): durable.
  NodePtr adopted = snapshot(path);
  if (adopted) {
    dir.entries[name] = adopted;
    dir.durable_entries[name] = adopted;
  }
  return adopted;
}

Result<std::unique_ptr<platform::WritableFile>> FaultFileSystem::open_writable(const Path& path,
                                                                              bool append) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool fails = next_op_fails();
  trace(append ? "open-append" : "open-trunc", path);
  if (fails) return Error::from_errno(EIO);
  Node* dir = dir_node(normal(path).parent_path());
  // Done before the base open: a file created by that open would otherwise be adopted as durable
  // and wrongly survive a power loss.
  NodePtr node = dir ? entry(*dir, path) : nullptr;
  KORVANE_ASSIGN_OR_RETURN(auto file, base_.open_writable(path, append));
  if (dir) {
    if (!node || node->is_dir) {
      node = std::make_shared<Node>();
      // Only the current names change, so until sync_dir on the parent a power loss drops the new
      // file.
      dir->entries[normal(path).filename().native()] = node;
    } else if (!append) {
      // The durable bytes stay, so a truncation that is not synced is undone by a power loss.
      node->data.clear();
      node->lost.clear();  // the pages that failed to reach the disk are discarded too
    }
  }
  return std::unique_ptr<platform::WritableFile>(
      new FaultWritableFile(*this, std::move(node), normal(path).filename().native(),
                            std::move(file)));
}

Result<std::unique_ptr<platform::LockFile>> FaultFileSystem::open_lock_file(const Path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Node* dir = dir_node(normal(path).parent_path());
  if (dir) (void)entry(*dir, path);
  KORVANE_ASSIGN_OR_RETURN(auto file, base_.open_lock_file(path));
  if (dir && !dir->entries.count(normal(path).filename().native())) {
    dir->entries[normal(path).filename().native()] = std::make_shared<Node>();
  }
  return std::unique_ptr<platform::LockFile>(new FaultLockFile(std::move(file)));
}

Status FaultFileSystem::file_append(const NodePtr& node, platform::WritableFile& base,
                                    std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool append_fails = next_op_fails();
  trace(append_fails ? "append FAILS" : "append", "");
  if (append_fails) {
    // A short append of 5 bytes writes 2 and reports ENOSPC; below 2 bytes there is no half to
    // write, so nothing is written.
    if (!short_appends_ || data.size() < 2) return Error::from_errno(EIO);
    const auto half = data.first(data.size() / 2);
    if (base.append(half).ok() && node) node->data.insert(node->data.end(), half.begin(), half.end());
    return Error::from_errno(ENOSPC);
  }
  KORVANE_RETURN_IF_ERROR(base.append(data));
  if (node) node->data.insert(node->data.end(), data.begin(), data.end());
  return Status();
}

Status FaultFileSystem::file_sync(const NodePtr& node, platform::WritableFile& base,
                                  const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  bool fails = next_op_fails();
  // Matches the file name in whatever directory and disarms itself, so a retry of the sync can
  // succeed.
  if (!fail_sync_of_.empty() && name == fail_sync_of_) {
    fail_sync_of_.clear();
    fails = true;
  }
  trace(fails ? "sync FAILS" : "sync", name);
  if (fails) {
    if (node) {
      // The dirty pages are dropped: what was not on disk yet never gets there.
      const bool extends = node->data.size() >= node->durable.size() &&
                           std::equal(node->durable.begin(), node->durable.end(),
                                      node->data.begin());
      // With 10 durable bytes and 16 current ones, [10, 16) is lost. If the durable bytes are no
      // longer a prefix, the whole file counts as lost.
      const uint64_t from = extends ? node->durable.size() : 0;
      if (node->data.size() > from) node->lost.emplace_back(from, node->data.size());
    }
    return Error::from_errno(EIO);
  }
  // Inside the tracked tree the model decides what is durable, so the disk is not asked
  // (real flushes would make crash loops slow).
  if (!node) KORVANE_RETURN_IF_ERROR(base.sync());
  if (node) {
    node->durable = node->data;
    // A later sync succeeds, yet the lost ranges read as zeros after a power loss. They stay
    // recorded so that further syncs do not revive them.
    for (const auto& [begin, end] : node->lost) {
      for (uint64_t i = begin; i < end && i < node->durable.size(); ++i) node->durable[i] = 0;
    }
  }
  return Status();
}

Status FaultFileSystem::rename(const Path& from, const Path& to) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool fails = next_op_fails();
  trace("rename", to);
  if (fails) return Error::from_errno(EIO);
  Node* src = dir_node(normal(from).parent_path());
  NodePtr node = src ? entry(*src, from) : nullptr;
  KORVANE_RETURN_IF_ERROR(base_.rename(from, to));
  if (src) src->entries.erase(normal(from).filename().native());
  if (Node* dst = dir_node(normal(to).parent_path())) {
    // The node moves with its durable bytes: a file renamed and followed by sync_dir, but never
    // synced itself, comes back empty.
    if (node) dst->entries[normal(to).filename().native()] = node;
  }
  return Status();
}

Status FaultFileSystem::remove_file(const Path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (next_op_fails()) return Error::from_errno(EIO);
  KORVANE_RETURN_IF_ERROR(base_.remove_file(path));
  if (Node* dir = dir_node(normal(path).parent_path())) {
    // The durable names still hold the file, so it returns after a power loss unless the directory
    // is synced first.
    dir->entries.erase(normal(path).filename().native());
  }
  return Status();
}

Status FaultFileSystem::remove_tree(const Path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (next_op_fails()) return Error::from_errno(EIO);
  KORVANE_RETURN_IF_ERROR(base_.remove_tree(path));
  if (Node* dir = dir_node(normal(path).parent_path())) {
    dir->entries.erase(normal(path).filename().native());
  }
  return Status();
}

Status FaultFileSystem::create_dir(const Path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (next_op_fails()) return Error::from_errno(EIO);
  KORVANE_RETURN_IF_ERROR(base_.create_dir(path));
  if (Node* dir = dir_node(normal(path).parent_path())) {
    const std::string name = normal(path).filename().native();
    if (!dir->entries.count(name)) {
      auto node = std::make_shared<Node>();
      node->is_dir = true;
      dir->entries[name] = node;
    }
  }
  return Status();
}

Status FaultFileSystem::sync_dir(const Path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool fails = next_op_fails();
  trace("sync_dir", path);
  if (fails) return Error::from_errno(EIO);
  Node* dir = dir_node(path);
  if (!dir) return base_.sync_dir(path);
  // Covers the names of this directory alone; file contents and subdirectories need their own
  // syncs.
  dir->durable_entries = dir->entries;
  return Status();
}

Status FaultFileSystem::materialize(const Node& dir, const Path& path) {
  for (const auto& [name, child] : dir.durable_entries) {
    const Path p = path / name;
    if (child->is_dir) {
      KORVANE_RETURN_IF_ERROR(base_.create_dir(p));
      KORVANE_RETURN_IF_ERROR(materialize(*child, p));
    } else {
      KORVANE_ASSIGN_OR_RETURN(auto file, base_.open_writable(p, /*append=*/false));
      KORVANE_RETURN_IF_ERROR(file->append(child->durable));
      KORVANE_RETURN_IF_ERROR(file->close());
    }
  }
  return Status();
}

Status FaultFileSystem::power_loss() {
  // The root is copied out because track takes mu_ itself, so the lock must be released before
  // that call.
  Path root;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fail_at_ = 0;
    crash_ = false;
    if (!root_) return Error::state("power_loss: no tracked root");
    root = *root_;
    KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> names, base_.list_dir(root));
    for (const std::string& name : names) KORVANE_RETURN_IF_ERROR(base_.remove_tree(root / name));
    KORVANE_RETURN_IF_ERROR(materialize(*root_node_, root));
  }
  // The fresh snapshot makes everything on disk durable and forgets lost ranges. Handles opened
  // earlier keep their old nodes, outside the new tree.
  return track(root);
}

}  // namespace korvane::testing
