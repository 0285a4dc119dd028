#include "ivf_rabitq/index/hybrid_search.h"

#include <tbb/task_arena.h>

#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using storage::SparseTerm;

constexpr size_t kDim = 8;

// Sparse pairs shaped like text: a near-stopword most rows hold, two mid-frequency terms, and
// now and then a rare term with a large weight (weights from a few values, so sparse ties are
// common).
std::vector<SparseTerm> sparse_row(std::mt19937_64& rng) {
  static constexpr float kSmall[] = {0.1f, 0.3f, 0.7f};
  static constexpr float kMid[] = {1.1f, 1.7f};
  static constexpr float kRare[] = {4.0f, 6.0f};
  std::vector<SparseTerm> row;
  if (rng() % 10 != 0) row.push_back({0, kSmall[rng() % 3]});
  for (int j = 0; j < 2; ++j) {
    row.push_back({static_cast<uint32_t>(1 + rng() % 60), kMid[rng() % 2]});
  }
  if (rng() % 3 == 0) {
    row.push_back({static_cast<uint32_t>(100 + rng() % 1900), kRare[rng() % 2]});
  }
  return row;
}

// 30,000 main rows in 2,048 clusters (the probe list is ranked in parallel) and 52,000 delta
// rows (the delta and exact scans run in parallel chunks), deletes on both sides, metadata
// {"g": 0..9}, sparse terms on every row.
struct HybridSegment {
  testing::TempDir tmp;
  std::shared_ptr<IvfIndex> state;
  std::vector<std::vector<float>> centres;

