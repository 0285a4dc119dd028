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
[[nodiscard]] Result<std::unique_ptr<platform::LockFile>> open_lock_file(platform::FileSystem& fs,
                                                                       const platform::Path& dir);

// The generation stored in D/generation: its first 8 bytes, little-endian. A missing or
// unreadable file, or one shorter than 8 bytes, reads as 0. (The storage layer owns the file.)
using storage::read_generation;

// Flushes the directory containing `path` to stable storage; every failure is ignored.
void sync_parent_dir(platform::FileSystem& fs, const platform::Path& path);

// Finishes or undoes an interrupted publish. Requires the exclusive lock. Removes
// D.compacting; resolves D.old (removed when D is complete, renamed back to D when only
// D.old is complete, removed otherwise); deletes half-written "*.writing.tmp" files in D.
// Every failure is ignored: a leftover is removed by a later recovery.
void recover_interrupted_swap(platform::FileSystem& fs, const platform::Path& dir);

// True when D/manifest.bin exists, running recovery first when only D.old holds one.
// Requires the exclusive lock.
bool ensure_manifest(platform::FileSystem& fs, const platform::Path& dir);

}  // namespace korvane::index
