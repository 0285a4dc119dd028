/*
 * Turns an environment setting into a byte limit, using the default when the text is absent or
 * does not parse, and keeps the first result.
 */
#include "ivf_rabitq/storage/verify_max_bytes.h"

#include "ivf_rabitq/storage/env_text.h"

namespace korvane::storage {

uint64_t parse_verify_max_bytes(std::optional<std::string_view> value) {
  if (!value) return kDefaultVerifyMaxBytes;
  return parse_plain_u64(trim_whitespace(*value)).value_or(kDefaultVerifyMaxBytes);
}

uint64_t verify_max_bytes() {
  static const uint64_t limit = parse_verify_max_bytes(env_text("KORVANE_VERIFY_MAX_BYTES"));
  return limit;
}

}  // namespace korvane::storage
