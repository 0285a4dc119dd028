// The on-disk coordination around an index directory D: the lock file D.lock beside it,
// the generation number inside it, and recovery of an interrupted directory swap.
//
// Invariants (see docs/design.md, "Directory states"):
//  1. D is a complete index exactly when D/manifest.bin exists; every writer of a version
//     writes manifest.bin last.
//  2. A publish renames D -> D.old, then D.compacting -> D. A crash between the renames
//     leaves D without a manifest and D.old complete; recovery renames D.old back.
//  3. Maintenance (publish, checkpoint, build) runs under the exclusive lock; writers and
//     reopens take it shared. Recovery runs only under the exclusive lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index {

// D + suffix as a sibling of D: "/data/seg7" + ".lock" -> "/data/seg7.lock". Trailing
// separators of D are ignored; when D has no parent "." is used; when D has no last
// component ("/" or ".."), the name is the suffix alone.
platform::Path sibling_path(const platform::Path& dir, std::string_view suffix);

// Opens D.lock for reading and writing, creating it if missing and never truncating it.
// Fails (with the system error) when the parent of D does not exist or is not writable.
// D.lock is taken beside the directory's canonical location (lock_file_path), so every path
// that names the directory (a symlink, "seg/.", a relative path) locks the same file.
[[nodiscard]] Result<std::unique_ptr<platform::LockFile>> open_lock_file(platform::FileSystem& fs,
                                                                       const platform::Path& dir);
// The lock file of D: sibling_path of D's canonical location (symlinks resolved, "." and ".."
// removed; for a D that does not exist yet, its parent's canonical location and its name),
// or of D as given when that cannot be resolved (the open then reports the real error).
platform::Path lock_file_path(const platform::Path& dir);

// The generation stored in D/generation: its first 8 bytes, little-endian. A missing file or
// one shorter than 8 bytes reads as 0; an unreadable one is an error. (The storage layer owns
// the file.)
using storage::read_generation;

// Flushes the directory containing `path` to stable storage and returns the failure: a rename
// or create in it is durable only after this succeeded.
[[nodiscard]] Status sync_parent_dir(platform::FileSystem& fs, const platform::Path& path);

// Finishes or undoes an interrupted publish. Requires the exclusive lock. Removes
// D.compacting; resolves D.old: removed when D is complete; when only D.old is complete,
// brought back as D, after an incomplete D that is in the way is set aside (removed when it
// holds nothing of an index, else renamed to D.broken), with one line on standard error
// saying so; removed otherwise. Deletes half-written "*.writing.tmp" files in D.
// Removals of leftovers ignore their failures (a later recovery retries them); a failure to
// bring the previous version back (setting D aside, the rename, the directory flush) is
// returned, since the index would otherwise look empty while it sits in D.old.
[[nodiscard]] Status recover_interrupted_swap(platform::FileSystem& fs, const platform::Path& dir);

// True when D/manifest.bin exists, running recovery first when only D.old holds one; the
// recovery's error. Requires the exclusive lock.
[[nodiscard]] Result<bool> ensure_manifest(platform::FileSystem& fs, const platform::Path& dir);

}  // namespace korvane::index