  HybridSegment() {
    constexpr size_t kMain = 30000;
    constexpr size_t kGroups = 2048;
    constexpr size_t kDelta = 52000;
    std::mt19937_64 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    centres.assign(kGroups, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = 12.0f * normal(rng);
    }
    test::SegmentSpec spec;
    spec.dim = kDim;
    spec.k = kGroups;
    for (size_t i = 0; i < kMain; ++i) {
      spec.ids.push_back("r" + std::to_string(i));
      for (size_t j = 0; j < kDim; ++j) {
        spec.vectors.push_back(centres[i % kGroups][j] + (i < kGroups ? 0.0f : normal(rng)));
      }
      spec.metadata.push_back("{\"g\":" + std::to_string(i % 10) + "}");
      spec.sparse.push_back(sparse_row(rng));
    }
    const platform::Path dir = tmp.path() / "seg";
    test::write_segment(dir, spec);
    Result<std::shared_ptr<IvfIndex>> opened =
        open_index(platform::default_file_system(), dir, std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    state = *opened;

    std::lock_guard writer(state->writer_mu);
    std::vector<float> v(kDim);
    for (size_t i = 0; i < kDelta; ++i) {
      for (size_t j = 0; j < kDim; ++j) v[j] = centres[(i * 7) % kGroups][j] + normal(rng);
      const std::string text = "{\"g\":" + std::to_string(i % 10) + "}";
      Result<metadata::JsonValue> meta = metadata::parse_json(text);
      EXPECT_TRUE(meta.ok());
      const std::vector<SparseTerm> pairs = sparse_row(rng);
      EXPECT_TRUE(apply_add(*state, "d" + std::to_string(i), v, text, *meta, pairs).ok());
    }
    for (size_t i = 0; i < kMain; i += 13) {
      EXPECT_TRUE(apply_delete(*state, "r" + std::to_string(i)));
    }
    for (size_t i = 0; i < kDelta; i += 17) {
      EXPECT_TRUE(apply_delete(*state, "d" + std::to_string(i)));
    }
  }
};

template <typename Fn>
auto in_arena(int threads, Fn&& fn) {
  tbb::task_arena arena(threads);
  return arena.execute(fn);
}

TEST(HybridSearch, SameAnswersOnOneTwoAndFourThreadsAndEqualToFusingItsHalves) {
  HybridSegment seg;
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  struct Case {
    const char* filter;
    uint64_t k;
    uint64_t nprobe;
    bool ensure_target_k;
  };
  const Case cases[] = {
      {nullptr, 10, 64, false},
      {nullptr, 50, 8, false},
      {"{\"g\":3}", 10, 16, false},
      {"{\"g\":{\"$lt\":5}}", 30, 64, false},
      // A fifth of the rows pass, one cluster is probed and the sparse query names only rare
      // terms: fewer than k rows are fused, and the exact scan (parallel over about 75,000
      // live rows) replaces the dense side.
      {"{\"$or\":[{\"g\":7},{\"g\":8}]}", 200, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter == nullptr ? "no filter" : c.filter);
    for (int qi = 0; qi < 4; ++qi) {
      std::vector<float> query(seg.centres[(qi * 331) % seg.centres.size()]);
      for (float& x : query) x += normal(rng);
      std::vector<SparseTerm> sparse_query = {
          {static_cast<uint32_t>(100 + rng() % 1900), 1.0f},
          {static_cast<uint32_t>(100 + rng() % 1900), 0.5f}};
      if (!c.ensure_target_k) {
        sparse_query.push_back({0, 1.0f});
        sparse_query.push_back({static_cast<uint32_t>(1 + rng() % 60), 1.0f});
      }
      HybridSearchOptions options;
      options.k = c.k;
      options.nprobe = c.nprobe;
      options.rerank = 200;
      if (c.filter != nullptr) options.filter_text = c.filter;
      options.ensure_target_k = c.ensure_target_k;

      std::vector<ScoredId> first;
      for (int threads : {1, 2, 4}) {
        Result<std::vector<ScoredId>> got = in_arena(
            threads, [&] { return search_hybrid(*seg.state, query, sparse_query, options); });
        ASSERT_TRUE(got.ok()) << got.error().message();
        if (threads == 1) {
          first = *got;
          ASSERT_FALSE(first.empty());
          if (c.ensure_target_k) {
            // Thousands of rows pass the filter: the completed answer fills k, where the
            // plain one falls short.
            EXPECT_EQ(first.size(), c.k);
            HybridSearchOptions plain = options;
            plain.ensure_target_k = false;
            Result<std::vector<ScoredId>> short_answer =
                search_hybrid(*seg.state, query, sparse_query, plain);
            ASSERT_TRUE(short_answer.ok());
            EXPECT_LT(short_answer->size(), c.k);
          }
        } else {
          EXPECT_EQ(*got, first) << threads << " threads, query " << qi;
        }
      }
      if (c.ensure_target_k) continue;
      // Without completion, the answer is rrf_fuse over the two halves at depth D.
      Result<filter::FilterPtr> compiled = compile_filter(*seg.state, options.filter_text);
      ASSERT_TRUE(compiled.ok());
      DenseSearchOptions dense_options;
      dense_options.k = hybrid_depth(c.k);
      dense_options.nprobe = c.nprobe;
      dense_options.rerank = options.rerank;
      dense_options.filter = compiled->get();
      Result<std::vector<SearchHit>> dense = dense_search(*seg.state, query, dense_options);
      ASSERT_TRUE(dense.ok());
      std::vector<uint32_t> dense_slots;
      for (const SearchHit& h : *dense) dense_slots.push_back(h.slot);
      std::vector<uint32_t> sparse_slots;
      for (const sparse::ScoredSlot& r :
           sparse_top_k(*seg.state, sparse_query, hybrid_depth(c.k), compiled->get())) {
        sparse_slots.push_back(r.slot);
      }
      const std::vector<sparse::ScoredSlot> fused =
          sparse::rrf_fuse(options.rrf_k, c.k, dense_slots, sparse_slots);
      ASSERT_EQ(fused.size(), first.size());
      std::shared_lock lock(seg.state->delta_mu);
      for (size_t i = 0; i < fused.size(); ++i) {
        EXPECT_EQ(first[i].id, slot_id_locked(*seg.state, fused[i].slot));
        EXPECT_EQ(first[i].score, fused[i].score);
      }
    }
  }
}

}  // namespace
}  // namespace korvane::index
