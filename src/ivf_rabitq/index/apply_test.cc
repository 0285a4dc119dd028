#include "ivf_rabitq/index/apply.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

platform::FileSystem& fs() { return platform::default_file_system(); }

struct Segment {
  testing::TempDir tmp;
  Path dir;
  test::SegmentSpec spec;
  test::WrittenSegment written;
  std::shared_ptr<IvfIndex> state;

  explicit Segment(test::SegmentSpec s,
                   std::optional<std::set<std::string>> skip = std::nullopt)
      : spec(std::move(s)) {
    dir = tmp.path() / "seg";
    written = test::write_segment(dir, spec);
    reopen(skip);
  }
  void reopen(const std::optional<std::set<std::string>>& skip = std::nullopt) {
    state.reset();
    Result<std::shared_ptr<IvfIndex>> opened = open_index(fs(), dir, skip);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened.ok()) state = *opened;
  }
  Slot main_slot(size_t row) const { return written.slot_of_row[row]; }
  std::span<const float> row(size_t i) const {
    return {spec.vectors.data() + i * spec.dim, spec.dim};
  }
  Status add(const std::string& id, std::span<const float> v, const std::string& meta = "null",
             std::vector<storage::SparseTerm> sparse = {}) {
    Result<metadata::JsonValue> parsed = metadata::parse_json(meta);
    EXPECT_TRUE(parsed.ok()) << meta;
    std::lock_guard writer(state->writer_mu);
    return apply_add(*state, id, v, metadata::canonical_json(*parsed), *parsed, sparse);
  }
  bool del(const std::string& id) {
    std::lock_guard writer(state->writer_mu);
    return apply_delete(*state, id);
  }
  bool dead(Slot slot) const {
    std::shared_lock lock(state->tombstones_mu);
    return state->tombstones.contains(slot);
  }
};

test::SegmentSpec colored_spec(uint32_t version = 3) {
  test::SegmentSpec spec = test::simple_spec(6);
  spec.format_version = version;
  for (size_t i = 0; i < 6; ++i) {
    spec.metadata.push_back(std::string("{\"color\":\"") + (i % 2 ? "red" : "green") + "\"}");
  }
  return spec;
}

TEST(ApplyAdd, EncodesNewRowLikeTheMainRowOfTheSameVector) {
  // Adding a copy of a main row under a new id must land in that row's cluster with the
  // same int8 copy, and (up to float rounding of the residual) the same factors.
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    Segment seg(colored_spec(version));
    const IvfIndex& s = *seg.state;
    for (size_t i = 0; i < 6; ++i) {
      ASSERT_TRUE(seg.add("copy" + std::to_string(i), seg.row(i)).ok());
      const Slot main = seg.main_slot(i);
      const uint32_t cluster =
          static_cast<uint32_t>(std::upper_bound(s.offsets.begin(), s.offsets.end(), main) -
                                s.offsets.begin() - 1);
      EXPECT_EQ(s.delta.assign[i], cluster) << i;
      const uint8_t* added = &s.delta.int8_rows[i * (s.dim + 1)];
      EXPECT_EQ(std::memcmp(added, s.orig.data() + main * s.dim, s.dim), 0) << i;
      const uint8_t scale_byte = added[s.dim];
      if (s.has_row_scales()) {
        EXPECT_EQ(scale_byte, storage::origscale_at(s.origscale->bytes(), main).scale_exp);
        EXPECT_NE(scale_byte, 0);
      } else {
        EXPECT_EQ(scale_byte, 0);  // the segment-wide scale
      }
      float main_factors[4];
      std::memcpy(main_factors, s.metas.data() + main * 16, 16);
      for (int f = 0; f < 4; ++f) {
        EXPECT_NEAR(s.delta.factors[i * 4 + f], main_factors[f],
                    1e-3 * std::max(1.0f, std::fabs(main_factors[f])))
            << i << " factor " << f;
      }
    }
    EXPECT_EQ(s.delta.codes.size(), 6 * s.n_bits * s.words_per_plane);
  }
}

