// The in-memory mutations of an index state: finding an id's slot, adding or superseding a
// row, tombstoning a row. The log replay at open and the write path (after logging) share
// them, so a replayed log rebuilds exactly the state the live writes produced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::index {

// The slot of the row that holds `id` (compared byte for byte), or nullopt. The slot may be
// tombstoned; callers check. Takes id_map_mu and delta_mu shared.
//
// Order of lookup: the id map (delta rows) with an id comparison; on a hash collision there,
// the delta ids from newest to oldest; then the main rows' (hash, slot) table, walking every
// record of the hash and comparing ids.
std::optional<Slot> lookup_slot(const IvfIndex& state, std::string_view id);

// The same with the id's hash given. Requires id_map_mu and delta_mu held (either mode).
std::optional<Slot> lookup_slot_locked(const IvfIndex& state, std::string_view id,
                                       uint64_t id_hash)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu);

// The delta part of lookup_slot_locked: the delta row that holds `id` (the id map, then on a
// hash collision there the delta ids from newest to oldest), or nullopt. Requires id_map_mu
// and delta_mu held (either mode).
std::optional<Slot> lookup_delta_slot_locked(const IvfIndex& state, std::string_view id,
                                             uint64_t id_hash)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu);

// The part of an id's lookup that reads only the main rows, which never change while a state
// is open: the id's hash and the main slot that holds the id, if any. Computed ahead of a
// mutation (the log replay does so in parallel), it leaves the apply only the delta rows to
// consult; the answer is the same as lookup_slot's at the time of the apply.
struct MainLookup {
  uint64_t id_hash = 0;
  std::optional<Slot> main_slot;
};
// Pure; thread-safe; takes no lock.
MainLookup lookup_main(const IvfIndex& state, std::string_view id);

// One encoded row, ready to append to the delta.
struct EncodedRow {
  std::vector<uint64_t> code;   // n_bits x words_per_plane words
  float factors[4] = {};        // sumsq, delta, lo, code_sum
  std::vector<uint8_t> int8;    // dim bytes then the scale byte
  uint32_t cluster = 0;
};

// Encodes a new row with the state's rotator: rotate, nearest rotated centroid, residual in
// the rotated space, bit-plane code and factors, int8 copy with a per-row scale when the
// segment keeps origscale.bin (else the segment scale, scale byte 0). `vector` holds dim
// values. Reads only what open fixes (rotator, centroids, shape, scales), so the result does
// not depend on the delta, and rows may be encoded ahead of their apply, in parallel.
// Thread-safe.
EncodedRow encode_new_row(const IvfIndex& state, std::span<const float> vector);
// The same into `out`, reusing its buffers; `scratch` is working space (resized to pad).
void encode_new_row(const IvfIndex& state, std::span<const float> vector, EncodedRow& out,
                    std::vector<float>& scratch);

// Adds a row for `id`, or supersedes the id's live row (its slot is tombstoned and
// applied_ops counts it when it was not already dead). `metadata_text` is the canonical text
// of `metadata`; `sparse` is kept in the caller's order. The new row takes slot
// main_count + delta_count. Requires writer_mu.
//
// Errors: kInvalidInput when `vector` does not hold dim values; kState "slot space
// exhausted: {n} existing + {d + 1} new rows exceed the u32 slot capacity" when the row would
// not fit the slot space. On error nothing changed.
[[nodiscard]] Status apply_add(IvfIndex& state, std::string_view id,
                               std::span<const float> vector, std::string metadata_text,
                               const metadata::JsonValue& metadata,
                               std::span<const storage::SparseTerm> sparse)
    KORVANE_REQUIRES(state.writer_mu);

// apply_add for a row that encode_new_row already encoded against this state from `vector`
// (the log replay encodes a run of logged adds in parallel, then applies them in log order).
// Same checks, effects and errors as apply_add.
// `main` is lookup_main(state, id).
[[nodiscard]] Status apply_encoded_add(IvfIndex& state, std::string_view id,
                                       std::span<const float> vector, const EncodedRow& row,
                                       const MainLookup& main, std::string metadata_text,
                                       const metadata::JsonValue& metadata,
                                       std::span<const storage::SparseTerm> sparse)
    KORVANE_REQUIRES(state.writer_mu);

// Tombstones the row of `id`. True when a live row was tombstoned now (applied_ops counts
// it); false when the id is unknown or its row already dead. Requires writer_mu.
bool apply_delete(IvfIndex& state, std::string_view id) KORVANE_REQUIRES(state.writer_mu);
// The same with `main` = lookup_main(state, id) computed ahead.
bool apply_delete(IvfIndex& state, std::string_view id, const MainLookup& main)
    KORVANE_REQUIRES(state.writer_mu);

// The message of a full slot space, with n main rows and `adding` = delta_count + 1.
std::string slot_space_message(uint64_t main_rows, uint64_t adding);

}  // namespace korvane::index
