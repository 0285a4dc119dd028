// Checkpoint: persist the in-memory delta and tombstones to delta.bin and deleted.bin, raise
// the generation and reset wal.bin, so that the next open has no log to replay. The main
// files are not touched (folding the delta into them is compact). Design and crash table:
// checkpoint.cc.
#pragma once

#include <cstdint>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/ivf_index.h"

namespace korvane::index {

// flush(): the exclusive directory lock (its failure carries ErrorOrigin::kAccess), nothing
// at all when the directory holds no built
// index, else checkpoint(handle) and, when the handle's state is missing or behind the
// directory's generation, a reopen. A reopen error is returned after the checkpoint itself
// succeeded. Runs without the interpreter lock.
[[nodiscard]] Status flush(IndexHandle& handle);

// Checkpoints the handle's directory. Requires the exclusive lock.
//
// In place, on the handle's own state, when that state is current (the directory's
// generation equals the handle's loaded_generation), has seen every byte of wal.bin
// (its wal_len equals the file's length) and delta.bin is the one it read or wrote (same
// stamp); the handle's loaded_generation then becomes the new generation and no open
// happens. Otherwise from a fresh open of the directory, which replays the whole log, so
// the writes of every process are included; the handle's state is left as it was (behind
// the new generation, so its next freshness check reopens it).
[[nodiscard]] Status checkpoint(IndexHandle& handle);

// Writes the checkpoint of `state` with `new_generation`, under the state's checkpoint
// mutex: makes the log durable when a tombstone is not yet covered by a flush, then
// deleted.bin, delta.bin (without the column arrays of columns the manifest does not list),
// the generation (through write_generation of `handle`), wal.corrupt.bin when the open met a
// damaged log, and an empty wal.bin. Afterwards the state has no WAL file open, wal_len 0,
// synced_ops == applied_ops, the latch and wal_damaged clear, and the new delta stamp.
// Returns the first error; the files replaced before it stay replaced.
[[nodiscard]] Status write_checkpoint(IvfIndex& state, IndexHandle& handle,
                                      uint64_t new_generation);

}  // namespace korvane::index
