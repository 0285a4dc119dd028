// Reciprocal Rank Fusion of two ranked slot lists (a dense and a sparse result).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ivf_rabitq/sparse/sparse_search.h"

namespace korvane::sparse {

// The fused best `k`: each entry at 0-based rank r of `dense` (best first), then each entry
// of `sparse` likewise, adds 1 / (r + rrf_k + 1) to its slot's fused score, which starts at
// +0; the sum r + rrf_k + 1 (left to right) and the quotient are 32-bit floats. A slot found
// by one side only keeps its single contribution. Result: higher fused score first, equal
// scores by lower slot (ranks_before). `rrf_k` is the caller's finite positive constant.
std::vector<ScoredSlot> rrf_fuse(float rrf_k, uint64_t k, std::span<const uint32_t> dense,
                                 std::span<const uint32_t> sparse);

}  // namespace korvane::sparse
