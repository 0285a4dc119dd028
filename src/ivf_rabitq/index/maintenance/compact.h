// Compact: fold the delta into the main files and drop every tombstoned row, without
// re-clustering or re-encoding. The rows stream from a fresh state's mapped files into the
// segment writer (segment_writer.h) in the staging directory, which publish_staged swaps in.
#pragma once

#include <cstdint>
#include <optional>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/index/maintenance/publish_staged.h"
#include "ivf_rabitq/storage/atomic_write.h"

namespace korvane::index {

// Writes the compacted version of `state` into `staging` (created with its parents) with
// `generation`. New slot order: cluster by cluster, the surviving main rows of a cluster in
// old slot order, then its surviving delta rows in delta order. Codes, factors and int8
// rows are copied byte for byte; a delta row encoded against the segment-wide scale (scale
// byte 0) of a segment with per-row scales is re-quantised once to its own scale. The
// version keeps the state's format version, centroids and fit_count.
// On success `recorded`, when given, receives the CRC the writer recorded for each file.
// Errors: kInvalidData with the decoder's text for a damaged manifest.bin; any write error.
[[nodiscard]] Status write_compacted(IvfIndex& state, const platform::Path& staging,
                                     uint64_t generation, storage::CrcMap* recorded = nullptr);

// compact(): publish_staged with the state an open of the directory would give now (the
// handle's skip fields), whose log replay includes every committed operation of every
// process: the handle's own state when the directory holds nothing it has not seen, else a
// fresh open; then write_compacted. A directory without an index is left alone (nullopt).
[[nodiscard]] std::optional<MaintenanceError> compact(IndexHandle& handle,
                                                      const RetrySleep& sleep = {});

}  // namespace korvane::index
