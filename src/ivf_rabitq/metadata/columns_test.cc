#include "ivf_rabitq/metadata/columns.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/metadata/derive_columns.h"

namespace korvane::metadata {
namespace {

JsonValue parse(std::string_view text) {
  Result<JsonValue> v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : JsonValue();
}

std::vector<JsonValue> parse_all(const std::vector<std::string_view>& texts) {
  std::vector<JsonValue> out;
  for (std::string_view t : texts) out.push_back(parse(t));
  return out;
}

constexpr uint32_t M = kMissingCode;

bool is_missing(double v) { return std::bit_cast<uint64_t>(v) == kMissingNumberBits; }

// A row's values in list order (NaN / M where missing), through a lookup of the whole list.
struct DenseRow {
  std::vector<double> numbers;
  std::vector<uint32_t> codes;
};
DenseRow values_of(const JsonValue& row, const std::vector<ColumnDef>& cols) {
  RowValues sparse;
  column_values(row, cols, ColumnLookup(cols), /*typed=*/true, sparse);
  DenseRow out;
  dense_values(sparse, out.numbers, out.codes);
  return out;
}

bool intern(std::vector<ColumnDef>& cols, const FieldSet* skip, const JsonValue& row) {
  ColumnLookup lookup(cols);
  return intern_row(cols, lookup, skip, row, /*typed=*/true);
}

TEST(DictionaryKey, TypedAndUntypedKeysByValueKind) {
  struct KeyCase {
    std::string_view json;
    std::string_view typed;
    std::string_view untyped;
  };
  const KeyCase cases[] = {
      {"\"abc\"", "abc", "abc"},
      {"\"\"", "", ""},
      {"true", "\x01true", "true"},
      {"false", "\x01" "false", "false"},
      {"3", "\x03" "3", "3"},
      {"3.0", "\x03" "3.0", "3.0"},
      {"-1e300", "\x03-1e+300", "-1e+300"},
      {"null", "\x02null", "null"},
      {"[1,\"a\"]", "\x02[1,\"a\"]", "[1,\"a\"]"},
      {"{\"b\":1,\"a\":2}", "\x02{\"a\":2,\"b\":1}", "{\"a\":2,\"b\":1}"},
  };
  for (const KeyCase& c : cases) {
    JsonValue v = parse(c.json);
    EXPECT_EQ(dictionary_key(v, true), c.typed) << c.json;
    EXPECT_EQ(dictionary_key(v, false), c.untyped) << c.json;
    // A typed key decodes back to the value it was made from.
    EXPECT_EQ(decode_dictionary_key(c.typed, true), v) << c.json;
    // An untyped key decodes to the string that it is.
    EXPECT_EQ(decode_dictionary_key(c.untyped, false), JsonValue::string(std::string(c.untyped)));
  }
}

TEST(DictionaryKey, DecodesPrefixedStringsByTheTypedRules) {
  struct DecodeCase {
    std::string_view key;
    std::string_view decoded_json;  // canonical text of the decoded value
    std::string_view label;
  };
  const DecodeCase cases[] = {
      {"\x01true", "true", "true"},
      {"\x01" "false", "false", "false"},
      {"\x01yes", "false", "false"},  // anything but exactly "true" is false
      {"\x01", "false", "false"},
      {"\x03" "5", "5", "5"},
      {"\x03" "5.0", "5.0", "5.0"},
      {"\x02[1,2]", "[1,2]", "[1,2]"},
      {"\x02{bad", "\"\\u0002{bad\"", "\x02{bad"},  // does not parse: the whole key is a string
      {"\x03", "\"\\u0003\"", "\x03"},
      {"\x03 7 ", "7", "7"},  // the rest is parsed as JSON, whitespace and all
      {"plain", "\"plain\"", "plain"},
      {"", "\"\"", ""},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(canonical_json(decode_dictionary_key(c.key, true)), c.decoded_json)
        << str_cat("key of ", c.key.size(), " bytes: ", c.key);
    EXPECT_EQ(dictionary_label(c.key, true), c.label);
    EXPECT_EQ(dictionary_label(c.key, false), c.key);
  }
}

// Rows whose slot order differs from input order, with every edge of the column rules:
// a field with numbers and strings, a field with only booleans/compounds, an all-null field,
// keys that sort by bytes (B before a), a skip_index field and a non-object row.
class DeriveColumnsTest : public ::testing::Test {
 protected:
  std::vector<JsonValue> rows = parse_all({
      R"({"n": 5, "s": "x", "mixed": 1, "B": true, "nul": null, "skip": 1})",
      R"({"mixed": "one", "a": [1, 2], "s": "y", "n": 2.5})",
      R"("just a string")",
      R"({"s": "x", "B": "true", "mixed": 2.0, "a": {"k": 1}, "nul": null})",
  });
  std::vector<uint32_t> slot_order = {3, 0, 2, 1};
  FieldSet skip_index = {"skip"};
};

TEST_F(DeriveColumnsTest, BuildsColumnsInKeyByteOrderWithCodesByFirstAppearance) {
  DerivedColumns d = derive_columns(rows, slot_order, skip_index, /*typed=*/true);
  std::vector<std::pair<std::string, bool>> layout;
  for (const ColumnDef& c : d.columns) layout.emplace_back(c.name, c.is_numeric);
  const std::vector<std::pair<std::string, bool>> expected_layout = {
      {"B", false}, {"a", false}, {"mixed", true}, {"mixed", false}, {"n", true}, {"s", false}};
  ASSERT_EQ(layout, expected_layout);

  // Slots hold rows 3, 0, 2, 1.
  ASSERT_EQ(d.numbers.size(), 2u);
  EXPECT_EQ(d.numbers[0][0], 2.0);  // mixed
  EXPECT_EQ(d.numbers[0][1], 1.0);
  EXPECT_TRUE(is_missing(d.numbers[0][2]) && is_missing(d.numbers[0][3]));
  EXPECT_TRUE(is_missing(d.numbers[1][0]) && is_missing(d.numbers[1][2]));  // n
  EXPECT_EQ(d.numbers[1][1], 5.0);
  EXPECT_EQ(d.numbers[1][3], 2.5);

  ASSERT_EQ(d.codes.size(), 4u);
  EXPECT_EQ(d.codes[0], (std::vector<uint32_t>{0, 1, M, M}));  // B: "true" then true
  EXPECT_EQ(d.codes[1], (std::vector<uint32_t>{0, M, M, 1}));  // a: {"k":1} then [1,2]
  EXPECT_EQ(d.codes[2], (std::vector<uint32_t>{M, M, M, 0}));  // mixed: numbers stay out
  EXPECT_EQ(d.codes[3], (std::vector<uint32_t>{0, 0, M, 1}));  // s
  EXPECT_EQ(d.columns[0].dict, (std::unordered_map<std::string, uint32_t>{{"true", 0},
                                                                          {"\x01true", 1}}));
  EXPECT_EQ(d.columns[1].dict, (std::unordered_map<std::string, uint32_t>{
                                   {"\x02{\"k\":1}", 0}, {"\x02[1,2]", 1}}));
  EXPECT_TRUE(d.columns[2].dict.empty());

  // column_values against the derived list gives the same values for every row.
  for (size_t s = 0; s < slot_order.size(); ++s) {
    DenseRow v = values_of(rows[slot_order[s]], d.columns);
    for (size_t k = 0; k < d.numbers.size(); ++k) {
      EXPECT_EQ(std::bit_cast<uint64_t>(v.numbers[k]), std::bit_cast<uint64_t>(d.numbers[k][s]));
    }
    for (size_t j = 0; j < d.codes.size(); ++j) EXPECT_EQ(v.codes[j], d.codes[j][s]);
  }
}

TEST_F(DeriveColumnsTest, UntypedKeysMergeTrueWithTheStringTrue) {
  DerivedColumns d = derive_columns(rows, slot_order, skip_index, /*typed=*/false);
  EXPECT_EQ(d.codes[0], (std::vector<uint32_t>{0, 0, M, M}));
  EXPECT_EQ(d.columns[0].dict, (std::unordered_map<std::string, uint32_t>{{"true", 0}}));
}

// A larger input spanning many chunks, with a field unique to each row: the result does not
// depend on the thread count, and matches interning row by row in slot order.
TEST(DeriveColumns, ParallelResultMatchesSequentialInterning) {
  XorShift64 rng(7);
  std::vector<std::string> texts;
  const char* const kTags[] = {"\"red\"", "\"green\"", "\"blue\"", "true", "null", "[1]", "7"};
  for (int i = 0; i < 40000; ++i) {
    uint64_t r = rng.next();
    // "title" is unique per row: a high-cardinality column.
    std::string t = str_cat("{\"id\":", i % 977, ",\"tag\":", kTags[r % 7], ",\"title\":\"t",
                            (i * 7u) % 40000u, "\"");
    if (r & 0x100) t += str_cat(",\"u", (r >> 9) % 60, "\":\"v", (r >> 20) % 50, "\"");
    if (r & 0x200) t += ",\"f\":1.5";
    t += "}";
    texts.push_back((r >> 40) % 97 == 0 ? std::string("[]") : t);
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  Result<ParsedRows> parsed = parse_metadata_rows(views);
  ASSERT_TRUE(parsed.ok());
  std::vector<uint32_t> slot_order(texts.size());
  for (uint32_t i = 0; i < slot_order.size(); ++i) slot_order[i] = (i * 7919u) % 40000u;
  FieldSet skip = {"f"};

  DerivedColumns one, two;
  tbb::task_arena(1).execute(
      [&] { one = derive_columns(parsed->values, slot_order, skip, true); });
  tbb::task_arena(2).execute(
      [&] { two = derive_columns(parsed->values, slot_order, skip, true); });
  ASSERT_EQ(one.columns, two.columns);
  ASSERT_EQ(one.codes, two.codes);
  ASSERT_EQ(one.numbers.size(), two.numbers.size());
  for (size_t k = 0; k < one.numbers.size(); ++k) {
    for (size_t s = 0; s < slot_order.size(); ++s) {
      ASSERT_EQ(std::bit_cast<uint64_t>(one.numbers[k][s]),
                std::bit_cast<uint64_t>(two.numbers[k][s]));
    }
  }

  std::vector<ColumnDef> reference = one.columns;
  for (ColumnDef& c : reference) c.dict.clear();
  ColumnLookup lookup;  // kept across rows, as an index state keeps it
  RowValues sparse;
  DenseRow v;
  for (size_t s = 0; s < slot_order.size(); ++s) {
    const JsonValue& row = parsed->values[slot_order[s]];
    (void)intern_row(reference, lookup, nullptr, row, true);
    column_values(row, reference, lookup, true, sparse);
    dense_values(sparse, v.numbers, v.codes);
    ASSERT_EQ(v.codes.size(), one.codes.size());
    for (size_t j = 0; j < v.codes.size(); ++j) ASSERT_EQ(v.codes[j], one.codes[j][s]) << s;
  }
  EXPECT_EQ(reference, one.columns);
  EXPECT_EQ(find_columns(one.columns, "f").numeric_ordinal, -1);  // skipped
  EXPECT_GT(count_columns(one.columns).strings, 50u);
  const size_t object_rows =
      static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t != "[]";
      }));
  FieldColumns title = find_columns(one.columns, "title");
  ASSERT_GE(title.string_index, 0);
  EXPECT_EQ(one.columns[static_cast<size_t>(title.string_index)].dict.size(), object_rows);
}

