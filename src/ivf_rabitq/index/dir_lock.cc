#include "ivf_rabitq/index/dir_lock.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/base/strings.h"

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

platform::Path lock_file_path(const platform::Path& dir) {
  // The lock must be the same file for every path naming the directory, or two handles on
  // "seg" and on a symlink to it would exclude nothing. weakly_canonical resolves what exists
  // (a directory not built yet keeps its own name under its parent's canonical location).
  std::error_code error;
  platform::Path canonical = std::filesystem::weakly_canonical(
      std::filesystem::absolute(strip_trailing_separators(dir), error), error);
  if (error || canonical.empty()) return sibling_path(dir, ".lock");
  return sibling_path(strip_trailing_separators(canonical.lexically_normal()), ".lock");
}

Result<std::unique_ptr<platform::LockFile>> open_lock_file(platform::FileSystem& fs,
                                                         const platform::Path& dir) {
  return fs.open_lock_file(lock_file_path(dir));
}

Status sync_parent_dir(platform::FileSystem& fs, const platform::Path& path) {
  platform::Path parent = strip_trailing_separators(path).parent_path();
  if (parent.empty()) parent = ".";
  return fs.sync_dir(parent);
}

namespace {

bool is_temp_name(const std::string& name) {
  return name.size() >= kTempSuffix.size() &&
         name.compare(name.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) == 0;
}

// Whether a directory holds nothing of an index: no entries, or only half-written temporary
// files. Such a D is removed rather than kept as D.broken.
bool holds_nothing(platform::FileSystem& fs, const platform::Path& dir) {
  Result<std::vector<std::string>> names = fs.list_dir(dir);
  if (!names.ok()) return false;
  return std::all_of(names->begin(), names->end(), is_temp_name);
}

// Crash between the two renames of a publish, or a D that appeared since: D.old holds the
// complete previous version while D lacks manifest.bin. Sets D aside when it exists, renames
// D.old back and makes that durable.
Status restore_previous(platform::FileSystem& fs, const platform::Path& dir,
                        const platform::Path& old) {
  std::string set_aside;
  if (fs.exists(dir)) {
    if (holds_nothing(fs, dir)) {
      KORVANE_RETURN_IF_ERROR(fs.remove_tree(dir));
      set_aside = str_cat(" (removed the incomplete ", dir.string(), ", which held no index)");
    } else {
      const platform::Path broken = sibling_path(dir, ".broken");
      KORVANE_RETURN_IF_ERROR(fs.remove_tree(broken));
      KORVANE_RETURN_IF_ERROR(fs.rename(dir, broken));
      set_aside = str_cat(" (moved the incomplete ", dir.string(), " to ", broken.string(), ")");
    }
  }
  KORVANE_RETURN_IF_ERROR(fs.rename(old, dir));
  KORVANE_RETURN_IF_ERROR(sync_parent_dir(fs, dir));
  log_warning(str_cat("restored the previous version of ", dir.string(), " from ", old.string(),
                      set_aside));
  return Status();
}

}  // namespace

Status recover_interrupted_swap(platform::FileSystem& fs, const platform::Path& dir) {
  const platform::Path staging = sibling_path(dir, ".compacting");
  const platform::Path old = sibling_path(dir, ".old");
  (void)fs.remove_tree(staging);

  if (fs.exists(old)) {
    if (fs.exists(dir / kManifest)) {
      // The swap completed; the previous version is no longer needed.
      (void)fs.remove_tree(old);
    } else if (fs.exists(old / kManifest)) {
      // Crash between the two renames: bring the previous version back.
      KORVANE_RETURN_IF_ERROR(restore_previous(fs, dir, old));
    } else {
      (void)fs.remove_tree(old);
    }
  }

  auto names = fs.list_dir(dir);
  if (!names.ok()) return Status();
  for (const std::string& name : *names) {
    if (is_temp_name(name)) (void)fs.remove_file(dir / name);
  }
  return Status();
}

Result<bool> ensure_manifest(platform::FileSystem& fs, const platform::Path& dir) {
  if (fs.exists(dir / kManifest)) return true;
  if (fs.exists(sibling_path(dir, ".old") / kManifest)) {
    KORVANE_RETURN_IF_ERROR(recover_interrupted_swap(fs, dir));
  }
  return fs.exists(dir / kManifest);
}

}  // namespace korvane::index
