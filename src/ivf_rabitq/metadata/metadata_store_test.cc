/*
 * Checks that metadata written by the encoders reads back through the views and the store
 * functions, from sound files and from damaged ones. The fixture encodes four rows into in-memory
 * files and opens the column views over them; each test then chooses whether main texts are
 * present and whether delta rows follow. Views and contexts borrow the fixture's buffers, so a
 * test can damage bytes in place and see the effect through a view that is already open. The later
 * tests replay delta texts into an extended column list without any segment.
 */
#include "ivf_rabitq/metadata/metadata_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ivf_rabitq/metadata/derive_columns.h"

namespace korvane::metadata {
namespace {

std::span<const uint8_t> span_of(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Overwrites entry i in place without resizing, so the vector must already hold it and views
// opened over the vector see the new value.
void put_offset(std::vector<uint8_t>& meta_off, size_t i, uint64_t value) {
  std::memcpy(meta_off.data() + i * 8, &value, 8);
}

// A small segment as build lays it out: parsed rows, derived columns, encoded files, and a
// MainMetadata over spans of those files.
class SegmentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows cover a skipped field, a boolean, a non-object, a null, an integer beside a
    // fraction in "b", and a string that looks like a typed key. Key order and spacing differ from
    // the texts expected later, which are the canonical form made by parsing.
    std::vector<std::string_view> texts = {
        R"({"b": 2, "a": "x", "hidden": "h", "flag": true})",
        R"([1, 2])",
        R"({"a": "y", "b": 2.5, "n": null})",
        R"({"a": "\u0001true"})",
    };
    Result<ParsedRows> parsed = parse_metadata_rows(texts);
    ASSERT_TRUE(parsed.ok());
    rows_ = std::move(parsed).value();
    slot_order_ = {0, 1, 2, 3};
    derived_ = derive_columns(rows_.values, slot_order_, FieldSet{"hidden"}, true);
    text_files_ = encode_meta_texts(rows_.texts, slot_order_);
    for (size_t k = 0; k < derived_.numbers.size(); ++k) {
      files_[numeric_column_file_name(static_cast<uint32_t>(k))] =
          encode_numeric_column(derived_.numbers[k]);
    }
    for (size_t j = 0; j < derived_.codes.size(); ++j) {
      files_[string_column_file_name(static_cast<uint32_t>(j))] =
          encode_string_column(derived_.codes[j]);
    }
    // n_rows and columns must be set before open_column_views, which takes the file names and the
    // expected sizes from them.
    main_.n_rows = slot_order_.size();
    main_.columns = derived_.columns;
    main_.typed_keys = true;
    ASSERT_TRUE(open_column_views(main_, map_file()).ok());
  }

  // Stands in for the mapping of files. The spans point into the vectors of files_, so resizing or
  // erasing an entry invalidates the view over it, while overwriting its bytes does not.
  std::function<Result<std::span<const uint8_t>>(const std::string&)> map_file() {
    return [this](const std::string& name) -> Result<std::span<const uint8_t>> {
      auto it = files_.find(name);
      if (it == files_.end()) return Error::from_errno(ENOENT, name);
      return span_of(it->second);
    };
  }

  // Texts are off until a test calls this; without it main rows take the rebuild path.
  void use_texts() {
    main_.texts = MetaTextsView::open(span_of(text_files_.meta), span_of(text_files_.meta_off),
                                      main_.n_rows, "/idx");
    ASSERT_TRUE(main_.texts.has_value());
  }

  // The context holds spans over reverse_ and delta_texts_, so a test fills those before calling
  // this and calls it again if it replaces them.
  MetaReadContext context() {
    MetaReadContext ctx;
    ctx.main = &main_;
    ctx.reverse = reverse_;
    ctx.delta_texts = delta_texts_;
    ctx.delta_count = delta_texts_.size();
    return ctx;
  }

