#include "ivf_rabitq/index/candidate_cut.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace korvane::index {

namespace {

// cut_buffer over the `size` entries at `buffer`: the `keep` smallest end up in its first
// `keep` places (keep < size, keep > 0).
float cut_entries(CandidateEntry* buffer, size_t size, size_t keep) {
  const auto by_key = [](const CandidateEntry& a, const CandidateEntry& b) { return a.key < b.key; };
  uint32_t lo = std::numeric_limits<uint32_t>::max();
  uint32_t hi = 0;
  for (size_t i = 0; i < size; ++i) {
    const CandidateEntry& e = buffer[i];
    const uint32_t k = static_cast<uint32_t>(e.key >> 32);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  CandidateEntry* first = buffer;
  CandidateEntry* last = buffer + size;
  size_t want = keep;  // entries still to keep from [first, last)
  if (lo != hi) {
    constexpr int kBucketBits = 8;
    const int width = std::bit_width(hi - lo);
    const int shift = width > kBucketBits ? width - kBucketBits : 0;
    const auto bucket = [lo, shift](const CandidateEntry& e) {
      return (static_cast<uint32_t>(e.key >> 32) - lo) >> shift;
    };
    // Four interleaved histograms: neighbouring entries often fall into the same bucket, and
    // a single histogram would make each increment wait for the previous one's store.
    uint32_t partial[4][1u << kBucketBits] = {};
    const size_t n = size;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++partial[0][bucket(buffer[i])];
      ++partial[1][bucket(buffer[i + 1])];
      ++partial[2][bucket(buffer[i + 2])];
      ++partial[3][bucket(buffer[i + 3])];
    }
    for (; i < n; ++i) ++partial[0][bucket(buffer[i])];
    uint32_t counts[1u << kBucketBits];
    for (size_t b = 0; b < (1u << kBucketBits); ++b) {
      counts[b] = partial[0][b] + partial[1][b] + partial[2][b] + partial[3][b];
    }
    uint32_t boundary = 0;
    size_t below = 0;
    while (below + counts[boundary] < keep) below += counts[boundary++];
    // One branch-free pass: entries below the boundary bucket move to the front (never ahead
    // of the read position), the boundary bucket's go to a scratch list, the rest are dropped.
    // Which side an entry falls on is data-dependent and unpredictable, so branches would
    // cost a misprediction for every other entry.
    thread_local std::vector<CandidateEntry> boundary_entries;
    boundary_entries.resize(counts[boundary] + 1);
    size_t n_below = 0;
    size_t n_boundary = 0;
    for (size_t i = 0; i < size; ++i) {
      const CandidateEntry e = buffer[i];
      const uint32_t b = bucket(e);
      // Both are below 2^8: the sign bit of the wrapped differences gives b < boundary and
      // b == boundary without a comparison the compiler could turn into a branch.
      buffer[n_below] = e;
      n_below += (b - boundary) >> 31;
      boundary_entries[n_boundary] = e;
      n_boundary += ((b ^ boundary) - 1) >> 31;
    }
    std::copy_n(boundary_entries.begin(), n_boundary, buffer + below);
    first = buffer + below;
    last = first + n_boundary;
    want = keep - below;
  }
  CandidateEntry* const kth = first + (want - 1);
  std::nth_element(first, kth, last, by_key);
  return entry_est(kth->key);
}

}  // namespace

float cut_buffer(std::vector<CandidateEntry>& buffer, size_t keep) {
  // Nothing to cut: nothing needs pruning either.
  if (buffer.size() <= keep) return std::numeric_limits<float>::infinity();
  if (keep == 0) {
    buffer.clear();
    return -std::numeric_limits<float>::infinity();
  }
  const float largest = cut_entries(buffer.data(), buffer.size(), keep);
  buffer.resize(keep);
  return largest;
}

