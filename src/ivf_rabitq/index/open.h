// Opening an index directory into an IvfIndex state.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::index {

// Opens the index in `dir` with `skip_fields` (metadata fields stored but not indexed).
// Every call counts as one attempt in ivf_open_count(), whether or not it succeeds.
//
// This build cannot read an existing index yet: the call always fails with a kIo error
// saying so, which the handle reports as an open failure.
[[nodiscard]] Result<std::shared_ptr<IvfIndex>> open_index(
    platform::FileSystem& fs, const platform::Path& dir,
    const std::optional<std::set<std::string>>& skip_fields);

}  // namespace korvane::index