  ParsedRows rows_;
  std::vector<uint32_t> slot_order_;
  DerivedColumns derived_;
  MetaTextFiles text_files_;
  std::map<std::string, std::vector<uint8_t>> files_;
  MainMetadata main_;
  std::vector<ReverseDictionary> reverse_;
  std::vector<std::string> delta_texts_;
};

TEST_F(SegmentFixture, MainRowsReturnStoredTextsVerbatim) {
  use_texts();
  MetaReadContext ctx = context();
  // "b" is still the integer 2 and "hidden" is present, which shows that the stored text was used:
  // a rebuild would give 2.0 and drop the skipped field.
  EXPECT_EQ(meta_text(ctx, 0), R"({"a":"x","b":2,"flag":true,"hidden":"h"})");
  EXPECT_EQ(meta_text(ctx, 1), "[1,2]");
  EXPECT_EQ(meta_text(ctx, 3), R"({"a":"\u0001true"})");
  EXPECT_EQ(meta_text(ctx, 4), "null");  // past the last row
  EXPECT_EQ(canonical_json(meta_value(ctx, 2)), R"({"a":"y","b":2.5,"n":null})");
  EXPECT_TRUE(meta_value(ctx, 99).is_null());
}

TEST_F(SegmentFixture, MainRowsAreRebuiltFromColumnsWithoutTexts) {
  // The rebuild turns codes back into strings through these dictionaries, so they are needed here
  // and not in the tests that use stored texts.
  reverse_ = reverse_dictionaries(main_.columns);
  MetaReadContext ctx = context();
  // Integers come back as floats, skip_index fields and nulls are lost, a non-object row is
  // an empty object, and a string that looks like a typed boolean key decodes as true.
  EXPECT_EQ(meta_text(ctx, 0), R"({"a":"x","b":2.0,"flag":true})");
  EXPECT_EQ(meta_text(ctx, 1), "{}");
  EXPECT_EQ(meta_text(ctx, 2), R"({"a":"y","b":2.5})");
  EXPECT_EQ(meta_text(ctx, 3), R"({"a":true})");
  EXPECT_EQ(canonical_json(meta_value(ctx, 0)), R"({"a":"x","b":2.0,"flag":true})");
  EXPECT_FALSE(stored_text(ctx, 0).has_value());

  // A damaged column file code with no key is treated as missing.
  std::vector<uint8_t>& a_codes = files_["str_0.bin"];
  uint32_t bogus = 77;
  std::memcpy(a_codes.data(), &bogus, 4);
  EXPECT_EQ(meta_text(ctx, 0), R"({"b":2.0,"flag":true})");
}

TEST_F(SegmentFixture, DamagedMainRowsReadAsNullAlone) {
  // Row 1 is not UTF-8, row 2 runs backwards, row 3 is not JSON; the endpoints stay sound.
  std::string meta = R"({"a":1})" "\"\xFF\"" "{oops";
  std::vector<uint8_t> meta_bytes(meta.begin(), meta.end());
  std::vector<uint8_t> meta_off(5 * 8);
  put_offset(meta_off, 0, 0);
  put_offset(meta_off, 1, 7);
  put_offset(meta_off, 2, 10);
  put_offset(meta_off, 3, 8);
  put_offset(meta_off, 4, meta.size());
  main_.texts = MetaTextsView::open(span_of(meta_bytes), span_of(meta_off), 4, "/idx");
  ASSERT_TRUE(main_.texts.has_value());
  MetaReadContext ctx = context();
  EXPECT_EQ(meta_text(ctx, 0), R"({"a":1})");
  // raw_text checks offsets only, so the invalid byte comes through here and is rejected later,
  // when meta_text tests the text as JSON.
  EXPECT_EQ(main_.texts->raw_text(1), "\"\xFF\"");
  EXPECT_FALSE(main_.texts->raw_text(2).has_value());
  for (uint64_t slot : {1, 2, 3}) {
    EXPECT_EQ(meta_text(ctx, slot), "null") << slot;
    EXPECT_TRUE(meta_value(ctx, slot).is_null()) << slot;
  }
  // An offset past the end of meta.bin is out of bounds too.
  put_offset(meta_off, 1, 1000);
  EXPECT_FALSE(main_.texts->raw_text(0).has_value());
  EXPECT_FALSE(main_.texts->raw_text(1).has_value());
}

TEST_F(SegmentFixture, DeltaRowsFollowMainRows) {
  use_texts();
  // With 4 main rows these are slots 4, 5 and 6. Slots 5, 6 and 7 all read "null" for different
  // reasons: invalid JSON, a stored null, and no such row.
  delta_texts_ = {R"({"z":1})", "not json", "null"};
  MetaReadContext ctx = context();
  EXPECT_EQ(meta_text(ctx, 4), R"({"z":1})");
  EXPECT_EQ(meta_text(ctx, 5), "null");
  EXPECT_EQ(meta_text(ctx, 6), "null");
  EXPECT_EQ(meta_text(ctx, 7), "null");
  EXPECT_EQ(*stored_text(ctx, 5), "not json");
  // A delta read from a record without texts has rows but no text for them.
  ctx.delta_texts = {};
  ctx.delta_count = 3;
  EXPECT_EQ(meta_text(ctx, 4), "null");
  EXPECT_FALSE(stored_text(ctx, 4).has_value());
}

TEST(MetaTextsView, UsesThePairOnlyWhenSizesAndEndpointsFit) {
  std::vector<std::string> texts = {"{}", "[1]", "null"};
  MetaTextFiles f = encode_meta_texts(texts);
  // Three texts need four offsets of 8 bytes: 0, 2, 5 and 9. The table below varies the first and
  // the last of them.
  ASSERT_EQ(f.meta_off.size(), 32u);
  std::string meta(f.meta.begin(), f.meta.end());
  EXPECT_EQ(meta, "{}[1]null");

  struct ViewCase {
    const char* what;
    bool has_meta;
    size_t meta_off_entries;  // of the 4 written
    uint64_t first;
    uint64_t last;
    bool usable;
    const char* warning;
  };
  // Compared with the whole of stderr, trailing newline included, so an extra message fails the
  // test too. Cases with an empty warning must stay silent.
  const std::string kWarning =
      "Korvane: meta_off.bin at /idx has inconsistent offsets \xE2\x80\x94 reconstructing "
      "metadata from columns\n";
  const ViewCase cases[] = {
      {"sound", true, 4, 0, 9, true, ""},
      {"meta.bin missing", false, 4, 0, 9, false, ""},
      {"one entry short", true, 3, 0, 9, false, ""},
      {"last offset wrong", true, 4, 0, 8, false, kWarning.c_str()},
      {"first offset not 0", true, 4, 1, 9, false, kWarning.c_str()},
  };
  for (const ViewCase& c : cases) {
    std::vector<uint8_t> off = f.meta_off;
    // The endpoints are patched while all four entries exist; after the resize to three, entry 3
    // would lie outside the vector.
    put_offset(off, 0, c.first);
    put_offset(off, 3, c.last);
    off.resize(c.meta_off_entries * 8);
    std::optional<std::span<const uint8_t>> meta_span;
    if (c.has_meta) meta_span = span_of(f.meta);
    testing::internal::CaptureStderr();
    std::optional<MetaTextsView> view = MetaTextsView::open(meta_span, span_of(off), 3, "/idx");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.what;
    EXPECT_EQ(view.has_value(), c.usable) << c.what;
    if (view) {
      EXPECT_EQ(*view->raw_text(1), "[1]");
    }
  }
  // meta_off.bin absent.
  EXPECT_FALSE(MetaTextsView::open(span_of(f.meta), std::nullopt, 3, "/idx").has_value());
  // Zero rows: one offset, empty meta.bin.
  MetaTextFiles empty = encode_meta_texts(std::span<const std::string>());
  EXPECT_TRUE(MetaTextsView::open(span_of(empty.meta), span_of(empty.meta_off), 0, "/idx"));
}

TEST_F(SegmentFixture, ColumnFilesAreCheckedForSize) {
  // Round trip of the arrays through their files.
  EXPECT_EQ(main_.numbers[0].value(2), 2.5);
  // "x" was interned first and has code 0, so the "y" of slot 2 has code 1.
  EXPECT_EQ(main_.strings[0].code(2), 1u);

  files_["num_0.bin"].pop_back();
  Status s = open_column_views(main_, map_file());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kInvalidData);
  EXPECT_EQ(s.error().message(), "corrupt index: num_0.bin is 31 bytes, expected 32");

