// Invariants and crash table: publish_staged.h.
#include "ivf_rabitq/index/maintenance/publish_staged.h"

#include <memory>

#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"

namespace korvane::index {

std::optional<MaintenanceError> publish_staged(IndexHandle& handle, const StageFn& stage,
                                               const UnbuiltFn& unbuilt, const RetrySleep& sleep,
                                               const storage::CrcMap* written) {
  platform::FileSystem& fs = handle.fs();
  const platform::Path& live = handle.path();
  auto failed = [](MaintenanceError::Step step, Error error) {
    return std::optional<MaintenanceError>(MaintenanceError{step, std::move(error)});
  };

  // Step 1. The lock is released when `lock` goes, on every return path.
  Result<std::unique_ptr<platform::LockFile>> lock = open_lock_file(fs, live);
  if (!lock.ok()) return failed(MaintenanceError::Step::kLock, std::move(lock).error());
  if (Status locked = (*lock)->lock_exclusive(); !locked.ok()) {
    return failed(MaintenanceError::Step::kLock, std::move(locked).error());
  }
  // A half-swapped directory is settled first, so it is not mistaken for an empty one.
  Result<bool> built = ensure_manifest(fs, live);
  if (!built.ok()) return failed(MaintenanceError::Step::kLock, std::move(built).error());
  if (!*built) return unbuilt ? unbuilt() : std::nullopt;

  // A latched state holds mutations whose log pages may be gone, so the staged version,
  // read from the directory, could miss them; they reach the disk through a checkpoint of
  // that state first, or the operation fails.
  if (std::shared_ptr<IvfIndex> state = handle.current_index(); state && state->latched()) {
    state.reset();
    if (Status recovered = checkpoint(handle); !recovered.ok()) {
      return failed(MaintenanceError::Step::kBuild, std::move(recovered).error());
    }
  }

  // Steps 2-3. The new generation goes above the file's and the handle's loaded one.
  Result<uint64_t> next = handle.next_generation();
  if (!next.ok()) return failed(MaintenanceError::Step::kLock, std::move(next).error());
  const uint64_t generation = *next;
  const platform::Path staging = sibling_path(live, ".compacting");
  (void)fs.remove_tree(staging);
  if (Status staged = stage(staging, generation); !staged.ok()) {
    (void)fs.remove_tree(staging);  // invariant 4
    return failed(MaintenanceError::Step::kBuild, std::move(staged).error());
  }

  // Step 4.
  std::optional<PublishError> published = publish(handle, staging, sleep, written);
  if (published) {
    const MaintenanceError::Step step = published->step == PublishError::Step::kSwap
                                            ? MaintenanceError::Step::kSwap
                                            : MaintenanceError::Step::kOpen;
    return failed(step, std::move(published->error));
  }
  return std::nullopt;
}

}  // namespace korvane::index
