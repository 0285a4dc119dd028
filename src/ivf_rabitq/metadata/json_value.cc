// JsonValue and the tree-building JSON reader (a RapidJSON SAX handler).
#include "ivf_rabitq/metadata/json_value.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/metadata/json_reader_internal.h"

namespace korvane::metadata {

namespace {

// SAX handler that builds a JsonValue. Completed values wait on `values_` (and keys on
// `keys_`) until their container closes, so no container is ever resized while a child
// is being built.
class TreeBuilder : public internal::HandlerChecks {
 public:
  using Ch = char;

  bool Null() {
    values_.emplace_back();
    return true;
  }
  bool Bool(bool b) {
    values_.push_back(JsonValue::boolean(b));
    return true;
  }
  // Numbers arrive as text through RawNumber because of kParseNumbersAsStringsFlag; this and the
  // next overload only widen to the 64-bit forms that RawNumber also ends in.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    values_.push_back(JsonValue::integer(i));
    return true;
  }
  bool Uint64(uint64_t u) {
    values_.push_back(JsonValue::unsigned_integer(u));
    return true;
  }
  bool Double(double d) {
    values_.push_back(JsonValue::number(d));
    return true;
  }
  // Returning false makes RapidJSON stop with kParseErrorTermination, and describe() then takes
  // the reason from fault().
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    internal::ParsedNumber number;
    if (!this->number(s, n, number)) return false;
    switch (number.kind) {
      case internal::ParsedNumber::Kind::kInt:
        return Int64(number.i);
      case internal::ParsedNumber::Kind::kUint:
        return Uint64(number.u);
      case internal::ParsedNumber::Kind::kDouble:
        return Double(number.d);
    }
    return false;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!check_string(s, n)) return false;
    values_.push_back(JsonValue::string(std::string(s, n)));
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!check_string(s, n)) return false;
    keys_.emplace_back(s, n);
    return true;
  }
  bool StartObject() { return open_container(); }
  bool StartArray() { return open_container(); }
  // Each nested container has already collapsed into one value, so the top n_members entries of
  // both stacks belong to this object. For {"a":1,"b":[2,3]} the stacks hold 1, [2,3] and "a", "b"
  // at the closing brace.
  bool EndObject(rapidjson::SizeType n_members) {
    close_container();
    size_t value_base = values_.size() - n_members;
    size_t key_base = keys_.size() - n_members;
    JsonValue::Object members;
    members.reserve(n_members);
    for (size_t i = 0; i < n_members; ++i) {
      members.emplace_back(std::move(keys_[key_base + i]), std::move(values_[value_base + i]));
    }
    // The moved-from entries must go before the object is pushed, so that it takes the slot of its
    // first member and the parent's counts still match.
    keys_.resize(key_base);
    values_.resize(value_base);
    values_.push_back(JsonValue::object(std::move(members)));
    return true;
  }
  // In [1,[2,3]] the inner bracket closes with 1, 2, 3 on the stack and n_items 2, so base is 1
  // and the stack becomes 1, [2,3].
  bool EndArray(rapidjson::SizeType n_items) {
    close_container();
    size_t base = values_.size() - n_items;
    JsonValue::Array items(std::make_move_iterator(values_.begin() + static_cast<ptrdiff_t>(base)),
                           std::make_move_iterator(values_.end()));
    values_.resize(base);
    values_.push_back(JsonValue::array(std::move(items)));
    return true;
  }

  // Valid only after a successful parse, when the root is the one value left. The moved-from root
  // stays on the stack until reset().
  JsonValue take_root() { return std::move(values_.back()); }

  // Empties the stacks but keeps their capacity for the next parse on this thread.
  void reset() {
    // A failed parse leaves half-built values, pending keys and a non-zero depth, all of which
    // would corrupt the next parse.
    values_.clear();
    keys_.clear();
    reset_checks();
  }

 private:
  std::vector<JsonValue> values_;
  std::vector<std::string> keys_;
};

// SAX handler that only makes the checks of TreeBuilder.
class Validator : public internal::HandlerChecks {
 public:
  using Ch = char;
  bool Null() { return true; }
  bool Bool(bool) { return true; }
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    internal::ParsedNumber number;
    return this->number(s, n, number);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return check_string(s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return check_string(s, n); }
  bool StartObject() { return open_container(); }
  bool StartArray() { return open_container(); }
  // The depth must drop here as well, or sibling containers would count towards the nesting limit.
  bool EndObject(rapidjson::SizeType) {
    close_container();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    close_container();
    return true;
  }
};

}  // namespace

// Runs the same reader and the same handler checks as parse_json, so both accept the same texts.
bool is_valid_json(std::string_view text) {
  Validator validator;
  return internal::read_json(text, validator).ok();
}