  // Restores the size so that the next failure comes from str_1.bin alone; the value of the last
  // byte does not matter to a size check. The 20 bytes below are five whole codes, so only the row
  // count gives them away.
  files_["num_0.bin"].resize(32);
  files_["str_1.bin"].resize(20);
  s = open_column_views(main_, map_file());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "corrupt index: str_1.bin is 20 bytes, expected 16");

  files_.erase("str_1.bin");
  s = open_column_views(main_, map_file());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_not_found() || s.error().kind() == ErrorKind::kIo);
}

TEST(DeltaColumns, RebuildGrowsTheExtendedListOnlyWhenSkipFieldsAreGiven) {
  const std::vector<ColumnDef> main = {{"n", true, {}}, {"s", false, {{"x", 0}}}};
  const std::vector<std::string> texts = {
      R"({"s": "y", "new": 1, "n": 3})",
      "not json",
      R"({"s": "x", "other": "o", "skipme": 2})",
  };

  std::vector<ColumnDef> extended;
  DeltaColumnValues values;
  // With null skip_fields the dictionary of "s" still grows, but "new" and "other" are not added
  // as columns and their values are dropped.
  rebuild_delta_columns(main, texts, nullptr, true, extended, values);
  ASSERT_EQ(extended.size(), 2u);
  EXPECT_EQ(extended[1].dict.at("y"), 1u);
  ASSERT_EQ(values.numbers.size(), 1u);
  EXPECT_EQ(values.numbers[0][0], 3.0);
  // Row 1 did not parse and row 2 has no "n". Both still take a place in the column, which keeps
  // later rows aligned.
  EXPECT_TRUE(std::isnan(values.numbers[0][1]) && std::isnan(values.numbers[0][2]));
  EXPECT_EQ(values.codes, (std::vector<storage::DeltaCodes>{{1, kMissingCode, 0}}));

  FieldSet skip = {"skipme"};
  // Reuses the filled extended and values, so this also shows that a rebuild starts again from the
  // main list instead of adding to earlier results.
  rebuild_delta_columns(main, texts, &skip, true, extended, values);
  std::vector<std::string> names;
  for (const ColumnDef& c : extended) names.push_back(c.name + (c.is_numeric ? "#" : "$"));
  EXPECT_EQ(names, (std::vector<std::string>{"n#", "s$", "new#", "other$"}));
  ASSERT_EQ(values.numbers.size(), 2u);
  // "new" is third in the list but second among the numeric columns, hence index 1: values are
  // stored by ordinal within a kind.
  EXPECT_EQ(values.numbers[1][0], 1.0);  // "new" appeared in row 0
  EXPECT_TRUE(std::isnan(values.numbers[1][2]));
  // "other" appeared in row 2: rows 0 and 1 keep the missing value.
  EXPECT_EQ(values.codes, (std::vector<storage::DeltaCodes>{
                              {1, kMissingCode, 0}, {kMissingCode, kMissingCode, 0}}));

  // A later add appends to the same arrays.
  EXPECT_FALSE(append_delta_row(extended, &skip, JsonValue::object({{"s", JsonValue::string("x")}}),
                                true, 3, values));
  EXPECT_EQ(values.codes[0][3], 0u);
  EXPECT_EQ(values.codes[1][3], kMissingCode);
}

