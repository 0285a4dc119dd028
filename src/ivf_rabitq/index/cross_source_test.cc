/*
 * Checks distance and metadata lookups over a newest-first stack of sources against answers worked
 * out in the tests. The fixture opens two segments with overlapping ids, then upserts one id and
 * deletes another in the newest, so that overwritten, tombstoned and absent ids all occur.
 * Distance tests find each slot with lookup_slot, re-rank it through direct_distance and compare
 * with stack_distances; the others state the expected status, text or error outright.
 */
#include "ivf_rabitq/index/cross_source.h"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/codec/int8_codec.h"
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

// n rows with ids "<prefix><i>" for i in [lo, hi) and metadata {"k": i}.
test::SegmentSpec spec_for(const std::string& prefix, size_t lo, size_t hi, uint64_t seed) {
  test::SegmentSpec spec;
  spec.dim = 7;
  spec.k = 3;
  XorShift64 rng(seed);
  for (size_t i = lo; i < hi; ++i) {
    spec.ids.push_back(prefix + std::to_string(i));
    spec.metadata.push_back("{\"k\":" + std::to_string(i) + "}");
    for (uint64_t j = 0; j < spec.dim; ++j) {
      // Yields values from -10.00 to 10.00 in steps of 0.01: a draw of 1234 becomes 12.34 - 10 =
      // 2.34.
      spec.vectors.push_back(static_cast<float>(static_cast<double>(rng.next() % 2001) / 100.0 -
                                                10.0));
    }
  }
  return spec;
}

// Owns the segment directories and the states opened from them. Members are destroyed in reverse
// order, so keep tmp first: states then lets go of its indexes before tmp is destroyed. Call
// add_segment for the newest source first, since the order of states is the order of precedence.
struct Sources {
  testing::TempDir tmp;
  std::vector<SourceState> states;

  void add_segment(const test::SegmentSpec& spec) {
    const Path dir = tmp.path() / ("s" + std::to_string(states.size()));
    test::write_segment(dir, spec);
    Result<std::shared_ptr<IvfIndex>> opened =
        open_index(platform::default_file_system(), dir, std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    states.push_back(*opened);
  }
};

// The distance of a live slot computed directly, the way a search re-ranks it.
float direct_distance(const IvfIndex& s, Slot slot, std::span<const float> query) {
  const codec::QueryInt8 q = codec::prepare_query_int8(query, s.quant_scale, s.has_row_scales());
  codec::RowScale scale;
  const uint8_t* bytes;
  if (slot < s.main_count) {
    bytes = s.orig.data() + slot * s.dim;
    if (s.origscale) {
      const storage::OrigScale rec = storage::origscale_at(s.origscale->bytes(), slot);
      scale = {true, rec.scale_exp, rec.sum_sq};
    }
  } else {
    // A delta row takes dim + 1 bytes: the codes, then one byte that delta_row_scale needs. With
    // dim 7 and main_count 250, slot 252 starts at byte 2 * 8 = 16.
    bytes = unlocked_delta(s).int8_rows.data() + (slot - s.main_count) * (s.dim + 1);
    scale = codec::delta_row_scale(bytes, s.dim, bytes[s.dim]);
  }
  return codec::rerank_distance(bytes, scale, q);
}

class CrossSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // r150 to r299 exist in both sources, with different vectors because the seeds differ, so an
    // answer taken from the wrong source shows.
    src.add_segment(spec_for("r", 150, 400, 3));  // newest
    src.add_segment(spec_for("r", 0, 300, 2));
    // An upsert and a delete in the newest source, an add of a new id in the older one.
    IvfIndex& newest = *src.states[0];
    const std::vector<float> v(7, 0.25f);
    MutexLock writer(newest.writer_mu);
    ASSERT_TRUE(apply_add(newest, "r160", v, "{\"k\":-1}", *metadata::parse_json("{\"k\":-1}"),
                          {}).ok());
    // r170 lies in the overlap, so deleting it here uncovers the older source's row instead of
    // making the id vanish.
    ASSERT_TRUE(apply_delete(newest, "r170"));
    for (size_t i = 0; i < 420; i += 1) ids.push_back("r" + std::to_string(i));
    ids.push_back("nowhere");
    for (size_t i = 0; i < 14; ++i) queries.push_back(static_cast<float>(i % 5) - 2.0f);
  }

  Sources src;
  std::vector<std::string> ids;
  std::vector<float> queries;  // two queries of dim 7
};

