// The canonical compact JSON writer, for trees and, without building one, straight from the
// reader's events. Both produce the same bytes; the rules are stated on canonical_json in
// json_value.h.
#include "ivf_rabitq/metadata/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ivf_rabitq/metadata/json_reader_internal.h"

namespace korvane::metadata {

namespace internal {

namespace {

// Per byte: 0 = copy as is, otherwise the letter of its short escape, or 'u' for \u00xx.
constexpr auto kEscape = [] {
  struct Table {
    char v[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  t.v[0x08] = 'b';
  t.v[0x09] = 't';
  t.v[0x0A] = 'n';
  t.v[0x0C] = 'f';
  t.v[0x0D] = 'r';
  t.v[0x22] = '"';
  t.v[0x5C] = '\\';
  return t;
}();

}  // namespace

void append_json_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    char e = kEscape.v[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned c = static_cast<unsigned char>(*p);
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

}  // namespace internal

namespace {

template <typename T>
void append_integer(T v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

struct Frame {
  bool is_object;
  uint32_t count;       // values (array) or members (object) written so far
  size_t member_base;   // first entry of `members` belonging to this object
  size_t key_arena_base;
};
struct MemberText {
  size_t key_offset;  // raw (unescaped) key bytes in `key_arena`
  size_t key_size;
  size_t text_begin;  // where `"key":value` starts in the output
};
// Working memory of the writer, kept per thread so that canonicalising many small texts
// does not allocate for it each time.
struct WriterScratch {
  std::vector<Frame> frames;
  std::vector<MemberText> members;
  std::string key_arena;
  std::vector<size_t> order;
  std::string reordered;
};

// SAX handler that writes canonical text while the reader runs. Members of an object are
// written in input order; when the object closes and its keys turn out not to be strictly
// ascending (rare in practice), its members are reordered in place and repeated keys
// dropped, keeping the last.
class CanonicalWriter : public internal::HandlerChecks {
 public:
  using Ch = char;

  CanonicalWriter(std::string& out, WriterScratch& scratch)
      : out_(out),
        frames_(scratch.frames),
        members_(scratch.members),
        key_arena_(scratch.key_arena),
        order_(scratch.order),
        scratch_(scratch.reordered) {
    frames_.clear();
    members_.clear();
    key_arena_.clear();
  }

  bool Null() {
    separate();
    out_.append("null", 4);
    return true;
  }
  bool Bool(bool b) {
    separate();
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
    return true;
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    separate();
    append_integer(i, out_);
    return true;
  }
  bool Uint64(uint64_t u) {
    separate();
    append_integer(u, out_);
    return true;
  }
  bool Double(double d) {
    separate();
    append_canonical_double(d, out_);
    return true;
  }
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
    separate();
    internal::append_json_string(std::string_view(s, n), out_);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!check_string(s, n)) return false;
    Frame& f = frames_.back();
    if (f.count++ > 0) out_.push_back(',');
    members_.push_back({key_arena_.size(), n, out_.size()});
    key_arena_.append(s, n);
    internal::append_json_string(std::string_view(s, n), out_);
    out_.push_back(':');
    return true;
  }
  bool StartObject() { return open('{', true); }
  bool StartArray() { return open('[', false); }
  bool EndObject(rapidjson::SizeType) {
    close_container();
    Frame f = frames_.back();
    frames_.pop_back();
    if (f.count > 1) order_members(f);
    members_.resize(f.member_base);
    key_arena_.resize(f.key_arena_base);
    out_.push_back('}');
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    close_container();
    frames_.pop_back();
    out_.push_back(']');
    return true;
  }

 private:
  // Comma before every array element but the first; object members get theirs in Key().
  void separate() {
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (!f.is_object && f.count++ > 0) out_.push_back(',');
    }
  }

  bool open(char bracket, bool is_object) {
    if (!open_container()) return false;
    separate();
    out_.push_back(bracket);
    frames_.push_back({is_object, 0, members_.size(), key_arena_.size()});
    return true;
  }

  std::string_view key(const MemberText& m) const {
    return std::string_view(key_arena_).substr(m.key_offset, m.key_size);
  }

  void order_members(const Frame& f) {
    const size_t n = f.count;
    const MemberText* m = members_.data() + f.member_base;
    bool strictly_sorted = true;
    for (size_t i = 1; i < n && strictly_sorted; ++i) strictly_sorted = key(m[i - 1]) < key(m[i]);
    if (strictly_sorted) return;

    // Member i spans [text_begin_i, text_begin_{i+1} - 1): the byte before the next member
    // is its comma. The last member ends at the current end of the output.
    auto text_end = [&](size_t i) { return i + 1 < n ? m[i + 1].text_begin - 1 : out_.size(); };
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), size_t{0});
    auto less = [&](size_t a, size_t b) { return key(m[a]) < key(m[b]); };
    if (n <= 32) {  // insertion sort: stable, and no buffer for the usual small object
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = i; j > 0 && less(order_[j], order_[j - 1]); --j) {
          std::swap(order_[j], order_[j - 1]);
        }
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    scratch_.clear();
    for (size_t j = 0; j < n; ++j) {
      // Of a run of equal keys the stable sort leaves the last given last: keep only it.
      if (j + 1 < n && key(m[order_[j]]) == key(m[order_[j + 1]])) continue;
      if (!scratch_.empty()) scratch_.push_back(',');
      size_t i = order_[j];
      scratch_.append(out_, m[i].text_begin, text_end(i) - m[i].text_begin);
    }
    out_.resize(m[0].text_begin);
    out_.append(scratch_);
  }

