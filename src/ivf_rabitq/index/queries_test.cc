/*
 * Checks the batch and parallel read paths against slower answers worked out one row or one id at
 * a time. Each fixture writes a segment to a temporary directory, opens it, then usually adds
 * delta rows and tombstones through the normal apply calls, so main, replaced, deleted and
 * delta-only rows are all present. Expected lists are built under shared locks that are released
 * before the scans run, and they stay valid because nothing writes in between. The remaining cases
 * pin down filter caching and the arithmetic of memory units.
 */
#include "ivf_rabitq/index/queries.h"

#include <tbb/task_arena.h>

#include <algorithm>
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

// A segment of n main rows (dim 4) with metadata a filter can cut finely, then delta rows
// (one upserting a main row) and tombstones on both sides.
struct Segment {
  // Declared before state, so it is destroyed after it: the directory outlives this reference to
  // the opened index.
  testing::TempDir tmp;
  std::shared_ptr<IvfIndex> state;
  // Ids in slot order as the opened state reports them, not necessarily the order they were
  // written in.
  std::vector<std::string> main_ids;

  explicit Segment(size_t n) {
    test::SegmentSpec spec;
    spec.dim = 4;
    spec.k = 4;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) {
      spec.ids.push_back("m" + std::to_string(i));
      // Every fourth row is shifted by 9 on all four axes, which puts it in a group well apart
      // from the rest.
      for (int j = 0; j < 4; ++j) spec.vectors.push_back(uniform(rng) + (i % 4 == 0 ? 9 : 0));
      // The periods 13, 1000 and 3 differ so that filters on c, v and h cut across each other. Row
      // 3 becomes {"c":"g3","v":3,"h":true}; row 4 has no h at all. The closing brace is added
      // only when the text is stored.
      std::string meta = "{\"c\":\"g" + std::to_string(i % 13) + "\",\"v\":" +
                         std::to_string(i % 1000);
      if (i % 3 == 0) meta += ",\"h\":" + std::string(i % 2 ? "true" : "false");
      // Written as i + 20 >= n because n - 20 would wrap around for an unsigned n below 20.
      if (i + 20 >= n) meta = "{\"c\":\"tail\",\"v\":5";  // only the last main rows
      spec.metadata.push_back(meta + "}");
    }
    const platform::Path dir = tmp.path() / "seg";
    test::write_segment(dir, spec);
    Result<std::shared_ptr<IvfIndex>> opened =
        open_index(platform::default_file_system(), dir, std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    state = *opened;
    for (uint64_t s = 0; s < state->main_count; ++s) {
      main_ids.emplace_back(*state->main_id(s));
    }
  }

  void add(const std::string& id, const std::string& meta) {
    Result<metadata::JsonValue> parsed = metadata::parse_json(meta);
    ASSERT_TRUE(parsed.ok());
    const float v[4] = {1, 2, 3, 4};
    // Held until the function returns, so the apply call runs entirely under the writer lock.
    MutexLock writer(state->writer_mu);
    ASSERT_TRUE(apply_add(*state, id, v, metadata::canonical_json(*parsed), *parsed, {}).ok());
  }
  void del(const std::string& id) {
    MutexLock writer(state->writer_mu);
    ASSERT_TRUE(apply_delete(*state, id)) << id;
  }
  // The order of the adds matters: m1, d0, d1, d2 and d3 take delta positions 0 to 4, and
  // LookupSlots relies on them.
  void write_some() {
    add("m1", "{\"c\":\"g1\",\"v\":1}");  // upsert of a main row
    add("d0", "{\"c\":\"g3\",\"v\":3}");
    add("d1", "{\"c\":\"delta\"}");
    add("d2", "{\"c\":\"g3\",\"v\":7}");
    // A live row whose metadata is null, so it has none of the fields the filters name.
    add("d3", "null");
    // Deleting d1 leaves its position occupied; d2 stays at delta position 3.
    del("d1");
    for (const char* id : {"m0", "m5", "m6", "m7"}) del(id);
    del("m" + std::to_string(main_ids.size() - 3));  // a row of the tail
  }

  // A failed compile is recorded as a test failure and gives null, which the scans read as no
  // filter.
  filter::FilterPtr filter(std::string_view text) {
    Result<filter::FilterPtr> f = compile_filter(*state, text);
    EXPECT_TRUE(f.ok()) << text;
    return f.ok() ? *f : nullptr;
  }

  // Every live matching slot, tested one row at a time.
  std::vector<std::string> reference(const filter::CompiledFilter* f) {
    // Taken in the order delta_mu, then tombstones_mu, and released on return, so the scans called
    // afterwards can take their own locks.
    ReaderLock delta_lock(state->delta_mu);
    ReaderLock tomb_lock(state->tombstones_mu);
    const filter::ColumnReadView view = column_read_view(*state);
    std::vector<std::string> out;
    const uint64_t total = state->main_count + state->delta.count();
    for (uint64_t s = 0; s < total; ++s) {
      if (state->tombstones.contains(static_cast<uint32_t>(s))) continue;
      if (f != nullptr && !f->matches(view, s)) continue;
      out.push_back(slot_id_locked(*state, static_cast<Slot>(s)));
    }
    return out;
  }
};

