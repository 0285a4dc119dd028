/*
 * Checks the pieces of nprobe calibration against independently computed answers, then calibration
 * as a whole. The sampling test replays the random stream by hand, the neighbour test compares a
 * batched scan with exact_search query by query, and the dequantizing test redoes the arithmetic
 * from the stored bytes. All but the sampling test run on a MixedSegment, a small segment written
 * to a temporary directory, opened and then changed through apply_add and apply_delete. The
 * calibration test takes one single-threaded run that measures the whole grid as its reference and
 * compares runs with other targets and thread counts to it.
 */
#include "ivf_rabitq/index/calibrate.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

// `groups` centres in `dim` dimensions, n rows around them; the first `groups` rows are the
// centres, so the test segment's centroids are one per group.
test::SegmentSpec clustered_spec(size_t n, size_t dim, size_t groups, uint32_t format_version) {
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(groups * dim);
  // Centres are drawn narrower (0.6) than the unit noise around them, so groups overlap and a
  // row's neighbours can lie in other clusters. The calibration test needs this: its smallest
  // nprobe must miss some of them.
  for (float& x : centres) x = 0.6f * normal(rng);
  test::SegmentSpec spec;
  spec.dim = dim;
  spec.k = groups;
  spec.format_version = format_version;
  for (size_t i = 0; i < n; ++i) {
    spec.ids.push_back("r" + std::to_string(i));
    for (size_t j = 0; j < dim; ++j) {
      spec.vectors.push_back(centres[(i % groups) * dim + j] + (i < groups ? 0.0f : normal(rng)));
    }
  }
  return spec;
}

// A segment with main rows, delta rows and tombstones on both.
struct MixedSegment {
  // Declared first, so destroyed last: the directory outlives the opened state.
  testing::TempDir tmp;
  test::SegmentSpec spec;
  std::shared_ptr<IvfIndex> state;

  explicit MixedSegment(uint32_t format_version, size_t n = 500, size_t groups = 24)
      : spec(clustered_spec(n, 19, groups, format_version)) {
    const platform::Path dir = tmp.path() / "seg";
    test::write_segment(dir, spec);
    Result<std::shared_ptr<IvfIndex>> opened =
        open_index(platform::default_file_system(), dir, std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    // A constructor cannot use ASSERT_*, so a failed open leaves `state` null and each test checks
    // it before going on.
    if (!opened.ok()) return;
    state = *opened;
    std::mt19937_64 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Held to the end of the constructor, across all the adds and deletes below.
    MutexLock writer(state->writer_mu);
    // Each delta row is a centre plus fresh noise, since the first `groups` rows are the centres.
    // With 24 groups, d0, d24 and d48 all start from r0.
    for (size_t i = 0; i < 70; ++i) {
      std::vector<float> v(spec.vectors.begin() + (i % groups) * spec.dim,
                           spec.vectors.begin() + (i % groups + 1) * spec.dim);
      for (float& x : v) x += normal(rng);
      const metadata::JsonValue null_value = *metadata::parse_json("null");
      EXPECT_TRUE(apply_add(*state, "d" + std::to_string(i), v, "null", null_value, {}).ok());
    }
    // For n = 500 this deletes r3, r14, ... r498, which is 46 main rows.
    for (size_t i = 3; i < n; i += 11) EXPECT_TRUE(apply_delete(*state, "r" + std::to_string(i)));
    EXPECT_TRUE(apply_delete(*state, "d4"));
    EXPECT_TRUE(apply_delete(*state, "d40"));
  }

  // Slots that are not tombstoned, ascending. Delta rows are numbered on from main_count, so they
  // follow all main rows.
  std::vector<Slot> live() const {
    ReaderLock d(state->delta_mu);
    ReaderLock t(state->tombstones_mu);
    std::vector<Slot> out;
    for (uint64_t s = 0; s < state->main_count + state->delta.count(); ++s) {
      if (!state->tombstones.contains(static_cast<uint32_t>(s))) out.push_back(Slot(s));
    }
    return out;
  }
};

// Runs fn inside an arena of `threads` slots, which bounds the TBB parallelism started in it, and
// passes its result back.
template <typename Fn>
auto in_arena(int threads, Fn&& fn) {
  tbb::task_arena arena(threads);
  return arena.execute(fn);
}

TEST(ShuffleSample, SwapsPositionsWithTheSeededXorshiftStream) {
  std::vector<Slot> live(10);
  std::iota(live.begin(), live.end(), 100u);
  std::vector<Slot> expected = live;
  uint64_t x = 77 ^ 0x9e3779b97f4a7c15ULL;
  for (size_t j = 0; j < 4; ++j) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Position j swaps with one of the positions j to 9, so earlier picks stay put: j = 0 draws
    // from ten places, j = 3 from seven.
    std::swap(expected[j], expected[j + x % (10 - j)]);
  }
  EXPECT_EQ(shuffle_sample(live, 4, 77), 4u);
  // The whole vector is compared, so the unsampled tail must also match the four swaps.
  EXPECT_EQ(live, expected);

