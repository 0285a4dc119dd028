// Sparse-only and hybrid (dense + sparse, fused by Reciprocal Rank Fusion) queries over one
// opened state. The scoring itself is sparse/sparse_search.h and sparse/rank_fusion.h; this
// layer takes the state's locks, compiles filters and maps slots to ids.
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
#include "ivf_rabitq/sparse/rank_fusion.h"
#include "ivf_rabitq/sparse/sparse_search.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::index {

// One result row: the row's id and its sparse or fused score.
struct ScoredId {
  std::string id;
  float score = 0.0f;
  bool operator==(const ScoredId&) const = default;
};

// The best `depth` live rows of the state for `query` (finite weights), main and delta rows,
// restricted by `filter` (borrowed; null: none), as sparse_top_k in sparse_search.h orders
// them. Holds delta_mu and tombstones_mu shared for the whole call (so writes to this state
// wait for it) and the delta postings' lock shared while it reads them. Single-threaded.
std::vector<sparse::ScoredSlot> sparse_top_k(
    const IvfIndex& state, std::span<const storage::SparseTerm> query, uint64_t depth,
    const filter::CompiledFilter* filter,
    sparse::SparseStrategy strategy = sparse::SparseStrategy::kAuto,
    sparse::SparseTopKStats* stats = nullptr);

// sparse_search: compiles `filter_text` (None, "" and "null" mean no filter) and returns the
// best k rows as (id, score), score descending.
// Errors: kInvalidInput with the filter language's message when the filter does not compile.
[[nodiscard]] Result<std::vector<ScoredId>> sparse_search(
    IvfIndex& state, std::span<const storage::SparseTerm> query, uint64_t k,
    std::optional<std::string_view> filter_text);

struct HybridSearchOptions {
  uint64_t k = 10;
  uint64_t nprobe = 64;
  uint64_t rerank = 500;
  std::optional<std::string_view> filter_text;  // None, "" and "null": no filter
  float rrf_k = 60.0f;                           // finite and > 0 (the binding checks it)
  bool ensure_target_k = false;
};

// Candidate depth of each side of a hybrid query: max(10 k, 100), the product saturating.
uint64_t hybrid_depth(uint64_t k);

// search_hybrid: the dense search (exact completion off) and the sparse top-k, each D =
// hybrid_depth(k) deep and under the same filter, fused by rrf_fuse into the best k. With
// ensure_target_k, when fewer than k rows were fused, the dense side is replaced by an exact
// filtered scan of depth D and the lists are fused again. Returns (id, fused score),
// descending. The dense half runs as a task of the data-parallel pool (its scan in parallel
// chunks there) while the calling thread runs the sparse half; each half holds the state's
// read locks for its own run.
// Errors: kInvalidInput for a query of the wrong dimension or a filter that does not compile.
[[nodiscard]] Result<std::vector<ScoredId>> search_hybrid(
    IvfIndex& state, std::span<const float> query, std::span<const storage::SparseTerm> sparse_query,
    const HybridSearchOptions& options);

}  // namespace korvane::index