TEST(ParseMetadataRows, ReportsTheLowestFailingRow) {
  std::vector<std::string_view> texts(30000, "{\"a\": 1}");
  texts[29999] = "{";
  texts[20001] = "";
  texts[20002] = "[1,]";
  Result<ParsedRows> r = parse_metadata_rows(texts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "build: metadata[20001] is not valid JSON (expected value at line 1 column 0); "
            "pass \"{}\" or \"null\" explicitly");
  texts[20001] = texts[20002] = texts[29999] = " null ";
  r = parse_metadata_rows(texts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->texts[0], "{\"a\":1}");
  EXPECT_EQ(r->texts[20001], "null");
  EXPECT_TRUE(r->values[20001].is_null());
}

TEST(InternRow, SkipFieldsDecideWhetherNewFieldsGetColumns) {
  const std::vector<ColumnDef> base = {
      {"n", true, {}},
      {"s", false, {{"x", 0}}},
  };
  JsonValue row = parse(R"({"s": "y", "n": 4, "new": "z", "num": 1.5, "gone": null, "hid": 1})");

  // Not given: existing columns take new keys, no column is created.
  std::vector<ColumnDef> cols = base;
  EXPECT_TRUE(intern(cols, nullptr, row));
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[1].dict.at("y"), 1u);
  EXPECT_FALSE(intern(cols, nullptr, row));  // nothing new the second time

  // Given (here with "hid"): new fields get columns in key order, nulls never.
  FieldSet skip = {"hid"};
  cols = base;
  EXPECT_TRUE(intern(cols, &skip, row));
  std::vector<std::pair<std::string, bool>> layout;
  for (const ColumnDef& c : cols) layout.emplace_back(c.name, c.is_numeric);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"n", true}, {"s", false}, {"new", false}, {"num", true}};
  EXPECT_EQ(layout, expected);
  EXPECT_EQ(cols[2].dict, (std::unordered_map<std::string, uint32_t>{{"z", 0}}));

  DenseRow v = values_of(row, cols);
  EXPECT_EQ(v.numbers, (std::vector<double>{4.0, 1.5}));
  EXPECT_EQ(v.codes, (std::vector<uint32_t>{1, 0}));

  // Given but empty: a number arriving in a field that has only a string column gets a
  // numeric column; the string column keeps missing for it.
  FieldSet none;
  cols = base;
  JsonValue numeric_s = parse(R"({"s": 9})");
  EXPECT_TRUE(intern(cols, &none, numeric_s));
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_TRUE(cols[2].is_numeric);
  EXPECT_EQ(cols[2].name, "s");
  v = values_of(numeric_s, cols);
  ASSERT_EQ(v.numbers.size(), 2u);
  EXPECT_TRUE(is_missing(v.numbers[0]));
  EXPECT_EQ(v.numbers[1], 9.0);
  EXPECT_EQ(v.codes, (std::vector<uint32_t>{M}));

  // Non-object rows change nothing and have no values.
  cols = base;
  EXPECT_FALSE(intern(cols, &none, parse("[1]")));
  EXPECT_EQ(cols, base);
  v = values_of(parse("\"s\""), cols);
  EXPECT_TRUE(is_missing(v.numbers[0]));
  EXPECT_EQ(v.codes, (std::vector<uint32_t>{M}));
}

