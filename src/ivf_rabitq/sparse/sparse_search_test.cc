#include "ivf_rabitq/sparse/sparse_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "ivf_rabitq/sparse/block_max_postings.h"
#include "ivf_rabitq/sparse/rank_fusion.h"

namespace korvane::sparse {
namespace {

using storage::SparseTerm;

// A random segment: main rows whose postings are gathered in a shuffled input order (so
// lists are not sorted by slot), delta rows, tombstones.
struct Segment {
  uint64_t n = 0;
  storage::InlinePostings main;
  std::vector<std::vector<SparseTerm>> delta_rows;
  storage::Tombstones tombstones;
};

struct Shape {
  uint64_t n;
  uint32_t vocab;
  uint32_t max_terms;
  uint32_t delta;
  bool tie_weights;   // weights from a handful of values, so equal scores are common
  bool negatives;     // some negative weights
};

float draw_weight(std::mt19937_64& rng, const Shape& s) {
  if (s.tie_weights) {
    static constexpr float kValues[] = {0.25f, 0.5f, 1.0f, 2.0f};
    float w = kValues[rng() % 4];
    return s.negatives && rng() % 5 == 0 ? -w : w;
  }
  std::uniform_real_distribution<float> u(s.negatives ? -1.0f : 0.0f, 3.0f);
  return u(rng);
}

// The main and delta postings of a generated segment, and a source over them with its
// tombstones.
struct Postings {
  explicit Postings(const Segment& seg) : main(seg.main) {
    for (size_t r = 0; r < seg.delta_rows.size(); ++r) {
      delta.append_delta_sparse(static_cast<uint32_t>(r), seg.delta_rows[r]);
    }
    src.main = &main;
    src.main_count = seg.n;
    src.delta = &delta;
    src.tombstones = &seg.tombstones;
  }
  Postings(const Postings&) = delete;
  Postings& operator=(const Postings&) = delete;

