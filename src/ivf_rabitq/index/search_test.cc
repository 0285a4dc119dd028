#include "ivf_rabitq/index/search.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/codec/estimator.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/kernels/kernels.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

// An opened segment written by test::write_segment (centroids are the first k rows), with
// helpers for the writes a search must see.
struct Segment {
  testing::TempDir tmp;
  test::SegmentSpec spec;
  test::WrittenSegment written;
  std::shared_ptr<IvfIndex> state;

  explicit Segment(test::SegmentSpec s) : spec(std::move(s)) {
    const Path dir = tmp.path() / "seg";
    written = test::write_segment(dir, spec);
    Result<std::shared_ptr<IvfIndex>> opened =
        open_index(platform::default_file_system(), dir, std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened.ok()) state = *opened;
  }
  std::span<const float> row(size_t i) const {
    return {spec.vectors.data() + i * spec.dim, spec.dim};
  }
  void add(const std::string& id, std::span<const float> v, const std::string& meta = "null") {
    Result<metadata::JsonValue> parsed = metadata::parse_json(meta);
    ASSERT_TRUE(parsed.ok()) << meta;
    MutexLock writer(state->writer_mu);
    ASSERT_TRUE(apply_add(*state, id, v, metadata::canonical_json(*parsed), *parsed, {}).ok());
  }
  void del(const std::string& id) {
    MutexLock writer(state->writer_mu);
    ASSERT_TRUE(apply_delete(*state, id));
  }
  filter::FilterPtr filter(std::string_view text) {
    Result<filter::FilterPtr> f = compile_filter(*state, text);
    EXPECT_TRUE(f.ok()) << text;
    return f.ok() ? *f : nullptr;
  }
  std::vector<SearchHit> search(std::span<const float> q, DenseSearchOptions o,
                                DenseSearchStats* stats = nullptr) {
    Result<std::vector<SearchHit>> hits = dense_search(*state, q, o, stats);
    EXPECT_TRUE(hits.ok());
    return hits.ok() ? *hits : std::vector<SearchHit>{};
  }
};

// n rows around `groups` centres in `dim` dimensions (centre coordinates have standard
// deviation `spread`, rows 1 around their centre); the first `groups` rows are the centres
// themselves, so write_segment's centroids are one per group. Row i carries
// {"g": i % 10, "c": "<group>"}.
test::SegmentSpec clustered_spec(size_t n, size_t dim, size_t groups, float spread = 12.0f) {
  const uint64_t seed = 7;
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(groups * dim);
  for (float& x : centres) x = spread * normal(rng);
  test::SegmentSpec spec;
  spec.dim = dim;
  spec.k = groups;
  for (size_t i = 0; i < n; ++i) {
    const size_t g = i % groups;
    spec.ids.push_back("r" + std::to_string(i));
    for (size_t j = 0; j < dim; ++j) {
      spec.vectors.push_back(centres[g * dim + j] + (i < groups ? 0.0f : normal(rng)));
    }
    spec.metadata.push_back("{\"c\":\"g" + std::to_string(g) +
                            "\",\"g\":" + std::to_string(i % 10) + "}");
  }
  return spec;
}

// The re-rank distance of any slot, read straight from the state. Requires delta_mu.
float rerank_of(const IvfIndex& s, uint64_t slot, const codec::QueryInt8& q) {
  if (slot < s.main_count) {
    codec::RowScale scale;
    if (s.origscale) {
      const storage::OrigScale r = storage::origscale_at(s.origscale->bytes(), slot);
      scale = {true, r.scale_exp, r.sum_sq};
    }
    return codec::rerank_distance(s.orig.data() + slot * s.dim, scale, q);
  }
  const uint8_t* b = unlocked_delta(s).int8_rows.data() + (slot - s.main_count) * (s.dim + 1);
  return codec::rerank_distance(b, codec::delta_row_scale(b, s.dim, b[s.dim]), q);
}

void sort_and_keep(std::vector<SearchHit>& hits, size_t k) {
  std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.slot < b.slot;
  });
  if (hits.size() > k) hits.resize(k);
}

