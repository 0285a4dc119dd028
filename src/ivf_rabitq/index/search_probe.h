// The probe list's first pass: byte copies of the rotated centroids, ordered from exact
// integer dot products with a byte copy of the query. Rounding bounds on both copies and on
// the float distance kernel say which clusters may still be among the nearest; only those get
// the float distance, so the result is the full computation's, key for key, at a quarter of
// the memory traffic and a fraction of the float work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::index {

struct ProbeCodes {
  bool usable = false;  // false when a centroid is not finite or the shape is out of range
  size_t pad = 0;
  std::vector<uint8_t> codes;      // k x pad bytes: round(c[t] / step) + 127, in [0, 254]
  std::vector<double> step;        // per centroid: max |c[t]| / 127 (1 for a zero centroid)
  std::vector<double> code_norm;   // per centroid: step^2 x sum of (code - 127)^2
  double max_code_norm = 0.0;
  double max_error = 0.0;          // the largest |c - step x (code - 127)|, rounded up
};

// Built once per opened state, by the first search that wants it.
struct ProbeCodesCache {
  std::once_flag once;
  ProbeCodes codes;
};

// The byte copies of `k` rows of `pad` floats.
ProbeCodes make_probe_codes(std::span<const float> rotated_centroids, size_t pad);

// The first `n` entries of the probe list of query `q` (pad floats) as probe_list orders them:
// keys entry_key(d, c) ascending, with d = kernels.sq_dist_f32(q, centroid c) (NaN as
// +infinity). False when the bounds do not apply (a query value that is not finite, distances
// near the float range's end) and the caller must compute every distance.
bool prefiltered_probe_keys(const ProbeCodes& codes, std::span<const float> rotated_centroids,
                            const float* q, size_t n, const codec::Kernels& kernels,
                            std::vector<uint64_t>& keys);

}  // namespace korvane::index
