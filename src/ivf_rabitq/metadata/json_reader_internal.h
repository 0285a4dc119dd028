// Private to the metadata layer: the RapidJSON driver shared by the tree reader and the
// tree-less canonicaliser, the checks both SAX handlers make, and the string escaper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "ivf_rabitq/base/result.h"

namespace korvane::metadata::internal {

// Why a handler stopped the parse (RapidJSON only reports "terminated").
enum class HandlerFault : uint8_t { kNone, kTooDeep, kLoneSurrogate };

// RapidJSON turns a lone low-surrogate escape such as \udc00 into the three bytes
// ED B0 80, which are not UTF-8; a stored text must always be valid UTF-8, so the handlers
// refuse such strings. Raw input bytes were already validated by the reader.
inline bool has_encoded_surrogate(const char* s, size_t n) {
  const char* end = s + n;
  while (true) {
    const void* hit = std::memchr(s, 0xED, static_cast<size_t>(end - s));
    if (hit == nullptr) return false;
    const char* p = static_cast<const char*>(hit);
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    s = p + 1;
  }
}

// Appends `s` as a JSON string literal with the minimal escapes.
void append_json_string(std::string_view s, std::string& out);

// Builds the kInvalidInput error for a parse that failed at byte `offset` of `text`.
Error json_parse_error(std::string_view text, rapidjson::ParseErrorCode code, size_t offset,
                       HandlerFault fault);

inline constexpr unsigned kReaderFlags = rapidjson::kParseIterativeFlag |
                                         rapidjson::kParseFullPrecisionFlag |
                                         rapidjson::kParseValidateEncodingFlag;

// Runs the reader over `text` with `handler` (which must expose `HandlerFault fault()`).
// The stream ends at the first NUL byte because RapidJSON treats NUL as end of input; JSON
// never allows a raw NUL, so one is reported as an error at its own position (trailing
// content when the value before it was complete).
template <typename Handler>
[[nodiscard]] Status read_json(std::string_view text, Handler& handler) {
  size_t body_size = text.size();
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    body_size = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
  }
  // The reader keeps its parse stack between calls; one per thread avoids a heap allocation
  // per parse.
  thread_local rapidjson::Reader reader;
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
  if (r.IsError()) return json_parse_error(text, r.Code(), r.Offset(), handler.fault());
  return Status();
}

}  // namespace korvane::metadata::internal
