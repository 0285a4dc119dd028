// JsonValue, the JSON reader and the canonical compact writer. Every metadata text the index
// keeps (meta.bin, the delta's texts) is the canonical form written here; its exact rules are
// stated on canonical_json below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ivf_rabitq/base/result.h"

namespace korvane::metadata {

enum class JsonType : uint8_t {
  kNull,
  kBool,
  kInt,     // a negative integer literal that fits int64
  kUint,    // a non-negative integer literal that fits uint64
  kDouble,  // every other number
  kString,
  kArray,
  kObject,
};

// A parsed JSON value. Integers are normalised so that one number has one representation:
// non-negative integers are always kUint, negative ones kInt. Objects keep their members
// sorted by the UTF-8 bytes of their keys with no duplicate keys, which is the order the
// canonical writer emits. Plain value semantics; not thread-safe to mutate concurrently.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;  // sorted by key bytes, keys unique

  JsonValue() = default;  // null

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Storage(std::in_place_index<1>, b)); }
  static JsonValue integer(int64_t v);
  static JsonValue unsigned_integer(uint64_t v) {
    return JsonValue(Storage(std::in_place_index<3>, v));
  }
  // Any double, including non-finite ones (which the writer emits as null: JSON has no
  // spelling for them, and the reader never produces them).
  static JsonValue number(double v) { return JsonValue(Storage(std::in_place_index<4>, v)); }
  static JsonValue string(std::string s) {
    return JsonValue(Storage(std::in_place_index<5>, std::move(s)));
  }
  static JsonValue array(Array items) {
    return JsonValue(Storage(std::in_place_index<6>, std::move(items)));
  }
  // Sorts `members` by key bytes; of repeated keys the last one wins.
  static JsonValue object(Object members);

  JsonType type() const { return static_cast<JsonType>(v_.index()); }
  bool is_null() const { return type() == JsonType::kNull; }
  bool is_bool() const { return type() == JsonType::kBool; }
  bool is_number() const {
    JsonType t = type();
    return t == JsonType::kInt || t == JsonType::kUint || t == JsonType::kDouble;
  }
  bool is_integer() const { return type() == JsonType::kInt || type() == JsonType::kUint; }
  bool is_string() const { return type() == JsonType::kString; }
  bool is_array() const { return type() == JsonType::kArray; }
  bool is_object() const { return type() == JsonType::kObject; }

  // Accessors: each requires the matching type; a mismatch is a programming error (std::get
  // throws std::bad_variant_access).
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  uint64_t as_uint() const { return std::get<3>(v_); }
  double as_double() const { return std::get<4>(v_); }  // kDouble only; see to_double()
  const std::string& as_string() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }

  // Any number as the nearest double (integers round to nearest). Requires is_number().
  double to_double() const;

  // The member named `key` of an object, or nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  // Sets member `key` of an object, replacing an existing one and keeping the key order.
  // Requires is_object().
  void set(std::string key, JsonValue value);

  bool operator==(const JsonValue&) const = default;

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               Array, Object>;
  explicit JsonValue(Storage v) : v_(std::move(v)) {}

  Storage v_;
};

// The deepest nesting of arrays and objects the reader accepts; the next opening bracket
// fails the parse.
inline constexpr int kMaxJsonDepth = 127;

// Parses one JSON value (RFC 8259) surrounded by optional whitespace (space, tab, line feed,
// carriage return). Strings must be valid UTF-8 and \u escapes must not leave a lone
// surrogate. Numbers without fraction or exponent that fit int64 (negative) or uint64 are
// integers; every other number is a double, and a number beyond the double range fails.
// Errors are kInvalidInput; the message ends with " at line L column C", where L is 1-based
// and C counts the bytes from the start of that line through the offending byte (so the
// first byte of a line is column 1, and a fault at the end of the input points just past
// the last byte: "" fails with "expected value at line 1 column 0").
[[nodiscard]] Result<JsonValue> parse_json(std::string_view text);

// Whether `text` is exactly one JSON value that parse_json accepts; builds nothing.
bool is_valid_json(std::string_view text);

// The canonical compact text of `value`: no whitespace, object keys in ascending order of
// their UTF-8 bytes, integers in plain decimal, doubles in the shortest form that reads back
// to the same double (positional with at least one digit after the point when the decimal
// exponent is in -5..15, else d[.ddd]e±X; -0.0 for negative zero), strings with the minimal
// escapes (\" \\ \b \t \n \f \r, \u00xx for other control characters, all else raw UTF-8).
std::string canonical_json(const JsonValue& value);
void append_canonical_json(const JsonValue& value, std::string& out);

// Appends the canonical form of one double (as above) to `out`.
void append_canonical_double(double value, std::string& out);

// parse_json followed by canonical_json, without building a tree. Same errors, and the same
// output byte for byte.
[[nodiscard]] Result<std::string> canonicalize_json(std::string_view text);
// The same into `out` (cleared first; its capacity is reused). On error `out` holds a prefix.
[[nodiscard]] Status canonicalize_json_into(std::string_view text, std::string& out);

}  // namespace korvane::metadata
