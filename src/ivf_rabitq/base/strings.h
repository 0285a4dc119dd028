// Small string helpers: str_cat for building messages (g++ 12 has no <format>), and hex.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane {

namespace strings_internal {

inline void append_one(std::string& out, std::string_view s) { out.append(s); }
inline void append_one(std::string& out, const char* s) { out.append(s); }
inline void append_one(std::string& out, const std::string& s) { out.append(s); }
inline void append_one(std::string& out, char c) { out.push_back(c); }

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
void append_one(std::string& out, T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)ec;
  out.append(buffer, end);
}

inline void append_one(std::string& out, bool value) { out.append(value ? "true" : "false"); }

}  // namespace strings_internal

// Concatenates strings, characters and integers. Floating-point values are deliberately not
// accepted: each message fixes its own float format, so callers format floats explicitly.
template <typename... Args>
std::string str_cat(const Args&... args) {
  std::string out;
  (strings_internal::append_one(out, args), ...);
  return out;
}

// Eight lower-case hexadecimal digits, zero-padded (the way checksums are printed).
inline std::string hex8(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace korvane