// Parallel work started inside fn runs in this arena, which caps it at the given number of
// threads, the caller included.
template <typename Fn>
auto in_arena(int threads, Fn&& fn) {
  tbb::task_arena arena(threads);
  return arena.execute(fn);
}

// Two entries find nothing for different reasons: "delta" occurs only on d1, which is tombstoned,
// while no row carries "nothing". The range on v accepts 11 to 20, since $gt excludes 10.
const char* const kFilters[] = {
    nullptr,
    "{\"c\":\"g3\"}",
    "{\"c\":\"tail\"}",  // matches only the last main rows
    "{\"c\":\"delta\"}",
    "{\"c\":\"nothing\"}",
    "{\"c\":\"g3\",\"v\":{\"$lt\":500},\"h\":{\"$exists\":true}}",
    "{\"$or\":[{\"v\":{\"$gte\":2}},{\"c\":\"g0\"}]}",
    "{\"$or\":[{\"c\":\"g1\"},{\"c\":\"g2\"},{\"h\":true}]}",
    "{\"$not\":{\"c\":{\"$in\":[\"g1\",\"g2\",\"g3\"]}}}",
    "{\"v\":{\"$gt\":10,\"$lte\":20}}",
};

class ScanTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ScanTest, ScansAgreeWithRowByRowTestsOnEveryThreadCountAndRangeSize) {
  Segment seg(GetParam());
  seg.write_some();
  for (const char* text : kFilters) {
    SCOPED_TRACE(text == nullptr ? "no filter" : text);
    filter::FilterPtr f = text == nullptr ? nullptr : seg.filter(text);
    const std::vector<std::string> want = seg.reference(f.get());
    for (int threads : {1, 2, 4}) {
      SCOPED_TRACE(threads);
      in_arena(threads, [&] {
        EXPECT_EQ(ids_matching(*seg.state, f.get()), want);
        EXPECT_EQ(count_matching(*seg.state, f.get()), want.size());
        EXPECT_EQ(exists_matching(*seg.state, f.get()), !want.empty());
        // 999 to 1001 lie around the end of a first range of 1000 slots, and 3001 just past the
        // second, which ends at 1000 + 2000. Zero must give an empty list, and 1 << 40 exceeds any
        // match count here.
        for (uint64_t limit : {0ull, 1ull, 7ull, 999ull, 1000ull, 1001ull, 3001ull,
                               static_cast<unsigned long long>(want.size()), 1ull << 40}) {
          const size_t cut = std::min<size_t>(limit, want.size());
          const std::vector<std::string> prefix(want.begin(), want.begin() + cut);
          // The default first range of 200000 slots covers even the largest segment here, so only
          // the calls below can need a second range.
          EXPECT_EQ(ids_matching_limit(*seg.state, f.get(), limit), prefix) << limit;
          // Small first ranges walk many doubling ranges.
          EXPECT_EQ(ids_matching_limit(*seg.state, f.get(), limit, 1000), prefix) << limit;
          // Ranges of 1, 2, 4 and so on end after 1, 3, 7 slots; walking all 50000 main rows takes
          // 16 of them.
          EXPECT_EQ(ids_matching_limit(*seg.state, f.get(), limit, 1), prefix) << limit;
        }
        return 0;
      });
    }
  }
}

// Both sides of the parallel threshold, and a size that is not a multiple of any block.
INSTANTIATE_TEST_SUITE_P(Thresholds, ScanTest,
                         ::testing::Values(size_t{300}, kParallelScanRows - 1,
                                           kParallelScanRows));

