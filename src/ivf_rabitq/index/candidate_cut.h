// The candidate buffers of a dense search: (est, lb, slot) records keyed so that plain
// integer comparisons give the (est, slot) total order, and the cut that keeps the smallest.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "ivf_rabitq/codec/estimator.h"

namespace korvane::index {

// A candidate as the scan keeps it: est and slot packed into one unsigned key whose order is
// codec::candidate_less's (est in IEEE total order, then slot), so that the cuts, the
// search's largest cost after the estimates, compare plain integers.
struct CandidateEntry {
  uint64_t key;
  float lb;
};

inline uint64_t entry_key(float est, uint32_t slot) {
  // Negative floats have every bit flipped, others the sign bit: unsigned order is then
  // the total order.
  const uint32_t bits = std::bit_cast<uint32_t>(est);
  const uint32_t ordered = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return (static_cast<uint64_t>(ordered) << 32) | slot;
}

inline float entry_est(uint64_t key) {
  const uint32_t ordered = static_cast<uint32_t>(key >> 32);
  return std::bit_cast<float>((ordered & 0x80000000u) != 0 ? ordered ^ 0x80000000u : ~ordered);
}

// Keeps the `keep` smallest entries, in no particular order, and returns the largest est kept
// (+infinity when nothing was cut). Linear time: one pass finds the key range, one builds a
// histogram of 256 buckets over the ordered est bits (roughly logarithmic in the value, so
// the buckets stay balanced for the distance distributions a search sees), a partition moves
// the buckets below the boundary bucket to the front, and only the boundary bucket's entries
// go through a selection. The kept set is the `keep` smallest by key, however it is found.
float cut_buffer(std::vector<CandidateEntry>& buffer, size_t keep);

// codec::select_rerank_set over keyed entries, with the same result: the slots of the
// min(count, r) smallest entries, plus up to min(count, 4r) - n of the others whose lower
// bound reaches the largest estimate among those (the smallest of them when more qualify),
// ascending by slot. Slots must be distinct.
std::vector<uint32_t> select_rerank_slots(const std::vector<CandidateEntry>& candidates, size_t r);
// The same over the `capacity` smallest of `candidates` (all of them when there are fewer),
// without cutting them first: the selection only looks past its first pick when an entry
// above the capacity's boundary could have joined, which a search with capacity >= 4r rarely
// meets.
std::vector<uint32_t> select_rerank_slots(const std::vector<CandidateEntry>& candidates, size_t r,
                                          size_t capacity);

}  // namespace korvane::index
