// The write path: adds (and upserts), deletes, the per-mutation durability step with its
// failure latch, and sync. Every mutation is appended to wal.bin before it is applied in
// memory, so the log order is the apply order and a replay rebuilds the same state.
//
// Durability modes of a state (copied from the handle by install):
//   count mode (wal_sync_ms == 0): flush wal.bin every `durability_interval` mutations;
//   time mode (wal_sync_ms > 0): flush when the last durable sync is that many ms old.
// A failed flush sets the latch (wal_sync_failed): every later mutation that reaches a
// flush point fails until a checkpoint (flush(), or sync() while latched; maintenance/sync.h)
// clears it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/storage/sparse_pair.h"
#include "ivf_rabitq/storage/wal_format.h"

namespace korvane::index {

// The latch's refusal (ivf_index.h) is returned by a mutation that reaches a flush point
// while wal_sync_failed is set, and by any write that would have to reopen a latched state.

// The start of the refusal of a mutation whose log record would exceed
// storage::kMaxWalRecordBytes (kInvalidInput, the caller's input):
// "add: the log record would be {} bytes, over the 1073741824-byte limit" (or "delete: ...").
inline constexpr std::string_view kRecordTooLargeMarker = "the log record would be ";
bool is_record_too_large(const Error& error);

// add(id, vector, metadata, sparse) on the handle's current state:
//  1. the directory's shared lock, then index_for_write (their failures carry
//     ErrorOrigin::kAccess, so callers can report them apart);
//  2. under the writer mutex: the vector length against the state's dim, the slot space,
//     one WalOp::Add appended to wal.bin (its canonical metadata text, "null" for null),
//     apply_add, durability_step.
// Nothing is logged or applied when a check or the append fails. A durability failure is
// returned although the row stays logged and applied. Runs without the interpreter lock.
//
// Errors (besides the access errors): kInvalidInput "add: vector length {} != index
// dim {}"; kState slot_space_message(n, d + 1); the append's OS error; durability_step's.
[[nodiscard]] Status add(IndexHandle& handle, std::string_view id, std::span<const float> vector,
                         const metadata::JsonValue& metadata,
                         std::span<const storage::SparseTerm> sparse);

// delete(id): true when the id had a live row, now tombstoned. An unknown or already dead
// id answers false and logs nothing. Otherwise one WalOp::Delete is appended before the
// delete is applied; a durability failure is returned and the delete stays applied.
[[nodiscard]] Result<bool> remove(IndexHandle& handle, std::string_view id);

// The same two mutations on a state already obtained (the caller holds the shared lock).
[[nodiscard]] Status add_to_state(IvfIndex& state, std::string_view id,
                                  std::span<const float> vector,
                                  const metadata::JsonValue& metadata,
                                  std::span<const storage::SparseTerm> sparse);
[[nodiscard]] Result<bool> remove_from_state(IvfIndex& state, std::string_view id);

// Appends `op` to the state's wal.bin, opening (creating) the file on first use, and counts
// its bytes in wal_len. On failure nothing counts as logged. Takes wal_mu.
[[nodiscard]] Status append_to_log(IvfIndex& state, const storage::WalOp& op);

// Run after every logged mutation, under the writer mutex: decides from the durability mode
// whether this mutation flushes wal.bin, and flushes it. A flush failure sets the latch,
// closes the WAL file (the next append reopens it) and is returned; a flush point reached
// while latched fails with kWalSyncLatched. Successful flushes count in wal_sync_count.
[[nodiscard]] Status durability_step(IvfIndex& state);

// Flushes the state's open WAL file. On failure sets the latch and drops the file (the next
// append reopens it). On success raises synced_ops to `covered` (an applied_ops value read
// before the flush). *had_file tells whether a file was open. Takes wal_mu.
[[nodiscard]] Status flush_wal_file(IvfIndex& state, uint64_t covered, bool* had_file);

}  // namespace korvane::index