TEST(InternRow, StringColumnKeepsNumbersWhenNoNumericColumnExists) {
  // Numbers that reach a string-only field are interned as typed number keys, so 5 and 5.0
  // get different codes.
  std::vector<ColumnDef> cols = {{"f", false, {}}};
  for (std::string_view t : {R"({"f": 5})", R"({"f": 5.0})", R"({"f": 5})"}) {
    (void)intern(cols, nullptr, parse(t));
  }
  EXPECT_EQ(cols[0].dict,
            (std::unordered_map<std::string, uint32_t>{{"\x03" "5", 0}, {"\x03" "5.0", 1}}));
  EXPECT_EQ(values_of(parse(R"({"f": 5.0})"), cols).codes,
            (std::vector<uint32_t>{1}));
  // A key absent from the dictionary (values computed without interning) is missing.
  EXPECT_EQ(values_of(parse(R"({"f": "new"})"), cols).codes,
            (std::vector<uint32_t>{M}));
}

TEST(AppendRowValues, NewColumnsStartMissingForEarlierRows) {
  std::vector<storage::DeltaNumbers> numbers = {{1.0, 2.0}};
  std::vector<storage::DeltaCodes> codes;
  // Computed against a list of two numeric columns and one string column.
  RowValues v{{{1, 4.0}, {0, 3.0}}, {{0, 7}}, {2, 1}};
  append_row_values(v, 2, numbers, codes);
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers[0], (storage::DeltaNumbers{1.0, 2.0, 3.0}));
  EXPECT_TRUE(is_missing(numbers[1][0]) && is_missing(numbers[1][1]));
  EXPECT_EQ(numbers[1][2], 4.0);
  EXPECT_EQ(codes, (std::vector<storage::DeltaCodes>{{M, M, 7}}));
  // A row without values still gives the list's columns (created empty).
  v = RowValues{{}, {}, {3, 2}};
  append_row_values(v, 3, numbers, codes);
  ASSERT_EQ(numbers.size(), 3u);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1].present(), 0u);
  EXPECT_EQ(codes[0][3], M);
}

