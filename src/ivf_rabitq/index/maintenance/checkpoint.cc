// Checkpoint of an index directory, under its exclusive lock.
//
// Invariants:
//  1. Between checkpoints the directory's state is delta.bin + deleted.bin + the log
//     replayed over them. Every file is replaced atomically, so a crash between two steps
//     leaves a mix of old and new files whose replay still yields every confirmed write.
//  2. deleted.bin is written before delta.bin: new tombstones of rows that only the log
//     recreates (slots past the old delta) are recreated by the replay over the old delta,
//     which open checks. For that the log must hold them durably, hence step 1.
//  3. The log is emptied last, after the generation: until then a replay over the new files
//     re-applies ops they already contain, which is idempotent (an add of an id supersedes
//     its earlier row, a delete of a dead row does nothing).
//  4. The in-place path writes the handle's own state only when that state saw every byte
//     of wal.bin and the delta.bin it holds is the one on disk; otherwise a fresh open
//     replays what every process logged.
//
// write_checkpoint steps, and what a crash after each leaves:
//   1 flush wal.bin (when a tombstone is not yet covered)   old files; opens as before
//   2 deleted.bin                                           new tombstones, old delta + log
//   3 delta.bin                                             new delta + the whole log again
//   4 (stamp of delta.bin)
//   5 generation + 1                                        as 3; other handles reopen
//   6 wal.corrupt.bin when the open met a damaged log       as 3
//   7 empty wal.bin                                         new files, nothing to replay
//   8-11 in-memory bookkeeping
#include "ivf_rabitq/index/maintenance/checkpoint.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/roaring.h"
#include "ivf_rabitq/storage/wal_format.h"