  std::vector<Slot> few = {1, 2, 3};
  EXPECT_EQ(shuffle_sample(few, 1000, 1), 3u);  // a permutation of all of them
  std::sort(few.begin(), few.end());
  EXPECT_EQ(few, (std::vector<Slot>{1, 2, 3}));
  EXPECT_EQ(shuffle_sample(few, 0, 1), 0u);
}

// The blocked scan over all queries at once returns exact_search's answer for each of them:
// main and delta rows, tombstones, per-row and segment-wide int8 scales, and k on both sides
// of the buffers' cut size.
TEST(ExactNeighbours, EqualExactSearchForEveryQuery) {
  for (uint32_t format : {3u, 2u}) {
    SCOPED_TRACE(format);
    MixedSegment seg(format);
    ASSERT_TRUE(seg.state);
    const IvfIndex& s = *seg.state;
    // Makes sure the two formats really cover both kinds of scale.
    EXPECT_EQ(s.has_row_scales(), format == 3);
    const std::vector<Slot> live = seg.live();
    std::vector<float> queries;
    std::vector<uint8_t> delta_rows;
    {
      ReaderLock d(s.delta_mu);
      // Two main rows and two delta rows serve as queries.
      for (Slot slot : {Slot(0), Slot(17), live.back(), Slot(s.main_count + 1)}) {
        queries.resize(queries.size() + s.dim);
        dequantize_row(s, slot, queries.data() + queries.size() - s.dim);
      }
      for (Slot slot : live) {
        if (slot < s.main_count) continue;
        // A delta row takes dim + 1 bytes, its scale exponent last. The rows are copied in the
        // order of `live`, without the tombstoned ones.
        const uint8_t* row = s.delta.int8_rows.data() + (slot - s.main_count) * (s.dim + 1);
        delta_rows.insert(delta_rows.end(), row, row + s.dim + 1);
      }
    }
    queries.resize(queries.size() + s.dim, 0.25f);  // and a point that is no row
    // 5000 exceeds the 570 rows the segment was given, so k is also tested beyond what can be
    // found.
    for (uint64_t k : {1u, 3u, 40u, 100u, 5000u}) {
      SCOPED_TRACE(k);
      const auto got =
          in_arena(3, [&] { return exact_neighbours(s, queries, live, delta_rows, k); });
      ASSERT_EQ(got.size(), queries.size() / s.dim);
      for (size_t i = 0; i < got.size(); ++i) {
        std::span<const float> q(queries.data() + i * s.dim, s.dim);
        Result<std::vector<SearchHit>> want = exact_search(s, q, k, nullptr);
        ASSERT_TRUE(want.ok());
        EXPECT_EQ(got[i], *want) << "query " << i;
      }
    }
  }
}