TEST(ApplyAdd, NewIdsUpsertsAndDeletes) {
  Segment seg(colored_spec());
  IvfIndex& s = *seg.state;
  const std::vector<float> v(5, 1.0f);

  ASSERT_TRUE(seg.add("n0", v).ok());  // new id: slot n + 0, nothing tombstoned
  EXPECT_EQ(lookup_slot(s, "n0"), 6u);
  EXPECT_EQ(s.deleted_count(), 0u);
  EXPECT_EQ(s.applied_ops.load(), 0u);

  ASSERT_TRUE(seg.add("id3", v).ok());  // upsert of a main row
  EXPECT_EQ(lookup_slot(s, "id3"), 7u);
  EXPECT_TRUE(seg.dead(seg.main_slot(3)));
  EXPECT_EQ(s.applied_ops.load(), 1u);

  ASSERT_TRUE(seg.add("n0", v).ok());  // upsert of a delta row
  EXPECT_EQ(lookup_slot(s, "n0"), 8u);
  EXPECT_TRUE(seg.dead(6));
  EXPECT_EQ(s.applied_ops.load(), 2u);

  EXPECT_TRUE(seg.del("id1"));
  EXPECT_FALSE(seg.del("id1"));  // already dead
  EXPECT_FALSE(seg.del("nobody"));
  EXPECT_EQ(s.applied_ops.load(), 3u);
  EXPECT_EQ(lookup_slot(s, "id1"), seg.main_slot(1));  // found, but tombstoned

  ASSERT_TRUE(seg.add("id1", v).ok());  // add after delete: live again, nothing newly dead
  EXPECT_EQ(lookup_slot(s, "id1"), 9u);
  EXPECT_FALSE(seg.dead(9));
  EXPECT_EQ(s.applied_ops.load(), 3u);
  EXPECT_EQ(s.delta_count(), 4u);
  EXPECT_EQ(s.deleted_count(), 3u);
  EXPECT_EQ(s.delta.ids, (std::vector<std::string>{"n0", "id3", "n0", "id1"}));
}

TEST(ApplyAdd, RefusesRowsBeyondTheSlotSpaceAndWrongDimension) {
  Segment seg(colored_spec());
  IvfIndex& s = *seg.state;
  s.main_count = IvfIndex::kMaxRows;  // as if the segment were full
  Status full = seg.add("x", std::vector<float>(5, 1.0f));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(),
            "slot space exhausted: 4294967294 existing + 1 new rows exceed the u32 slot capacity");
  s.main_count = 6;
  Status short_vector = seg.add("x", std::vector<float>(4, 1.0f));
  ASSERT_FALSE(short_vector.ok());
  EXPECT_EQ(short_vector.error().message(), "add: vector length 4 != index dim 5");
  EXPECT_EQ(s.delta_count(), 0u);
  EXPECT_EQ(lookup_slot(s, "x"), std::nullopt);
}

