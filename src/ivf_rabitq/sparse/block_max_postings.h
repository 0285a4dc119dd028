// The main rows' postings of one term in the form the pruned sparse top-k reads: sorted by
// slot, with the largest and smallest weight of every fixed range of slots, so a query can
// bound what a whole range of rows can score without reading its postings. Built on the
// first query that names the term and kept for the life of the index state.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::sparse {

using storage::SparsePosting;

// Slots per range: a power of two chosen from the main row count, so that a segment has
// about 2,048 ranges (at least 128 slots per range).
uint32_t range_shift_for(uint64_t main_count);

struct PreparedTerm {
  // Postings with a slot below the main row count, by slot ascending; postings of one slot
  // keep their stored order. Views `owned` or, when the stored list was already in that
  // order, the stored list itself (which must outlive this object).
  std::span<const SparsePosting> postings;
  std::vector<SparsePosting> owned;
  float max_weight = 0.0f;  // over all postings; 0 when there are none
  float min_weight = 0.0f;
  uint32_t max_run = 0;     // most postings any one slot has in the list
  uint32_t range_shift = 0;
  // Per range of slots, kept for lists at least as long as the number of ranges (shorter
  // ones are cheaper to walk): the postings of range r are [range_begin[r],
  // range_begin[r + 1]), their weights lie in [range_min[r], range_max[r]] (both 0 for a
  // range without postings).
  std::vector<uint32_t> range_begin;
  std::vector<float> range_max;
  std::vector<float> range_min;

  bool has_ranges() const { return !range_begin.empty(); }
};

// Prepares a stored list. Postings whose slot is not below `main_count` are dropped.
PreparedTerm prepare_term(std::span<const SparsePosting> stored, uint64_t main_count);

// Prepared terms of one index state, built on demand. Thread-safe. Holds at most one sorted
// copy of every main posting list that a query has named (the size of sparse.bin's postings
// in the worst case), plus 12 bytes per range for lists longer than the range count.
class PreparedTermCache {
 public:
  // The prepared form of `term`, whose stored postings are `stored` (the same span on every
  // call, valid for the life of this cache).
  std::shared_ptr<const PreparedTerm> get(uint32_t term, std::span<const SparsePosting> stored,
                                          uint64_t main_count);

 private:
  std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<const PreparedTerm>> map_;
};

}  // namespace korvane::sparse
