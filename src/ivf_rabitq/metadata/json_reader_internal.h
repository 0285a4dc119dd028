// Private to the metadata layer: the RapidJSON driver shared by the tree reader and the
// tree-less canonicaliser, the checks both SAX handlers make, and the string escaper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/metadata/json_value.h"

namespace korvane::metadata::internal {

// Why a handler stopped the parse (RapidJSON only reports "terminated").
enum class HandlerFault : uint8_t { kNone, kTooDeep, kLoneSurrogate, kNumberOutOfRange };

// RapidJSON turns a lone low-surrogate escape such as \udc00 into the three bytes
// ED B0 80, which are not UTF-8; a stored text must always be valid UTF-8, so the handlers
// refuse such strings. Raw input bytes were already validated by the reader.
inline bool has_encoded_surrogate(const char* s, size_t n) {
  const char* end = s + n;
  if (n < 64) {  // most metadata strings: a plain loop beats a library call
    for (const char* p = s; p + 1 < end; ++p) {
      if (static_cast<unsigned char>(*p) == 0xED && static_cast<unsigned char>(p[1]) >= 0xA0) {
        return true;
      }
    }
    return false;
  }
  while (true) {
    const void* hit = std::memchr(s, 0xED, static_cast<size_t>(end - s));
    if (hit == nullptr) return false;
    const char* p = static_cast<const char*>(hit);
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    s = p + 1;
  }
}

// A number literal converted by convert_number.
struct ParsedNumber {
  enum class Kind : uint8_t { kInt, kUint, kDouble } kind;
  int64_t i;   // kInt: negative
  uint64_t u;  // kUint
  double d;    // kDouble
};

// Converts the text of a number literal whose grammar the reader has checked: an integer
// literal that fits uint64 (or int64 when negative) stays an integer; anything else becomes
// the correctly rounded double, a value too small for a double rounds to (signed) zero, and
// one too large for a double fails (returns false).
bool convert_number(std::string_view text, ParsedNumber& out);

// The checks and state both SAX handlers share: nesting depth, strings that carry a lone
// surrogate, numbers, and the reason for stopping.
class HandlerChecks {
 public:
  HandlerFault fault() const { return fault_; }

 protected:
  void reset_checks() {
    depth_ = 0;
    fault_ = HandlerFault::kNone;
  }
  bool open_container() {
    if (depth_ >= static_cast<size_t>(kMaxJsonDepth)) {
      fault_ = HandlerFault::kTooDeep;
      return false;
    }
    ++depth_;
    return true;
  }
  void close_container() { --depth_; }
  bool check_string(const char* s, size_t n) {
    if (!has_encoded_surrogate(s, n)) return true;
    fault_ = HandlerFault::kLoneSurrogate;
    return false;
  }
  bool number(const char* s, size_t n, ParsedNumber& out) {
    if (convert_number(std::string_view(s, n), out)) return true;
    fault_ = HandlerFault::kNumberOutOfRange;  // the reader reports the literal's start
    return false;
  }

 private:
  size_t depth_ = 0;
  HandlerFault fault_ = HandlerFault::kNone;
};

// Appends `s` as a JSON string literal with the minimal escapes.
void append_json_string(std::string_view s, std::string& out);

// Builds the kInvalidInput error for a parse that failed at byte `offset` of `text`.
Error json_parse_error(std::string_view text, rapidjson::ParseErrorCode code, size_t offset,
                       HandlerFault fault);

// Numbers are taken as text and converted by convert_number: RapidJSON's own conversion
// (even with full precision) turns some literals into wrong values, e.g. 0e47 into
// -1.5e-269, 99999e305 into -3.1e-307 and 1.7976931348623159e308 into infinity.
inline constexpr unsigned kReaderFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;

// Texts up to this size reuse per-thread parse state; larger ones allocate their own.
inline constexpr size_t kReusedStateMaxBytes = 64 * 1024;

// Runs the reader over `text` with `handler` (a HandlerChecks).
// The stream ends at the first NUL byte because RapidJSON treats NUL as end of input; JSON
// never allows a raw NUL, so one is reported as an error at its own position (trailing
// content when the value before it was complete).
template <typename Handler>
[[nodiscard]] Status read_json(std::string_view text, Handler& handler) {
  size_t body_size = text.size();
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    body_size = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
  }
  // The reader keeps its parse stack (which holds each string while it is read) between
  // calls: one per thread saves a heap allocation per small text. Large texts get a reader
  // of their own, so that no thread keeps a large stack for the rest of the process.
  thread_local rapidjson::Reader shared_reader;
  std::optional<rapidjson::Reader> own_reader;
  if (text.size() > kReusedStateMaxBytes) own_reader.emplace();
  rapidjson::Reader& reader = own_reader ? *own_reader : shared_reader;
  rapidjson::MemoryStream stream(text.data(), body_size);
  rapidjson::ParseResult r = reader.Parse<kReaderFlags>(stream, handler);
  if (body_size < text.size()) {
    if (r.IsError() && r.Offset() < body_size) {
      return json_parse_error(text, r.Code(), r.Offset(), handler.fault());
    }
    return json_parse_error(text,
                            r.IsError() ? rapidjson::kParseErrorValueInvalid
                                        : rapidjson::kParseErrorDocumentRootNotSingular,
                            body_size, HandlerFault::kNone);
  }
  if (r.IsError()) {
    return json_parse_error(text, r.Code(), r.Offset(), handler.fault());
  }
  return Status();
}

}  // namespace korvane::metadata::internal
