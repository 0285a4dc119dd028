#include "ivf_rabitq/index/maintenance/sync.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"

namespace korvane::index {

namespace {

Error access_error(Error error) { return std::move(error).with_origin(ErrorOrigin::kAccess); }

// sync when the directory's generation moved under the handle: another handle checkpointed,
// compacted or rebuilt, and that operation read this handle's logged ops from wal.bin, so
// they are durable in its files. Load the new version (nothing when manifest.bin is gone).
Status reload_changed(IndexHandle& handle) {
  if (!handle.fs().exists(handle.path() / "manifest.bin")) return Status();
  return handle.reopen();
}

// Recovery from the latch: a checkpoint rewrites delta.bin and deleted.bin from memory,
// which does not depend on the log pages a failed flush may have lost.
Status recover_by_checkpoint(IndexHandle& handle) {
  KORVANE_RETURN_IF_ERROR(checkpoint(handle));
  KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(handle.fs(), handle.path()));
  if (handle.current_index() && handle.loaded_generation() == generation) return Status();
  return reload_changed(handle);
}

}  // namespace

Status sync(IndexHandle& handle) {
  Result<std::unique_ptr<platform::LockFile>> lock = open_lock_file(handle.fs(), handle.path());
  if (!lock.ok()) return access_error(std::move(lock).error());
  if (Status locked = (*lock)->lock_exclusive(); !locked.ok()) {
    return access_error(std::move(locked).error());
  }
  std::shared_ptr<IvfIndex> state = handle.current_index();
  if (!state) return Error::io(kIndexNotBuilt);

  // A latched state is checkpointed whatever the generation: reloading would drop the
  // mutations it holds and report them durable.
  if (state->latched()) {
    state.reset();
    return recover_by_checkpoint(handle);
  }
  KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(handle.fs(), handle.path()));
  if (generation != handle.loaded_generation()) {
    state.reset();
    return reload_changed(handle);
  }
  if (!state->wal_sync_failed.load()) {
    // The exclusive lock keeps this process's writers out as well; the writer mutex makes
    // the pending count's reset safe regardless.
    std::lock_guard writer(state->writer_mu);
    const uint64_t covered = state->applied_ops.load();
    bool had_file = false;
    KORVANE_RETURN_IF_ERROR(flush_wal_file(*state, covered, &had_file));
    state->pending_count = 0;
    state->set_last_durable_sync(std::chrono::steady_clock::now());
  }
  // Also reached when a flush on another thread latched while this one was flushing.
  if (!state->wal_sync_failed.load()) return Status();
  state.reset();
  return recover_by_checkpoint(handle);
}

}  // namespace korvane::index
