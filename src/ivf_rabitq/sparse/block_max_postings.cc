// Sorting a term's postings by slot and cutting them into weight-bounded blocks.
#include "ivf_rabitq/sparse/block_max_postings.h"

#include <algorithm>
#include <mutex>

namespace korvane::sparse {

namespace {

bool sorted_and_in_range(std::span<const SparsePosting> p, uint64_t main_count) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].slot >= main_count) return false;
    if (i > 0 && p[i].slot < p[i - 1].slot) return false;
  }
  return true;
}

// Stable least-significant-digit radix sort by slot, two passes of 16 bits: postings of one
// slot keep their stored order, which fixes the order in which a row's repeated postings of
// the term are added.
void radix_sort_by_slot(std::vector<SparsePosting>& v) {
  std::vector<SparsePosting> tmp(v.size());
  for (int shift = 0; shift < 32; shift += 16) {
    std::vector<uint32_t> count(65537, 0);
    for (const SparsePosting& p : v) ++count[((p.slot >> shift) & 0xFFFFu) + 1];
    if (count[1] == v.size() && shift == 16) break;  // every slot below 65536: already done
    for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    for (const SparsePosting& p : v) tmp[count[(p.slot >> shift) & 0xFFFFu]++] = p;
    v.swap(tmp);
  }
}

}  // namespace

PreparedTerm prepare_term(std::span<const SparsePosting> stored, uint64_t main_count) {
  PreparedTerm out;
  if (sorted_and_in_range(stored, main_count)) {
    out.postings = stored;
  } else {
    out.owned.reserve(stored.size());
    for (const SparsePosting& p : stored) {
      if (p.slot < main_count) out.owned.push_back(p);
    }
    radix_sort_by_slot(out.owned);
    out.postings = out.owned;
  }
  const std::span<const SparsePosting> p = out.postings;
  if (p.empty()) return out;
  out.max_weight = p[0].weight;
  out.min_weight = p[0].weight;
  size_t i = 0;
  while (i < p.size()) {
    PostingBlock block;
    block.max_weight = p[i].weight;
    block.min_weight = p[i].weight;
    const size_t target = std::min(p.size(), i + kPostingBlock);
    while (i < p.size()) {
      // One run: the postings of one slot.
      const uint32_t slot = p[i].slot;
      uint32_t run = 0;
      while (i < p.size() && p[i].slot == slot) {
        block.max_weight = std::max(block.max_weight, p[i].weight);
        block.min_weight = std::min(block.min_weight, p[i].weight);
        ++run;
        ++i;
      }
      out.max_run = std::max(out.max_run, run);
      block.last_slot = slot;
      if (i >= target) break;
    }
    block.end = static_cast<uint32_t>(i);
    out.max_weight = std::max(out.max_weight, block.max_weight);
    out.min_weight = std::min(out.min_weight, block.min_weight);
    out.blocks.push_back(block);
  }
  return out;
}

std::shared_ptr<const PreparedTerm> PreparedTermCache::get(uint32_t term,
                                                           std::span<const SparsePosting> stored,
                                                           uint64_t main_count) {
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(term);
    if (it != map_.end()) return it->second;
  }
  // Prepared outside the lock: two queries may both prepare a new term, and the first one to
  // insert wins; the results are identical.
  auto prepared = std::make_shared<const PreparedTerm>(prepare_term(stored, main_count));
  std::unique_lock lock(mu_);
  return map_.try_emplace(term, std::move(prepared)).first->second;
}

}  // namespace korvane::sparse
