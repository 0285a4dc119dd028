// Adds, deletes, the durability step and sync. Lock order: ivf_index.h.
//
// Invariants:
//  1. A mutation is applied only after its record was appended to wal.bin, under the
//     state's writer mutex, so the log order is the apply order; a failed append applies
//     nothing.
//  2. Every check that can refuse a mutation (dimension, slot space) runs before its append,
//     inside the writer mutex: a record that is in the log can always be replayed.
//  3. synced_ops is only raised, and only to an applied_ops value read before the flush
//     that covered it: a checkpoint may skip its own log flush only when every tombstone it
//     is about to write is already durable in the log.
//  4. Once a flush failed (the latch), no mutation that reaches a flush point is confirmed
//     until a checkpoint has rewritten delta.bin and deleted.bin from memory.
#include "ivf_rabitq/index/write_path.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/dir_lock.h"

namespace korvane::index {

namespace {

void raise_to(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

// A failure of the directory lock or of the freshness check, marked so that callers can
// report it apart from the mutation's own failures.
Error access_error(Error error) { return std::move(error).with_origin(ErrorOrigin::kAccess); }

// Closes and drops the WAL file after a failed flush: its descriptor may have lost pages
// the kernel no longer reports, so the next append starts from a fresh one. Requires wal_mu.
void drop_wal_file(IvfIndex& state) KORVANE_REQUIRES(state.wal_mu) {
  if (!state.wal_file) return;
  (void)state.wal_file->close();
  state.wal_file.reset();
}

}  // namespace

Status flush_wal_file(IvfIndex& state, uint64_t covered, bool* had_file) {
  MutexLock lock(state.wal_mu);
  *had_file = state.wal_file != nullptr;
  if (!state.wal_file) return Status();
  Status synced = state.wal_file->sync();
  if (!synced.ok()) {
    state.wal_sync_failed.store(true);
    drop_wal_file(state);
    return synced;
  }
  raise_to(state.synced_ops, covered);
  return Status();
}

namespace {

// open_lock_file for the write path, which opens the lock file on every add and delete: the
// lock file's path is derived once per thread and directory, because deriving a sibling path
// through std::filesystem costs about a tenth of a whole add.
Result<std::unique_ptr<platform::LockFile>> open_write_lock_file(IndexHandle& handle) {
  thread_local std::string cached_dir;
  thread_local platform::Path cached_lock;
  const platform::Path& dir = handle.path();
  if (cached_lock.empty() || cached_dir != dir.native()) {
    cached_lock = lock_file_path(dir);
    cached_dir = dir.native();
  }
  return handle.fs().open_lock_file(cached_lock);
}


}  // namespace

namespace {

// Opens (creates) wal.bin on the state's first append. Requires wal_mu.
Status ensure_wal_open(IvfIndex& state) KORVANE_REQUIRES(state.wal_mu) {
  if (!state.wal_file) {
    const platform::Path path = state.dir / "wal.bin";
    KORVANE_ASSIGN_OR_RETURN(state.wal_file, state.fs->open_writable(path, /*append=*/true));
    state.wal_dir_sync_pending = true;
  }
  // The log's name must survive a power loss: flushing the file's data alone does not make
  // its directory entry durable, and the entry may be new (created here, or renamed into
  // place by a checkpoint whose directory flush failed, in this process or another). So the
  // directory is flushed once per opening of the log. Until that succeeded no record may be
  // appended (it could never be confirmed); a failure fails this append and the next one
  // tries again.
  // The directory's own entry counts as well: a publish whose flush of the parent failed
  // leaves the new version visible but not durable, and records appended to its log would go
  // with it at a power loss.
  if (state.wal_dir_sync_pending) {
    KORVANE_RETURN_IF_ERROR(state.fs->sync_dir(state.dir));
    KORVANE_RETURN_IF_ERROR(sync_parent_dir(*state.fs, state.dir));
    state.wal_dir_sync_pending = false;
  }
  return Status();
}

// append_to_log for an Add given by its borrowed fields.
Status append_add_to_log(IvfIndex& state, const storage::WalAddView& add) {
  MutexLock lock(state.wal_mu);
  KORVANE_RETURN_IF_ERROR(ensure_wal_open(state));
  KORVANE_ASSIGN_OR_RETURN(const uint64_t record_bytes,
                           storage::append_add_op(*state.wal_file, add));
  state.wal_len.fetch_add(record_bytes);
  return Status();
}

}  // namespace

Status append_to_log(IvfIndex& state, const storage::WalOp& op) {
  MutexLock lock(state.wal_mu);
  KORVANE_RETURN_IF_ERROR(ensure_wal_open(state));
  KORVANE_ASSIGN_OR_RETURN(const uint64_t record_bytes, storage::append_op(*state.wal_file, op));
  state.wal_len.fetch_add(record_bytes);
  return Status();
}

Status durability_step(IvfIndex& state) {
  const uint64_t sync_ms = state.wal_sync_ms.load();
  if (sync_ms > 0) {
    MutexLock lock(state.last_sync_mu);
    const MonotonicTime now = std::chrono::steady_clock::now();
    // Whole milliseconds, truncated; a clock that went backwards counts as no time passed.
    const uint64_t elapsed_ms =
        now > state.last_durable_sync
            ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        now - state.last_durable_sync)
                                        .count())
            : 0;
    if (elapsed_ms < sync_ms) return Status();
    state.last_durable_sync = now;
  } else {
    ++state.pending_count;
    if (state.pending_count < std::max<uint32_t>(state.durability_interval.load(), 1)) {
      return Status();
    }
  }
  if (state.latched()) return Error::state(kWalSyncLatched);