// Rows that each bring a new key: every column holds its one value, not a slot for every
// earlier row (which made n such adds cost n x keys).
TEST(AppendRowValues, ColumnsCostTheirValuesNotTheRowsBeforeThem) {
  constexpr size_t kRows = 2000;
  std::vector<storage::DeltaNumbers> numbers;
  std::vector<storage::DeltaCodes> codes;
  RowValues v;
  for (size_t r = 0; r < kRows; ++r) {
    const uint32_t k = static_cast<uint32_t>(r);
    v.counts = {k + 1, k / 2 + 1};
    v.numbers = {{k, static_cast<double>(r)}};
    v.codes.clear();
    if (r % 2 == 0) v.codes.emplace_back(k / 2, k);
    append_row_values(v, r, numbers, codes);
  }
  uint64_t stored = 0;
  for (const auto& c : numbers) stored += c.stored();
  for (const auto& c : codes) stored += c.stored();
  EXPECT_LE(stored, 2 * (kRows + kRows / 2));
  for (size_t r = 0; r < kRows; r += 37) {
    for (size_t k = 0; k < kRows; k += 41) {
      if (k == r) {
        EXPECT_EQ(numbers[k][r], static_cast<double>(r));
      } else {
        EXPECT_TRUE(is_missing(numbers[k][r])) << k << " " << r;
      }
    }
    EXPECT_EQ(codes[r / 2][r], r % 2 == 0 ? static_cast<uint32_t>(r) : M);
  }
}

