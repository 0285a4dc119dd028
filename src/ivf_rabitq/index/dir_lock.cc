#include "ivf_rabitq/index/dir_lock.h"

#include <cstring>
#include <string>

namespace korvane::index {

namespace {

constexpr std::string_view kManifest = "manifest.bin";
constexpr std::string_view kTempSuffix = ".writing.tmp";

platform::Path strip_trailing_separators(const platform::Path& dir) {
  std::string s = dir.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return platform::Path(s);
}

}  // namespace

platform::Path sibling_path(const platform::Path& dir, std::string_view suffix) {
  const platform::Path d = strip_trailing_separators(dir);
  const platform::Path name = d.filename();
  std::string base;
  if (!name.empty() && name != "." && name != "..") base = name.native();
  base.append(suffix);
  platform::Path parent = d.has_filename() && name != ".." ? d.parent_path() : platform::Path();
  if (parent.empty()) parent = ".";
  return parent / base;
}

Result<std::unique_ptr<platform::LockFile>> open_lock_file(platform::FileSystem& fs,
                                                         const platform::Path& dir) {
  return fs.open_lock_file(sibling_path(dir, ".lock"));
}

void sync_parent_dir(platform::FileSystem& fs, const platform::Path& path) {
  platform::Path parent = strip_trailing_separators(path).parent_path();
  if (parent.empty()) parent = ".";
  (void)fs.sync_dir(parent);
}

void recover_interrupted_swap(platform::FileSystem& fs, const platform::Path& dir) {
  const platform::Path staging = sibling_path(dir, ".compacting");
  const platform::Path old = sibling_path(dir, ".old");
  (void)fs.remove_tree(staging);

  if (fs.exists(old)) {
    if (fs.exists(dir / kManifest)) {
      // The swap completed; the previous version is no longer needed.
      (void)fs.remove_tree(old);
    } else if (fs.exists(old / kManifest)) {
      // Crash between the two renames: bring the previous version back.
      (void)fs.rename(old, dir);
      sync_parent_dir(fs, dir);
    } else {
      (void)fs.remove_tree(old);
    }
  }

  auto names = fs.list_dir(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (name.size() >= kTempSuffix.size() &&
        name.compare(name.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) == 0) {
      (void)fs.remove_file(dir / name);
    }
  }
}

bool ensure_manifest(platform::FileSystem& fs, const platform::Path& dir) {
  if (fs.exists(dir / kManifest)) return true;
  if (fs.exists(sibling_path(dir, ".old") / kManifest)) recover_interrupted_swap(fs, dir);
  return fs.exists(dir / kManifest);
}

}  // namespace korvane::index
