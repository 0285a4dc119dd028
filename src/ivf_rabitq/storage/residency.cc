#include "ivf_rabitq/storage/residency.h"

#include <atomic>
#include <cstdint>

#include "ivf_rabitq/storage/env_text.h"

namespace korvane::storage {

namespace {

enum : uint8_t { kUnset = 0, kOff = 1, kOn = 2 };

// One byte, read and written without a lock: racing writers leave one of their values and a
// reader sees the old or the new one.
std::atomic<uint8_t> g_prewarm{kUnset};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool parse_prewarm(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string_view v = trim_whitespace(*value);
  if (v.empty() || v == "0") return false;
  for (std::string_view off : {"no", "off", "false"}) {
    if (equals_ascii_nocase(v, off)) return false;
  }
  return true;
}

void set_prewarm(bool prewarm) {
  g_prewarm.store(prewarm ? kOn : kOff, std::memory_order_relaxed);
}

bool prewarm_for_hot_file() {
  uint8_t policy = g_prewarm.load(std::memory_order_relaxed);
  if (policy == kUnset) {
    const uint8_t seeded = parse_prewarm(env_text("KORVANE_PREWARM")) ? kOn : kOff;
    // Only an unset policy takes the environment's value; a set_prewarm that raced ahead wins.
    if (g_prewarm.compare_exchange_strong(policy, seeded, std::memory_order_relaxed)) {
      policy = seeded;
    }
  }
  return policy == kOn;
}

void reset_prewarm_for_testing() { g_prewarm.store(kUnset, std::memory_order_relaxed); }

Result<platform::MappedFile> map_segment_file(platform::FileSystem& fs, const platform::Path& path,
                                              Residency residency) {
  const bool prefault = residency == Residency::kHot && prewarm_for_hot_file();
  return fs.map_file(path, prefault);
}

}  // namespace korvane::storage
