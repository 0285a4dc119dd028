/*
 * Reads settings from the environment and turns their text into values. env_text() yields a view
 * of valid UTF-8, trim_whitespace() narrows such a view without copying, and parse_plain_u64()
 * accepts plain decimal digits. The parser does no trimming itself, so a caller that tolerates
 * spaces has to trim first.
 */
#include "ivf_rabitq/storage/env_text.h"

#include <cstdlib>

#include "ivf_rabitq/storage/record_codec.h"

namespace korvane::storage {

namespace {

// Length of the White_Space character at the start of `s`, or 0.
size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<uint8_t>(s[0]);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  if (s.size() >= 2 && b == 0xC2) {
    const auto b1 = static_cast<uint8_t>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    // Packs three bytes into one number so that UTF-8 ranges compare as integers: U+2003 is E2 80
    // 83, giving 0xE28083.
    const uint32_t cp = (uint32_t{b} << 16) | (uint32_t{static_cast<uint8_t>(s[1])} << 8) |
                        static_cast<uint8_t>(s[2]);
    if (cp == 0xE19A80 ||                       // U+1680
        (cp >= 0xE28080 && cp <= 0xE2808A) ||   // U+2000..U+200A
        cp == 0xE280A8 || cp == 0xE280A9 ||     // U+2028, U+2029
        cp == 0xE280AF || cp == 0xE2819F ||     // U+202F, U+205F
        cp == 0xE38080) {                       // U+3000
      return 3;
    }
  }
  return 0;
}

// Length of the White_Space character at the end of `s`, or 0.
size_t trailing_space_len(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The match must fill the whole suffix. For a text ending in C2 A0, length 1 sees only A0 and
    // fails, and length 2 matches.
    if (leading_space_len(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the environment's own storage, so it must not outlive a change to the
  // variable.
  std::string_view text(value);
  if (find_utf8_fault(text)) return std::nullopt;
  return text;
}

std::string_view trim_whitespace(std::string_view text) {
  while (size_t len = leading_space_len(text)) text.remove_prefix(len);
  while (size_t len = trailing_space_len(text)) text.remove_suffix(len);
  return text;
}

std::optional<uint64_t> parse_plain_u64(std::string_view text) {
  // Drops a single sign: "+" alone is then empty and "++5" stops at the second plus.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still fits
    // and gives UINT64_MAX, but 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace korvane::storage