TEST_F(CrossSourceTest, StackDistancesResolveNewestFirstAndDoNotDependOnThreads) {
  std::vector<float> want(ids.size(), NAN);
  for (size_t i = 0; i < ids.size(); ++i) {
    for (const SourceState& s : src.states) {
      std::optional<Slot> slot = lookup_slot(*s, ids[i]);
      // A tombstone hides the slot in this source alone; the walk goes on to the next older one.
      if (!slot || unlocked_tombstones(*s).contains(*slot)) continue;
      want[i] = std::min(direct_distance(*s, *slot, std::span(queries).first(7)),
                         direct_distance(*s, *slot, std::span(queries).subspan(7)));
      // The newest live row decides, even if an older row of the same id lies closer.
      break;
    }
  }
  ASSERT_TRUE(std::isnan(want[405]) && std::isnan(want.back()));
  ASSERT_FALSE(std::isnan(want[170]));  // tombstoned in the newest, live in the older source
  // Lets an arena of 4 threads have its 3 workers on a machine with fewer processors.
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 4);
  for (int threads : {1, 2, 4}) {
    for (bool parallel : {true, false}) {
      tbb::task_arena arena(threads);
      // Starts as an error so that the check below fails if the lambda never assigns a result.
      Result<std::vector<float>> got = Error::internal("not run");
      arena.execute([&] { got = stack_distances(src.states, ids, queries, parallel); });
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), want.size());
      // Compares bytes because NaN is unequal to itself under ==. This also demands identical bits
      // for each thread count, and a missing id must carry the bit pattern of NAN.
      EXPECT_EQ(std::memcmp(got->data(), want.data(), want.size() * sizeof(float)), 0)
          << threads << " threads, parallel " << parallel;
    }
  }
  // A subset of positions, with a repeat: one answer per position.
  const std::vector<size_t> positions = {170, 3, 3, 420};
  // Positions index ids and the answers follow their order: 170 is the deleted r170, answered by
  // the older source, and 420 is "nowhere".
  Result<std::vector<float>> some = stack_distances(src.states, ids, queries, true, positions);
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 4u);
  EXPECT_EQ((*some)[0], want[170]);
  EXPECT_EQ((*some)[1], want[3]);
  EXPECT_EQ((*some)[2], want[3]);
  EXPECT_TRUE(std::isnan((*some)[3]));
}

TEST_F(CrossSourceTest, QueriesOfTheWrongShapeAreRefused) {
  const std::vector<float> short_batch(6, 0.0f);
  // Six floats are 24 bytes, short of the 28 that one 7-dim vector takes.
  Result<std::vector<float>> got = stack_distances(src.states, ids, short_batch, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "queries must be whole 7-dim little-endian f32 vectors for sources of one dim, got "
            "24 bytes");
  EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidInput);
  // Without sources nothing is checked.
  EXPECT_TRUE(stack_distances({}, ids, short_batch, false).ok());

  const uint64_t same[] = {4, 4};
  const uint64_t mixed[] = {4, 8};
  const uint64_t zero[] = {0};
  // Dim 4 makes a query 16 bytes, so 32 holds two. Of the lengths refused below for these dims, 12
  // is short, 0 holds no query and 33 leaves one byte over.
  EXPECT_TRUE(check_query_batch(same, 32).ok());
  EXPECT_TRUE(check_query_batch({}, 3).ok());
  // Unequal dims are refused even though 32 is a multiple of both vector sizes, 16 and 32.
  EXPECT_EQ(check_query_batch(mixed, 32).error().message(), query_batch_message(4, 32));
  EXPECT_EQ(check_query_batch(same, 12).error().message(), query_batch_message(4, 12));
  EXPECT_EQ(check_query_batch(same, 0).error().message(), query_batch_message(4, 0));
  EXPECT_EQ(check_query_batch(same, 33).error().message(), query_batch_message(4, 33));
  EXPECT_EQ(check_query_batch(zero, 4).error().message(), query_batch_message(0, 4));
  // A byte length whose product with 4 x dim would overflow is still judged correctly.
  const uint64_t huge[] = {uint64_t{1} << 62};
  // 4 * 2^62 is 2^64, which wraps to 0 in 64 bits, so a plain product cannot be used here.
  EXPECT_FALSE(check_query_batch(huge, 16).ok());
}

