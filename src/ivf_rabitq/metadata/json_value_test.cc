/*
 * Exercises the JSON reader and the canonical writer through their public functions. Tables of
 * input and expected text go through shared helpers that run both the tree path (parse_json, then
 * canonical_json) and the direct path (canonicalize_json), so a difference between the two shows
 * up as a failure. Further tests cover the value type itself, texts above the size at which
 * per-thread state is no longer reused, and pseudo-random doubles and documents. The generators
 * use fixed seeds, so a failing input can be reproduced.
 */
#include "ivf_rabitq/metadata/json_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/hash.h"

namespace korvane::metadata {
namespace {

// Both ways of producing canonical text (through a tree, and straight from the reader) must
// agree byte for byte; every expectation below is checked against both.
std::string canonical_via_tree(std::string_view text) {
  Result<JsonValue> v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message();
  // On failure the empty string lets the caller's comparison fail too, without dereferencing an
  // error result.
  return v.ok() ? canonical_json(*v) : std::string();
}

void expect_canonical(std::string_view input, std::string_view expected) {
  EXPECT_EQ(canonical_via_tree(input), expected) << "tree path, input: " << input;
  Result<std::string> fast = canonicalize_json(input);
  // An ASSERT returns only from this helper, so the calling loop still goes on to its remaining
  // cases.
  ASSERT_TRUE(fast.ok()) << input << ": " << fast.error().message();
  EXPECT_EQ(*fast, expected) << "direct path, input: " << input;
}

// The message must match exactly on both paths, position included; the error kind is compared on
// the tree path only.
void expect_parse_error(std::string_view input, std::string_view message) {
  Result<JsonValue> v = parse_json(input);
  ASSERT_FALSE(v.ok()) << "parsed: " << input;
  EXPECT_EQ(v.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(v.error().message(), message) << "input: " << input;
  Result<std::string> fast = canonicalize_json(input);
  ASSERT_FALSE(fast.ok()) << "canonicalised: " << input;
  EXPECT_EQ(fast.error().message(), message) << "input: " << input;
}

// Views rather than C strings, so that an input can contain a NUL byte. In the error table
// `expected` holds the message instead of canonical text.
struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(CanonicalJson, WritesNumbersByTheFormatTable) {
  // The neighbouring rows pin the switch between notations: 1e15 is still written positionally and
  // 1e16 is not; 0.00001 is positional and 0.000001 becomes 1e-6. 2.4703282292062328e-324 lies
  // just above half the smallest denormal, so it rounds up to 5e-324 instead of down to zero.
  const Case cases[] = {
      {"1.0", "1.0"},
      {"1", "1"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"1e16", "1e+16"},
      {"1E+16", "1e+16"},
      {"1.5e-7", "1.5e-7"},
      {"100000000000000000000", "1e+20"},
      {"1000000000000000.0", "1000000000000000.0"},
      {"1e15", "1000000000000000.0"},
      {"9.5e15", "9500000000000000.0"},
      {"0.00001", "0.00001"},
      {"2.5e-5", "0.000025"},
      {"0.000001", "1e-6"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"12.5", "12.5"},
      {"-1.5", "-1.5"},
      {"0.1", "0.1"},
      {"1E2", "100.0"},
      {"123.456e3", "123456.0"},
      {"1.25e17", "1.25e+17"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"[0.30000000000000004,1e-5,1e-6]", "[0.30000000000000004,0.00001,1e-6]"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      // Zeros with large exponents, and values below the smallest denormal, are zeros.
      {"0e47", "0.0"},
      {"-0.000e5", "-0.0"},
      {"0.0e-999", "0.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"2.4703282292062328e-324", "5e-324"},
      {"99999e300", "9.9999e+304"},
  };
  for (const Case& c : cases) expect_canonical(c.input, c.expected);
}

TEST(CanonicalJson, IntegersAndFloatsAreDistinctValues) {
  Result<JsonValue> i = parse_json("3");
  Result<JsonValue> f = parse_json("3.0");
  Result<JsonValue> neg = parse_json("-3");
  ASSERT_TRUE(i.ok() && f.ok() && neg.ok());
  EXPECT_EQ(i->type(), JsonType::kUint);
  EXPECT_EQ(f->type(), JsonType::kDouble);
  EXPECT_EQ(neg->type(), JsonType::kInt);
  // Equality compares the stored alternative as well as the value, so the integer 3 and the double
  // 3.0 differ.
  EXPECT_NE(*i, *f);
  EXPECT_EQ(*i, JsonValue::integer(3));  // non-negative integers normalise to kUint
  EXPECT_EQ(neg->to_double(), -3.0);
}

TEST(CanonicalJson, EveryDoubleRoundTripsThroughItsText) {
  XorShift64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach denormals and extreme exponents, which uniformly drawn values
    // would hardly ever hit.
    double d = std::bit_cast<double>(rng.next());
    // Infinities and NaNs are written as null and so cannot round-trip.
    if (!std::isfinite(d)) continue;
    std::string text = canonical_json(JsonValue::number(d));
    Result<JsonValue> back = parse_json(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(back->type(), JsonType::kDouble) << text;  // always shows a point or exponent
    // Comparing bits also catches a lost sign of zero, because 0.0 == -0.0 holds for doubles.
    ASSERT_EQ(std::bit_cast<uint64_t>(back->as_double()), std::bit_cast<uint64_t>(d))
        << text;
  }
}

TEST(CanonicalJson, NonFiniteDoublesWriteAsNull) {
  // These values are built directly, since no JSON text parses to them.
  EXPECT_EQ(canonical_json(JsonValue::number(std::nan(""))), "null");
  EXPECT_EQ(canonical_json(JsonValue::number(-INFINITY)), "null");
}

TEST(CanonicalJson, SortsKeysByBytesAndKeepsTheLastDuplicate) {
  // The second row shows plain byte order: B is 0x42, _ is 0x5F, a is 0x61, and the two-byte
  // character starts with 0xC3, so it comes last only if bytes compare as unsigned.
  const Case cases[] = {
      {" { \"b\" : 1 , \"a\" : [ 1 , 2 ] } ", "{\"a\":[1,2],\"b\":1}"},
      {"{\"a\":1,\"B\":2,\"\xC3\xA9\":3,\"_\":4}", "{\"B\":2,\"_\":4,\"a\":1,\"\xC3\xA9\":3}"},
      {"{\"ab\":1,\"a\":2,\"\":3}", "{\"\":3,\"a\":2,\"ab\":1}"},
      // Raw bytes decide, not escaped text: '"' (0x22) sorts before 'A' although its
      // escape starts with a backslash (0x5C); "\u0001" sorts first of all.
      {"{\"A\":1,\"\\\"\":2,\"\\u0001\":3}", "{\"\\u0001\":3,\"\\\"\":2,\"A\":1}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"{\"a\":1,\"a\":2,\"a\":3}", "{\"a\":3}"},
      {"{\"x\":{\"b\":1,\"a\":2},\"w\":0,\"x\":{\"d\":[{\"z\":1,\"y\":2}],\"c\":3}}",
       "{\"w\":0,\"x\":{\"c\":3,\"d\":[{\"y\":2,\"z\":1}]}}"},
      {"[{\"b\":{},\"a\":[]},{}]", "[{\"a\":[],\"b\":{}},{}]"},
      {"\r\n\t null \n", "null"},
      {"[true,false,null,\"\"]", "[true,false,null,\"\"]"},
  };
  for (const Case& c : cases) expect_canonical(c.input, c.expected);

  Result<JsonValue> v = parse_json("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(v.ok());
  // Stops the test here if the member is absent, because the next line dereferences the pointer.
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->as_uint(), 3u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(CanonicalJson, WritesMinimalEscapesAndRawUtf8) {
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0000\u0001\u001F\u000b")", R"("\u0000\u0001\u001f\u000b")"},
      {R"("\u007f\u00e9\u20AC")", "\"\x7F\xC3\xA9\xE2\x82\xAC\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"\"\x7F\xF0\x9F\x98\x80\"", "\"\x7F\xF0\x9F\x98\x80\""},
      {R"("\u0041")", R"("A")"},
  };
  for (const Case& c : cases) expect_canonical(c.input, c.expected);
  // A compact text never holds a raw newline, even for a key.
  std::string text = canonical_json(JsonValue::object({{"a\nb", JsonValue::string("\n")}}));
  EXPECT_EQ(text, R"({"a\nb":"\n"})");
}

TEST(JsonReader, AcceptsNestingUpTo127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  expect_canonical(ok, ok);
  std::string mixed;
  // Even levels open an object and odd ones an array; the closing loop walks the same indices
  // backwards so that each bracket meets its partner.
  for (int i = 0; i < 127; ++i) mixed += (i % 2 == 0) ? "{\"k\":" : "[";
  mixed += "1";
  for (int i = 126; i >= 0; --i) mixed += (i % 2 == 0) ? "}" : "]";
  expect_canonical(mixed, mixed);

  std::string deep = std::string(128, '[') + std::string(128, ']');
  // The fault lies at the 128th bracket, the first one over the limit.
  expect_parse_error(deep, "nesting deeper than 127 levels at line 1 column 128");
  std::string deep_objects;
  for (int i = 0; i < 128; ++i) deep_objects += "{\"a\":";
  // Each opening is five bytes, so 127 of them take 635 and the refused brace is byte 636. The
  // missing closers do not matter, as the parse stops before the end.
  expect_parse_error(deep_objects, "nesting deeper than 127 levels at line 1 column 636");
}

TEST(JsonReader, ReportsFaultWithLineAndColumn) {
  // Where the column points depends on who finds the fault. The reader marks an invalid escape at
  // its backslash, and a number out of range at the literal's first byte. A lone low surrogate is
  // refused only once the whole string is read, so the column is that of the byte after the
  // closing quote: 10 for the bracket that ends the array. Inputs with a NUL give their length
  // explicitly, or the view would end at that byte.
  const Case cases[] = {
      {"", "expected value at line 1 column 0"},
      {"   ", "expected value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\n  \"a\": tru}", "expected value at line 2 column 11"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} \n\n x", "trailing characters at line 3 column 2"},
      {"01", "trailing characters at line 1 column 2"},
      {"[1,2", "unexpected end of input at line 1 column 4"},
      {"[1,\n", "unexpected end of input at line 2 column 0"},
      {"{\"a\"", "unexpected end of input at line 1 column 4"},
      {"\"abc", "unexpected end of input at line 1 column 4"},
      {"{\"a\" 1}", "expected ':' at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 column 8"},
      {"[1 2]", "expected ',' or ']' at line 1 column 4"},
      {"{1:2}", "expected string key at line 1 column 2"},
      {"{\"a\":1,}", "expected string key at line 1 column 8"},
      {"\"a\x01\"", "control character in string at line 1 column 3"},
      {"\"a\nb\"", "control character in string at line 2 column 0"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 2"},
      {R"("\u12G4")", "invalid \\u escape at line 1 column 2"},
      {R"("\ud800")", "invalid surrogate pair in \\u escape at line 1 column 2"},
      {R"("\ud800\u0041")", "invalid surrogate pair in \\u escape at line 1 column 2"},
      {R"(["\udc00"])", "lone surrogate in \\u escape at line 1 column 10"},
      {R"({"\udfff":1})", "lone surrogate in \\u escape at line 1 column 10"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[1, 99999e305]", "number out of range at line 1 column 5"},
      {"{\"a\":1.7976931348623159e308}", "number out of range at line 1 column 6"},
      {"-", "unexpected end of input at line 1 column 1"},
      {"1.", "unexpected end of input at line 1 column 2"},
      {"1.x", "expected digit after '.' at line 1 column 3"},
      {"1ex", "expected digit in exponent at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {std::string_view("1\0", 2), "trailing characters at line 1 column 2"},
      {std::string_view("\"a\0\"", 4), "unexpected NUL byte at line 1 column 3"},
      {std::string_view("[\0]", 3), "unexpected NUL byte at line 1 column 2"},
  };
  for (const Case& c : cases) expect_parse_error(c.input, c.expected);
}

TEST(JsonReader, LargeTextsParseLikeSmallOnes) {
  // Above 64 KiB the reader and writers use their own working memory instead of the
  // per-thread one; results and error positions must not change.
  std::string input = "{\"z\": [";
  // "a" comes last in the input but first here, so sorting has to move a 70000-byte member in
  // front of the array.
  std::string expected = "{\"a\":\"" + std::string(70000, 'x') + "\",\"z\":[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) {
      input += ",\n";
      expected += ",";
    }
    input += std::to_string(i);
    // The trailing zero makes the canonical text differ from the input, so copying the literals
    // through would fail.
    input += ".50";
    expected += std::to_string(i);
    expected += ".5";
  }
  input += "], \"a\": \"" + std::string(70000, 'x') + "\"}";
  expected += "]}";
  expect_canonical(input, expected);
  input.insert(input.size() - 2, "\\q");
  expect_parse_error(input, "invalid escape at line 3000 column 70017");
}

TEST(JsonValue, ObjectSetKeepsKeyOrder) {
  JsonValue v = JsonValue::object({{"m", JsonValue::integer(1)}});
  // The calls cover an insertion at the end, one at the front, and a replacement that also changes
  // the value's type.
  v.set("z", JsonValue::boolean(true));
  v.set("a", JsonValue::null());
  v.set("m", JsonValue::string("x"));
  EXPECT_EQ(canonical_json(v), R"({"a":null,"m":"x","z":true})");
}

// Random documents with shuffled and repeated keys, escapes and all number shapes: the two
// writers agree, and canonical text is a fixed point.
std::string random_json(XorShift64& rng, int depth) {
  static const char* const kScalars[] = {
      "null", "true",  "false", "0",       "-7",     "18446744073709551615", "1.5", "-0.0",
      "1e300", "2e-9", "\"\"",  "\"\\u00e9\\n\"", "\"\\\"q\"", "\"\xC3\xA9\"", "123456789.25"};
  // These are key spellings as they appear in the document, escapes included. The pool is small so
  // that repeated keys turn up within one object.
  static const char* const kKeys[] = {"a", "b", "B", "ab", "", "\\u0000", "\xC3\xA9", "\\\""};
  // One draw supplies several choices from different bits: the kind, the scalar, the item count
  // and the spacing after commas.
  uint64_t r = rng.next();
  // From depth 6 on only scalars are produced, which bounds the recursion well below the reader's
  // nesting limit.
  int kind = depth >= 6 ? 0 : static_cast<int>(r % 4);
  if (kind <= 1) return kScalars[(r >> 8) % std::size(kScalars)];
  // Gives 0 to 4 items, so empty containers occur too.
  int n = static_cast<int>((r >> 16) % 5);
  std::string s(1, kind == 2 ? '[' : '{');
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += (r >> (20 + i)) & 1 ? ", " : ",";
    if (kind == 3) s += std::string("\"") + kKeys[rng.next() % std::size(kKeys)] + "\" : ";
    s += random_json(rng, depth + 1);
  }
  s += kind == 2 ? ']' : '}';
  return s;
}

TEST(CanonicalJson, TreeAndDirectWritersAgreeOnRandomDocuments) {
  XorShift64 rng(99);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = random_json(rng, 0);
    Result<std::string> fast = canonicalize_json(doc);
    ASSERT_TRUE(fast.ok()) << doc << ": " << fast.error().message();
    // The tree path serves as the reference for the direct one; feeding the result back in then
    // has to reproduce it unchanged.
    ASSERT_EQ(canonical_via_tree(doc), *fast) << doc;
    Result<std::string> again = canonicalize_json(*fast);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(*again, *fast) << doc;
  }
}

}  // namespace
}  // namespace korvane::metadata