TEST(ApplyAdd, InternsKeysAndColumnsAsTheSkipRulesSay) {
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> skip;
    size_t columns_after;  // color (string) plus what the adds created
  } cases[] = {
      {"no skip set: adds create no columns", std::nullopt, 1},
      {"empty skip set: new fields get columns", std::set<std::string>{}, 3},
      {"skipped field gets none", std::set<std::string>{"size"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment seg(colored_spec(), c.skip);
    IvfIndex& s = *seg.state;
    const std::vector<float> v(5, 1.0f);
    const uint64_t v0 = s.filter_cache.generation();
    // A filter compiled against the old list must not survive an add that changes it.
    s.filter_cache.insert("{}", nullptr, v0);
    ASSERT_EQ(s.filter_cache.size(), 1u);

    ASSERT_TRUE(seg.add("a", v, "{\"color\":\"red\"}").ok());  // known key
    EXPECT_EQ(s.filter_cache.generation(), v0);
    EXPECT_EQ(s.filter_cache.size(), 1u);
    ASSERT_TRUE(seg.add("b", v, "{\"color\":\"blue\"}").ok());  // new key
    EXPECT_EQ(s.filter_cache.generation(), v0 + 1);
    EXPECT_EQ(s.filter_cache.size(), 0u);
    EXPECT_EQ(s.columns[0].dict.at("blue"), 2u);
    ASSERT_TRUE(seg.add("c", v, "{\"size\":4,\"shape\":\"box\"}").ok());
    EXPECT_EQ(s.columns.size(), c.columns_after);
    ASSERT_EQ(s.delta.str_cols.size(), c.columns_after - s.delta.num_cols.size());
    EXPECT_EQ(s.delta.str_cols[0][1], 2u);
    EXPECT_EQ(s.delta.str_cols[0][2], metadata::kMissingCode);
    // Columns created by the third add read missing for the earlier rows and store only the
    // one value they hold.
    for (const auto& column : s.delta.num_cols) {
      EXPECT_TRUE(std::isnan(column[0]));
      EXPECT_EQ(column[2], 4.0);
      EXPECT_LE(column.stored(), 2u);  // the value and its row
    }
    for (size_t j = 1; j < s.delta.str_cols.size(); ++j) {
      EXPECT_EQ(s.delta.str_cols[j][1], metadata::kMissingCode);
      EXPECT_EQ(s.delta.str_cols[j][2], 0u);
      EXPECT_LE(s.delta.str_cols[j].stored(), 2u);
    }
  }
}

// With skip_fields given every new key gets a column. Adds that each bring their own keys
// must cost memory for the values they hold, not a slot per column for every earlier row,
// and filters on those columns still find exactly their rows, also after a replay at open.
TEST(ApplyAdd, ColumnsOfNewKeysCostTheirValuesAndFindTheirRows) {
  constexpr size_t kRows = 1500;
  Segment seg(colored_spec(), std::set<std::string>{});
  const std::vector<float> v(5, 1.0f);
  for (size_t i = 0; i < kRows; ++i) {
    const std::string meta = "{\"n" + std::to_string(i) + "\":" + std::to_string(i) +
                             ",\"s" + std::to_string(i) + "\":\"x\",\"color\":\"red\"}";
    ASSERT_TRUE(seg.add("r" + std::to_string(i), v, meta).ok());
  }
  IvfIndex& s = *seg.state;
  ASSERT_EQ(s.delta.num_cols.size(), kRows);
  uint64_t stored = 0;
  for (const auto& column : s.delta.num_cols) stored += column.stored();
  for (const auto& column : s.delta.str_cols) stored += column.stored();
  // Two slots per value at most (a value and its row); padding would need kRows^2 / 2 each.
  EXPECT_LE(stored, 2 * 3 * kRows);
  for (size_t i = 0; i < kRows; i += 97) {
    for (const std::string& text : {"{\"n" + std::to_string(i) + "\":" + std::to_string(i) + "}",
                                    "{\"s" + std::to_string(i) + "\":\"x\"}"}) {
      SCOPED_TRACE(text);
      Result<filter::FilterPtr> compiled = compile_filter(s, text);
      ASSERT_TRUE(compiled.ok()) << compiled.error().message();
      for (size_t j = 0; j < kRows; j += 7) {
        const Slot slot = static_cast<Slot>(s.main_count + j);
        EXPECT_EQ(row_matches(s, **compiled, slot), j == i) << j;
      }
      EXPECT_TRUE(row_matches(s, **compiled, static_cast<Slot>(s.main_count + i)));
    }
  }
}

TEST(ApplyAdd, KeepsSparsePairsAndTheirPostings) {
  Segment seg(colored_spec());
  IvfIndex& s = *seg.state;
  const std::vector<float> v(5, 1.0f);
  ASSERT_TRUE(seg.add("a", v, "null", {{7, 0.5f}, {7, 0.25f}}).ok());
  ASSERT_TRUE(seg.add("b", v).ok());
  ASSERT_TRUE(seg.add("c", v, "null", {{7, 2.0f}}).ok());
  EXPECT_EQ(s.delta.sparse.size(), 3u);
  EXPECT_TRUE(s.delta.sparse[1].empty());
  EXPECT_EQ(s.delta_sparse.delta_postings(7),
            (std::vector<storage::SparsePosting>{{0, 0.5f}, {0, 0.25f}, {2, 2.0f}}));
}

TEST(ApplyAdd, RowsAddedToADeltaWithoutTextsKeepTheirColumnValues) {
  // A delta written before texts were kept: its rows' metadata lives only in the columns.
  Segment seg(colored_spec());
  storage::Delta delta;
  {
    ASSERT_TRUE(seg.add("old", std::vector<float>(5, 2.0f), "{\"color\":\"red\"}").ok());
    delta = seg.state->delta;
  }
  delta.meta_texts.clear();
  const std::vector<uint8_t> file = storage::encode_delta_file(delta, 0, 1);
  std::ofstream(seg.dir / "delta.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  seg.reopen();
  ASSERT_TRUE(seg.state->delta.meta_texts.empty());
  ASSERT_TRUE(seg.add("new", std::vector<float>(5, 1.0f), "{\"color\":\"green\"}").ok());
  // The old row's text is rebuilt from its column rather than lost as "null", so a later
  // open that derives columns from the texts still sees its color.
  EXPECT_EQ(seg.state->delta.meta_texts,
            (std::vector<std::string>{"{\"color\":\"red\"}", "{\"color\":\"green\"}"}));
}

TEST(LookupSlot, WalksEveryMainRecordOfACollidingHash) {
  // idhash.bin where the record of id2 carries the hash of id4, placed before id4's own
  // record: the lookup of id4 must compare ids and walk on to the second record.
  Segment seg(colored_spec());
  const uint64_t h4 = fnv1a64("id4");
  std::vector<std::pair<uint64_t, uint32_t>> records;
  for (size_t i = 0; i < 6; ++i) {
    const uint64_t h = i == 2 ? h4 : fnv1a64("id" + std::to_string(i));
    records.emplace_back(h, seg.main_slot(i));
  }
  std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second == seg.main_slot(2);  // the other id's record comes first
  });
  std::vector<uint8_t> bytes;
  for (const auto& [h, slot] : records) {
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&h),
                 reinterpret_cast<const uint8_t*>(&h) + 8);
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&slot),
                 reinterpret_cast<const uint8_t*>(&slot) + 4);
  }
  std::ofstream(seg.dir / "idhash.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  seg.reopen();
  ASSERT_TRUE(seg.state->main_id_hash.from_file());
  EXPECT_EQ(lookup_slot(*seg.state, "id4"), seg.main_slot(4));
  EXPECT_EQ(lookup_slot(*seg.state, "id2"), std::nullopt);  // its hash is not in the file
  EXPECT_EQ(lookup_slot(*seg.state, "id0"), seg.main_slot(0));
}