TEST(DequantizeRow, UndoesTheInt8CopyWithTheRowsScale) {
  MixedSegment seg(3);
  ASSERT_TRUE(seg.state);
  const IvfIndex& s = *seg.state;
  std::vector<float> out(s.dim);
  ReaderLock d(s.delta_mu);
  for (Slot slot : {Slot(0), Slot(s.main_count + 2)}) {
    dequantize_row(s, slot, out.data());
    const uint8_t* bytes = slot < s.main_count
                               ? s.orig.data() + slot * s.dim
                               : s.delta.int8_rows.data() + (slot - s.main_count) * (s.dim + 1);
    // A main row's exponent is kept apart in origscale, a delta row's in the byte after its
    // values.
    const uint8_t exp = slot < s.main_count
                            ? storage::origscale_at(s.origscale->bytes(), slot).scale_exp
                            : bytes[s.dim];
    const float scale = codec::int8_row_scale(exp);
    for (size_t j = 0; j < s.dim; ++j) {
      // Byte 128 stands for zero and 255 for the full scale. The comparison is exact, so dividing
      // by 127 before scaling matters to the last bit.
      EXPECT_EQ(out[j], static_cast<float>(int(bytes[j]) - 128) / 127.0f * scale);
    }
  }
}

TEST(Calibrate, AnswerDoesNotDependOnThePoolAndReportsTheMeansUpToTheAnswer) {
  MixedSegment seg(3, 1500, 40);
  ASSERT_TRUE(seg.state);
  CalibrateOptions o;
  o.n_samples = 60;
  o.k = 10;
  // Unsorted and with 1 twice: the report must hold the grid sorted and without duplicates.
  o.grid = {16, 1, 4, 2, 1, 8};
  o.rerank = 20;
  o.target_recall = 2.0f;  // unreachable: every grid value is measured
  const CalibrationReport all = *in_arena(1, [&] { return calibrate_nprobe(*seg.state, o); });
  EXPECT_EQ(all.grid, (std::vector<uint64_t>{1, 2, 4, 8, 16}));
  // When no value reaches the target, the answer is the largest one.
  EXPECT_EQ(all.nprobe, 16u);
  ASSERT_EQ(all.samples.size(), 60u);
  ASSERT_EQ(all.mean_recall.size(), 5u);
  // The smallest nprobe misses neighbours that the largest finds.
  EXPECT_LT(all.mean_recall.front(), all.mean_recall.back());
  EXPECT_GT(all.mean_recall.back(), 0.5f);

  for (size_t g = 0; g < all.grid.size(); ++g) {
    SCOPED_TRACE(g);
    o.target_recall = all.mean_recall[g];
    // The first grid value whose mean reaches this target (an earlier one may tie).
    const size_t first = static_cast<size_t>(
        std::find_if(all.mean_recall.begin(), all.mean_recall.end(),
                     [&](float m) { return o.target_recall <= m; }) -
        all.mean_recall.begin());
    for (int threads : {1, 2, 4}) {
      const CalibrationReport r =
          *in_arena(threads, [&] { return calibrate_nprobe(*seg.state, o); });
      EXPECT_EQ(r.nprobe, all.grid[first]) << threads << " threads";
      EXPECT_EQ(r.samples, all.samples);
      // Means stop at the answer: if nprobe 4 is chosen, only those for 1, 2 and 4 are reported.
      // They must equal the reference exactly, whatever the thread count.
      EXPECT_EQ(r.mean_recall,
                std::vector<float>(all.mean_recall.begin(), all.mean_recall.begin() + first + 1));
    }
  }

  // On a maintenance pool of three threads: the same.
  o.target_recall = 2.0f;
  Result<std::unique_ptr<MaintenancePool>> pool = MaintenancePool::create(3, 0);
  ASSERT_TRUE(pool.ok());
  // Stays empty unless the task has run by the time the call below returns.
  std::optional<CalibrationReport> on_pool;
  run_on_maintenance_pool(pool->get(), [&] {
    EXPECT_TRUE(on_maintenance_thread());
    on_pool = *calibrate_nprobe(*seg.state, o);
  });
  ASSERT_TRUE(on_pool.has_value());
  EXPECT_EQ(on_pool->mean_recall, all.mean_recall);
  EXPECT_EQ(on_pool->samples, all.samples);
}

}  // namespace
}  // namespace korvane::index
