/*
 * Checks the delta record and its file from both sides: what is encoded must decode to the same
 * rows, and damaged bytes must end in an exact error text. Most tests start from sample_delta(),
 * whose array lengths fit sample_shape(), and change their own copy, so the two helpers must be
 * edited together. The column test instead grows delta columns row by row and compares them with
 * plain arrays. The remaining tests cover reading from a directory, filling in the older row
 * layout and the structural check.
 */
#include "ivf_rabitq/storage/delta_file.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/column_def.h"
#include "ivf_rabitq/storage/framed_file.h"
#include "ivf_rabitq/storage/record_codec.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::storage {
namespace {

// Two rows of a segment with dim 3, n_bits 2, words_per_plane 1, k 4, one numeric and one
// string column.
Delta sample_delta() {
  Delta d;
  // The lengths follow from d = 2: codes has 2 x 2 x 1 = 4 words, factors 4 x 2 = 8 and int8_rows
  // (3 + 1) x 2 = 8, where 200 and 201 are the scale bytes.
  d.codes = {1, 2, 3, 4};
  d.factors = {1, 2, 3, 4, 5, 6, 7, 8};
  d.int8_rows = {10, 11, 12, 200, 20, 21, 22, 201};
  // 3 is the largest cluster number allowed when k is 4.
  d.assign = {3, 0};
  d.ids = {"r0", "r1"};
  // The second row has no value in either column: NaN marks that for numbers, kMissingCode for
  // strings.
  d.num_cols = {{1.5, std::nan("")}};
  d.str_cols = {{0, kMissingCode}};
  d.meta_texts = {R"({"p":1.5})", "null"};
  // The first list repeats 5 and the second is empty, so a round trip has to keep duplicates,
  // their order and empty lists.
  d.sparse = {{{5, 0.5f}, {5, 1.0f}}, {}};
  return d;
}

// The values are positional, so reordering the fields of DeltaShape changes their meaning here.
DeltaShape sample_shape() { return DeltaShape{3, 2, 1, 4, 100, 1, 1}; }

// A column filled row by row in several patterns reads back as a plain array would, and
// keeps within four slots per value present whichever form it is in.
TEST(DeltaColumn, ReadsLikeAnArrayAndCostsItsValues) {
  struct Pattern {
    const char* name;
    bool (*has)(uint64_t row);
  };
  const Pattern patterns[] = {
      {"every row", [](uint64_t) { return true; }},
      {"none", [](uint64_t) { return false; }},
      {"one early, one late", [](uint64_t r) { return r == 3 || r == 4000; }},
      {"dense start, then sparse", [](uint64_t r) { return r < 300 || r % 500 == 0; }},
      {"sparse, then dense", [](uint64_t r) { return r % 700 == 0 || r > 3000; }},
      {"every third", [](uint64_t r) { return r % 3 == 0; }},
      {"every fifth", [](uint64_t r) { return r % 5 == 0; }},
  };
  // Must stay above 4000, or the late value of the second pattern would never be set.
  constexpr uint64_t kRows = 5000;
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    DeltaNumbers numbers;
    DeltaCodes codes;
    std::vector<double> want_numbers;
    std::vector<uint32_t> want_codes;
    uint64_t present = 0;
    // Rows are set in ascending order, missing ones included, and storage is measured after each
    // step, so a change of form halfway must also keep the bound.
    for (uint64_t r = 0; r < kRows; ++r) {
      const bool has = p.has(r);
      const double x = has ? static_cast<double>(r) * 0.5 : std::nan("");
      const uint32_t c = has ? static_cast<uint32_t>(r % 7) : kMissingCode;
      numbers.set(r, x);
      codes.set(r, c);
      want_numbers.push_back(x);
      want_codes.push_back(c);
      present += has ? 1 : 0;
      // The extra 4 leaves room while nothing is present. With values at rows 3 and 4000 the limit
      // is 8 slots up to row 3999 and 12 from row 4000, where a plain array would need 4001.
      ASSERT_LE(numbers.stored(), 4 * present + 4) << r;
    }
    EXPECT_EQ(numbers.present(), present);
    // Three rows past the end are read too: a row that was never set must read as missing.
    for (uint64_t r = 0; r < kRows + 3; ++r) {
      if (r < kRows && p.has(r)) {
        ASSERT_EQ(numbers.at(r), want_numbers[r]) << r;
      } else {
        ASSERT_TRUE(std::isnan(numbers.at(r))) << r;
      }
      ASSERT_EQ(codes.at(r), r < kRows ? want_codes[r] : kMissingCode) << r;
    }
    // A column filled by set() must equal one built from the whole array at once, whatever form it
    // passed through on the way.
    EXPECT_EQ(numbers, DeltaNumbers(want_numbers));
    EXPECT_EQ(codes.dense(kRows), want_codes);
  }
}

