// Sparse top-k: the rows with the largest dot product between their sparse vector and a
// sparse query, over a segment's main and delta postings.
//
// Contract. The score of a row is the sum, in 32-bit floats, of w x q over the query pairs
// (t, q) in the order given (a repeated term counts once per occurrence) and, within one
// pair, over the row's postings of t in their stored order: each product is rounded to a
// float and then added to a running score that starts at +0 (no fused multiply-add, no
// normalisation). Main rows come first (their postings skipped when the slot is not below
// the main row count), then delta rows. Only rows that hold at least one query term are
// scored; tombstoned rows and rows the filter rejects are dropped. The result is the best
// `depth` rows, higher score first by the total order of float bits, equal scores by lower
// slot first, so it is fully determined by the data and the query.
//
// How. A query whose lists are all short is scored term at a time into a dense per-thread
// accumulator (4 bytes and 1 bit per main row, kept by the thread for later queries), and only
// rows that beat the current depth-th best are checked against the tombstones and the filter.
// When a list is long (long_list_threshold), MaxScore runs on the lists' slot-sorted forms
// (block_max_postings.h): the short lists, and the long ones whose weight bounds are too large
// to leave out, are accumulated term at a time; a row that none of them holds provably cannot
// enter the top-k, and the other rows are probed in the remaining lists only while their
// bound, padded by the worst rounding error of a float sum, can still reach the depth-th best
// score. Every row that can still enter is scored again in query order by lookups, exactly as
// above, so the answer equals the exhaustive one bit for bit, ties included. When bounds could
// overflow a float, the top-k falls back to exhaustive term-at-a-time scoring.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "ivf_rabitq/filter/compiled_filter.h"
#include "ivf_rabitq/sparse/postings.h"
#include "ivf_rabitq/storage/roaring.h"

namespace korvane::sparse {

// A scored slot: a sparse score, or a fused score (rank_fusion.h).
struct ScoredSlot {
  uint32_t slot = 0;
  float score = 0.0f;
  bool operator==(const ScoredSlot&) const = default;
};

// An integer whose signed order is the total order of float bits: for negative values every
// bit but the sign is inverted (so -0 < +0, and NaNs sort beyond the infinities).
inline int32_t score_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? static_cast<int32_t>(static_cast<uint32_t>(bits) ^ 0x7FFFFFFFu) : bits;
}

// The result order: higher score first, equal scores by lower slot.
inline bool ranks_before(const ScoredSlot& a, const ScoredSlot& b) {
  const int32_t ka = score_order_key(a.score);
  const int32_t kb = score_order_key(b.score);
  return ka != kb ? ka > kb : a.slot < b.slot;
}

// Keeps the best `depth` entries by ranks_before and sorts them: a linear-time selection
// first when there are more entries than the depth, a linear pass for a depth of 1.
void select_best(std::vector<ScoredSlot>& entries, uint64_t depth);

// What a sparse top-k reads, borrowed. The caller holds the locks that guard the delta rows
// and the tombstones for the whole call; the delta postings take their own lock.
struct SparseSource {
  const MainPostings* main = nullptr;  // required
  uint64_t main_count = 0;
  const DeltaPostings* delta = nullptr;  // null: no delta rows
  const storage::Tombstones* tombstones = nullptr;  // null: nothing deleted
  const filter::CompiledFilter* filter = nullptr;  // null: no filter
  const filter::ColumnReadView* columns = nullptr;  // required with a filter
};

enum class SparseStrategy {
  kAuto,         // MaxScore when a query list is longer than long_list_threshold, else term
                 // at a time
  kTermAtATime,  // every posting into a dense per-thread accumulator, then a bounded heap
  kMaxScore,     // term at a time over the lists with large bounds, the long lists with
                 // small bounds probed only for the rows that can still win (falls back to
                 // kTermAtATime when bounds could overflow)
  kRanges,       // ranges of slots read best bound first (same fallback)
  kExhaustive,   // every posting into a hash map: the plain reference the others are held to
};

// Lists longer than this are left out of the first term-at-a-time pass of kMaxScore.
inline uint64_t long_list_threshold(uint64_t main_count) {
  return std::max<uint64_t>(4096, main_count / 64);
}

// What one top-k did, for tests and benchmarks.
struct SparseTopKStats {
  bool pruned = false;          // main rows went through the range walk
  uint64_t rows_scored = 0;     // rows whose exact score was computed (main and delta)
  uint64_t postings_read = 0;   // main postings looked at by the walk or the exhaustive scan
  uint64_t steps = 0;           // ranges of slots the pruned walk read
};

// The best `depth` rows for `query` (finite weights) under the contract above. Depth 0
// gives an empty list.
std::vector<ScoredSlot> sparse_top_k(const SparseSource& source,
                                     std::span<const storage::SparseTerm> query, uint64_t depth,
                                     SparseStrategy strategy = SparseStrategy::kAuto,
                                     SparseTopKStats* stats = nullptr);

}  // namespace korvane::sparse
