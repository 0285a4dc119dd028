// Bulk build: build_segment writes one complete segment directory from a batch of rows
// (train centroids, order rows by cluster, encode, derive metadata columns, write every
// file with manifest.bin last). The whole `build` call of a handle (lock, staging,
// generation, publish or first open) is build_index in maintenance/build_index.h. File
// layouts: docs/formats.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::index {

// The rows and settings of one segment. Spans borrow the caller's data for the call.
struct SegmentInputs {
  std::span<const float> vectors;  // n x dim, row-major
  uint64_t n = 0;
  uint64_t dim = 0;
  uint64_t n_bits = 2;  // clamped to 1..8 (0 -> 1, above 8 -> 8)
  std::span<const std::string> ids;  // n ids
  // Parsed metadata and its canonical texts, n of each in input order; both empty when no
  // row carries metadata (every row is then the JSON null).
  std::span<const metadata::JsonValue> metadata;
  std::span<const std::string> metadata_texts;
  // n per-row lists of (term, weight) pairs in the caller's order, or empty for none.
  std::span<const std::vector<storage::SparseTerm>> sparse;
  metadata::FieldSet skip_index;  // fields that get no metadata column
  std::vector<float> pca_mean;        // stored as given; empty when no basis
  std::vector<float> pca_components;  // stored as given; empty when no basis
  uint64_t n_clusters = 1;  // k = min(max(n, 1), max(n_clusters, 1))
  float quant_scale = 0.0f;  // > 0 fixes the segment scale; otherwise the largest |x|
  uint64_t seed = 42;
  uint64_t generation = 0;  // written into the generation file
};

// Writes a complete segment of `in` into `dir`, creating it and its parents when missing,
// through the segment writer: codes.bin, metas.bin, orig.bin, origscale.bin, the column
// files, meta.bin, meta_off.bin, ids.bin, ids_off.bin, idhash.bin, sparse.bin (checksums
// recorded), removal of any log, delta and tombstone files, then crcs.bin, format.bin
// (version 3), generation (in.generation) and last manifest.bin. Rows of a repeated id are
// reduced to the last one in input order (the whole segment is written again for the
// reduced input). Training, assignment and encoding run in
// parallel on the calling thread's pool; the files are the same for any number of threads.
//
// Errors: kInvalidInput "build: dim must be >= 1", "build: data.len()=... (expected ...) or
// ids.len()=... (expected ...)", "slot space exhausted: 0 existing + N new rows exceed the
// u32 slot capacity" (n >= 2^32 - 1), and for inconsistent metadata or sparse spans; the OS
// error of any failed write. A failure leaves `dir` without a manifest.bin written by this
// call (files written before the failure stay).
[[nodiscard]] Status build_segment(platform::FileSystem& fs, const platform::Path& dir,
                                   const SegmentInputs& in);

}  // namespace korvane::index
