// Sorting a term's postings by slot and bounding their weights per range of slots.
#include "ivf_rabitq/sparse/block_max_postings.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace korvane::sparse {

namespace {

constexpr uint32_t kMinRangeShift = 7;
constexpr uint64_t kTargetRanges = 2048;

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
    if (shift == 16 && count[1] == v.size()) break;  // every slot below 65536: already done
    for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    for (const SparsePosting& p : v) tmp[count[(p.slot >> shift) & 0xFFFFu]++] = p;
    v.swap(tmp);
  }
}

}  // namespace

uint32_t range_shift_for(uint64_t main_count) {
  const uint64_t per_range = std::max<uint64_t>(1, main_count / kTargetRanges);
  const uint32_t shift = static_cast<uint32_t>(std::bit_width(per_range - 1));
  return std::max(kMinRangeShift, shift);
}

PreparedTerm prepare_term(std::span<const SparsePosting> stored, uint64_t main_count) {
  PreparedTerm out;
  out.range_shift = range_shift_for(main_count);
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
  uint32_t run = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    out.max_weight = std::max(out.max_weight, p[i].weight);
    out.min_weight = std::min(out.min_weight, p[i].weight);
    run = (i > 0 && p[i].slot == p[i - 1].slot) ? run + 1 : 1;
    out.max_run = std::max(out.max_run, run);
  }
  const uint64_t n_ranges = ((main_count - 1) >> out.range_shift) + 1;
  if (p.size() >= n_ranges) {
    out.range_begin.assign(n_ranges + 1, 0);
    out.range_max.assign(n_ranges, 0.0f);
    out.range_min.assign(n_ranges, 0.0f);
    size_t i = 0;
    for (uint64_t r = 0; r < n_ranges; ++r) {
      out.range_begin[r] = static_cast<uint32_t>(i);
      const uint64_t end_slot = (r + 1) << out.range_shift;
      if (i < p.size() && p[i].slot < end_slot) {
        float hi = p[i].weight;
        float lo = p[i].weight;
        for (; i < p.size() && p[i].slot < end_slot; ++i) {
          hi = std::max(hi, p[i].weight);
          lo = std::min(lo, p[i].weight);
        }
        out.range_max[r] = hi;
        out.range_min[r] = lo;
      }
    }
    out.range_begin[n_ranges] = static_cast<uint32_t>(p.size());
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