  const uint64_t covered = state.applied_ops.load();
  bool had_file = false;
  KORVANE_RETURN_IF_ERROR(flush_wal_file(state, covered, &had_file));
  state.pending_count = 0;
  state.wal_sync_count.fetch_add(1);
  return Status();
}

bool is_record_too_large(const Error& error) {
  return error.kind() == ErrorKind::kInvalidInput &&
         error.message().find(kRecordTooLargeMarker) != std::string::npos;
}

namespace {

Status check_record_size(std::string_view what, uint64_t bytes) {
  if (bytes <= storage::kMaxWalRecordBytes) return Status();
  return Error::invalid_input(str_cat(what, ": ", kRecordTooLargeMarker, bytes, " bytes, over the ",
                                      storage::kMaxWalRecordBytes, "-byte limit"));
}

}  // namespace

Status add_to_state(IvfIndex& state, std::string_view id, std::span<const float> vector,
                    const metadata::JsonValue& metadata,
                    std::span<const storage::SparseTerm> sparse) {
  if (vector.size() != state.dim) {
    return Error::invalid_input(
        str_cat("add: vector length ", vector.size(), " != index dim ", state.dim));
  }
  // The logged text is the canonical one, so a replay derives exactly the stored row. The
  // record is framed from the caller's buffers, which live until the call returns.
  std::string metadata_text = metadata::canonical_json(metadata);
  // Refused before anything is written: a record must reach the log in one write.
  KORVANE_RETURN_IF_ERROR(check_record_size(
      "add", storage::add_record_bytes(id.size(), vector.size(), metadata_text.size(),
                                       sparse.size())));

  MutexLock writer(state.writer_mu);
  // Checked under the writer mutex, right before the append: a record that the apply would
  // refuse must never reach the log, where every later open would meet it.
  const uint64_t delta_rows = state.delta_count();
  if (!slot_space_ok(state.main_count + delta_rows, 1)) {
    return Error::state(slot_space_message(state.main_count, delta_rows + 1));
  }
  KORVANE_RETURN_IF_ERROR(
      append_add_to_log(state, storage::WalAddView{id, vector, metadata_text, sparse}));
  KORVANE_RETURN_IF_ERROR(
      apply_add(state, id, vector, std::move(metadata_text), metadata, sparse));
  return durability_step(state);
}

Result<bool> remove_from_state(IvfIndex& state, std::string_view id) {
  KORVANE_RETURN_IF_ERROR(check_record_size("delete", storage::delete_record_bytes(id.size())));
  const std::optional<Slot> slot = lookup_slot(state, id);
  if (!slot.has_value()) return false;
  {
    ReaderLock lock(state.tombstones_mu);
    if (state.tombstones.contains(*slot)) return false;
  }
  storage::WalOp op;
  op.kind = storage::WalOp::Kind::kDelete;
  op.id.assign(id);

  MutexLock writer(state.writer_mu);
  KORVANE_RETURN_IF_ERROR(append_to_log(state, op));
  // Looks the id up again: a delete that ran meanwhile makes this one answer false.
  const bool deleted = apply_delete(state, id);
  KORVANE_RETURN_IF_ERROR(durability_step(state));
  return deleted;
}

Status add(IndexHandle& handle, std::string_view id, std::span<const float> vector,
           const metadata::JsonValue& metadata, std::span<const storage::SparseTerm> sparse) {
  // The shared lock is held from before the freshness check to after the durability step,
  // so no checkpoint, compact or rebuild of any process replaces files meanwhile. Declared
  // before the state, so the state is released first and the lock last.
  Result<std::unique_ptr<platform::LockFile>> lock = open_write_lock_file(handle);
  if (!lock.ok()) return access_error(std::move(lock).error());
  if (Status locked = (*lock)->lock_shared(); !locked.ok()) {
    return access_error(std::move(locked).error());
  }
  Result<IndexHandle::WriteAccess> access = handle.index_for_mutation();
  if (!access.ok()) return access_error(std::move(access).error());
  return add_to_state(*access->state, id, vector, metadata, sparse);
}

Result<bool> remove(IndexHandle& handle, std::string_view id) {
  Result<std::unique_ptr<platform::LockFile>> lock = open_write_lock_file(handle);
  if (!lock.ok()) return access_error(std::move(lock).error());
  if (Status locked = (*lock)->lock_shared(); !locked.ok()) {
    return access_error(std::move(locked).error());
  }
  Result<IndexHandle::WriteAccess> access = handle.index_for_mutation();
  if (!access.ok()) return access_error(std::move(access).error());
  return remove_from_state(*access->state, id);
}

}  // namespace korvane::index
