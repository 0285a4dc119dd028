// publish_staged: the one orchestration behind every operation that replaces a live segment
// with a new version (build over an index, compact, rebuild): the exclusive lock, settling an
// interrupted publish, clearing stale staging, staging the new version with a raised
// generation, and publishing it (publish.h).
//
// Invariants (the lock file, generation and recovery: dir_lock.h; the swap: publish.cc):
//  1. Everything below runs under the exclusive lock of D, so no writer or maintenance of any
//     process sees a step half done.
//  2. The live directory D is not touched before the staged version is complete (its
//     manifest.bin written last by the segment writer).
//  3. The staged generation is the live one + 1, so every other handle reopens on the new
//     version at its next freshness check.
//  4. A staging step that fails removes D.compacting before the error is returned; the live
//     version stays as it was.
//  5. A latched state of the handle is checkpointed before staging starts (the staged version
//     is read from the directory, whose log may have lost pages).
//
// Steps, and what a crash right after each leaves:
//   1. lock, ensure_manifest (recovery)      old version live (or restored from D.old)
//   1b. checkpoint of a latched state        old version live, its delta written from memory
//   2. remove D.compacting                   old version live
//   3. stage(D.compacting, g + 1)            old live; partial staging removed by recovery
//   4. publish                               see publish.cc: old or new version live
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/publish.h"

namespace korvane::index {

// Why a maintenance operation failed, so that the caller can raise it the way each step
// reports.
struct MaintenanceError {
  enum class Step : uint8_t {
    kLock,   // the directory's lock file could not be opened or locked
    kBuild,  // the fresh open, the staging write or the generation write
    kSwap,   // a rename of the publish kept failing; error().os_code() holds the errno
    kOpen,   // the new version did not open (after a rollback when one existed)
  };
  Step step;
  Error error;
};

// Writes a complete version into `staging` (created by the callee) with `generation`.
using StageFn = std::function<Status(const platform::Path& staging, uint64_t generation)>;
// Runs under the lock when D holds no index; empty: nothing happens.
using UnbuiltFn = std::function<std::optional<MaintenanceError>()>;

// The steps above on the handle's directory. The lock is released before returning.
// `written`, when given, is filled by `stage` with the CRC it recorded for each file it wrote;
// the reopen of step 4 then skips the content checksums of those files (publish).
[[nodiscard]] std::optional<MaintenanceError> publish_staged(
    IndexHandle& handle, const StageFn& stage, const UnbuiltFn& unbuilt = {},
    const RetrySleep& sleep = {}, const storage::CrcMap* written = nullptr);

}  // namespace korvane::index
