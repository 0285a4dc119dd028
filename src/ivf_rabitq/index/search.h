// Dense k-nearest-neighbour search over one opened state: the inverted-file probe with
// code-based estimates, int8 re-ranking and the optional exact completion; the exact scan;
// and slot-to-id mapping. Filters come from row_filter.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/filter/compiled_filter.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/index/row_filter.h"

namespace korvane::index {

// One search result: a slot and its int8 re-rank distance (squared Euclidean, never negative).
struct SearchHit {
  Slot slot = kNoSlot;
  float distance = 0.0f;
  bool operator==(const SearchHit&) const = default;
};

// The order of every result list: distance ascending (IEEE total order), ties by slot.
bool hit_less(const SearchHit& a, const SearchHit& b);

// --- Search -------------------------------------------------------------------------------

// Rows of a probe batch from which scanning it in parallel chunks pays off.
inline constexpr uint64_t kParallelBatchRows = 65536;

struct DenseSearchOptions {
  uint64_t k = 10;
  uint64_t nprobe = 32;                            // 0 behaves as 1
  uint64_t rerank = 400;                           // below k behaves as k
  const filter::CompiledFilter* filter = nullptr;  // borrowed; null: no filter
  bool ensure_target_k = false;
  // A batch of probed clusters holding at least this many main rows is scanned in parallel
  // chunks; a smaller one on the calling thread. Results are the same; tests lower it.
  uint64_t parallel_batch_rows = kParallelBatchRows;
};

// What one dense search did, for tests and benchmarks.
struct DenseSearchStats {
  uint64_t probed_clusters = 0;  // probe-list entries processed in batches
  uint64_t batches = 0;
  uint64_t scored_rows = 0;  // main rows of probed clusters that passed tombstones and filter
  uint64_t scored_delta_rows = 0;
  uint64_t reranked_rows = 0;
  uint64_t exact_rows = 0;  // rows scored by the ensure_target_k completion
};

// The k nearest live rows of `query` (dim floats, finite) among the probed clusters, by
// (re-rank distance, slot) ascending; with ensure_target_k, completed by an exact scan of
// the unprobed clusters when fewer than k were found. Parallel loops run on the calling
// thread's arena; the result does not depend on its size. Holds delta_mu and tombstones_mu
// shared from the probe to the end, so writes to this state wait for it.
// Errors: kInvalidInput when query.size() != state.dim.
[[nodiscard]] Result<std::vector<SearchHit>> dense_search(const IvfIndex& state,
                                                          std::span<const float> query,
                                                          const DenseSearchOptions& options,
                                                          DenseSearchStats* stats = nullptr);

// The k nearest live rows over every row (main in slot order, then delta), scored by the
// re-rank distance directly. Same order, locks and errors as dense_search.
[[nodiscard]] Result<std::vector<SearchHit>> exact_search(const IvfIndex& state,
                                                          std::span<const float> query, uint64_t k,
                                                          const filter::CompiledFilter* filter);

// --- Slots to ids -------------------------------------------------------------------------

// The id of a slot: main rows from ids.bin (or the manifest's list in the oldest layout),
// delta rows from the delta. A slot whose bytes cannot be read as an id (a damaged span,
// invalid UTF-8, beyond every row) gives the empty text. Takes delta_mu shared.
std::string slot_id(const IvfIndex& state, Slot slot);
// The same with delta_mu already held by the caller (either mode).
std::string slot_id_locked(const IvfIndex& state, Slot slot)
    KORVANE_REQUIRES_SHARED(state.delta_mu);
// The ids of `hits`, in order, under one acquisition of delta_mu.
std::vector<std::string> slot_ids(const IvfIndex& state, std::span<const SearchHit> hits);

}  // namespace korvane::index
