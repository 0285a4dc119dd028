// Reading rows of one opened state back, by id or by filter: ids to slots in one batch,
// metadata texts (with the bounded variant that charges memory units for the host's response
// accounting), liveness, dequantized vectors, sparse terms, the four filter scans (ids, count,
// existence, the first `limit` ids) and the per-value count of a string field.
//
// Liveness means present in this state and not tombstoned. Every function here takes the
// state's reader locks shared (id_map_mu, delta_mu, tombstones_mu in that order; columns_mu
// first where noted) for its whole run, so writes to the state wait for it. None of them
// fails on a missing id: it reads as "null", false, an empty list or no index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/filter/compiled_filter.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::index {

// --- Ids to slots -------------------------------------------------------------------------

// The slot of each id, in order: the row that carries it (the delta's newest row first, then
// the main rows, exactly as lookup_slot answers), or kNoSlot when no row does. Slots may be
// tombstoned; callers check. Main rows are looked up in one pass over the id-hash table in
// hash order, so a large batch costs about one sequential walk of the table rather than one
// binary search per id. Requires id_map_mu and delta_mu held (either mode).
std::vector<Slot> lookup_slots_locked(const IvfIndex& state, std::span<const std::string> ids)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu);
std::vector<Slot> lookup_slots_locked(const IvfIndex& state,
                                      std::span<const std::string_view> ids)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu);

// The same, taking id_map_mu and delta_mu shared.
std::vector<Slot> lookup_slots(const IvfIndex& state, std::span<const std::string> ids);

// lookup_slots_locked with tombstoned slots turned into kNoSlot: the live slot of each id.
// Requires id_map_mu, delta_mu and tombstones_mu held (either mode).
std::vector<Slot> lookup_live_slots_locked(const IvfIndex& state,
                                           std::span<const std::string> ids)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu, state.tombstones_mu);

// --- Metadata by id -----------------------------------------------------------------------

// The metadata text of each id's live row ("null" for a missing or deleted id, and for a
// damaged stored text).
std::vector<std::string> get_meta(const IvfIndex& state, std::span<const std::string> ids);

// The memory units charged for a null entry (a missing id, or a row whose text is "null")
// when nulls are charged.
inline constexpr uint64_t kNullEntryUnits = 16;

// The memory units of a metadata text of L bytes: max(4 L, 128 b + 288 c + 256 k) with b the
// brackets "[" and "{", c the commas and k the colons outside JSON strings. Saturating.
uint64_t meta_units(std::string_view text);
// The estimate as the bounded lookup makes it with `remaining` units left: with `fast`, and
// when 288 L fits `remaining`, the fast upper bound 288 L without a scan; otherwise
// meta_units(text).
uint64_t estimate_meta_units(std::string_view text, uint64_t remaining, bool fast);

struct BoundedMeta {
  std::vector<std::string> texts;  // one per id, as get_meta gives them
  uint64_t units = 0;              // units of the non-null texts (saturating)
  uint64_t nulls = 0;              // "null" entries: missing ids and rows whose text is null
};

// get_meta within a budget of `max_units`. Each non-null text costs its estimate; with
// `charge_nulls` each null entry costs kNullEntryUnits, otherwise nothing; when main texts
// are rebuilt from the columns, each dictionary key copied for the rebuild costs its byte
// length first. `fast` allows the fast upper bound (estimate_meta_units).
// Errors: kInvalidInput "search result exceeds max_result_bytes" as soon as a charge does not
// fit the remaining budget; nothing is returned then.
[[nodiscard]] Result<BoundedMeta> get_meta_bounded(const IvfIndex& state,
                                                   std::span<const std::string> ids,
                                                   uint64_t max_units, bool charge_nulls,
                                                   bool fast);

// Whether each id has a live row. Reads no metadata.
std::vector<bool> has_ids(const IvfIndex& state, std::span<const std::string> ids);

// The dequantized int8 copy of each id's live row (dim floats), or an empty vector for a
// missing or deleted id. Element j is (b[j] - 128) / 127 x s with s the row's re-rank scale:
// the segment's quant_scale for rows with the segment scale, else 2^(max(e, 2) - 128) for the
// row's scale byte e (a delta row's scale byte 0 meaning the segment scale).
std::vector<std::vector<float>> get_vectors(const IvfIndex& state,
                                            std::span<const std::string> ids);

// The sparse (term, weight) pairs of each id's live row; empty for a missing or deleted id.
// A delta row gives its stored list; main rows are filled by one walk over every main
// posting (sparse.bin's directory in file order, so ascending terms for files this system
// writes; the manifest's legacy map in its own order), each posting appending to its row.
// Also takes the delta sparse lock shared.
std::vector<std::vector<storage::SparseTerm>> get_sparse(const IvfIndex& state,
                                                         std::span<const std::string> ids);

// --- Scans by filter ----------------------------------------------------------------------

// Main rows below which a filter scan stays on the calling thread; from it on, the main part
// runs on the data-parallel pool, in chunks whose results are combined in slot order, so the
// answer never depends on the number of threads.
inline constexpr uint64_t kParallelScanRows = 50000;
// exists_matching tests this many main slots on the calling thread before anything else.
inline constexpr uint64_t kExistsPrefixRows = 4096;
// ids_matching_limit walks the main rows in ranges of this many slots, doubling each time.
inline constexpr uint64_t kLimitFirstRange = 200000;

// The scans walk main slots 0 .. n - 1, then delta rows (slot n + i) in arrival order,
// skipping tombstoned slots and, with a filter (null: none), rows that fail it. The filter
// must have been compiled against this state (compile_filter in row_filter.h).

// The ids of all matching live rows, in slot order. A main row whose id bytes are damaged
// gives the empty string.
std::vector<std::string> ids_matching(const IvfIndex& state, const filter::CompiledFilter* filter);
// The number of matching live rows.
uint64_t count_matching(const IvfIndex& state, const filter::CompiledFilter* filter);
// Whether any live row matches; stops at the first match found.
bool exists_matching(const IvfIndex& state, const filter::CompiledFilter* filter);
// The first `limit` entries of ids_matching. Main rows from kParallelScanRows on are filtered
// in consecutive ranges of `first_range` slots, then twice that, doubling, each range in
// parallel; no range after the one that reaches `limit` is read. `first_range` is a test
// seam; callers use the default.
std::vector<std::string> ids_matching_limit(const IvfIndex& state,
                                            const filter::CompiledFilter* filter, uint64_t limit,
                                            uint64_t first_range = kLimitFirstRange);

// --- Aggregation --------------------------------------------------------------------------

struct FieldAggregate {
  // Value label -> number of rows, in no particular order; labels are distinct.
  std::vector<std::pair<std::string, uint64_t>> counts;
  // Positions in `ids` of the ids that have a live row here, ascending.
  std::vector<uint64_t> claimed;
};

// Counts the values of the string field `field` over the live rows of `ids`. nullopt when
// the field has a numeric column or no string column in the state's extended column list.
// Rows without a value for the field are claimed but not counted. Labels: the key text below
// format version 3; from it on, the decoded key's string, or the compact JSON text of any
// other decoded value ("true"). Codes whose labels are equal are counted together. Takes
// columns_mu shared for the whole call.
std::optional<FieldAggregate> aggregate_by_ids(const IvfIndex& state, std::string_view field,
                                               std::span<const std::string> ids);

}  // namespace korvane::index
