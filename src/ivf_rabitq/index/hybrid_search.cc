// Sparse and hybrid queries over one opened state.
#include "ivf_rabitq/index/hybrid_search.h"

#include <tbb/task_group.h>

#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/search.h"

namespace korvane::index {

namespace {

// The ids of scored slots, in order, under one acquisition of delta_mu.
std::vector<ScoredId> to_ids(const IvfIndex& state, std::span<const sparse::ScoredSlot> rows) {
  std::vector<ScoredId> out;
  out.reserve(rows.size());
  // The scoring calls have released their locks by now, so this is a fresh shared acquisition; a
  // caller must not already hold delta_mu on this thread.
  ReaderLock lock(state.delta_mu);
  for (const sparse::ScoredSlot& r : rows) out.push_back({slot_id_locked(state, r.slot), r.score});
  return out;
}

// Keeps the list order and drops the scores: reciprocal rank fusion works from positions, so dense
// and sparse scores need no common scale.
std::vector<uint32_t> slots_of(std::span<const SearchHit> hits) {
  std::vector<uint32_t> out;
  out.reserve(hits.size());
  for (const SearchHit& h : hits) out.push_back(h.slot);
  return out;
}

std::vector<uint32_t> slots_of(std::span<const sparse::ScoredSlot> rows) {
  std::vector<uint32_t> out;
  out.reserve(rows.size());
  for (const sparse::ScoredSlot& r : rows) out.push_back(r.slot);
  return out;
}

}  // namespace

std::vector<sparse::ScoredSlot> sparse_top_k(const IvfIndex& state,
                                             std::span<const storage::SparseTerm> query,
                                             uint64_t depth, const filter::CompiledFilter* filter,
                                             sparse::SparseStrategy strategy,
                                             sparse::SparseTopKStats* stats) {
  // Returns before any lock is taken, and still resets the stats so a caller reusing the struct
  // does not read counts of an earlier query.
  if (depth == 0) {
    if (stats != nullptr) *stats = sparse::SparseTopKStats{};
    return {};
  }
  // delta_mu comes before tombstones_mu, as the state's lock order demands. Both stay held until
  // return because source only points into the state.
  ReaderLock delta_lock(state.delta_mu);
  ReaderLock tomb_lock(state.tombstones_mu);
  // Declared outside the branch below because source.columns keeps its address until scoring ends.
  filter::ColumnReadView columns;
  sparse::SparseSource source;
  source.main = &state.main_postings;
  source.main_count = state.main_count;
  source.delta = &state.delta_sparse;
  source.tombstones = &state.tombstones;
  if (filter != nullptr) {
    columns = column_read_view(state);
    source.filter = filter;
    source.columns = &columns;
  }
  return sparse::sparse_top_k(source, query, depth, strategy, stats);
}

Result<std::vector<ScoredId>> sparse_search(IvfIndex& state,
                                            std::span<const storage::SparseTerm> query,
                                            uint64_t k,
                                            std::optional<std::string_view> filter_text) {
  // A filter that does not compile returns here, before any scoring. The pointer stays in scope
  // because sparse_top_k only borrows the filter.
  KORVANE_ASSIGN_OR_RETURN(filter::FilterPtr compiled, compile_filter(state, filter_text));
  const std::vector<sparse::ScoredSlot> rows = sparse_top_k(state, query, k, compiled.get());
  return to_ids(state, rows);
}

uint64_t hybrid_depth(uint64_t k) {
  uint64_t tenfold = 0;
  // Without saturation a huge k would wrap: 2^61 times 10 leaves 2^62, while this gives 2^64 - 1.
  // Small k meets the floor instead: 5 gives 50, raised to 100, and 50 gives 500.
  if (__builtin_mul_overflow(k, uint64_t{10}, &tenfold)) {
    tenfold = std::numeric_limits<uint64_t>::max();
  }
  return std::max<uint64_t>(tenfold, 100);
}

Result<std::vector<ScoredId>> search_hybrid(IvfIndex& state, std::span<const float> query,
                                            std::span<const storage::SparseTerm> sparse_query,
                                            const HybridSearchOptions& options) {
  KORVANE_ASSIGN_OR_RETURN(filter::FilterPtr compiled,
                           compile_filter(state, options.filter_text));
  const uint64_t depth = hybrid_depth(options.k);

  DenseSearchOptions dense_options;
  dense_options.k = depth;
  dense_options.nprobe = options.nprobe;
  dense_options.rerank = options.rerank;
  dense_options.filter = compiled.get();
  // Whether rows are missing is only known after fusion, since sparse hits may fill the gap;
  // completing here could pay for an exact scan needlessly.
  dense_options.ensure_target_k = false;

  // The two halves are independent: the dense one runs as a task of the data-parallel pool
  // while the calling thread scores the sparse one (so its accumulator stays the calling
  // thread's own), then waits for it, helping with its work. With no idle worker the calling
  // thread runs the dense half itself after the sparse one. Either way the answer is the same.
  std::optional<Result<std::vector<SearchHit>>> dense_result;
  std::vector<uint32_t> sparse_slots;
  // Each closure writes only its own result variable, so the two need no lock between them.
  auto run_dense = [&] { dense_result.emplace(dense_search(state, query, dense_options)); };
  auto run_sparse = [&] {
    sparse_slots = slots_of(sparse_top_k(state, sparse_query, depth, compiled.get()));
  };
  // A forked child has only the thread that called fork, so pool workers started by the parent do
  // not exist there; both halves then run in turn on this thread.
  if (in_forked_child() || data_parallel_threads() < 2) {
    run_dense();
    run_sparse();
  } else {
    tbb::task_group group;
    group.run(run_dense);
    run_sparse();
    // This is the synchronisation point: dense_result may not be read, nor the captured locals go
    // out of scope, before it returns.
    group.wait();
  }
  // A dense error surfaces only here, after the sparse half has also finished.
  KORVANE_ASSIGN_OR_RETURN(std::vector<SearchHit> dense, std::move(*dense_result));
  std::vector<sparse::ScoredSlot> fused =
      sparse::rrf_fuse(options.rrf_k, options.k, slots_of(dense), sparse_slots);

  // The depth is at least k, so a short result means neither list reached k rows alone. With k =
  // 200 and 150 fused rows, the exact scan runs at depth 2000 and sparse_slots is reused. If too
  // few rows pass the filter, the answer stays short.
  if (options.ensure_target_k && fused.size() < options.k) {
    KORVANE_ASSIGN_OR_RETURN(dense, exact_search(state, query, depth, compiled.get()));
    fused = sparse::rrf_fuse(options.rrf_k, options.k, slots_of(dense), sparse_slots);
  }
  return to_ids(state, fused);
}

}  // namespace korvane::index