TEST(LookupSlot, DeltaIdsBehindACollidingMapEntryAreScanned) {
  // Two delta ids with one hash: the map keeps the newer slot, and the older id is found by
  // the delta scan. The collision is made by pointing the map entry of "b" at "a"'s row.
  Segment seg(colored_spec());
  IvfIndex& s = *seg.state;
  const std::vector<float> v(5, 1.0f);
  ASSERT_TRUE(seg.add("b", v).ok());
  ASSERT_TRUE(seg.add("a", v).ok());
  s.id_map[fnv1a64("b")] = 7;  // "a" took the bucket of "b"
  EXPECT_EQ(lookup_slot(s, "b"), 6u);
  EXPECT_EQ(lookup_slot(s, "a"), 7u);
  // An upsert of "b" through the collision supersedes its row.
  ASSERT_TRUE(seg.add("b", v).ok());
  EXPECT_TRUE(seg.dead(6));
  EXPECT_FALSE(seg.dead(7));
  EXPECT_EQ(lookup_slot(s, "b"), 8u);
}

TEST(LookupSlot, RebuiltTableFindsEveryIdAndTheLastOfARepeatedOne) {
  // Without idhash.bin the table is rebuilt from the ids; a (damaged) segment holding one id
  // twice resolves it to its last row.
  test::SegmentSpec spec = colored_spec(1);  // ids in the manifest
  spec.write_idhash = false;
  spec.ids[4] = "id1";
  Segment seg(spec);
  EXPECT_FALSE(seg.state->main_id_hash.from_file());
  EXPECT_EQ(lookup_slot(*seg.state, "id1"), std::max(seg.main_slot(1), seg.main_slot(4)));
  for (size_t i : {0, 2, 3, 5}) {
    EXPECT_EQ(lookup_slot(*seg.state, "id" + std::to_string(i)), seg.main_slot(i));
  }
}

TEST(LookupSlot, RejectsMainIdsWithBadBytes) {
  test::SegmentSpec spec = colored_spec();
  spec.ids[0] = "\xff\xfe";  // not UTF-8
  Segment seg(spec);
  EXPECT_EQ(lookup_slot(*seg.state, "\xff\xfe"), std::nullopt);
  EXPECT_EQ(lookup_slot(*seg.state, "id1"), seg.main_slot(1));
}

}  // namespace
}  // namespace korvane::index
