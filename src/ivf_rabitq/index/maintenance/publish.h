// Publishing a new version of a segment: the complete version staged in D.compacting
// replaces the live directory D by two directory renames, the handle reopens on it, and a
// version that does not open is moved aside to D.broken while the previous one comes back.
// Used by build over an existing index, compact and rebuild. The on-disk states and their
// recovery are described in dir_lock.h and docs/design.md ("Directory states").
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/atomic_write.h"

namespace korvane::index {

class IndexHandle;

// Each rename of a swap is tried this many times in all, with a pause between attempts, so
// that a process still holding the old files (where the platform forbids renaming open
// directories) gets about a second to let go.
inline constexpr int kRenameAttempts = 10;
inline constexpr std::chrono::milliseconds kRenameRetryDelay{100};

// Sleeps between rename attempts. Empty: std::this_thread::sleep_for. Tests pass a no-op.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// Renames `live` to `previous`, then `staging` to `live`, each with kRenameAttempts tries
// and a kRenameRetryDelay pause after every failed try but the last. Returns the last error
// of the rename that kept failing: after the first one `live` is untouched; after the second
// `live` is absent and `previous` holds the old version, which recovery renames back.
[[nodiscard]] Status swap_in(platform::FileSystem& fs, const platform::Path& live,
                             const platform::Path& previous, const platform::Path& staging,
                             const RetrySleep& sleep = {});

// Reopens the handle on its directory (IndexHandle::reopen). On success removes `previous`
// (failure ignored). On failure rolls back: D.broken is cleared, D renamed to D.broken and
// `previous` renamed to D (stopping at the first rename that fails), the parent directory
// synced and the handle reopened on what is there (error ignored). Returns the open error
// of the new version in every failing case. Requires the exclusive lock.
// `written`, when given, holds the CRCs this process recorded while writing the new version;
// the reopen of it trusts those files' content (TrustJustWritten), the reopen of a rollback
// does not.
[[nodiscard]] Status reload_or_rollback(IndexHandle& handle, const platform::Path& previous,
                                        const storage::CrcMap* written = nullptr);

// Where a publish failed.
struct PublishError {
  enum class Step : uint8_t {
    kSwap,    // a rename of swap_in kept failing; `error` carries its system error code
    kReload,  // the new version did not open and was rolled back
  };
  Step step;
  Error error;
};

// Replaces the handle's directory D with the complete version in `staging` (its manifest.bin
// written last): syncs the parent, takes the handle's state out (no call of the handle uses
// it from then on), clears D.old, swap_in(D, D.old, staging), syncs the parent and
// reload_or_rollback(D.old, written). The old state is torn down (maps, buffers, its log's
// final flush) on a background thread once the directories are settled. Requires the
// exclusive lock on D. A crash at any point leaves D or D.old holding a complete version that
// recovery (recover_interrupted_swap) settles on. After a kSwap failure the handle holds no
// state until its next reopen.
[[nodiscard]] std::optional<PublishError> publish(IndexHandle& handle,
                                                  const platform::Path& staging,
                                                  const RetrySleep& sleep = {},
                                                  const storage::CrcMap* written = nullptr);

}  // namespace korvane::index
