// nprobe self-calibration: a seeded sample of a segment's own live rows serves as queries,
// their exact neighbours are the truth, and the normal dense search runs at every candidate
// nprobe of a caller's grid; the answer is the smallest grid value whose mean recall reaches
// the target.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/index/search.h"

namespace korvane::index {

// The answer for an empty grid.
inline constexpr uint64_t kDefaultNprobe = 64;
// Mixed into the caller's seed before the sample is drawn.
inline constexpr uint64_t kCalibrationSeedSalt = 0x9e3779b97f4a7c15ULL;

struct CalibrateOptions {
  uint64_t n_samples = 200;
  uint64_t k = 10;              // 0 behaves as 1
  float target_recall = 0.95f;  // mean recall at k to reach; NaN is never reached
  std::vector<uint64_t> grid;   // candidate nprobe values, any order, duplicates allowed
  uint64_t rerank = 500;
  uint64_t seed = 1234;
};

// What one calibration found, for tests and benchmarks.
struct CalibrationReport {
  uint64_t nprobe = kDefaultNprobe;  // the answer
  std::vector<uint64_t> grid;        // sorted ascending, duplicates removed
  std::vector<Slot> samples;         // the sampled slots, in sample order
  // Mean recall of grid[0], grid[1], ... in order, up to the first value that reached the
  // target (the values above it are not searched). Empty when the answer needed no search.
  std::vector<float> mean_recall;
};

// Shuffles the first min(live.size(), n_samples) positions of `live` in place: position j
// swaps with j + (x mod (live.size() - j)), x being the next value of the xorshift stream
// seeded with seed ^ kCalibrationSeedSalt. Returns that count; live[0 .. count) is the sample.
size_t shuffle_sample(std::vector<Slot>& live, uint64_t n_samples, uint64_t seed);

// The int8 copy of a live row turned back into floats: (b[j] - 128) / 127 * s, with s the
// row's power-of-two scale when it has one, else the segment's quant_scale. Requires
// delta_mu held (shared) for a delta slot. Writes state.dim floats.
void dequantize_row(const IvfIndex& state, Slot slot, float* out)
    KORVANE_REQUIRES_SHARED(state.delta_mu);

// The exact neighbours of many queries at once: for each query (state.dim floats each, back
// to back), the `k` best rows of `rows` (live slots in ascending order) by (re-rank distance,
// slot), sorted. Equal to exact_search over those rows; rows are read in blocks against all
// queries, so each block is fetched from memory once for all of them. Delta rows are read
// from `delta_rows`: the int8 rows (dim + 1 bytes each, as the delta keeps them) of the delta
// slots in `rows`, in the same order, so no lock is needed. Runs on the calling thread's pool.
std::vector<std::vector<SearchHit>> exact_neighbours(const IvfIndex& state,
                                                     std::span<const float> queries,
                                                     std::span<const Slot> rows,
                                                     std::span<const uint8_t> delta_rows,
                                                     uint64_t k);

// The calibration over one state, on the calling thread's pool (the data-parallel pool, or
// the maintenance pool inside a maintenance task). The answer depends only on the state's
// rows, the options and the seed, not on the pool's size. Reads the delta and tombstones under
// their shared locks while it draws the sample; writes arriving later are not seen by the
// exact scan.
[[nodiscard]] Result<CalibrationReport> calibrate_nprobe(const IvfIndex& state,
                                                         const CalibrateOptions& options);

// The handle's current state (index_for_read; an unbuilt index is an error even for an
// empty grid), then the calibration. With `background` the whole of it runs on the
// maintenance pool, so its scans never queue ahead of searches on the data-parallel pool;
// without, on the caller's pool. Blocks until everything it started has finished, also when
// it fails. Must run without the interpreter lock.
[[nodiscard]] Result<CalibrationReport> calibrate_nprobe(IndexHandle& handle,
                                                         const CalibrateOptions& options,
                                                         bool background);

}  // namespace korvane::index