  const MainPostings main;
  DeltaPostings delta;
  SparseSource src;
};

uint32_t draw_term(std::mt19937_64& rng, uint32_t vocab) {
  // Skewed: low term numbers are far more common (long lists next to short ones).
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return static_cast<uint32_t>(std::pow(u(rng), 3.0) * vocab);
}

Segment make_segment(const Shape& s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Segment seg;
  seg.n = s.n;
  std::vector<uint32_t> input_order(s.n);
  for (uint32_t i = 0; i < s.n; ++i) input_order[i] = i;
  std::shuffle(input_order.begin(), input_order.end(), rng);
  for (uint32_t slot : input_order) {
    const uint32_t terms = static_cast<uint32_t>(rng() % (s.max_terms + 1));
    for (uint32_t j = 0; j < terms; ++j) {
      const uint32_t t = draw_term(rng, s.vocab);
      seg.main[t].push_back({slot, draw_weight(rng, s)});
      if (rng() % 20 == 0) seg.main[t].push_back({slot, draw_weight(rng, s)});  // repeated
    }
  }
  // A damaged posting beyond the main rows: skipped by every reader.
  seg.main[0].push_back({static_cast<uint32_t>(s.n + 3), 100.0f});
  for (uint32_t d = 0; d < s.delta; ++d) {
    std::vector<SparseTerm> row;
    const uint32_t terms = 1 + static_cast<uint32_t>(rng() % s.max_terms);
    for (uint32_t j = 0; j < terms; ++j) {
      row.push_back({draw_term(rng, s.vocab), draw_weight(rng, s)});
    }
    seg.delta_rows.push_back(row);
  }
  for (uint64_t slot = 0; slot < s.n + s.delta; ++slot) {
    if (rng() % 10 == 0) seg.tombstones.add(static_cast<uint32_t>(slot));
  }
  return seg;
}

// The definition, written out: every posting of every query pair in query order, products
// rounded to float then added to a score starting at +0.
std::vector<ScoredSlot> reference(const Segment& seg, std::span<const SparseTerm> query,
                                  uint64_t depth) {
  std::map<uint32_t, float> acc;
  for (const SparseTerm& q : query) {
    auto it = seg.main.find(q.term);
    if (it != seg.main.end()) {
      for (const SparsePosting& p : it->second) {
        if (p.slot >= seg.n || seg.tombstones.contains(p.slot)) continue;
        volatile float product = p.weight * q.weight;
        acc.try_emplace(p.slot, 0.0f).first->second += product;
      }
    }
  }
  for (const SparseTerm& q : query) {
    for (size_t r = 0; r < seg.delta_rows.size(); ++r) {
      for (const SparseTerm& pair : seg.delta_rows[r]) {
        const uint32_t slot = static_cast<uint32_t>(seg.n + r);
        if (pair.term != q.term || seg.tombstones.contains(slot)) continue;
        volatile float product = pair.weight * q.weight;
        acc.try_emplace(slot, 0.0f).first->second += product;
      }
    }
  }
  std::vector<ScoredSlot> all;
  for (const auto& [slot, score] : acc) all.push_back({slot, score});
  std::sort(all.begin(), all.end(), ranks_before);
  if (all.size() > depth) all.resize(depth);
  return all;
}

std::vector<SparseTerm> make_query(std::mt19937_64& rng, const Shape& s, uint32_t len) {
  std::vector<SparseTerm> q;
  for (uint32_t j = 0; j < len; ++j) {
    float w = draw_weight(rng, s);
    if (rng() % 10 == 0) w = 0.0f;
    q.push_back({draw_term(rng, s.vocab), w});
  }
  if (len > 1) q.push_back(q[0]);  // a repeated term counts twice
  return q;
}

TEST(SparseTopK, PrunedAndExhaustiveEqualTheDefinition) {
  const Shape shapes[] = {
      {1, 4, 3, 0, true, false},      {60, 12, 6, 5, true, false},
      {60, 12, 6, 5, true, true},     {3000, 300, 20, 40, false, false},
      {3000, 300, 20, 40, true, true}, {5000, 80, 30, 0, true, false},
  };
  uint64_t seed = 1;
  for (const Shape& shape : shapes) {
    const Segment seg = make_segment(shape, seed++);
    const Postings postings(seg);
    const SparseSource& src = postings.src;
    std::mt19937_64 rng(seed * 7919);
    for (int qi = 0; qi < 25; ++qi) {
      const std::vector<SparseTerm> query = make_query(rng, shape, 1 + rng() % 12);
      const std::vector<ScoredSlot> all = reference(seg, query, UINT64_MAX);
      for (uint64_t depth : {uint64_t{1}, uint64_t{3}, uint64_t{10}, uint64_t{100},
                             uint64_t{100000}}) {
        const std::vector<ScoredSlot> want(all.begin(),
                                           all.begin() + std::min<size_t>(depth, all.size()));
        for (SparseStrategy strategy :
             {SparseStrategy::kAuto, SparseStrategy::kTermAtATime, SparseStrategy::kMaxScore,
              SparseStrategy::kRanges, SparseStrategy::kExhaustive}) {
          SparseTopKStats stats;
          ASSERT_EQ(sparse_top_k(src, query, depth, strategy, &stats), want)
              << "shape n=" << shape.n << " query " << qi << " depth " << depth << " strategy "
              << static_cast<int>(strategy);
          if (strategy == SparseStrategy::kRanges || strategy == SparseStrategy::kMaxScore) {
            ASSERT_TRUE(stats.pruned);
          }
        }
      }
    }
  }
}

TEST(SparseTopK, TiesGoToTheLowerSlotAndDepthZeroIsEmpty) {
  // Slots 5, 2 and 9 all score 1.0; postings stored out of slot order.
  storage::InlinePostings postings = {{7, {{9, 1.0f}, {5, 1.0f}, {2, 1.0f}, {4, 0.5f}}}};
  const MainPostings main(postings);
  SparseSource src;
  src.main = &main;
  src.main_count = 10;
  const std::vector<SparseTerm> query = {{7, 1.0f}};
  EXPECT_EQ(sparse_top_k(src, query, 2),
            (std::vector<ScoredSlot>{{2, 1.0f}, {5, 1.0f}}));
  EXPECT_EQ(sparse_top_k(src, query, 1), (std::vector<ScoredSlot>{{2, 1.0f}}));
  EXPECT_TRUE(sparse_top_k(src, query, 0).empty());
  // A term no row has: nothing, even with depth to spare.
  EXPECT_TRUE(sparse_top_k(src, std::vector<SparseTerm>{{8, 1.0f}}, 5).empty());
  // Negative totals still rank (a row that shares a term always enters).
  EXPECT_EQ(sparse_top_k(src, std::vector<SparseTerm>{{7, -1.0f}}, 1),
            (std::vector<ScoredSlot>{{4, -0.5f}}));
}

TEST(SparseTopK, QueryOrderOfFloatSumsIsKept) {
  // 1e8 + 1 - 1e8 in float: 0 in query order, 1 in another order. Slot 0 must score 0.
  storage::InlinePostings postings = {
      {1, {{0, 1e8f}}}, {2, {{0, 1.0f}, {1, 0.75f}}}, {3, {{0, -1e8f}}}};
  const MainPostings main(postings);
  SparseSource src;
  src.main = &main;
  src.main_count = 2;
  const std::vector<SparseTerm> query = {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}};
  for (uint64_t depth : {1, 2}) {
    const auto got = sparse_top_k(src, query, depth);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (ScoredSlot{1, 0.75f}));
    if (depth == 2) {
      EXPECT_EQ(got[1], (ScoredSlot{0, 0.0f}));
    }
  }
}

