// Test helpers shared by the maintenance tests: a handle on a segment directory, the build
// request of seeded rows (test_rows.h) and a retry sleep that does not sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/build_index.h"
#include "ivf_rabitq/index/maintenance/publish.h"
#include "ivf_rabitq/index/test_rows.h"

namespace korvane::index::test {

inline const RetrySleep kNoSleep = [](std::chrono::milliseconds) {};

inline std::shared_ptr<IndexHandle> make_handle(
    platform::FileSystem& fs, const Path& dir, uint64_t dim,
    std::optional<std::set<std::string>> skip_fields = std::nullopt) {
  IndexHandle::Options options;
  options.dim = dim;
  options.skip_fields = std::move(skip_fields);
  auto handle = IndexHandle::create(fs, dir, std::move(options));
  EXPECT_TRUE(handle.ok()) << handle.error().message();
  return handle.ok() ? *handle : nullptr;
}

// A build of `rows` into `n_clusters` clusters. The request points into `texts` (the rows'
// metadata texts, filled here), which must outlive it.
inline BuildRequest request_for(const Rows& rows, std::vector<std::optional<std::string>>& texts,
                                uint64_t n_clusters = 3) {
  texts.assign(rows.meta_texts.begin(), rows.meta_texts.end());
  BuildRequest req;
  req.vectors = rows.vectors;
  req.n = rows.n();
  req.ids = rows.ids;
  req.metadata_texts = texts;
  req.sparse = rows.sparse;
  req.n_clusters = n_clusters;
  return req;
}

}  // namespace korvane::index::test