namespace {

// The n-th smallest of `count` distinct keys (1 <= n <= count). A few dozen are kept in a
// sorted window that most keys fail at its first comparison; more go through a selection
// over a copy.
uint64_t nth_smallest_key(const CandidateEntry* entries, size_t count, size_t n) {
  constexpr size_t kWindow = 32;
  if (n <= kWindow) {
    // The first n keys fill the window; after that the window's largest stays in a register,
    // so a key that fails costs one load, one comparison and one branch.
    uint64_t window[kWindow];
    for (size_t i = 0; i < n; ++i) {
      const uint64_t key = entries[i].key;
      size_t j = i;
      for (; j > 0 && window[j - 1] > key; --j) window[j] = window[j - 1];
      window[j] = key;
    }
    uint64_t bound = window[n - 1];
    for (size_t i = n; i < count; ++i) {
      const uint64_t key = entries[i].key;
      if (key >= bound) continue;
      size_t j = n - 1;
      for (; j > 0 && window[j - 1] > key; --j) window[j] = window[j - 1];
      window[j] = key;
      bound = window[n - 1];
    }
    return bound;
  }
  thread_local std::vector<uint64_t> keys;
  keys.resize(count);
  for (size_t i = 0; i < count; ++i) keys[i] = entries[i].key;
  std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n - 1), keys.end());
  return keys[n - 1];
}

}  // namespace

std::vector<uint32_t> select_rerank_slots(const std::vector<CandidateEntry>& candidates, size_t r) {
  return select_rerank_slots(candidates, r, std::numeric_limits<size_t>::max());
}

std::vector<uint32_t> select_rerank_slots(const std::vector<CandidateEntry>& candidates, size_t r,
                                          size_t capacity) {
  const size_t count = std::min(candidates.size(), capacity);
  const size_t n = std::min(count, r);
  std::vector<uint32_t> slots;
  if (n == 0) return slots;
  // Keys are unique (one entry per slot): the n smallest are exactly those up to the n-th
  // smallest key, and the others those above it. An other's lower bound may still reach the
  // n-th estimate, so it may join up to the allowance.
  const uint64_t largest_key = nth_smallest_key(candidates.data(), candidates.size(), n);
  const float largest = entry_est(largest_key);
  // Few entries lie at or below the n-th key, so that branch is predictable; whether an
  // other's lower bound reaches the n-th estimate is not, so every other is written to the
  // extras buffer and the position advances or not. The buffer is reused from search to
  // search and only ever grows, so it is not cleared or filled first.
  const size_t wide = r > std::numeric_limits<size_t>::max() / 4 ? count : 4 * r;
  const size_t allowance = std::min(count, wide) - n;
  thread_local std::vector<CandidateEntry> extras_buffer;
  if (extras_buffer.size() < candidates.size()) extras_buffer.resize(candidates.size());
  CandidateEntry* const extras = extras_buffer.data();
  slots.reserve(n + std::min(allowance, candidates.size()));
  size_t n_extras = 0;
  for (const CandidateEntry& e : candidates) {
    if (e.key <= largest_key) {
      slots.push_back(static_cast<uint32_t>(e.key));
      continue;
    }
    extras[n_extras] = e;
    n_extras += e.lb <= largest ? 1 : 0;
  }
  if (n_extras > allowance) {
    if (allowance > 0) cut_entries(extras, n_extras, allowance);
    n_extras = allowance;
  }
  if (candidates.size() > capacity) {
    // Every pick must lie among the `capacity` smallest. The first n do (n <= capacity). The
    // extras are the smallest qualifying keys: if no more than `capacity` entries lie at or
    // below the largest of them, they are the same as among the cut set; otherwise cut.
    uint64_t top = largest_key;
    for (size_t i = 0; i < n_extras; ++i) top = std::max(top, extras[i].key);
    size_t at_or_below = 0;
    for (const CandidateEntry& e : candidates) at_or_below += e.key <= top ? 1 : 0;
    if (at_or_below > capacity) {
      std::vector<CandidateEntry> cut(candidates);
      cut_buffer(cut, capacity);
      return select_rerank_slots(cut, r);
    }
  }
  for (size_t i = 0; i < n_extras; ++i) slots.push_back(static_cast<uint32_t>(extras[i].key));
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace korvane::index