TEST(SparseTopK, HugeWeightsFallBackToTheExhaustiveScan) {
  storage::InlinePostings postings = {{1, {{0, 3e38f}, {1, 1.0f}}}, {2, {{0, 3e38f}, {2, 2.0f}}}};
  const MainPostings main(postings);
  SparseSource src;
  src.main = &main;
  src.main_count = 3;
  const std::vector<SparseTerm> query = {{1, 1.0f}, {2, 1.0f}};
  SparseTopKStats stats;
  const auto got = sparse_top_k(src, query, 2, SparseStrategy::kRanges, &stats);
  EXPECT_FALSE(stats.pruned);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].slot, 0u);
  EXPECT_TRUE(std::isinf(got[0].score));
  EXPECT_EQ(got[1], (ScoredSlot{2, 2.0f}));
}

TEST(SparseTopK, PruningSkipsMostRowsOfLongLowWeightLists) {
  // One long list of small weights and a short list of large ones: the walk must score far
  // fewer rows than the lists hold, or the pruning has regressed to an exhaustive scan.
  storage::InlinePostings postings;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> small(0.01f, 0.1f);
  for (uint32_t s = 0; s < 200000; ++s) postings[1].push_back({s, small(rng)});
  for (uint32_t s = 0; s < 200000; s += 1000) postings[2].push_back({s, 5.0f + small(rng)});
  const MainPostings main(postings);
  SparseSource src;
  src.main = &main;
  src.main_count = 200000;
  const std::vector<SparseTerm> query = {{1, 1.0f}, {2, 1.0f}};
  SparseTopKStats stats;
  const auto got = sparse_top_k(src, query, 10, SparseStrategy::kAuto, &stats);  // ranges
  EXPECT_EQ(got, sparse_top_k(src, query, 10, SparseStrategy::kExhaustive));
  EXPECT_TRUE(stats.pruned);
  EXPECT_LT(stats.postings_read, 40000u);  // of 200,200
}

