// Reciprocal Rank Fusion in 32-bit floats.
#include "ivf_rabitq/sparse/rank_fusion.h"

#include <unordered_map>

namespace korvane::sparse {

namespace {

// Called once per list with the same map and order, so a slot found in both lists accumulates both
// shares.
void add_ranks(float rrf_k, std::span<const uint32_t> list,
               std::unordered_map<uint32_t, float>& fused, std::vector<uint32_t>& order) {
  for (size_t r = 0; r < list.size(); ++r) {
    // With rrf_k = 60, rank 0 gives 1/61 and rank 2 gives 1/63.
    const float denominator = static_cast<float>(r) + rrf_k + 1.0f;
    const float share = 1.0f / denominator;
    auto [it, inserted] = fused.try_emplace(list[r], 0.0f);
    // Recorded on first sight only, so each slot yields one result row.
    if (inserted) order.push_back(list[r]);
    it->second += share;
  }
}

}  // namespace

std::vector<ScoredSlot> rrf_fuse(float rrf_k, uint64_t k, std::span<const uint32_t> dense,
                                 std::span<const uint32_t> sparse) {
  std::unordered_map<uint32_t, float> fused;
  fused.reserve(dense.size() + sparse.size());
  std::vector<uint32_t> order;
  add_ranks(rrf_k, dense, fused, order);
  add_ranks(rrf_k, sparse, fused, order);
  std::vector<ScoredSlot> out;
  out.reserve(order.size());
  for (uint32_t slot : order) out.push_back({slot, fused[slot]});
  // Cuts to k only after both lists are added, since a slot's second share can lift it into the
  // result.
  select_best(out, k);
  return out;
}

}  // namespace korvane::sparse