namespace korvane::index {

namespace {

void raise_to(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

// The length of wal.bin as it is now: through the state's own append handle when it has one
// (the same file, since a replacement would have raised the generation), else the file in
// the directory, a missing one counting as 0. Requires wal_mu.
Result<uint64_t> current_log_length(IvfIndex& state) {
  if (state.wal_file) return state.wal_file->size();
  Result<platform::FileStat> stat = state.fs->stat(state.dir / "wal.bin");
  if (!stat.ok()) {
    if (stat.error().is_not_found()) return uint64_t{0};
    return std::move(stat).error();
  }
  return stat->size_bytes;
}

// Whether `state` can be checkpointed in place: it saw every log byte and delta.bin is the
// file it read or last wrote.
Result<bool> state_is_complete(IvfIndex& state) {
  {
    std::lock_guard lock(state.wal_mu);
    KORVANE_ASSIGN_OR_RETURN(const uint64_t log_length, current_log_length(state));
    if (log_length != state.wal_len.load()) return false;
  }
  KORVANE_ASSIGN_OR_RETURN(const std::optional<DeltaStamp> stamp,
                           take_delta_stamp(*state.fs, state.dir));
  std::lock_guard lock(state.delta_stamp_mu);
  return stamp == state.delta_stamp;
}

// A latched state may still be checkpointed in place when the bytes of wal.bin past what it
// saw hold no intact record: they are then the torn remains of its own failed appends, not
// another writer's work. Requires the exclusive lock.
Result<bool> latched_state_is_complete(IvfIndex& state) {
  const uint64_t seen = state.wal_len.load();
  {
    std::lock_guard lock(state.wal_mu);
    KORVANE_ASSIGN_OR_RETURN(const uint64_t log_length, current_log_length(state));
    if (log_length < seen) return false;
    if (log_length > seen) {
      Result<std::vector<uint8_t>> log = state.fs->read_file(state.dir / "wal.bin");
      if (!log.ok()) return std::move(log).error();
      if (log->size() < seen) return false;
      bool intact = false;
      KORVANE_RETURN_IF_ERROR(storage::scan_wal(
          std::span<const uint8_t>(*log).subspan(seen), state.dim,
          [&](const storage::WalOp&) {
            intact = true;
            return Status();
          }).status());
      if (intact) return false;
    }
  }
  KORVANE_ASSIGN_OR_RETURN(const std::optional<DeltaStamp> stamp,
                           take_delta_stamp(*state.fs, state.dir));
  std::lock_guard lock(state.delta_stamp_mu);
  return stamp == state.delta_stamp;
}

// Step 1: make the log durable up to the current applied_ops.
Status make_log_durable(IvfIndex& state) {
  const uint64_t covered = state.applied_ops.load();
  if (covered == state.synced_ops.load()) return Status();
  Status synced;
  {
    std::lock_guard lock(state.wal_mu);
    if (state.wal_file) {
      synced = state.wal_file->sync();
    } else {
      // No append handle: flush the file itself. It is not created when missing (then the
      // tombstones came from deleted.bin alone, or the log was emptied by a checkpoint).
      const platform::Path path = state.dir / "wal.bin";
      if (state.fs->exists(path)) {
        Result<std::unique_ptr<platform::WritableFile>> file =
            state.fs->open_writable(path, /*append=*/true);
        if (file.ok()) {
          synced = (*file)->sync();
          Status closed = (*file)->close();
          if (synced.ok()) synced = std::move(closed);
        } else {
          synced = std::move(file).error();
        }
      }
    }
    if (!synced.ok() && state.wal_file) {
      (void)state.wal_file->close();
      state.wal_file.reset();
    }
  }
  if (!synced.ok()) {
    state.wal_sync_failed.store(true);
    return synced;
  }
  raise_to(state.synced_ops, covered);
  return Status();
}

// Step 6: keeps the bytes of a log whose replay met damage, for forensics.
void quarantine_damaged_log(IvfIndex& state) {
  if (!state.wal_damaged.exchange(false)) return;
  Result<std::vector<uint8_t>> bytes = state.fs->read_file(state.dir / "wal.bin");
  if (!bytes.ok() || bytes->empty()) return;
  const platform::Path copy = state.dir / "wal.corrupt.bin";
  // The damaged records were never applied; losing the copy loses nothing of the index.
  (void)storage::atomic_write(*state.fs, copy, *bytes);
  log_warning(str_cat("quarantined a damaged wal.bin to ", copy.string(),
                      " before checkpoint (forensics)"));
}

}  // namespace

Status write_checkpoint(IvfIndex& state, IndexHandle& handle, uint64_t new_generation) {
  std::lock_guard checkpoint_lock(state.checkpoint_mu);
  platform::FileSystem& fs = *state.fs;
  const platform::Path& dir = state.dir;

  std::vector<uint8_t> deleted_bytes;
  std::vector<uint8_t> delta_bytes;
  auto write_deleted = [&]() -> Status {
    {
      std::shared_lock lock(state.tombstones_mu);
      deleted_bytes = storage::encode_deleted_file(state.tombstones);
    }
    KORVANE_RETURN_IF_ERROR(storage::atomic_write(fs, dir / "deleted.bin", deleted_bytes));
    deleted_bytes = {};
    return Status();
  };
  // Column arrays of columns that adds created after the build are left out: the manifest
  // does not list them, and open rebuilds them from the rows' texts.
  auto write_delta = [&]() -> Status {
    {
      std::shared_lock lock(state.delta_mu);
      delta_bytes = storage::encode_delta_file(state.delta, state.main_meta.numbers.size(),
                                               state.main_meta.strings.size());
    }
    KORVANE_RETURN_IF_ERROR(storage::atomic_write(fs, dir / "delta.bin", delta_bytes));
    delta_bytes = {};
    return Status();
  };

  if (!state.wal_sync_failed.load()) {
    // 1. Every tombstone about to be written must be backed by a durable log, since the
    //    rows it names may exist only there until delta.bin is replaced (invariant 2).
    KORVANE_RETURN_IF_ERROR(make_log_durable(state));
    // 2 and 3.
    KORVANE_RETURN_IF_ERROR(write_deleted());
    KORVANE_RETURN_IF_ERROR(write_delta());
  } else {
    // Latched: a flush of wal.bin failed, so its pages may be gone while a new flush reports
    // success; the log cannot back anything. The rows go first instead: a crash after
    // delta.bin leaves every row on disk with the old tombstones, and the log replayed over
    // them re-applies what of it survived. Only mutations never confirmed (those after the
    // failure) can be missing then; a tombstone naming a row that only a lost log record
    // recreated could instead hide a wrong row.
    KORVANE_RETURN_IF_ERROR(write_delta());
    KORVANE_RETURN_IF_ERROR(write_deleted());
  }

  // 4. The stamp this state will compare against next time; a failure to read it only
  //    costs the next checkpoint a fresh open.
  Result<std::optional<DeltaStamp>> stamp = take_delta_stamp(fs, dir);
  const std::optional<DeltaStamp> new_stamp =
      stamp.ok() ? std::move(stamp).value() : std::optional<DeltaStamp>();

  // 5. Other handles see the change at their next freshness check.
  KORVANE_RETURN_IF_ERROR(write_generation(handle, new_generation));

  // 6. The damaged log is about to be replaced: keep a copy.
  quarantine_damaged_log(state);

  // 7. Everything the log held is now in delta.bin and deleted.bin.
  Status reset = storage::atomic_write(fs, dir / "wal.bin", {});

  // 8. The append handle may point at a replaced file, also when the write failed after its
  //    rename (a failed directory flush): appends there would go to an unlinked file. The
  //    next append opens whatever wal.bin is now.
  {
    std::lock_guard lock(state.wal_mu);
    if (state.wal_file) {
      (void)state.wal_file->close();
      state.wal_file.reset();
    }
    // Whichever wal.bin the directory shows now, its entry may not be durable: the next
    // append flushes the directory before it writes a record that could be confirmed.
    if (!reset.ok()) state.wal_dir_sync_pending = true;
  }
  KORVANE_RETURN_IF_ERROR(reset);
  // 9 to 11.
  state.wal_len.store(0);
  raise_to(state.synced_ops, state.applied_ops.load());
  {
    std::lock_guard lock(state.delta_stamp_mu);
    state.delta_stamp = new_stamp;
  }
  state.wal_sync_failed.store(false);
  return Status();
}

Status checkpoint(IndexHandle& handle) {
  platform::FileSystem& fs = handle.fs();
  const platform::Path& dir = handle.path();

  std::shared_ptr<IvfIndex> candidate = handle.current_index();
  if (candidate && candidate->latched()) {
    // After a failed log flush only this state's memory holds its mutations for sure: they
    // reach the disk through a checkpoint of this state, or not at all.
    KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(fs, dir));
    bool in_place = generation == handle.loaded_generation();
    if (in_place) {
      KORVANE_ASSIGN_OR_RETURN(in_place, latched_state_is_complete(*candidate));
    }
    if (in_place) {
      KORVANE_ASSIGN_OR_RETURN(const uint64_t new_generation, handle.next_generation());
      KORVANE_RETURN_IF_ERROR(write_checkpoint(*candidate, handle, new_generation));
      handle.set_loaded_generation(new_generation);
      return Status();
    }
    // Another handle appended to the log or replaced files since: the checkpoint would have
    // to merge its work with this state's, and a fresh open may miss this state's lost log
    // pages (or read them from a cache that a flush no longer backs). Say so rather than
    // confirm them. The state stays, so nothing is reported durable later either; closing
    // the handle continues from what is on disk.
    return Error::io(str_cat("WAL fsync previously failed and ", dir.string(),
                             " was changed by another handle since; the writes made after the "
                             "failure could not be confirmed durable and may be lost (close "
                             "and reopen the index to continue from what is on disk)"));
  }
  KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(fs, dir));
  if (candidate && generation != handle.loaded_generation()) candidate.reset();
  KORVANE_ASSIGN_OR_RETURN(const uint64_t new_generation, handle.next_generation());