TEST(DeltaFile, RoundTripsAndDropsSurplusColumns) {
  Delta d = sample_delta();
  Result<Delta> back = decode_delta_file(encode_delta_file(d, 1, 1));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // NaN != NaN, so compare the numeric column by bits.
  EXPECT_EQ(back->num_cols[0][0], 1.5);
  EXPECT_TRUE(std::isnan(back->num_cols[0][1]));
  // Emptying the numeric columns on both sides lets the defaulted == compare all the other fields.
  back->num_cols = d.num_cols = {};
  EXPECT_EQ(*back, d);

  // Columns created by adds after the build are not written.
  Delta wide = sample_delta();
  wide.num_cols.push_back({7, 8});
  wide.str_cols.push_back({1, 1});
  // Writes the first column of each kind only, so the second ones, added just above, must be gone
  // after decoding.
  Result<Delta> narrow = decode_delta(encode_delta(wide, 1, 1));
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(narrow->num_cols.size(), 1u);
  EXPECT_EQ(narrow->str_cols.size(), 1u);
  // The overload without counts writes all the columns, so both numeric ones come back.
  EXPECT_EQ(decode_delta(encode_delta(wide))->num_cols.size(), 2u);
}

TEST(DeltaFile, FramingAndBodyErrors) {
  const std::vector<uint8_t> good = encode_delta_file(sample_delta(), 1, 1);
  EXPECT_EQ(decode_delta_file({})->count(), 0u);  // an empty file is an empty delta

  const std::string magic_crc =
      "corrupt index: delta.bin failed magic+CRC (un-checkpointed adds corrupted) — refusing to "
      "open; restore from backup or run repair";
  std::vector<uint8_t> flipped = good;
  // Byte 40 lies behind the 8-byte header, so the magic still matches and only the checksum can
  // catch the change.
  flipped[40] ^= 1;
  std::vector<uint8_t> magic = good;
  magic[0] = 'k';
  // One checksum fault and two header faults, the last from a file shorter than the header, share
  // a single message.
  for (const auto& bytes : {flipped, magic, std::vector<uint8_t>(good.begin(), good.begin() + 5)}) {
    EXPECT_EQ(decode_delta_file(bytes).error().message(), magic_crc);
  }

  // A well-framed payload cut short; and one whose id is not UTF-8.
  std::vector<uint8_t> payload = encode_delta(sample_delta());
  // The shortened payload is framed again below with a matching CRC, so the failure has to come
  // from decoding the body.
  payload.resize(payload.size() - 3);
  EXPECT_EQ(decode_delta_file(frame_payload(kDeltaMagic, payload)).error().message(),
            "corrupt index: delta.bin body undeserializable (io error: unexpected end of file) — "
            "refusing to open to avoid losing un-checkpointed adds");
  Delta bad_id = sample_delta();
  // 0xC3 opens a two-byte UTF-8 sequence that never ends. Encoding lets it through; decoding
  // refuses it.
  bad_id.ids[1] = "\xC3";
  EXPECT_EQ(decode_delta_file(encode_delta_file(bad_id, 1, 1)).error().message(),
            "corrupt index: delta.bin body undeserializable (string is not valid utf8: "
            "incomplete utf-8 byte sequence from index 0) — refusing to open to avoid losing "
            "un-checkpointed adds");
}

TEST(DeltaFile, HostileCountsFailWithoutHugeAllocations) {
  // Claims 2^62 ids, then nothing: must end with the end-of-input error, not exhaust memory.
  ByteWriter w;
  // Four empty arrays stand before the ids: codes, factors, int8_rows and assign.
  for (int i = 0; i < 4; ++i) w.put_len(0);
  w.put_len(uint64_t{1} << 62);
  w.put_string("only-one");
  // The payload is decoded without a frame, so the error comes back without the delta.bin wording
  // around it.
  Result<Delta> d = decode_delta(w.bytes());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "io error: unexpected end of file");
}