// Values of different alternatives never compare equal, so 5 has to become unsigned here for
// integer(5) to equal unsigned_integer(5).
JsonValue JsonValue::integer(int64_t v) {
  if (v >= 0) return unsigned_integer(static_cast<uint64_t>(v));
  return JsonValue(Storage(std::in_place_index<2>, v));
}

// Strictly ascending keys are both sorted and free of duplicates, so such input, including an
// empty or one-member list, is stored without any reordering.
JsonValue JsonValue::object(Object members) {
  const size_t n = members.size();
  bool strictly_sorted = true;
  for (size_t i = 1; i < n && strictly_sorted; ++i) {
    strictly_sorted = members[i - 1].first < members[i].first;
  }
  if (!strictly_sorted) {
    // Order the positions, not the members, so that each member moves once. The sort is
    // stable: of equal keys the one given last ends last, and is the one kept.
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    // std::string orders by unsigned bytes (char_traits<char>::compare is memcmp).
    auto less = [&](uint32_t x, uint32_t y) { return members[x].first < members[y].first; };
    if (n <= 32) {  // metadata objects are small: insertion sort needs no buffer
      for (size_t i = 1; i < n; ++i) {
        // Only a strictly smaller key moves forward; equal keys never pass each other, which keeps
        // the sort stable.
        for (size_t j = i; j > 0 && less(order[j], order[j - 1]); --j) {
          std::swap(order[j], order[j - 1]);
        }
      }
    } else {
      std::stable_sort(order.begin(), order.end(), less);
    }
    Object sorted;
    sorted.reserve(n);
    for (size_t j = 0; j < n; ++j) {
      // Skips an entry when the next one has the same key. For keys b, a, b the order is 1, 0, 2:
      // "a" is kept, position 0 is skipped and position 2 wins. Neither key compared here has been
      // moved from yet.
      if (j + 1 < n && members[order[j + 1]].first == members[order[j]].first) continue;
      sorted.push_back(std::move(members[order[j]]));
    }
    members = std::move(sorted);
  }
  return JsonValue(Storage(std::in_place_index<7>, std::move(members)));
}

// Integers beyond 2^53 may lose precision: 9007199254740993 becomes 9007199254740992. A value that
// is not a number gives 0.0 rather than throwing.
double JsonValue::to_double() const {
  switch (type()) {
    case JsonType::kInt:
      return static_cast<double>(as_int());
    case JsonType::kUint:
      return static_cast<double>(as_uint());
    case JsonType::kDouble:
      return as_double();
    default:
      return 0.0;
  }
}

// The binary search depends on the key order that object() and set() maintain. The pointer refers
// into this object's storage, so a later set() that inserts a member can invalidate it.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

void JsonValue::set(std::string key, JsonValue value) {
  Object& members = std::get<7>(v_);
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // The iterator marks the first key that is not smaller, so inserting there preserves the
    // order: "a" set on {"m":1} goes in front of "m".
    members.emplace(it, std::move(key), std::move(value));
  }
}

Result<JsonValue> parse_json(std::string_view text) {
  if (text.size() > internal::kReusedStateMaxBytes) {
    TreeBuilder builder;
    KORVANE_RETURN_IF_ERROR(internal::read_json(text, builder));
    return builder.take_root();
  }
  thread_local TreeBuilder shared_builder;
  // Clearing at the start rather than after use also covers a previous call that returned early
  // with an error.
  shared_builder.reset();
  KORVANE_RETURN_IF_ERROR(internal::read_json(text, shared_builder));
  return shared_builder.take_root();
}

