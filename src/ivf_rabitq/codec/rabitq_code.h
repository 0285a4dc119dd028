// RaBitQ row codes: scalar quantization of a rotated residual into n_bits bit planes plus
// four correction factors (RowFactors), and the nearest-centroid choice for one new row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::codec {

// Per-row factors, stored as four little-endian f32 in this order (16 bytes per row).
struct RowFactors {
  float sumsq = 0.0f;     // squared norm of the residual over the statistics range
  float delta = 0.0f;     // quantization step
  float lo = 0.0f;        // value represented by code 0
  float code_sum = 0.0f;  // sum of all pad code values, as f32
};
static_assert(sizeof(RowFactors) == 16);

// Clipping width in standard deviations for 1..4 bits; 5..8 bits do not clip.
inline constexpr float kClipSigmas[4] = {2.0f, 2.5f, 3.0f, 3.5f};

// n_bits as stored: 0 becomes 1, above 8 becomes 8.
inline size_t clamp_n_bits(size_t n_bits) { return n_bits == 0 ? 1 : (n_bits > 8 ? 8 : n_bits); }

// Number of u64 words of one row code.
inline size_t code_words(size_t n_bits, size_t words_per_plane) { return n_bits * words_per_plane; }

// Quantizes the rotated residual `x` (words_per_plane * 64 floats) into `out_code`
// (n_bits * words_per_plane words, plane-major: bit p of element e's code is bit e % 64 of
// word p * words_per_plane + e / 64) and returns its factors. Statistics are taken over the
// first min(pad, stats_len) elements; every element, padding included, gets a code. NaN
// elements get code 0. n_bits must be 1..8 (callers clamp with clamp_n_bits). Allocates
// nothing; thread-safe (writes only `out_code`).
RowFactors encode_row(const float* x, size_t stats_len, size_t n_bits, size_t words_per_plane,
                      uint64_t* out_code);

// Index of the rotated centroid (k rows of `pad` floats in `rotated_centroids`) nearest to
// `r` (pad floats) by squared distance with the selected kernel; the first strict minimum
// wins, so ties go to the lowest index. 0 when there are no centroids. NaN distances never
// win.
uint32_t assign_rotated(const float* r, std::span<const float> rotated_centroids, size_t pad);

}  // namespace korvane::codec
