/*
 * Checks how environment text becomes settings: the prewarm switch, the verify byte limit and the
 * UTF-8 filter of env_text. The prewarm policy and the environment are shared by the whole
 * process, so tests that touch them reset them around their checks.
 */
#include "ivf_rabitq/storage/residency.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ivf_rabitq/storage/env_text.h"
#include "ivf_rabitq/storage/verify_max_bytes.h"

namespace korvane::storage {
namespace {

TEST(Residency, PrewarmValues) {
  // Only an exact "0" is off, so "00" is on. The last entry wraps "off" in a no-break space and an
  // ideographic space, so trimming must cover more than ASCII whitespace.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"", false},     {"  OFF  ", false}, {"False", false},
      {"no", false},         {"0", false},    {"\t0\n", false},   {"1", true},
      {"yes", true},         {"on", true},    {" on ", true},     {"00", true},
      {"offf", true},        {"\xC2\xA0off\xE3\x80\x80", false},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(parse_prewarm(value), on) << (value ? std::string(*value) : "<unset>");
  }
}

TEST(Residency, PolicySeededOnceFromEnvironmentThenOverridden) {
  ::setenv("KORVANE_PREWARM", "yes", 1);
  // An earlier test in the process may have settled the policy, which would hide the variable just
  // set.
  reset_prewarm_for_testing();
  EXPECT_TRUE(prewarm_for_hot_file());
  ::setenv("KORVANE_PREWARM", "off", 1);
  EXPECT_TRUE(prewarm_for_hot_file());  // the environment is read once
  set_prewarm(false);
  EXPECT_FALSE(prewarm_for_hot_file());
  ::unsetenv("KORVANE_PREWARM");
  // Drops the explicit off from above, so the next false can only come from the missing variable.
  reset_prewarm_for_testing();
  EXPECT_FALSE(prewarm_for_hot_file());  // unset means off
  set_prewarm(true);
  EXPECT_TRUE(prewarm_for_hot_file());
  reset_prewarm_for_testing();
}

TEST(VerifyMaxBytes, Values) {
  // 67108864 (64 MiB) is the fallback for unset or unparsable text, including 2^64, which is one
  // too large for u64. A plain "0" is kept as 0.
  const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
      {std::nullopt, 67108864},
      {" 1024 ", 1024},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 67108864},
      {"-5", 67108864},
      {"1e6", 67108864},
      {"", 67108864},
      {"+", 67108864},
      {"12 34", 67108864},
  };
  for (const auto& [value, limit] : cases) {
    EXPECT_EQ(parse_verify_max_bytes(value), limit) << (value ? std::string(*value) : "<unset>");
  }
}

// The first literal is split after \xFF because a following 1 would be taken as part of the hex
// escape.
TEST(EnvText, NonUtf8ValueCountsAsUnset) {
  ::setenv("KORVANE_TEST_ENV_TEXT", "\xFF" "1", 1);
  EXPECT_FALSE(env_text("KORVANE_TEST_ENV_TEXT").has_value());
  ::setenv("KORVANE_TEST_ENV_TEXT", "1", 1);
  EXPECT_EQ(env_text("KORVANE_TEST_ENV_TEXT"), "1");
  ::unsetenv("KORVANE_TEST_ENV_TEXT");
  EXPECT_FALSE(env_text("KORVANE_TEST_ENV_TEXT").has_value());
}

}  // namespace
}  // namespace korvane::storage
