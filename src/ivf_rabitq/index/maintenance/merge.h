// Segment merge: several segment directories into one new segment. Rows are held as
// references (segment, slot or delta row) and decoded only for the bounded training sample,
// the chunked assignment and the chunked encode, whose output streams through the segment
// writer (segment_writer.h). The caller runs it on the maintenance pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::index {

struct MergeRequest {
  std::string out;
  std::vector<std::string> dirs;        // oldest first: a later directory wins
  std::vector<std::string> tombstones;  // ids to drop
  uint64_t n_clusters = 0;              // 0: floor(sqrt(rows))
  float scale = 0.0f;                   // > 0 fixes the output's quant_scale
  metadata::FieldSet skip;
  std::vector<float> pca_mean;
  std::vector<float> pca_components;
  uint64_t n_bits = 2;  // clamped to 1..8
  uint64_t seed = 42;
  uint64_t merge_sample = 0;  // 0: the process-wide setting (merge_sample())
};

struct MergeResult {
  uint64_t rows = 0;
  std::vector<std::string> dropped;  // once per dropped row, in accumulation order
};

// Whether two paths name the same directory as written: equal component sequences, where
// repeated separators and "." components other than a leading one are ignored; ".." and
// links are compared as written.
bool same_dir_path(std::string_view a, std::string_view b);

// KORVANE_MERGE_SAMPLE parsed: an unsigned decimal with an optional "+", untrimmed; unset,
// invalid or 0 give 1000000.
uint64_t parse_merge_sample(const char* value);
// The process-wide merge sample size, read once on first use.
uint64_t merge_sample();

// Per-chunk row bound of the encode: min(16384, max(1024, 16 MiB / r)) with
// r = 8 * code words + dim + 88.
uint64_t merge_chunk_rows(uint64_t n_bits, uint64_t words_per_plane, uint64_t dim);

// The merge. Errors: kInvalidInput "merge: output dir must not be one of the input dirs"
// (before anything is opened), "merge: segment dim {} != expected {} (cannot merge segments
// of differing dimensionality)", "slot space exhausted: 0 existing + {} new rows exceed the
// u32 slot capacity"; an input's open error; any write error (then `out` holds no
// manifest.bin). No surviving row: {0, dropped} and `out` is not created.
[[nodiscard]] Result<MergeResult> merge_segments(platform::FileSystem& fs,
                                                 const MergeRequest& request);

}  // namespace korvane::index