// The replay at open: texts that each bring new keys give columns holding only their values.
TEST(DeltaColumns, RebuiltColumnsOfNewKeysCostTheirValues) {
  constexpr size_t kRows = 2000;
  std::vector<std::string> texts;
  for (size_t i = 0; i < kRows; ++i) {
    texts.push_back("{\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",\"t" +
                    std::to_string(i % 10) + "\":\"v\"}");
  }
  std::vector<ColumnDef> extended;
  DeltaColumnValues values;
  // Empty but not null: a null pointer would keep the new keys from becoming columns.
  const FieldSet skip;
  rebuild_delta_columns({}, texts, &skip, true, extended, values);
  ASSERT_EQ(values.numbers.size(), kRows);
  ASSERT_EQ(values.codes.size(), 10u);
  uint64_t stored = 0;
  for (const auto& column : values.numbers) stored += column.stored();
  for (const auto& column : values.codes) stored += column.stored();
  // Each row brings one number and one code, 4000 values in all, and the bound allows twice that.
  // Keeping every row in each of the 2010 columns would take about 4 million.
  EXPECT_LE(stored, 2 * 2 * kRows);
  for (size_t i = 0; i < kRows; i += 13) {
    EXPECT_EQ(values.numbers[i][i], static_cast<double>(i));
    EXPECT_TRUE(std::isnan(values.numbers[i][i + 1]));
    // The test for 0 comes first because i - 1 would wrap around for the unsigned i. Above, i + 1
    // is at most 1990 and stays within the rows.
    EXPECT_TRUE(i == 0 || std::isnan(values.numbers[i][i - 1]));
    // "v" is the first string in each of the ten dictionaries, so its code is 0. Row i fills only
    // column i % 10, which leaves the neighbouring column missing there.
    EXPECT_EQ(values.codes[i % 10][i], 0u);
    EXPECT_EQ(values.codes[(i + 1) % 10][i], kMissingCode);
  }
}

}  // namespace
}  // namespace korvane::metadata