// Long lists next to short ones, as in text: a few near-stopwords that most rows hold with
// small weights (one of them partly negative), mid-frequency terms, and rare terms with large
// weights, weights from a few values so that equal scores are common, and most of them
// inexact in binary so that a sum in another order than the query's shows. MaxScore must skip
// most of the long lists' postings and still return the definition's answer, ties included.
TEST(SparseTopK, MaxScoreProbesLongListsAndKeepsExactScoresAndTies) {
  std::mt19937_64 rng(21);
  Segment seg;
  seg.n = 60000;
  std::vector<uint32_t> input_order(seg.n);
  for (uint32_t i = 0; i < seg.n; ++i) input_order[i] = i;
  std::shuffle(input_order.begin(), input_order.end(), rng);
  auto pick = [&](std::initializer_list<float> values) {
    return values.begin()[rng() % values.size()];
  };
  for (uint32_t slot : input_order) {
    for (uint32_t stop = 0; stop < 4; ++stop) {
      if (rng() % 10 < 7) {
        const float w = stop == 3 ? pick({-0.3f, 0.1f, 0.7f}) : pick({0.1f, 0.3f, 0.7f});
        seg.main[stop].push_back({slot, w});
        if (rng() % 50 == 0) seg.main[stop].push_back({slot, 0.3f});  // repeated term
      }
    }
    for (int j = 0; j < 3; ++j) {
      seg.main[10 + rng() % 40].push_back({slot, pick({1.1f, 1.7f, 2.3f})});
    }
    if (rng() % 4 == 0) seg.main[100 + rng() % 400].push_back({slot, pick({4.0f, 6.0f, 8.0f})});
  }
  seg.main[1].push_back({static_cast<uint32_t>(seg.n + 7), 50.0f});  // damaged: skipped
  for (uint32_t d = 0; d < 30; ++d) {
    seg.delta_rows.push_back({{1, 0.25f}, {100 + d, 8.0f}, {10 + d % 40, 2.0f}});
  }
  for (uint64_t slot = 0; slot < seg.n + 30; ++slot) {
    if (rng() % 10 == 0) seg.tombstones.add(static_cast<uint32_t>(slot));
  }
  const Postings postings(seg);
  const SparseSource& src = postings.src;
  ASSERT_GT(seg.main[0].size(), long_list_threshold(seg.n));

  std::vector<std::vector<SparseTerm>> queries;
  for (int qi = 0; qi < 30; ++qi) {
    std::vector<SparseTerm> q;
    for (uint32_t stop = 0; stop < 4; ++stop) {
      if (rng() % 3 != 0) q.push_back({stop, pick({1.0f, 1.0f, 0.5f, -1.0f, 0.0f})});
    }
    for (int j = 0; j < 4; ++j) q.push_back({static_cast<uint32_t>(10 + rng() % 40), 1.0f});
    for (int j = 0; j < 6; ++j) q.push_back({static_cast<uint32_t>(100 + rng() % 400), 1.0f});
    if (qi % 5 == 0) q.push_back(q.back());  // counts twice
    std::shuffle(q.begin(), q.end(), rng);
    queries.push_back(q);
  }
  queries.push_back({{0, 1.0f}, {1, 1.0f}, {2, 1.0f}});  // only long lists
  queries.push_back({{0, 40.0f}, {123, 1.0f}});           // a long list with a large bound
  uint64_t read = 0;
  uint64_t named = 0;
  for (const std::vector<SparseTerm>& query : queries) {
    const std::vector<ScoredSlot> all = reference(seg, query, UINT64_MAX);
    for (uint64_t depth : {uint64_t{1}, uint64_t{10}, uint64_t{100}, uint64_t{1000}}) {
      const std::vector<ScoredSlot> want(all.begin(),
                                         all.begin() + std::min<size_t>(depth, all.size()));
      SparseTopKStats stats;
      ASSERT_EQ(sparse_top_k(src, query, depth, SparseStrategy::kMaxScore, &stats), want)
          << "query " << &query - queries.data() << " depth " << depth;
      ASSERT_TRUE(stats.pruned);
      ASSERT_EQ(sparse_top_k(src, query, depth, SparseStrategy::kAuto), want);
      if (depth == 10) {
        read += stats.postings_read;
        for (const SparseTerm& t : query) named += postings.main.main_postings(t.term).size();
      }
    }
  }
  // Most postings of the near-stopwords are never read (a regression to term at a time reads
  // them all).
  EXPECT_LT(read, named / 3);
}