// The obviously correct answer: every live slot that passes the filter, scored by the re-rank
// distance, sorted by (distance, slot), first k.
std::vector<SearchHit> brute_force(const IvfIndex& s, std::span<const float> query, size_t k,
                                   const filter::CompiledFilter* f) {
  const codec::QueryInt8 q = codec::prepare_query_int8(query, s.quant_scale, s.has_row_scales());
  ReaderLock delta_lock(s.delta_mu);
  ReaderLock tomb_lock(s.tombstones_mu);
  const filter::ColumnReadView view = column_read_view(s);
  std::vector<SearchHit> all;
  for (uint64_t slot = 0; slot < s.main_count + s.delta.count(); ++slot) {
    if (s.tombstones.contains(static_cast<uint32_t>(slot))) continue;
    if (f != nullptr && !filter::row_matches(*f, view, slot)) continue;
    all.push_back({static_cast<Slot>(slot), rerank_of(s, slot, q)});
  }
  sort_and_keep(all, k);
  return all;
}

// An unfiltered search without any pruning: estimates every live row of the nprobe nearest
// clusters (and their delta rows), keeps the best C = max(1024, 4R) by (est, slot), re-ranks
// the rows select_rerank_set picks and keeps the best k.
std::vector<SearchHit> unpruned_search(const IvfIndex& s, std::span<const float> query, size_t k,
                                       size_t nprobe, size_t rerank) {
  std::vector<float> rq(s.pad);
  s.rotator->rotate(query, rq.data());
  std::vector<std::pair<float, uint32_t>> order;
  for (uint32_t c = 0; c < s.n_clusters; ++c) {
    order.push_back({codec::active_kernels().sq_dist_f32(
                         rq.data(), s.rotated_centroids.data() + c * s.pad, s.pad),
                     c});
  }
  std::sort(order.begin(), order.end());
  order.resize(std::min(order.size(), nprobe));
  ReaderLock delta_lock(s.delta_mu);
  ReaderLock tomb_lock(s.tombstones_mu);
  std::vector<codec::Candidate> all;
  const size_t words = s.n_bits * s.words_per_plane;
  std::vector<float> residual(s.pad);
  for (const auto& [distance, c] : order) {
    for (size_t i = 0; i < s.pad; ++i) residual[i] = rq[i] - s.rotated_centroids[c * s.pad + i];
    const codec::QueryCode qc =
        codec::quantize_query(residual.data(), s.rotator->stats_len(), s.words_per_plane);
    auto score = [&](uint64_t slot, const codec::RowFactors& f, const uint64_t* code) {
      if (unlocked_tombstones(s).contains(static_cast<uint32_t>(slot))) return;
      const codec::Estimate e = codec::estimate(f, code, s.n_bits, qc);
      all.push_back({e.est, e.lb, static_cast<uint32_t>(slot)});
    };
    const auto* factors = reinterpret_cast<const codec::RowFactors*>(s.metas.data());
    const auto* codes = reinterpret_cast<const uint64_t*>(s.codes.data());
    for (uint64_t slot = s.offsets[c]; slot < s.offsets[c + 1]; ++slot) {
      score(slot, factors[slot], codes + slot * words);
    }
    for (size_t d = 0; d < s.delta.count(); ++d) {
      if (s.delta.assign[d] != c) continue;
      const float* f = s.delta.factors.data() + 4 * d;
      score(s.main_count + d, {f[0], f[1], f[2], f[3]}, s.delta.codes.data() + d * words);
    }
  }
  const size_t r = std::max(rerank, k);
  std::sort(all.begin(), all.end(), codec::candidate_less);
  all.resize(std::min(all.size(), std::max<size_t>(1024, 4 * r)));
  const codec::QueryInt8 q = codec::prepare_query_int8(query, s.quant_scale, s.has_row_scales());
  std::vector<SearchHit> hits;
  for (uint32_t slot : codec::select_rerank_set(all, r))
    hits.push_back({slot, rerank_of(s, slot, q)});
  sort_and_keep(hits, k);
  return hits;
}