  std::string& out_;
  std::vector<Frame>& frames_;
  std::vector<MemberText>& members_;
  std::string& key_arena_;
  std::vector<size_t>& order_;
  std::string& scratch_;
};

}  // namespace

void append_canonical_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, "-d.ddde+XX", then laid out our way.
  char sci[40];
  auto [sci_end, ec] = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific);
  (void)ec;  // 40 bytes hold every double in this form
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  size_t n_digits = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n_digits++] = *p;
  }
  ++p;  // 'e'
  bool exp_negative = *p == '-';
  ++p;  // sign
  int exp = 0;
  for (; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.", 2);
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, n_digits);
    } else {
      size_t n_int = static_cast<size_t>(exp) + 1;
      if (n_digits <= n_int) {
        out.append(digits, n_digits);
        out.append(n_int - n_digits, '0');
        out.append(".0", 2);
      } else {
        out.append(digits, n_int);
        out.push_back('.');
        out.append(digits + n_int, n_digits - n_int);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (n_digits > 1) {
    out.push_back('.');
    out.append(digits + 1, n_digits - 1);
  }
  out.push_back('e');
  out.push_back(exp_negative ? '-' : '+');
  append_integer(exp_negative ? -exp : exp, out);
}

void append_canonical_json(const JsonValue& value, std::string& out) {
  switch (value.type()) {
    case JsonType::kNull:
      out.append("null", 4);
      return;
    case JsonType::kBool:
      if (value.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case JsonType::kInt:
      append_integer(value.as_int(), out);
      return;
    case JsonType::kUint:
      append_integer(value.as_uint(), out);
      return;
    case JsonType::kDouble:
      append_canonical_double(value.as_double(), out);
      return;
    case JsonType::kString:
      internal::append_json_string(value.as_string(), out);
      return;
    case JsonType::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case JsonType::kObject: {
      out.push_back('{');
      bool first = true;
      for (const JsonValue::Member& m : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        internal::append_json_string(m.first, out);
        out.push_back(':');
        append_canonical_json(m.second, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string canonical_json(const JsonValue& value) {
  std::string out;
  append_canonical_json(value, out);
  return out;
}

Status canonicalize_json_into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  thread_local WriterScratch shared_scratch;
  std::optional<WriterScratch> own_scratch;
  if (text.size() > internal::kReusedStateMaxBytes) own_scratch.emplace();
  CanonicalWriter writer(out, own_scratch ? *own_scratch : shared_scratch);
  return internal::read_json(text, writer);
}

Result<std::string> canonicalize_json(std::string_view text) {
  std::string out;
  KORVANE_RETURN_IF_ERROR(canonicalize_json_into(text, out));
  return out;
}

}  // namespace korvane::metadata