TEST(DeltaFile, ReadFromDirectory) {
  korvane::testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  // A missing file is a success holding nullopt, unlike the empty file written next, which gives a
  // Delta with no rows.
  Result<std::optional<Delta>> missing = read_delta_file(fs, tmp.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(atomic_write(fs, tmp.path() / "delta.bin", {}).ok());
  EXPECT_EQ((*read_delta_file(fs, tmp.path()))->count(), 0u);
  ASSERT_TRUE(atomic_write(fs, tmp.path() / "delta.bin", encode_delta_file(sample_delta(), 1, 1)).ok());
  EXPECT_EQ((*read_delta_file(fs, tmp.path()))->ids, sample_delta().ids);
}

TEST(DeltaFile, UpgradesRowsWithoutScaleByte) {
  Delta d = sample_delta();
  d.int8_rows = {10, 11, 12, 20, 21, 22};  // dim x d: the older layout
  upgrade_int8_rows(d, 3);
  EXPECT_EQ(d.int8_rows, (std::vector<uint8_t>{10, 11, 12, 0, 20, 21, 22, 0}));
  // Eight bytes are not 3 x 2, so a second call leaves the rows alone and repeating the upgrade
  // does no harm.
  upgrade_int8_rows(d, 3);  // already (dim + 1) x d: unchanged
  EXPECT_EQ(d.int8_rows.size(), 8u);
  Delta empty;
  upgrade_int8_rows(empty, 3);
  EXPECT_TRUE(empty.int8_rows.empty());
}

TEST(DeltaFile, StructureChecks) {
  struct Case {
    const char* name;
    void (*mutate)(Delta&, DeltaShape&);
    bool ok;
  };
  // Each case starts from the consistent sample. With d = 2, n = 0xFFFFFFFD gives a sum of exactly
  // 2^32 - 1 and is refused, while 0xFFFFFFFC stays one below and passes. The last case shows that
  // column counts are not held against a delta without rows: it has two numeric columns and no
  // string column where the shape asks for one of each.
  const Case cases[] = {
      {"consistent", [](Delta&, DeltaShape&) {}, true},
      {"assign length", [](Delta& d, DeltaShape&) { d.assign.pop_back(); }, false},
      {"codes length", [](Delta& d, DeltaShape&) { d.codes.push_back(0); }, false},
      {"factors length", [](Delta& d, DeltaShape&) { d.factors.pop_back(); }, false},
      {"int8 rows without scale byte", [](Delta& d, DeltaShape&) { d.int8_rows.resize(6); }, false},
      {"meta texts neither 0 nor d", [](Delta& d, DeltaShape&) { d.meta_texts.pop_back(); }, false},
      {"no meta texts", [](Delta& d, DeltaShape&) { d.meta_texts.clear(); }, true},
      {"sparse neither 0 nor d", [](Delta& d, DeltaShape&) { d.sparse.push_back({}); }, false},
      {"no sparse lists", [](Delta& d, DeltaShape&) { d.sparse.clear(); }, true},
      {"numeric column count", [](Delta&, DeltaShape& s) { s.n_num_cols = 2; }, false},
      {"string column count", [](Delta&, DeltaShape& s) { s.n_str_cols = 0; }, false},
      {"numeric column length", [](Delta& d, DeltaShape&) {
         d.num_cols[0] = std::vector<double>(d.count() - 1, 1.0);
       }, false},
      {"string column length", [](Delta& d, DeltaShape&) {
         d.str_cols[0] = std::vector<uint32_t>(d.count() + 1, 1);
       }, false},
      {"assignment not below k", [](Delta& d, DeltaShape&) { d.assign[0] = 4; }, false},
      {"n + d reaches 2^32 - 1", [](Delta&, DeltaShape& s) { s.n_main = 0xFFFFFFFDull; }, false},
      {"n + d just below 2^32 - 1", [](Delta&, DeltaShape& s) { s.n_main = 0xFFFFFFFCull; }, true},
      {"empty delta, any columns",
       [](Delta& d, DeltaShape&) { d = Delta{}; d.num_cols = {{}, {}}; }, true},
  };
  for (const Case& c : cases) {
    // Fresh copies per case keep one mutation from leaking into the next.
    Delta d = sample_delta();
    DeltaShape shape = sample_shape();
    c.mutate(d, shape);
    EXPECT_EQ(delta_structure_ok(d, shape), c.ok) << c.name;
  }
  EXPECT_EQ(delta_structure_error().message(),
            "corrupt index: delta.bin is structurally inconsistent with the manifest (stale/foreign "
            "delta) — refusing to open");
}

}  // namespace
}  // namespace korvane::storage