TEST_F(CrossSourceTest, MetadataStatusesAndTheirCells) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The space after the colon differs from the stored {"k":i}, so a match needs canonical forms,
    // not raw bytes. Rows that are not multiples of 3 get 0, which none of them stores.
    texts.push_back(i % 3 == 0 ? "{\"k\": " + std::to_string(i) + "}" : "{\"k\":0}");
  }
  tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 4);
  for (int threads : {1, 2, 4}) {
    tbb::task_arena arena(threads);
    std::vector<uint8_t> got;
    size_t computed = 0;
    arena.execute([&] {
      // Built anew for each thread count, so computed_count starts from zero; it is read inside
      // the lambda because cells ends there.
      const MetaCells cells(std::vector<std::string_view>(texts.begin(), texts.end()));
      got = stack_meta_status(src.states, ids, std::nullopt, cells, true);
      computed = cells.computed_count();
    });
    ASSERT_EQ(got.size(), ids.size());
    // Cells are computed only for rows some source holds live: 0 .. 399.
    EXPECT_EQ(computed, 400u);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Row 3 compares {"k": 3} with a stored {"k":3}, the same; row 4 compares {"k":0} with
      // {"k":4}, different. Row 170 is judged by the older source.
      uint8_t want = i % 3 == 0 || i == 0 ? kStatusSame : kStatusDifferent;
      if (i == 160) want = kStatusDifferent;  // upserted with {"k":-1} in the newest source
      if (i >= 400) want = kStatusUndecided;
      ASSERT_EQ(got[i], want) << i << " with " << threads << " threads";
    }
  }
}

TEST_F(CrossSourceTest, ColumnsShareCellsAndReportInListOrder) {
  std::vector<std::string> texts(ids.size(), "{\"k\":1}");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<StatusColumn> columns(2);
  columns[1].rows = std::vector<size_t>{5, 1, 5, 420};
  Result<std::vector<std::vector<uint64_t>>> got = meta_status_columns(columns, ids, views, true);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE((*got)[0].empty() && (*got)[1].empty());  // no sources: nothing differs

  columns[1].rows = std::vector<size_t>{421};
  EXPECT_EQ(meta_status_columns(columns, ids, views, true).error().message(),
            "a row index is out of range for 421 ids");
  views.pop_back();
  // Row 421 is still in the column, so this also fixes the order of checks: the length mismatch is
  // reported before the bad row.
  EXPECT_EQ(meta_status_columns(columns, ids, views, true).error().message(),
            "421 ids but 420 metadata");
}

TEST(CrossSource, MetaCellsAreComputedOnceUnderContention) {
  std::vector<std::string> texts = {"{\"b\":1, \"a\":[1,2]}", "not json", " null "};
  const MetaCells cells(std::vector<std::string_view>(texts.begin(), texts.end()));
  std::vector<std::thread> threads;
  // Thread t writes its own three entries, from t * 3, so the vector needs no lock as long as it
  // is not resized before the joins.
  std::vector<std::optional<std::string_view>> seen(8 * 3);
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 3; ++i) seen[t * 3 + i] = cells.canonical(i);
    });
  }
  for (std::thread& t : threads) t.join();
  // Every thread saw the one computed form (the same bytes at the same address).
  for (size_t t = 0; t < 8; ++t) {
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(seen[t * 3 + i].has_value(), seen[i].has_value());
      if (seen[i]) {
        EXPECT_EQ(seen[t * 3 + i]->data(), seen[i]->data());
      }
    }
  }
  EXPECT_EQ(*cells.canonical(0), "{\"a\":[1,2],\"b\":1}");
  EXPECT_FALSE(cells.canonical(1).has_value());
  EXPECT_EQ(*cells.canonical(2), "null");
  // Text that fails to parse counts as computed too: 24 calls, three cells.
  EXPECT_EQ(cells.computed_count(), 3u);
  // A text that already is canonical is its own form.
  std::vector<std::string> canonical_texts = {"{\"a\":1}"};
  const MetaCells same(std::vector<std::string_view>(canonical_texts.begin(),
                                                     canonical_texts.end()));
  // The view points into the caller's string, so the texts must outlive the cells.
  EXPECT_EQ(same.canonical(0)->data(), canonical_texts[0].data());
}

