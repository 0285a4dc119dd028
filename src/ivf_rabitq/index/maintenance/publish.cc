// Publish and rollback of a staged version.
//
// Invariants (all under the exclusive lock of D, so no writer or other maintenance of any
// process sees the directories between two steps):
//  1. At every instant D or D.old holds a complete version (manifest.bin written last), and
//     D.old is complete only while D lacks manifest.bin or until it is removed.
//  2. The staged version's generation is above the live one's, so every other handle
//     reopens at its next freshness check once the swap is done.
//  3. When the swapped-in version does not open, it is moved to D.broken (kept for
//     inspection until the next rollback) and D.old is renamed back.
//
// Steps of publish, and what a crash right after each leaves (recovery: dir_lock.h):
//   1. sync parent of D.compacting            Staging: D.compacting discarded, old live
//   2. drop the handle's state                 same
//   3. remove D.old                            same
//   4. rename D -> D.old                       Half-swapped: D.old renamed back, old live
//   5. rename D.compacting -> D                Swapped: D.old removed, new live
//   6. sync parent of D; reopen                same (recovery cannot tell a version that
//                                                failed to open from a good one)
//   7a. reopen succeeded: remove D.old         Live (new)
//   7b. reopen failed: remove D.broken         same as 6
//       rename D -> D.broken                   Half-swapped: D.old renamed back, old live
//       rename D.old -> D, sync, reopen        Rolled back: old live, D.broken kept
#include "ivf_rabitq/index/maintenance/publish.h"

#include <thread>

#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/open.h"

namespace korvane::index {

namespace {

Status rename_with_retries(platform::FileSystem& fs, const platform::Path& from,
                           const platform::Path& to, const RetrySleep& sleep) {
  Status last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    last = fs.rename(from, to);
    if (last.ok()) return last;
    if (attempt == kRenameAttempts) break;
    if (sleep) {
      sleep(kRenameRetryDelay);
    } else {
      std::this_thread::sleep_for(kRenameRetryDelay);
    }
  }
  return last;
}

}  // namespace

Status swap_in(platform::FileSystem& fs, const platform::Path& live,
               const platform::Path& previous, const platform::Path& staging,
               const RetrySleep& sleep) {
  KORVANE_RETURN_IF_ERROR(rename_with_retries(fs, live, previous, sleep));
  // From here until the next rename D does not exist. If that rename keeps failing nothing
  // is undone here: the next constructor or maintenance call finds only D.old complete and
  // renames it back (invariant 1).
  KORVANE_RETURN_IF_ERROR(rename_with_retries(fs, staging, live, sleep));
  return Status();
}

Status reload_or_rollback(IndexHandle& handle, const platform::Path& previous,
                          const storage::CrcMap* written) {
  platform::FileSystem& fs = handle.fs();
  const platform::Path& live = handle.path();
  Status reopened;
  if (written != nullptr) {
    const TrustJustWritten trust(live, *written);
    reopened = handle.reopen();
  } else {
    reopened = handle.reopen();
  }
  if (reopened.ok()) {
    (void)fs.remove_tree(previous);
    return reopened;
  }
  const platform::Path broken = sibling_path(live, ".broken");
  (void)fs.remove_tree(broken);
  if (fs.rename(live, broken).ok() && fs.rename(previous, live).ok()) {
    // The open error is what the caller hears; a failed flush here only means a power loss
    // may show the broken version again, which open then refuses once more.
    (void)sync_parent_dir(fs, live);
    // Serve the restored version; should it fail too, the handle stays empty and its next
    // call tries again.
    (void)handle.reopen();
  }
  return reopened;
}

std::optional<PublishError> publish(IndexHandle& handle, const platform::Path& staging,
                                    const RetrySleep& sleep, const storage::CrcMap* written) {
  platform::FileSystem& fs = handle.fs();
  const platform::Path& live = handle.path();
  const platform::Path previous = sibling_path(live, ".old");

  // The staged version's own entry must be durable before it is renamed into place.
  if (Status synced = sync_parent_dir(fs, staging); !synced.ok()) {
    return PublishError{PublishError::Step::kSwap, std::move(synced).error()};
  }
  // Maps and open files of the old version go before its directory is renamed.
  handle.close_current();
  (void)fs.remove_tree(previous);
  Status swapped = swap_in(fs, live, previous, staging, sleep);
  if (!swapped.ok()) {
    return PublishError{PublishError::Step::kSwap, std::move(swapped).error()};
  }
  // Until the renames are durable a power loss may bring the old version back, so the
  // publish is not done; the handle, already closed, reopens on its next call.
  if (Status synced = sync_parent_dir(fs, live); !synced.ok()) {
    return PublishError{PublishError::Step::kSwap, std::move(synced).error()};
  }
  Status reloaded = reload_or_rollback(handle, previous, written);
  if (!reloaded.ok()) {
    return PublishError{PublishError::Step::kReload, std::move(reloaded).error()};
  }
  return std::nullopt;
}

}  // namespace korvane::index