namespace internal {

namespace {

// Lists the errors that, when reported at the very end of the text, mean that it stopped too soon:
// "[1,2" lacks a comma or bracket at offset 4, which is its size.
bool at_end_is_truncation(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorValueInvalid:
    case rapidjson::kParseErrorObjectMissName:
    case rapidjson::kParseErrorObjectMissColon:
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
    case rapidjson::kParseErrorStringEscapeInvalid:
    case rapidjson::kParseErrorStringMissQuotationMark:
    case rapidjson::kParseErrorStringInvalidEncoding:
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return true;
    default:
      return false;
  }
}

// The tests run from the most specific cause to the general table, so their order decides which
// message wins when several would fit.
const char* describe(std::string_view text, rapidjson::ParseErrorCode code, size_t offset,
                     HandlerFault fault) {
  if (code == rapidjson::kParseErrorTermination) {
    switch (fault) {
      case HandlerFault::kTooDeep:
        return "nesting deeper than 127 levels";
      case HandlerFault::kLoneSurrogate:
        return "lone surrogate in \\u escape";
      case HandlerFault::kNumberOutOfRange:
        return "number out of range";
      case HandlerFault::kNone:
        return "syntax error";
    }
  }
  // This comes before the reads of text[offset], since for an empty text there is no byte at
  // offset 0.
  if (code == rapidjson::kParseErrorDocumentEmpty) return "expected value";
  if (offset >= text.size() && at_end_is_truncation(code)) return "unexpected end of input";
  // read_json ends the stream at a NUL, so the parser's complaint there is really about that byte.
  // A NUL after a complete value keeps the "trailing characters" message.
  if (code != rapidjson::kParseErrorDocumentRootNotSingular && text[offset] == '\0') {
    return "unexpected NUL byte";
  }
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case rapidjson::kParseErrorValueInvalid:
      return "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return "expected string key";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected ':'";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}'";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']'";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in \\u escape";
    case rapidjson::kParseErrorStringEscapeInvalid:
      // RapidJSON reports a raw control character in a string under this code too.
      return static_cast<unsigned char>(text[offset]) < 0x20 ? "control character in string"
                                                              : "invalid escape";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "unterminated string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return static_cast<unsigned char>(text[offset]) < 0x20 ? "control character in string"
                                                              : "invalid UTF-8 in string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
      return "expected digit after '.'";
    case rapidjson::kParseErrorNumberMissExponent:
      return "expected digit in exponent";
    default:
      return "syntax error";
  }
}

}  // namespace

// Tries the integer forms first and falls back to double, writing `out` only on success.
// 18446744073709551616 is one past the uint64 range, so it ends up as a double.
bool convert_number(std::string_view text, ParsedNumber& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  const bool negative = !text.empty() && text[0] == '-';
  // A point or exponent makes the literal a double even when its value is whole, so 1.0 and 1E2
  // skip the integer attempts.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (negative) {
      int64_t v;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) {
        // -0 is the integer 0, which is stored as unsigned like every non-negative integer.
        if (v == 0) {
          out = {ParsedNumber::Kind::kUint, 0, 0, 0.0};
        } else {
          out = {ParsedNumber::Kind::kInt, v, 0, 0.0};
        }
        return true;
      }
    } else {
      uint64_t v;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) {
        out = {ParsedNumber::Kind::kUint, 0, v, 0.0};
        return true;
      }
    }
    // Too large for 64 bits: a double.
  }
  double d;
  auto [end, ec] = std::from_chars(first, last, d);  // correctly rounded, locale-free
  if (ec == std::errc() && end == last) {
    out = {ParsedNumber::Kind::kDouble, 0, 0, d};
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: below the smallest denormal the value rounds to zero; above the largest
  // double it has no value. Tell them apart by the decimal exponent of the first non-zero
  // digit, d.ddd × 10^e (no double overflows below e = 308 nor underflows above e = -308).
  std::string_view digits = text.substr(negative ? 1 : 0);
  size_t exp_pos = digits.find_first_of("eE");
  std::string_view mantissa = digits.substr(0, exp_pos);
  int64_t exponent = 0;
  if (exp_pos != std::string_view::npos) {
    std::string_view e = digits.substr(exp_pos + 1);
    bool exp_negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    // The cap keeps an exponent of any length from overflowing int64, while staying far outside
    // the double range.
    for (char c : e) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    if (exp_negative) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, point);
  int64_t magnitude;
  // JSON allows no leading zeros, so an integer part other than "0" starts with a non-zero digit.
  // 99999e305 gives 5 - 1 + 305 = 309, which is too large and fails below.
  if (int_part != "0") {
    magnitude = static_cast<int64_t>(int_part.size()) - 1 + exponent;
  } else {
    std::string_view frac = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
    // Counts the zeros after the point: 0.001e-400 has two, giving -2 - 1 - 400 = -403, which
    // rounds to zero.
    size_t nonzero = frac.find_first_not_of('0');
    if (nonzero == std::string_view::npos) return false;  // zero never overflows
    magnitude = -static_cast<int64_t>(nonzero) - 1 + exponent;
  }
  if (magnitude >= 0) return false;
  // The sign survives the underflow, so -1e-400 becomes -0.0.
  out = {ParsedNumber::Kind::kDouble, 0, 0, negative ? -0.0 : 0.0};
  return true;
}

Error json_parse_error(std::string_view text, rapidjson::ParseErrorCode code, size_t offset,
                       HandlerFault fault) {
  offset = std::min(offset, text.size());
  // Columns count the bytes of the line up to and including the offending one, the way
  // common JSON libraries report them; a fault at the end of input points past the end.
  size_t consumed = std::min(offset + 1, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error::invalid_input(str_cat(describe(text, code, offset, fault), " at line ", line,
                                      " column ", consumed - line_start));
}

}  // namespace internal

}  // namespace korvane::metadata
