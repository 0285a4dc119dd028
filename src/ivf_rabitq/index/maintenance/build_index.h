// The `build` call of a handle around build_segment: lock, staging, generation, publish or
// first open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/build.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/publish_staged.h"

namespace korvane::index {

// The arguments of a handle's `build`, already converted and checked by the caller (lengths
// match n, vectors finite, sparse weights finite).
struct BuildRequest {
  std::span<const float> vectors;  // n x the handle's dim
  uint64_t n = 0;
  std::span<const std::string> ids;
  std::span<const std::optional<std::string>> metadata_texts;  // n texts; nullopt = null
  std::span<const std::vector<storage::SparseTerm>> sparse;    // n lists, or empty for none
  metadata::FieldSet skip_index;
  std::vector<float> pca_mean;
  std::vector<float> pca_components;
  uint64_t n_clusters = 0;
  uint64_t seed = 42;
  float quant_scale = 0.0f;
};

// Why a build failed: the steps of publish_staged (kBuild also covers the metadata parse).
using BuildError = MaintenanceError;

// The `build` method's work after argument checking, on the handle's directory D: takes the
// exclusive lock for the whole call; when D holds an index (after settling an interrupted
// publish), builds into D.compacting (cleared first) with generation(D) + 1 and publishes it
// (publish_staged); otherwise builds in place (generation 0) and reopens the handle. The lock
// is released before returning. A failure leaves a previously built D untouched (or restores
// it) and no staging directory. Blocks while another process holds the lock; must run
// without the interpreter lock.
[[nodiscard]] std::optional<BuildError> build_index(IndexHandle& handle, const BuildRequest& req,
                                                    const RetrySleep& sleep = {});

}  // namespace korvane::index