  if (candidate) {
    KORVANE_ASSIGN_OR_RETURN(const bool in_place, state_is_complete(*candidate));
    if (in_place) {
      KORVANE_RETURN_IF_ERROR(write_checkpoint(*candidate, handle, new_generation));
      handle.set_loaded_generation(new_generation);
      return Status();
    }
  }

  // Another writer appended, or delta.bin changed under this state: checkpoint what the
  // directory holds, as an open sees it.
  KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<IvfIndex> fresh,
                           open_index(fs, dir, handle.skip_fields()));
  Status written = write_checkpoint(*fresh, handle, new_generation);
  fresh.reset();
  return written;
}

Status flush(IndexHandle& handle) {
  Result<std::unique_ptr<platform::LockFile>> lock = open_lock_file(handle.fs(), handle.path());
  if (!lock.ok()) return std::move(lock).error().with_origin(ErrorOrigin::kAccess);
  if (Status locked = (*lock)->lock_exclusive(); !locked.ok()) {
    return std::move(locked).error().with_origin(ErrorOrigin::kAccess);
  }
  KORVANE_ASSIGN_OR_RETURN(const bool built, ensure_manifest(handle.fs(), handle.path()));
  if (!built) return Status();
  KORVANE_RETURN_IF_ERROR(checkpoint(handle));
  KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(handle.fs(), handle.path()));
  if (handle.current_index() && handle.loaded_generation() == generation) return Status();
  return handle.reopen();
}

}  // namespace korvane::index
