/*
 * Quantizes a rotated residual into bit-plane codes with their correction factors, and finds the
 * nearest centroid for a row. Encoding takes two passes: the first reads the statistics range to
 * fix the lowest value and the step, the second codes each element, padding included, and
 * transposes 64 codes at a time into planes. The centroid search is independent of it and runs on
 * the process-wide kernel table.
 */
#include "ivf_rabitq/codec/rabitq_code.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec {

namespace {

// clamp((v - lo) / step, 0, levels) rounded half up; a NaN lands on 0 instead of reaching
// the integer conversion.
inline uint32_t quantize_value(float v, float lo, float step, float levels) {
  float q = (v - lo) / step;
  q = q > 0.0f ? q : 0.0f;
  q = q < levels ? q : levels;
  const float f = std::floor(q);
  // The fraction is tested instead of flooring q + 0.5, because that sum can itself round up:
  // 0.49999997f + 0.5f gives 1. At q == levels the fraction is 0, so the code never exceeds
  // levels.
  return static_cast<uint32_t>(f) + ((q - f) >= 0.5f ? 1u : 0u);
}

}  // namespace

RowFactors encode_row(const float* x, size_t stats_len, size_t n_bits, size_t words_per_plane,
                      uint64_t* out_code) {
  const size_t pad = words_per_plane * 64;
  const size_t count = std::min(pad, stats_len);
  float sum = 0.0f;
  float sumsq = 0.0f;
  float minimum = std::numeric_limits<float>::infinity();
  float maximum = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < count; ++i) {
    const float v = x[i];
    sum += v;
    const float sq = v * v;
    sumsq += sq;
    if (v < minimum) minimum = v;  // comparisons with NaN are false: NaN is ignored
    if (v > maximum) maximum = v;
  }
  const float t = n_bits <= 4 ? kClipSigmas[n_bits - 1] : 0.0f;
  float lo = minimum;
  float hi = maximum;
  if (count > 0 && t > 0.0f) {
    const float n = static_cast<float>(count);
    const float mean = sum / n;
    const float var = sumsq / n - mean * mean;
    const float sd = std::sqrt(std::max(0.0f, var));
    // Argument order matters: with a NaN bound, max and min return their first argument, so a NaN
    // in the row falls back to the unclipped range.
    lo = std::max(minimum, mean - t * sd);
    hi = std::min(maximum, mean + t * sd);
  }
  const uint32_t levels_int = (1u << n_bits) - 1u;
  const float levels = static_cast<float>(levels_int);
  // The floor keeps the divisor above zero when hi equals lo, or when an empty range makes hi - lo
  // minus infinity.
  const float delta = std::max((hi - lo) / std::max(levels, 1.0f), 1e-12f);

  // Below 2^24 every partial sum is an exact integer in f32, so an integer accumulator gives
  // the same value faster; above it the f32 accumulation order is what defines the result.
  const bool exact_int = static_cast<uint64_t>(levels_int) * pad < (uint64_t{1} << 24);
  uint64_t int_sum = 0;
  float float_sum = 0.0f;
  uint8_t codes[64];
  for (size_t w = 0; w < words_per_plane; ++w) {
    const float* chunk = x + w * 64;
    for (size_t e = 0; e < 64; ++e) {
      codes[e] = static_cast<uint8_t>(quantize_value(chunk[e], lo, delta, levels));
    }
    if (exact_int) {
      for (size_t e = 0; e < 64; ++e) int_sum += codes[e];
    } else {
      for (size_t e = 0; e < 64; ++e) float_sum += static_cast<float>(codes[e]);
    }
    // With 3 bits and 2 words per plane, code 5 at element 70 sets bit 6 of words 1 and 5.
    for (size_t p = 0; p < n_bits; ++p) {
      uint64_t word = 0;
      for (size_t e = 0; e < 64; ++e) word |= static_cast<uint64_t>((codes[e] >> p) & 1u) << e;
      out_code[p * words_per_plane + w] = word;
    }
  }
  RowFactors f;
  f.sumsq = sumsq;
  f.delta = delta;
  f.lo = lo;
  f.code_sum = exact_int ? static_cast<float>(int_sum) : float_sum;
  return f;
}

uint32_t assign_rotated(const float* r, std::span<const float> rotated_centroids, size_t pad) {
  if (pad == 0) return 0;
  const size_t k = rotated_centroids.size() / pad;
  const auto sq_dist = active_kernels().sq_dist_f32;
  uint32_t best = 0;
  float best_d = std::numeric_limits<float>::infinity();
  for (size_t c = 0; c < k; ++c) {
    const float d = sq_dist(r, rotated_centroids.data() + c * pad, pad);
    if (d < best_d) {
      best_d = d;
      best = static_cast<uint32_t>(c);
    }
  }
  return best;
}

}  // namespace korvane::codec