// Main rows, delta rows and tombstones (of both kinds) in one segment, dim not a multiple of 64.
struct MixedSegment : Segment {
  MixedSegment() : Segment(clustered_spec(400, 37, 8)) {
    std::mt19937_64 rng(99);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (size_t i = 0; i < 60; ++i) {
      std::vector<float> v(row(i % 8).begin(), row(i % 8).end());
      for (float& x : v) x += normal(rng);
      add("d" + std::to_string(i), v, "{\"g\":" + std::to_string(i % 10) + "}");
    }
    for (size_t i = 9; i < 400; i += 7) del("r" + std::to_string(i));
    del("d3");
    del("d17");
  }
};

TEST(DenseSearch, EqualsBruteForceWhenEveryRowIsReranked) {
  MixedSegment seg;
  // Queries: a deleted row (its own nearest neighbour must not come back), a live row and a
  // point between the groups.
  const std::vector<std::vector<float>> queries = {
      {seg.row(9).begin(), seg.row(9).end()},
      {seg.row(10).begin(), seg.row(10).end()},
      std::vector<float>(37, 0.5f),
  };
  struct Case {
    const char* filter;
    size_t k;
  };
  for (const Case& c : {Case{nullptr, 10}, Case{"{\"g\":{\"$in\":[2,3]}}", 25},
                        Case{"{\"g\":{\"$gte\":4}}", 1000}, Case{"{\"g\":9}", 7}}) {
    SCOPED_TRACE(c.filter ? c.filter : "no filter");
    const filter::FilterPtr f = c.filter ? seg.filter(c.filter) : nullptr;
    for (const auto& q : queries) {
      const std::vector<SearchHit> expected = brute_force(*seg.state, q, c.k, f.get());
      DenseSearchOptions o;
      o.k = c.k;
      o.nprobe = 8;
      o.rerank = 1000;
      o.filter = f.get();
      EXPECT_EQ(seg.search(q, o), expected);
      Result<std::vector<SearchHit>> exact = exact_search(*seg.state, q, c.k, f.get());
      ASSERT_TRUE(exact.ok());
      EXPECT_EQ(*exact, expected);
    }
  }
  // The deleted row is the exact nearest neighbour of the first query, and stays out.
  const std::vector<SearchHit> hits = seg.search(queries[0], {.k = 5, .nprobe = 8});
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(slot_id(*seg.state, hits[0].slot), "r9");
}

TEST(DenseSearch, ArgumentLimits) {
  MixedSegment seg;
  const std::vector<float> q(seg.row(20).begin(), seg.row(20).end());
  EXPECT_TRUE(seg.search(q, {.k = 0}).empty());
  EXPECT_EQ(seg.search(q, {.k = 5, .nprobe = 0}), seg.search(q, {.k = 5, .nprobe = 1}));
  EXPECT_EQ(seg.search(q, {.k = 30, .nprobe = 2, .rerank = 3}),
            seg.search(q, {.k = 30, .nprobe = 2, .rerank = 30}));
  // Huge arguments saturate instead of sizing anything from them.
  const uint64_t huge = ~uint64_t{0};
  EXPECT_EQ(seg.search(q, {.k = huge, .nprobe = huge, .rerank = huge}).size(), 400u + 60 - 58);
  EXPECT_FALSE(dense_search(*seg.state, std::vector<float>(36, 0.0f), {}).ok());
  EXPECT_FALSE(exact_search(*seg.state, std::vector<float>(38, 0.0f), 5, nullptr).ok());
}

TEST(DenseSearch, OneClusterScoresEveryLiveRow) {
  test::SegmentSpec spec = clustered_spec(200, 5, 1);
  Segment seg(spec);
  seg.del("r4");
  DenseSearchStats stats;
  const auto hits = seg.search(seg.row(3), {.k = 3, .nprobe = 32, .rerank = 3}, &stats);
  EXPECT_EQ(stats.probed_clusters, 1u);
  EXPECT_EQ(stats.scored_rows, 199u);
  EXPECT_EQ(hits.size(), 3u);
}

