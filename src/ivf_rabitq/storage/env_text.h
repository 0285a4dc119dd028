// Helpers for the KORVANE_* environment values: the UTF-8 check and whitespace trimming that
// every setting applies before parsing its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::storage {

// The variable's text, or nullopt when it is unset or not valid UTF-8 (both mean "use the
// default" for every setting).
std::optional<std::string_view> env_text(const char* name);

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_whitespace(std::string_view text);

// An optional "+" then one or more ASCII digits, fitting 64 bits; nothing else.
std::optional<uint64_t> parse_plain_u64(std::string_view text);

}  // namespace korvane::storage