// A damaged list may name a field twice for one kind: each of those columns takes the
// row's value, as a walk over the whole list gives it, and interning fills each dictionary.
TEST(ColumnLookup, RepeatedNamesGiveEveryColumnOfTheName) {
  std::vector<ColumnDef> cols = {
      {"a", true, {}}, {"s", false, {{"x", 0}}}, {"a", false, {}},
      {"a", true, {}}, {"s", false, {}},         {"b", false, {}},
  };
  const ColumnLookup lookup(cols);
  const ColumnLookup::Field* a = lookup.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->repeated);
  EXPECT_EQ(a->where.numeric_ordinal, 0);
  EXPECT_EQ(a->where.string_index, 2);
  EXPECT_EQ(a->where.string_ordinal, 1);
  EXPECT_FALSE(lookup.find("b")->repeated);
  EXPECT_EQ(lookup.find("c"), nullptr);
  EXPECT_EQ(lookup.counts().numeric, 2u);
  EXPECT_EQ(lookup.counts().strings, 4u);

  DenseRow v = values_of(parse(R"({"a": 5, "s": "x", "b": 2})"), cols);
  EXPECT_EQ(v.numbers, (std::vector<double>{5.0, 5.0}));
  // "s": the key is only in the first "s" dictionary; "b" keeps its number as a key.
  EXPECT_EQ(v.codes, (std::vector<uint32_t>{0, M, M, M}));

  const JsonValue row = parse(R"({"a": "t", "s": "x", "b": 2})");
  EXPECT_TRUE(needs_interning(cols, lookup, nullptr, row, true));
  EXPECT_TRUE(intern(cols, nullptr, row));
  EXPECT_FALSE(needs_interning(cols, lookup, nullptr, row, true));
  v = values_of(row, cols);
  EXPECT_TRUE(is_missing(v.numbers[0]) && is_missing(v.numbers[1]));
  EXPECT_EQ(v.codes, (std::vector<uint32_t>{0, 0, 0, 0}));
}

// The lookup follows a list that grows between calls, and a lookup that lags behind its list
// sends an add to the interning path, which brings it up to date.
TEST(ColumnLookup, FollowsAGrowingList) {
  std::vector<ColumnDef> cols = {{"n", true, {}}};
  ColumnLookup lookup(cols);
  const FieldSet none;
  const JsonValue first = parse(R"({"n": 1, "k1": "v"})");
  EXPECT_TRUE(needs_interning(cols, lookup, &none, first, true));
  EXPECT_FALSE(needs_interning(cols, lookup, nullptr, first, true));  // no new columns
  ASSERT_TRUE(intern_row(cols, lookup, &none, first, true));
  EXPECT_TRUE(lookup.covers(cols));
  EXPECT_FALSE(needs_interning(cols, lookup, &none, first, true));

  // Columns appended behind the lookup's back (another list owner, a test fixture).
  cols.push_back({"k2", true, {}});
  const JsonValue second = parse(R"({"k2": 7})");
  EXPECT_TRUE(needs_interning(cols, lookup, &none, second, true));
  // Even a row without fields: its values must cover every column of the list.
  EXPECT_TRUE(needs_interning(cols, lookup, nullptr, parse("null"), true));
  EXPECT_FALSE(intern_row(cols, lookup, &none, second, true));  // nothing new: only synced
  RowValues values;
  column_values(second, cols, lookup, true, values);
  EXPECT_EQ(values.numbers, (std::vector<std::pair<uint32_t, double>>{{1, 7.0}}));
  EXPECT_EQ(values.counts.numeric, 2u);

  // A shorter list is another list: indexed afresh.
  std::vector<ColumnDef> other = {{"k2", false, {{"z", 0}}}};
  lookup.sync(other);
  EXPECT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup.find("n"), nullptr);
  EXPECT_EQ(lookup.find("k2")->where.string_index, 0);
}