// 64 groups spread along the first axis; rows of the 4 farthest groups are tagged "far".
Segment far_tagged_segment() {
  test::SegmentSpec spec;
  spec.dim = 6;
  spec.k = 64;
  const size_t n = 64 * 20;
  for (size_t i = 0; i < n; ++i) {
    const size_t g = i % 64;
    spec.ids.push_back("r" + std::to_string(i));
    for (size_t j = 0; j < 6; ++j) {
      spec.vectors.push_back(j == 0 ? 10.0f * static_cast<float>(g)
                                    : (i < 64 ? 0.0f : std::sin(0.37f * (i * 6 + j))));
    }
    spec.metadata.push_back(g >= 60 && i % 7 == 0 ? "{\"far\":1}" : "{\"far\":0}");
  }
  return Segment(spec);
}

TEST(DenseSearch, SelectiveFilterWidensTheProbeAndEnsureTargetKCompletes) {
  Segment seg = far_tagged_segment();
  const std::vector<float> q(6, 0.0f);
  const filter::FilterPtr far = seg.filter("{\"far\":1}");
  const filter::FilterPtr none = seg.filter("{\"far\":2}");
  size_t far_rows = 0;
  for (size_t i = 0; i < 64 * 20; ++i) far_rows += (i % 64 >= 60 && i % 7 == 0) ? 1 : 0;
  ASSERT_GE(far_rows, 10u);

  struct Case {
    const filter::CompiledFilter* filter;
    uint64_t nprobe;
    bool ensure;
    uint64_t probed;  // clusters processed in batches
    size_t hits;
  };
  const Case cases[] = {
      {nullptr, 2, false, 2, 10},
      {far.get(), 2, false, 32, 0},  // filtered: up to 16 x nprobe clusters, far ones not reached
      {far.get(), 2, true, 32, 10},  // the exact scan of the other 32 finds them
      {none.get(), 2, false, 32, 0},
      {none.get(), 2, true, 32, 0},
      {far.get(), 8, false, 64, 10},  // 16 x 8 covers every cluster
  };
  for (const Case& c : cases) {
    DenseSearchStats stats;
    const auto hits = seg.search(
        q, {.k = 10, .nprobe = c.nprobe, .filter = c.filter, .ensure_target_k = c.ensure}, &stats);
    EXPECT_EQ(stats.probed_clusters, c.probed);
    EXPECT_EQ(stats.batches, c.probed / c.nprobe);
    EXPECT_EQ(hits.size(), c.hits);
    if (c.filter != nullptr && !hits.empty()) {
      EXPECT_EQ(hits, brute_force(*seg.state, q, 10, c.filter));
    }
  }
  // Fewer matches than k in unprobed clusters: all of them, sorted.
  seg.add("x1", std::vector<float>{630, 0, 0, 0, 0, 0}, "{\"far\":3}");
  seg.add("x2", std::vector<float>{602, 1, 0, 0, 0, 0}, "{\"far\":3}");
  const filter::FilterPtr three = seg.filter("{\"far\":3}");
  const filter::FilterPtr tagged = seg.filter("{\"$or\":[{\"far\":3},{\"far\":1}]}");
  const auto hits3 =
      seg.search(q, {.k = 10, .nprobe = 1, .filter = three.get(), .ensure_target_k = true});
  ASSERT_EQ(hits3.size(), 2u);
  EXPECT_EQ(slot_id(*seg.state, hits3[0].slot), "x2");
  EXPECT_EQ(slot_id(*seg.state, hits3[1].slot), "x1");
  const auto all =
      seg.search(q, {.k = 1000, .nprobe = 1, .filter = tagged.get(), .ensure_target_k = true});
  EXPECT_EQ(all, brute_force(*seg.state, q, 1000, tagged.get()));
  EXPECT_EQ(all.size(), far_rows + 2);
}

