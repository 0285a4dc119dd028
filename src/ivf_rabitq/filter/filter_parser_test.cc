/*
 * Checks the path from filter text to node tree to compiled filter. The table test builds segments
 * from JSON fixtures, then sends each filter to be compiled through both parse_filter and
 * compile_filter, which must agree on success, on error text and on every row. The remaining tests
 * skip the fixtures: they compile against small hand-written column lists, or none, and compare
 * rendered trees, so a change in node order, ordinals or rendering shows up there even when the
 * selected rows stay the same.
 */
#include "ivf_rabitq/filter/filter_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ivf_rabitq/filter/compiled_filter.h"
#include "ivf_rabitq/filter/filter_test_support.h"

namespace korvane::filter {
namespace {

using metadata::JsonValue;
using test_support::SegmentColumns;

metadata::FieldSet field_set(const JsonValue& names) {
  metadata::FieldSet set;
  for (const JsonValue& n : names.as_array()) set.insert(n.as_string());
  return set;
}

// One fixture of the table: main rows built, delta rows added.
std::unique_ptr<SegmentColumns> build_fixture(const JsonValue& fixture) {
  const bool typed = fixture.find("format_version")->as_uint() >= 3;
  const JsonValue& skip_fields = *fixture.find("skip_fields");
  metadata::FieldSet skip = skip_fields.is_null() ? metadata::FieldSet{} : field_set(skip_fields);
  auto segment = std::make_unique<SegmentColumns>(fixture.find("main_rows")->as_array(),
                                                  field_set(*fixture.find("build_skip_index")),
                                                  skip_fields.is_null() ? nullptr : &skip, typed);
  // Delta rows take the slots after the main rows, so with two main rows the first added row is
  // slot 2. The result of add can be dropped because filters are compiled only after the last add.
  for (const JsonValue& row : fixture.find("delta_rows")->as_array()) segment->add(row);
  return segment;
}

TEST(FilterCases, TableOfFiltersGivesExpectedRowsOrExactError) {
  const std::string table_text =
      test_support::read_file(test_support::test_data_dir() / "filter_cases.json");
  Result<JsonValue> table = metadata::parse_json(table_text);
  ASSERT_TRUE(table.ok()) << (table.ok() ? "" : table.error().message());

  // Built once and shared by the cases, which only read them through a const reference.
  std::map<std::string, std::unique_ptr<SegmentColumns>> fixtures;
  for (const JsonValue::Member& f : table->find("fixtures")->as_object()) {
    fixtures[f.first] = build_fixture(f.second);
  }
  const JsonValue::Array& cases = table->find("cases")->as_array();
  // Without this an empty case list would pass without testing anything.
  ASSERT_FALSE(cases.empty());
  for (const JsonValue& c : cases) {
    const SegmentColumns& segment = *fixtures.at(c.find("fixture")->as_string());
    const JsonValue& filter = *c.find("filter");
    const bool is_text = filter.is_string();
    // A string is taken verbatim as filter text, which lets the table hold malformed JSON. To test
    // a filter that is itself a JSON string, the entry needs its own inner quotes.
    const std::string text = is_text ? filter.as_string() : metadata::canonical_json(filter);
    SCOPED_TRACE(c.find("fixture")->as_string() + " " + (filter.is_null() ? "None" : text));

    std::vector<uint64_t> rows;
    if (filter.is_null() || is_no_filter(text)) {
      for (uint64_t s = 0; s < segment.row_count(); ++s) rows.push_back(s);
    } else {
      Result<FilterNode> tree = parse_filter(text, segment.context());
      Result<CompiledFilter> compiled = compile_filter(text, segment.context());
      // Once both outcomes agree, checking compiled alone is enough before reading tree's error or
      // value below.
      ASSERT_EQ(tree.ok(), compiled.ok());
      if (const JsonValue* error = c.find("error")) {
        // The streamed text is evaluated only if the assertion fails, which is when compiled does
        // hold a filter to describe.
        ASSERT_FALSE(compiled.ok()) << "compiled to " << compiled->describe();
        EXPECT_EQ(compiled.error().kind(), ErrorKind::kInvalidInput);
        EXPECT_EQ(compiled.error().message(), error->as_string());
        EXPECT_EQ(tree.error().message(), error->as_string());
        continue;
      }
      ASSERT_TRUE(compiled.ok()) << compiled.error().message();
      rows = test_support::matching_slots(*compiled, segment.view(), segment.row_count());
      // The simplified, flattened form and the tree as compiled agree on every row.
      for (uint64_t s = 0; s < segment.row_count(); ++s) {
        EXPECT_EQ(tree_matches(*tree, segment.view(), s), compiled->matches(segment.view(), s))
            << "slot " << s << ": " << describe_filter(*tree) << " vs " << compiled->describe();
      }
    }
    // Cases that expect an error have already continued, so this catches a no-filter text that the
    // table lists with an error.
    ASSERT_EQ(c.find("error"), nullptr) << "expected an error, got rows";
    std::vector<uint64_t> expected;
    for (const JsonValue& r : c.find("rows")->as_array()) expected.push_back(r.as_uint());
    EXPECT_EQ(rows, expected);
  }
}

// The compiled shapes the language defines, where rows alone cannot tell them apart.
TEST(FilterParser, BuildsTheDefinedNodeShapes) {
  // Field b: numeric ordinal 0 and string ordinal 0; c: string ordinal 1.
  const std::vector<ColumnDef> columns = {
      {"b", true, {}},
      {"b", false, {{"x", 0}, {"\0037", 1}}},
      {"c", false, {{"x", 0}}},
  };
  // typed_keys stays true, so the number 7 finds the key "\0037", which is the byte 3 followed by
  // the character 7.
  CompileContext ctx;
  ctx.columns = columns;
  const struct {
    const char* text;
    const char* tree;
  } cases[] = {
      {R"({"b": {"$ne": "x"}})", "Not(StrEq(s0 0))"},
      {R"({"b": {"$ne": null}})", "Or(Exists(n0 true), Exists(s0 true))"},
      {R"({"b": null})", "And(Exists(n0 false), Exists(s0 false))"},
      {R"({"b": 7})", "Or(NumCompare(n0 eq 7), StrEq(s0 1))"},
      {R"({"b": {"$in": [3, -0.0, 1e300, 3, "x", "y", null, 7]}})",
       "Or(NumIn(n0 0 3 7 1e+300), StrIn(s0 0 1), And(Exists(n0 false), Exists(s0 false)))"},
      {R"({"b": {"$nin": ["y"]}})", "Not(MatchNone)"},
      {R"({"$nor": [{"c": "x"}, {"c": {"$gt": 1}}]})", "Not(Or(StrEq(s1 0), MatchNone))"},
      {R"({"c": "x", "b": {"$gte": 1, "$lt": 2}})",
       "And(And(NumCompare(n0 gte 1), NumCompare(n0 lt 2)), StrEq(s1 0))"},
  };
  // In the $in case the numbers sort and merge to 0 3 7 1e+300, while "x" and 7 give codes 0 and
  // 1, "y" has no code and null adds the And of absent columns. In the last case b comes before c
  // because keys are walked in ascending order, not as written.
  for (const auto& c : cases) {
    Result<FilterNode> tree = parse_filter(c.text, ctx);
    ASSERT_TRUE(tree.ok()) << c.text << ": " << tree.error().message();
    EXPECT_EQ(describe_filter(*tree), c.tree) << c.text;
  }
}

TEST(FilterParser, TypedKeysSeparateTypesThatUntypedKeysMerge) {
  // The same dictionary read with each convention: under typed keys "true" is only the
  // string; under untyped keys the boolean true and the number 1 are spelled as strings.
  const std::vector<ColumnDef> columns = {
      {"f", false, {{"true", 0}, {"\001true", 1}, {"1", 2}, {"\0031", 3}}},
  };
  const struct {
    const char* text;
    bool typed;
    const char* tree;
  } cases[] = {
      {R"({"f": true})", true, "StrEq(s0 1)"},
      {R"({"f": "true"})", true, "StrEq(s0 0)"},
      {R"({"f": 1})", true, "StrEq(s0 3)"},
      {R"({"f": 1.0})", true, "MatchNone"},
      {R"({"f": true})", false, "StrEq(s0 0)"},
      {R"({"f": 1})", false, "StrEq(s0 2)"},
      {R"({"f": {"$in": [true, "1", 1]}})", true, "StrIn(s0 1 2 3)"},
      {R"({"f": {"$in": [true, "1", 1]}})", false, "StrIn(s0 0 2)"},
  };
  // 1.0 gives MatchNone because its key differs from that of 1 and f has no numeric column to
  // compare with. In the untyped $in, "1" and 1 both find code 2, which is kept once.
  for (const auto& c : cases) {
    CompileContext ctx;
    ctx.columns = columns;
    ctx.typed_keys = c.typed;
    Result<FilterNode> tree = parse_filter(c.text, ctx);
    ASSERT_TRUE(tree.ok()) << c.text;
    EXPECT_EQ(describe_filter(*tree), c.tree) << c.text << " typed=" << c.typed;
  }
}

TEST(FilterParser, DamagedDictionaryCodeForMissingNeverMatchesMissingRows) {
  // A dictionary (from a damaged manifest) that maps a key to the missing code: the key
  // must not turn into a test that passes every row without a value.
  const std::vector<ColumnDef> columns = {{"f", false, {{"x", metadata::kMissingCode}}}};
  CompileContext ctx;
  ctx.columns = columns;
  // Strings have no prefix, so the lookup does find "x"; only the check on its code rejects it,
  // leaving no node and hence MatchNone.
  Result<FilterNode> tree = parse_filter(R"({"f": "x"})", ctx);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(describe_filter(*tree), "MatchNone");
}

TEST(FilterParser, NestingAtTheReaderLimitCompilesAndBeyondItIsABadFilter) {
  CompileContext ctx;
  // The innermost {} is itself one level, so depth 3 gives two $not around it.
  auto nested_nots = [](int depth) {
    std::string text;
    for (int i = 0; i < depth - 1; ++i) text += R"({"$not": )";
    text += "{}";
    text.append(static_cast<size_t>(depth - 1), '}');
    return text;
  };
  Result<CompiledFilter> at_limit = compile_filter(nested_nots(metadata::kMaxJsonDepth), ctx);
  // An even number of negations cancels out; an odd number would give MatchNone.
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  // 126 negations of "match every row".
  EXPECT_EQ(at_limit->describe(), "MatchAll");
  Result<CompiledFilter> beyond = compile_filter(nested_nots(metadata::kMaxJsonDepth + 1), ctx);
  ASSERT_FALSE(beyond.ok());
  // rfind from position 0 tests for a prefix, so whatever the reader appends to the message is
  // left open.
  EXPECT_EQ(beyond.error().message().rfind("bad filter: nesting deeper than 127 levels", 0), 0u)
      << beyond.error().message();
}

}  // namespace
}  // namespace korvane::filter
