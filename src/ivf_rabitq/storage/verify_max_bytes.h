// The process-wide size limit for checksum verification at open: files larger than this are
// left to verify_integrity. Read once from KORVANE_VERIFY_MAX_BYTES.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::storage {

inline constexpr uint64_t kDefaultVerifyMaxBytes = 64ull << 20;

// The setting for a variable value (nullopt = unset or not UTF-8): after trimming surrounding
// whitespace, an optional "+" and decimal digits fitting 64 bits give that number (0 included);
// anything else gives 64 MiB.
uint64_t parse_verify_max_bytes(std::optional<std::string_view> value);

// The limit, read from the environment the first time it is needed and never again.
// Thread-safe.
uint64_t verify_max_bytes();

}  // namespace korvane::storage
