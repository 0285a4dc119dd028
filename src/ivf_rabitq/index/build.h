// Bulk build: build_segment writes one complete segment directory from a batch of rows
// (train centroids, order rows by cluster, encode, derive metadata columns, write every
// file with manifest.bin last); build_index is the whole `build` call of a handle (lock,
// staging, generation, publish or first open). File layouts: docs/formats.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/maintenance/publish.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::index {

class IndexHandle;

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
};

// Writes a complete segment of `in` into `dir`, creating it and its parents when missing:
// codes.bin, metas.bin, orig.bin, origscale.bin, the column files, meta.bin, meta_off.bin,
// ids.bin, ids_off.bin, idhash.bin, sparse.bin (checksums recorded), removal of any log,
// delta and tombstone files, then crcs.bin, format.bin (version 3), generation (0) and last
// manifest.bin. Rows of a repeated id are reduced to the last one in input order (the whole
// segment is written again for the reduced input). Training, assignment and encoding run in
// parallel on the calling thread's pool; the files are the same for any number of threads.
//
// Errors: kInvalidInput "build: dim must be >= 1", "build: data.len()=... (expected ...) or
// ids.len()=... (expected ...)", "slot space exhausted: 0 existing + N new rows exceed the
// u32 slot capacity" (n >= 2^32 - 1), and for inconsistent metadata or sparse spans; the OS
// error of any failed write. A failure leaves `dir` without a manifest.bin written by this
// call (files written before the failure stay).
[[nodiscard]] Status build_segment(platform::FileSystem& fs, const platform::Path& dir,
                                   const SegmentInputs& in);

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

// Why a build failed, so that the caller can raise it the way each step reports.
struct BuildError {
  enum class Step : uint8_t {
    kLock,     // the directory's lock file could not be opened or locked
    kBuild,    // metadata parse, build_segment or the generation write
    kSwap,     // a rename of the publish kept failing; error().os_code() holds the errno
    kOpen,     // the new version did not open (after a rollback when one existed)
  };
  Step step;
  Error error;
};

// The `build` method's work after argument checking, on the handle's directory D: takes the
// exclusive lock for the whole call; when D holds an index (after settling an interrupted
// publish), builds into D.compacting (cleared first), writes generation(D) + 1 into it and
// publishes it; otherwise builds in place (generation 0) and reopens the handle. The lock is
// released before returning. A failure leaves a previously built D untouched (or restores
// it). Blocks while another process holds the lock; must run without the interpreter lock.
[[nodiscard]] std::optional<BuildError> build_index(IndexHandle& handle, const BuildRequest& req,
                                                    const RetrySleep& sleep = {});

}  // namespace korvane::index