TEST(DenseSearch, EqualDistancesGoToTheLowerSlot) {
  test::SegmentSpec spec = clustered_spec(50, 9, 3);
  // Rows 20 and 40 repeat row 30's vector exactly: same int8 bytes, same distance.
  for (size_t j = 0; j < 9; ++j) {
    spec.vectors[20 * 9 + j] = spec.vectors[30 * 9 + j];
    spec.vectors[40 * 9 + j] = spec.vectors[30 * 9 + j];
  }
  Segment seg(spec);
  seg.add("dup", seg.row(30));
  const auto hits = seg.search(seg.row(30), {.k = 4, .nprobe = 3});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].distance, hits[3].distance);
  for (size_t i = 1; i < 4; ++i) EXPECT_LT(hits[i - 1].slot, hits[i].slot);
  EXPECT_EQ(slot_id(*seg.state, hits[3].slot), "dup");  // the delta row comes last
}

// Runs `fn` in an arena of `threads` threads.
template <typename Fn>
auto in_arena(int threads, Fn&& fn) {
  tbb::task_arena arena(threads);
  return arena.execute(fn);
}

TEST(DenseSearch, ResultsDoNotDependOnThreadCountAndEqualTheUnprunedSearch) {
  // Two shapes that reach every parallel path: 2048 clusters (parallel probe list, many
  // chunks per batch) and 60000 main plus 50000 delta rows (parallel delta scan and exact
  // scans, re-ranking of more than 10^6 bytes). The large one's clusters overlap, so the
  // best candidates come from many chunks and every chunk cuts its buffer.
  Segment wide(clustered_spec(4096, 4, 2048));
  Segment large(clustered_spec(60000, 20, 40, 0.5f));
  {
    std::mt19937_64 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(20);
    for (size_t i = 0; i < 50000; ++i) {
      for (size_t j = 0; j < 20; ++j) v[j] = large.row(i % 40)[j] + normal(rng);
      large.add("d" + std::to_string(i), v, "{\"g\":" + std::to_string(i % 10) + "}");
    }
    for (size_t i = 0; i < 60000; i += 11) large.del("r" + std::to_string(i));
  }
  struct Case {
    Segment* seg;
    const char* filter;
    DenseSearchOptions options;
  };
  const Case cases[] = {
      {&wide, nullptr, {.k = 10, .nprobe = 300, .rerank = 20}},
      {&wide, "{\"g\":{\"$in\":[1]}}", {.k = 50, .nprobe = 40, .rerank = 50}},
      {&large, nullptr, {.k = 10, .nprobe = 7, .rerank = 40}},
      // Re-ranking reaches deep into the candidate buffer, so a chunk that pruned a row of
      // the overall best C would change the answer.
      {&large, nullptr, {.k = 300, .nprobe = 12, .rerank = 300}},
      {&large, nullptr, {.k = 20, .nprobe = 40, .rerank = 70000}},
      {&large, "{\"g\":{\"$lt\":5}}", {.k = 10, .nprobe = 3, .rerank = 10}},
      {&large, "{\"g\":3}", {.k = 3000, .nprobe = 1, .rerank = 10, .ensure_target_k = true}},
      {&large, nullptr, {.k = 100000, .nprobe = 1, .rerank = 10, .ensure_target_k = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "no filter");
    const filter::FilterPtr f = c.filter ? c.seg->filter(c.filter) : nullptr;
    DenseSearchOptions o = c.options;
    o.filter = f.get();
    o.parallel_batch_rows = 0;  // every batch in parallel chunks when threads > 1
    const std::vector<float> q(c.seg->row(17).begin(), c.seg->row(17).end());
    // Scanning each batch as one chunk on the calling thread keeps the same candidates.
    DenseSearchOptions one_chunk = o;
    one_chunk.parallel_batch_rows = ~uint64_t{0};
    EXPECT_EQ(in_arena(4, [&] { return c.seg->search(q, one_chunk); }),
              in_arena(4, [&] { return c.seg->search(q, o); }));
    std::vector<SearchHit> first;
    std::vector<SearchHit> first_exact;
    DenseSearchStats first_stats;
    for (int threads : {1, 2, 4}) {
      DenseSearchStats stats;
      auto hits = in_arena(threads, [&] { return c.seg->search(q, o, &stats); });
      auto exact =
          in_arena(threads, [&] { return *exact_search(*c.seg->state, q, o.k, o.filter); });
      if (o.filter == nullptr && !o.ensure_target_k) {
        EXPECT_EQ(hits, unpruned_search(*c.seg->state, q, o.k, o.nprobe, o.rerank));
      }
      if (threads == 1) {
        ASSERT_FALSE(hits.empty());
        first = hits;
        first_exact = exact;
        first_stats = stats;
      } else {
        EXPECT_EQ(hits, first) << threads << " threads";
        EXPECT_EQ(exact, first_exact) << threads << " threads";
        // The same rows were scored, and the same number re-ranked.
        EXPECT_EQ(stats.scored_rows, first_stats.scored_rows);
        EXPECT_EQ(stats.scored_delta_rows, first_stats.scored_delta_rows);
        EXPECT_EQ(stats.reranked_rows, first_stats.reranked_rows);
        EXPECT_EQ(stats.exact_rows, first_stats.exact_rows);
      }
    }
  }
}

TEST(CompileFilter, CachesByTextAndForgetsOnInterning) {
  Segment seg(clustered_spec(40, 5, 2));
  for (std::optional<std::string_view> absent :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("null")}) {
    Result<filter::FilterPtr> f = compile_filter(*seg.state, absent);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, nullptr);
  }
  EXPECT_EQ(seg.state->filter_cache.size(), 0u);

  // Errors carry the language's message and are not cached.
  Result<filter::FilterPtr> bad = compile_filter(*seg.state, " null");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(bad.error().message(), "filter must be an object, got null");
  EXPECT_EQ(seg.state->filter_cache.size(), 0u);

  const std::string text = "{\"c\":\"new\"}";
  const filter::FilterPtr before = seg.filter(text);
  EXPECT_EQ(seg.filter(text), before);  // served from the cache
  EXPECT_TRUE(
      seg.search(seg.row(0), {.k = 5, .filter = before.get(), .ensure_target_k = true}).empty());

  // An add whose values are all known leaves the cache alone.
  seg.add("old", seg.row(1), "{\"c\":\"g0\",\"g\":3}");
  EXPECT_EQ(seg.filter(text), before);
  // An add that interns "new" clears it; the recompiled filter finds the row.
  seg.add("fresh", seg.row(1), "{\"c\":\"new\"}");
  EXPECT_EQ(seg.state->filter_cache.size(), 0u);
  const filter::FilterPtr after = seg.filter(text);
  EXPECT_NE(after, before);
  const auto hits =
      seg.search(seg.row(0), {.k = 5, .filter = after.get(), .ensure_target_k = true});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(slot_id(*seg.state, hits[0].slot), "fresh");
  EXPECT_TRUE(row_matches(*seg.state, *after, hits[0].slot));
  EXPECT_FALSE(row_matches(*seg.state, *after, 0));
}

TEST(SlotId, MainDeltaLegacyAndOutOfRange) {
  for (uint32_t version : {1u, 3u}) {
    SCOPED_TRACE(version);
    test::SegmentSpec spec = test::simple_spec(4);
    spec.format_version = version;
    Segment seg(spec);
    seg.add("added", seg.row(0));
    for (size_t row = 0; row < 4; ++row) {
      EXPECT_EQ(slot_id(*seg.state, seg.written.slot_of_row[row]), spec.ids[row]);
    }
    EXPECT_EQ(slot_id(*seg.state, 4), "added");
    EXPECT_EQ(slot_id(*seg.state, 5), "");
    EXPECT_EQ(slot_id(*seg.state, kNoSlot), "");
    const std::vector<SearchHit> hits = {{4, 0.0f}, {seg.written.slot_of_row[2], 1.0f}};
    EXPECT_EQ(slot_ids(*seg.state, hits), (std::vector<std::string>{"added", spec.ids[2]}));
  }
}

}  // namespace
}  // namespace korvane::index
