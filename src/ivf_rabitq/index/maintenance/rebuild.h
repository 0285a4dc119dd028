// Rebuild: re-cluster a segment from scratch. Every live row of a fresh state is gathered
// (vectors decoded from their int8 copies) and fed to build_segment in the staging
// directory, which publish_staged swaps in with a raised generation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/build.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/index/maintenance/publish_staged.h"

namespace korvane::index {

// The live rows of a state, in slot order (main rows, then delta rows), ready for
// build_segment.
struct GatheredRows {
  std::vector<float> vectors;  // n x dim, decoded from the int8 copies
  std::vector<std::string> ids;
  std::vector<metadata::JsonValue> metadata;
  std::vector<std::string> metadata_texts;
  std::vector<std::vector<storage::SparseTerm>> sparse;
  uint64_t n = 0;
};
GatheredRows gather_live_rows(IvfIndex& state);

// The build inputs of a rebuild of `state`: cluster count floor(sqrt(live)) when
// `n_clusters` is empty (at least 1); skip set `skip_fields` when given, else every field of
// a gathered row's object metadata that has no column in the extended list.
SegmentInputs rebuild_inputs(IvfIndex& state, const GatheredRows& rows,
                             std::optional<uint64_t> n_clusters,
                             const std::optional<std::set<std::string>>& skip_fields);

// rebuild(n_clusters): publish_staged with a fresh open (the handle's skip fields), the
// gathered rows built into staging with generation + 1. A directory without an index is
// left alone (nullopt).
[[nodiscard]] std::optional<MaintenanceError> rebuild(IndexHandle& handle,
                                                      std::optional<uint64_t> n_clusters,
                                                      const RetrySleep& sleep = {});

}  // namespace korvane::index