TEST(CrossSource, LooseEquality) {
  auto loose = [](const char* a, const char* b) {
    return loose_equal(*metadata::parse_json(a), *metadata::parse_json(b));
  };
  EXPECT_TRUE(loose("3", "3.0"));
  // Numbers compare by value inside nested values too, and key order does not matter; the cases
  // below show that sizes must agree.
  EXPECT_TRUE(loose("{\"a\":[1,{\"b\":2.0}],\"c\":\"x\"}", "{\"c\":\"x\",\"a\":[1.0,{\"b\":2}]}"));
  EXPECT_FALSE(loose("[1,2]", "[1,2,3]"));
  EXPECT_FALSE(loose("{\"a\":1}", "{\"a\":1,\"b\":1}"));
  EXPECT_FALSE(loose("{\"a\":1}", "{\"b\":1}"));
  EXPECT_FALSE(loose("true", "1"));
  EXPECT_FALSE(loose("\"1\"", "1"));
  EXPECT_TRUE(loose("null", "null"));
  EXPECT_TRUE(loose("-0.0", "0"));
}

TEST(CrossSource, SplitMetaTexts) {
  Result<std::vector<std::string_view>> two = split_meta_texts(2, "a\n");
  ASSERT_TRUE(two.ok());
  // A newline separates texts rather than ending them, so "a\n" is two, the second empty.
  EXPECT_EQ(*two, (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(split_meta_texts(2, "a").error().message(), "2 ids but 1 metadata");
  EXPECT_TRUE(split_meta_texts(0, "a\nb")->empty());
}

}  // namespace
}  // namespace korvane::index

namespace korvane::index {
namespace {

// Segments without idhash.bin (the table is rebuilt in memory), of the oldest layout (ids in
// the manifest) and with tiny id-hash directories resolve ids as lookup_slot does.
TEST(CrossSource, OlderLayoutsResolveLikeLookupSlot) {
  for (int variant = 0; variant < 4; ++variant) {
    Sources src;
    // Variants 2 and 3 are tables of 3 and 9 rows: a directory of one bucket, and of two.
    test::SegmentSpec spec = spec_for("id", 0, variant == 2 ? 3 : variant == 3 ? 9 : 200, 5);
    if (variant == 0) spec.write_idhash = false;
    if (variant == 1) spec.format_version = 1;
    src.add_segment(spec);
    std::vector<std::string> ids;
    // Stepping by 3 mixes hits and misses: with 200 rows id198 is the last one found, with 9 rows
    // id0, id3 and id6 are found, with 3 rows just id0.
    for (size_t i = 0; i < 260; i += 3) ids.push_back("id" + std::to_string(i));
    const std::vector<float> query(7, 0.5f);
    Result<std::vector<float>> got = stack_distances(src.states, ids, query, true);
    ASSERT_TRUE(got.ok());
    for (size_t i = 0; i < ids.size(); ++i) {
      std::optional<Slot> slot = lookup_slot(*src.states[0], ids[i]);
      if (!slot) {
        EXPECT_TRUE(std::isnan((*got)[i])) << ids[i];
      } else {
        // There is one query, so no minimum is taken and the floats must match exactly.
        EXPECT_EQ((*got)[i], direct_distance(*src.states[0], *slot, query)) << ids[i];
      }
    }
  }
}

}  // namespace
}  // namespace korvane::index