TEST(RowAdmission, BlockEvaluationEqualsRowByRowForEveryStartAndLength) {
  Segment seg(3000);
  seg.write_some();
  // Both locks stay held to the end of the test, because the view and the admission object read
  // the delta and the tombstones without locking here.
  ReaderLock delta_lock(seg.state->delta_mu);
  ReaderLock tomb_lock(seg.state->tombstones_mu);
  for (const char* text : kFilters) {
    if (text == nullptr) continue;
    SCOPED_TRACE(text);
    Result<filter::FilterPtr> f = compile_filter(*seg.state, text);
    ASSERT_TRUE(f.ok());
    const filter::ColumnReadView view = column_read_view(*seg.state);
    // Never cleared between calls, so matches_block has to write the zeros as well as the ones for
    // the first count entries.
    uint8_t mask[filter::CompiledFilter::kBlockRows];
    // Start 255 with longer counts crosses row 256, and 2744 + 256 = 3000 ends exactly on the last
    // main row.
    for (uint64_t begin : {0ull, 1ull, 255ull, 256ull, 1000ull, 2744ull}) {
      for (uint32_t count : {1u, 7u, 8u, 9u, 100u, 255u, 256u}) {
        if (begin + count > seg.state->main_count) continue;
        (*f)->matches_block(view, begin, count, mask);
        for (uint32_t i = 0; i < count; ++i) {
          ASSERT_EQ(mask[i] != 0, (*f)->matches(view, begin + i)) << begin << "+" << i;
        }
      }
    }
    const RowAdmission admission(*seg.state, f->get());
    const uint64_t total = seg.state->main_count + seg.state->delta.count();
    // Half-open ranges over 3000 main and 5 delta slots: {2999, 3001} takes the last main row and
    // the first delta row, and {17, 17} is empty.
    for (auto [b, e] : {std::pair<uint64_t, uint64_t>{0, total}, {3, 2990}, {2990, total},
                        {2999, 3001}, {17, 17}}) {
      uint64_t want = 0;
      // Starts at the end of the range because find_admitted returns e when no slot is admitted.
      uint64_t first = e;
      for (uint64_t s = b; s < e; ++s) {
        if (admission.admits(s)) {
          ++want;
          first = std::min(first, s);
        }
      }
      EXPECT_EQ(admission.count_admitted(b, e), want);
      EXPECT_EQ(admission.find_admitted(b, e), first);
    }
  }
}

TEST(LookupSlots, BatchesAnswerAsSingleLookupsDo) {
  Segment seg(2000);
  seg.write_some();
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; i += 7) ids.push_back("m" + std::to_string(i));
  // Covers a replaced id, live and deleted delta ids, the empty string, an unknown id and repeats.
  // They sit at the end, so only the full batch of 294 reaches them; the shorter prefixes hold
  // main ids alone.
  for (const char* id : {"m1", "d0", "d1", "d3", "", "zz", "m0", "m1"}) ids.emplace_back(id);
  for (size_t n : {ids.size(), size_t{10}, size_t{63}, size_t{64}}) {
    const std::span<const std::string> batch(ids.data(), n);
    const std::vector<Slot> slots = lookup_slots(*seg.state, batch);
    ASSERT_EQ(slots.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const std::optional<Slot> one = lookup_slot(*seg.state, batch[i]);
      EXPECT_EQ(slots[i], one.value_or(kNoSlot)) << batch[i];
    }
  }
  // The upserted id resolves to its delta row; the live lookup drops tombstoned slots.
  const std::vector<std::string> probe = {"m1", "m0", "d1", "d2"};
  // Taken only now, since lookup_slots above acquires the first two itself; the live lookup
  // expects its caller to hold all three.
  ReaderLock id_lock(seg.state->id_map_mu);
  ReaderLock delta_lock(seg.state->delta_mu);
  ReaderLock tomb_lock(seg.state->tombstones_mu);
  const std::vector<Slot> live = lookup_live_slots_locked(*seg.state, probe);
  EXPECT_EQ(live[0], seg.state->main_count);
  EXPECT_EQ(live[1], kNoSlot);
  EXPECT_EQ(live[2], kNoSlot);
  EXPECT_EQ(live[3], seg.state->main_count + 3);
}

TEST(CompileFilter, AFilterThatFailsIsNotCached) {
  Segment seg(50);
  Result<filter::FilterPtr> good = compile_filter(*seg.state, "{\"c\":\"g1\"}");
  ASSERT_TRUE(good.ok());
  const size_t cached = seg.state->filter_cache.size();
  // The second round shows that a repeated failure reports the same error and still adds no cache
  // entry.
  for (int round = 0; round < 2; ++round) {
    Result<filter::FilterPtr> bad = compile_filter(*seg.state, "{\"$or\":[]}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "$or requires a non-empty array");
    EXPECT_EQ(seg.state->filter_cache.size(), cached);
  }
}

TEST(MetaUnits, EstimatesAndTheFastBound) {
  EXPECT_EQ(meta_units("{}"), 128u);
  // 19 bytes give 76, but two brackets, two commas and two colons give 256 + 576 + 512 = 1344, the
  // larger value.
  EXPECT_EQ(meta_units("{\"a\":[1,2],\"b\":\"c\"}"), 1344u);
  EXPECT_EQ(meta_units("null"), 16u);
  EXPECT_EQ(meta_units("\"\\\\\",\""), 288u);  // the string ends after the escaped backslash
  EXPECT_EQ(meta_units("\"\\\","), 4u * 4);      // an unterminated string hides the comma
  // 288 x 2 = 576 just fits the remaining units, so the bound is used; with 575 left the text is
  // scanned and costs 128.
  EXPECT_EQ(estimate_meta_units("{}", 576, true), 576u);
  EXPECT_EQ(estimate_meta_units("{}", 575, true), 128u);
  EXPECT_EQ(estimate_meta_units("{}", 1u << 20, false), 128u);
}

}  // namespace
}  // namespace korvane::index