TEST(PrepareTerm, SortsStablyDropsDamagedSlotsAndBoundsEveryRange) {
  std::vector<SparsePosting> stored;
  for (uint32_t i = 0; i < 3000; ++i) stored.push_back({(i * 37) % 1500, static_cast<float>(i)});
  stored.push_back({1000000, 9.0f});  // beyond the main rows
  const uint64_t n = 600000;  // ranges of 512 slots: 1172 of them, fewer than the postings
  const PreparedTerm t = prepare_term(stored, n);
  ASSERT_EQ(t.postings.size(), 3000u);
  EXPECT_EQ(t.max_run, 2u);
  EXPECT_EQ(t.max_weight, 2999.0f);
  EXPECT_EQ(t.min_weight, 0.0f);
  for (size_t i = 1; i < t.postings.size(); ++i) {
    ASSERT_LE(t.postings[i - 1].slot, t.postings[i].slot);
    if (t.postings[i - 1].slot == t.postings[i].slot) {
      ASSERT_LT(t.postings[i - 1].weight, t.postings[i].weight);  // stored order kept
    }
  }
  ASSERT_EQ(t.range_shift, 9u);
  ASSERT_TRUE(t.has_ranges());
  ASSERT_EQ(t.range_begin.size(), 1172u + 1);
  for (size_t r = 0; r + 1 < t.range_begin.size(); ++r) {
    float hi = 0.0f, lo = 0.0f;
    bool any = false;
    for (uint32_t i = t.range_begin[r]; i < t.range_begin[r + 1]; ++i) {
      ASSERT_EQ(t.postings[i].slot >> 9, r);
      hi = any ? std::max(hi, t.postings[i].weight) : t.postings[i].weight;
      lo = any ? std::min(lo, t.postings[i].weight) : t.postings[i].weight;
      any = true;
    }
    EXPECT_EQ(t.range_max[r], hi);
    EXPECT_EQ(t.range_min[r], lo);
  }
  EXPECT_EQ(t.range_begin.back(), 3000u);
  // Sorted input with every slot in range is used in place; a short list keeps no ranges.
  const std::vector<SparsePosting> sorted = {{1, 1.0f}, {1, 2.0f}, {4, 0.5f}};
  const PreparedTerm in_place = prepare_term(sorted, 5000000);
  EXPECT_EQ(in_place.postings.data(), sorted.data());
  EXPECT_TRUE(in_place.owned.empty());
  EXPECT_FALSE(in_place.has_ranges());
}

TEST(RrfFuse, SumsReciprocalRanksInFloatAndBreaksTiesBySlot) {
  const std::vector<uint32_t> dense = {4, 7, 1};
  const std::vector<uint32_t> sparse_list = {4, 9};
  const auto fused = rrf_fuse(60.0f, 10, dense, sparse_list);
  const float first = 1.0f / 61.0f;
  const float second = 1.0f / 62.0f;
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(fused[0], (ScoredSlot{4, first + first}));
  // 7 (dense rank 1) and 9 (sparse rank 1) tie: the lower slot first.
  EXPECT_EQ(fused[1], (ScoredSlot{7, second}));
  EXPECT_EQ(fused[2], (ScoredSlot{9, second}));
  EXPECT_EQ(fused[3], (ScoredSlot{1, 1.0f / 63.0f}));
  EXPECT_EQ(rrf_fuse(60.0f, 2, dense, sparse_list),
            (std::vector<ScoredSlot>{{4, first + first}, {7, second}}));
  EXPECT_TRUE(rrf_fuse(60.0f, 0, dense, sparse_list).empty());
  // The denominator is r + rrf_k + 1 in float: 0.5 gives 1 / 1.5 at rank 0.
  EXPECT_EQ(rrf_fuse(0.5f, 1, dense, {}), (std::vector<ScoredSlot>{{4, 1.0f / 1.5f}}));
}

}  // namespace
}  // namespace korvane::sparse
