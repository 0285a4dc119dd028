#include "ivf_rabitq/index/candidate_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvane::index {
namespace {

std::vector<uint64_t> sorted_keys(const std::vector<CandidateEntry>& v) {
  std::vector<uint64_t> keys;
  for (const CandidateEntry& e : v) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(CandidateKey, OrdersByEstThenSlotAndRoundTrips) {
  const float ests[] = {-std::numeric_limits<float>::infinity(), -3.5f, -0.0f, 0.0f,
                        1e-30f, 2.0f, 1e30f, std::numeric_limits<float>::infinity()};
  for (size_t i = 0; i < std::size(ests); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(entry_est(entry_key(ests[i], 7))),
              std::bit_cast<uint32_t>(ests[i]));
    if (i > 0) {
      EXPECT_LT(entry_key(ests[i - 1], 9), entry_key(ests[i], 0));
    }
  }
  EXPECT_LT(entry_key(1.0f, 3), entry_key(1.0f, 4));
}

// The cut keeps exactly the `keep` smallest keys (the reference is a full sort), whatever the
// spread of the estimates, and reports the largest est kept.
TEST(CutBuffer, KeepsTheSmallestByEstThenSlot) {
  std::mt19937 rng(11);
  struct Case {
    const char* name;
    size_t n;
    size_t keep;
    int spread;  // 0: all equal, 1: a few distinct values, 2: wide and narrow mixed
  };
  const Case cases[] = {{"all equal", 2048, 1024, 0}, {"few values", 2048, 1024, 1},
                        {"wide", 2048, 1024, 2},      {"keep one", 500, 1, 2},
                        {"keep all but one", 300, 299, 2}, {"few values keep one", 64, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CandidateEntry> buffer;
    std::vector<uint32_t> slots(c.n);  // distinct slots, in random order
    for (size_t i = 0; i < c.n; ++i) slots[i] = static_cast<uint32_t>(i * 3);
    std::shuffle(slots.begin(), slots.end(), rng);
    std::uniform_real_distribution<float> wide(-1e3f, 1e6f);
    for (size_t i = 0; i < c.n; ++i) {
      float est = 5.0f;
      if (c.spread == 1) est = static_cast<float>(rng() % 3);
      if (c.spread == 2) est = (i % 7 == 0) ? wide(rng) * 1e20f : wide(rng);
      if (c.spread == 2 && i % 97 == 0) est = -std::numeric_limits<float>::infinity();
      buffer.push_back({entry_key(est, slots[i]), static_cast<float>(i)});
    }
    std::vector<uint64_t> want = sorted_keys(buffer);
    want.resize(c.keep);
    std::vector<CandidateEntry> cut = buffer;
    const float largest = cut_buffer(cut, c.keep);
    EXPECT_EQ(sorted_keys(cut), want);
    EXPECT_EQ(std::bit_cast<uint32_t>(largest), std::bit_cast<uint32_t>(entry_est(want.back())));
    // Each kept entry still carries its own lower bound.
    for (const CandidateEntry& e : cut) {
      const auto it = std::find_if(buffer.begin(), buffer.end(),
                                   [&](const CandidateEntry& b) { return b.key == e.key; });
      ASSERT_NE(it, buffer.end());
      EXPECT_EQ(it->lb, e.lb);
    }
  }
}

TEST(CutBuffer, NothingToCutAndKeepZero) {
  std::vector<CandidateEntry> buffer = {{entry_key(1.0f, 1), 0.0f}, {entry_key(2.0f, 2), 0.0f}};
  EXPECT_EQ(cut_buffer(buffer, 2), std::numeric_limits<float>::infinity());
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_EQ(cut_buffer(buffer, 0), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(buffer.empty());
}

// The keyed selection picks exactly the slots codec::select_rerank_set picks, over buffers
// with tied estimates, lower bounds on both sides of the cut-off and every size relation
// between the buffer, r and 4r.
TEST(SelectRerankSlots, EqualsTheCodecSelection) {
  std::mt19937 rng(3);
  for (size_t count : {0u, 1u, 5u, 40u, 300u, 1024u}) {
    for (size_t r : {0u, 1u, 10u, 20u, 100u, 400u}) {
      std::vector<CandidateEntry> entries;
      std::vector<codec::Candidate> candidates;
      for (size_t i = 0; i < count; ++i) {
        const float est = static_cast<float>(rng() % 50) - 5.0f;
        const float lb = est - static_cast<float>(rng() % 30);
        const uint32_t slot = static_cast<uint32_t>(i * 7 + 3);
        entries.push_back({entry_key(est, slot), lb});
        candidates.push_back({est, lb, slot});
      }
      std::shuffle(entries.begin(), entries.end(), rng);
      SCOPED_TRACE(testing::Message() << "count " << count << " r " << r);
      EXPECT_EQ(select_rerank_slots(entries, r), codec::select_rerank_set(candidates, r));
    }
  }
}

// With a capacity, the selection equals cutting to the capacity first, both when the picks
// stay below the boundary and when a qualifying entry lies beyond it (wide lower bounds).
TEST(SelectRerankSlots, WithCapacityEqualsCuttingFirst) {
  std::mt19937 rng(5);
  int beyond = 0;
  for (size_t count : {1u, 40u, 300u, 1500u, 2047u}) {
    for (size_t r : {1u, 10u, 50u}) {
      for (float spread : {3.0f, 2000.0f}) {
        const size_t capacity = std::max<size_t>(4 * r, count * 2 / 3);
        std::vector<CandidateEntry> entries;
        for (size_t i = 0; i < count; ++i) {
          const float est = static_cast<float>(rng() % 1000);
          const float lb = est - spread * static_cast<float>(rng() % 1000) / 1000.0f;
          entries.push_back({entry_key(est, static_cast<uint32_t>(i)), lb});
        }
        std::vector<CandidateEntry> cut = entries;
        cut_buffer(cut, capacity);
        const std::vector<uint32_t> want = select_rerank_slots(cut, r);
        SCOPED_TRACE(testing::Message() << "count " << count << " r " << r << " spread "
                                        << spread);
        EXPECT_EQ(select_rerank_slots(entries, r, capacity), want);
        // Whether the uncut selection would have reached past the boundary.
        if (select_rerank_slots(entries, r) != want) ++beyond;
      }
    }
  }
  EXPECT_GT(beyond, 0) << "no case exercised a pick beyond the capacity";
}

}  // namespace
}  // namespace korvane::index
