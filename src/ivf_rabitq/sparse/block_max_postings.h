// The main rows' postings of one term in the form the pruned sparse top-k walks: sorted by
// slot and cut into blocks that carry their largest and smallest weight, so a query can bound
// what a block can add to any row without reading it. Built on the first query that names
// the term and kept for the life of the index state.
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

// Postings per block, before a block is stretched to the end of a run of postings of one
// slot (a row that holds the term twice), so that a row's postings never straddle blocks.
inline constexpr uint32_t kPostingBlock = 64;

struct PostingBlock {
  uint32_t end = 0;        // one past the block's last posting
  uint32_t last_slot = 0;  // the slot of its last posting (the largest)
  float max_weight = 0.0f;
  float min_weight = 0.0f;
};

struct PreparedTerm {
  // Postings with a slot below the main row count, by slot ascending; postings of one slot
  // keep their stored order. Views `owned` or, when the stored list was already in that
  // order, the stored list itself (which must outlive this object).
  std::span<const SparsePosting> postings;
  std::vector<SparsePosting> owned;
  std::vector<PostingBlock> blocks;
  float max_weight = 0.0f;  // over all postings; 0 when there are none
  float min_weight = 0.0f;
  uint32_t max_run = 0;  // most postings any one slot has in the list
};

// Prepares a stored list. Postings whose slot is not below `main_count` are dropped.
PreparedTerm prepare_term(std::span<const SparsePosting> stored, uint64_t main_count);

// Prepared terms of one index state, built on demand. Thread-safe. Holds at most one sorted
// copy of every main posting list that a query has named (the size of sparse.bin's postings
// in the worst case).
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