TEST(ReverseDictionaries, FullSoundAndDamagedDictionaries) {
  const std::vector<ColumnDef> cols = {
      {"n", true, {}},
      {"s", false, {{"a", 0}, {"b", 1}, {"c", 2}}},
      // Damaged: a repeated code and a code far beyond the key count.
      {"d", false, {{"zz", 1}, {"yy", 1}, {"far", 4000000000u}}},
  };
  std::vector<ReverseDictionary> rev = reverse_dictionaries(cols);
  ASSERT_EQ(rev.size(), 2u);
  EXPECT_EQ(*rev[0].find(1), "b");
  EXPECT_EQ(rev[0].find(3), nullptr);
  EXPECT_EQ(rev[0].find(M), nullptr);
  EXPECT_EQ(*rev[1].find(1), "yy");
  EXPECT_EQ(*rev[1].find(4000000000u), "far");
  EXPECT_EQ(rev[1].find(0), nullptr);
}

TEST(ReverseDictionaries, BoundedCopiesOnlyNeededKeysWithinBudget) {
  const std::vector<ColumnDef> cols = {
      {"s", false, {{"alpha", 0}, {"be", 1}, {"c", 2}}},
      {"n", true, {}},
      {"t", false, {{"xyz", 0}}},
  };
  // Codes 1 and 2 of s (3 bytes, repeats and missing codes ignored), code 0 of t (3 bytes).
  const std::vector<std::vector<uint32_t>> needed = {{2, 1, 2, M}, {0}};
  uint64_t budget = 6;
  auto rev = reverse_dictionaries_bounded(cols, needed, &budget);
  ASSERT_TRUE(rev.has_value());
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(rev->at(0).size(), 2u);
  EXPECT_EQ(*rev->at(0).find(1), "be");
  EXPECT_EQ(rev->at(0).find(0), nullptr);  // not requested, not copied
  EXPECT_EQ(*rev->at(1).find(0), "xyz");

  budget = 5;
  EXPECT_FALSE(reverse_dictionaries_bounded(cols, needed, &budget).has_value());
  budget = 0;
  EXPECT_TRUE(reverse_dictionaries_bounded(cols, {}, &budget).has_value());
}

TEST(ReconstructRow, RebuildsFieldsFromColumnValues) {
  const std::vector<ColumnDef> cols = {
      {"x", true, {}},
      {"x", false, {{"later", 0}}},
      {"b", false, {{"\x01true", 0}}},
      {"i", true, {}},
      {"gone", false, {{"k", 0}}},
  };
  std::vector<ReverseDictionary> rev = reverse_dictionaries(cols);
  auto build = [&](std::vector<double> nums, std::vector<uint32_t> codes, bool typed) {
    return canonical_json(reconstruct_row(
        cols, rev, typed, [&](uint32_t k) { return nums[k]; },
        [&](uint32_t j) { return codes[j]; }));
  };
  EXPECT_EQ(build({3.0, 7.0}, {M, 0, M}, true), R"({"b":true,"i":7.0,"x":3.0})");
  // A later column of the same name replaces the earlier one; an unknown code adds nothing.
  EXPECT_EQ(build({3.0, INFINITY}, {0, M, 5}, true), R"({"x":"later"})");
  EXPECT_EQ(build({NAN, NAN}, {M, 0, M}, false), "{\"b\":\"\\u0001true\"}");
  EXPECT_EQ(build({NAN, NAN}, {M, M, M}, true), "{}");
}

}  // namespace
}  // namespace korvane::metadata
