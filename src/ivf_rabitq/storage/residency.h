// Residency of mapped segment files: every file is mapped as hot (codes.bin, metas.bin: scanned
// by every search), warm (orig.bin, origscale.bin: re-rank) or cold (the rest). Only hot files
// follow the process-global prewarm policy, which asks the OS to pre-fault their pages.
#pragma once

#include <optional>
#include <string_view>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::storage {

enum class Residency { kHot, kWarm, kCold };

// KORVANE_PREWARM's meaning (nullopt = unset or not UTF-8, which is off): after trimming
// surrounding whitespace, "", "0" and, ignoring ASCII case, "no", "off" and "false" are off;
// every other value is on.
bool parse_prewarm(std::optional<std::string_view> value);

// Sets the policy to on or off (the binding's set_residency). Takes effect on later mappings
// and overrides the environment. Lock-free; safe from any thread.
void set_prewarm(bool prewarm);

// Whether a hot file should be pre-faulted now. An unset policy is first settled from
// KORVANE_PREWARM, once per process; a concurrent set_prewarm wins over that seed.
bool prewarm_for_hot_file();

// Forgets the policy so the next hot mapping reads the environment again. Tests only.
void reset_prewarm_for_testing();

// Maps `path` read-only, pre-faulting it when it is hot and the policy is on.
[[nodiscard]] Result<platform::MappedFile> map_segment_file(platform::FileSystem& fs,
                                                            const platform::Path& path,
                                                            Residency residency);

}  // namespace korvane::storage
