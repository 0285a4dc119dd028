// The random orthogonal rotation applied to every vector before it is coded: random sign
// flips, fast Walsh-Hadamard transforms and (for dimensions that are not powers of two) a
// Kac walk. O(pad log pad) per vector; no matrix is ever formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec {

// Mixed into the build seed before drawing rotation signs; part of the on-disk meaning of
// every code, so it never changes.
inline constexpr uint64_t kRotationSeedSalt = 0x5241424954513171ULL;

// Which padding and mixing rule a segment's codes were written with. Chosen by the segment's
// format version: Current for version 2 and above, Legacy for version 1 and below.
enum class RotatorKind : uint8_t { kLegacy = 0, kCurrent = 1 };

// `pad` for `dim` under `kind`: Current rounds up to a multiple of 64, Legacy to a power of
// two; both at least 64.
size_t rotated_pad(size_t dim, RotatorKind kind);
// Largest power of two not above `dim` (1 when dim is 0).
size_t trunc_dim_for(size_t dim);

// Immutable after construction; safe to share read-only between threads.
class Rotator {
 public:
  // Draws the signs from the xorshift stream seeded with (seed ^ kRotationSeedSalt) | 1:
  // Current takes 4 vectors of `dim` signs, Legacy 2 vectors of `pad` signs, in that order.
  Rotator(size_t dim, uint64_t seed, RotatorKind kind);

  size_t dim() const { return dim_; }
  size_t pad() const { return pad_; }
  size_t words_per_plane() const { return pad_ / 64; }
  size_t trunc_dim() const { return trunc_dim_; }  // 0 for Legacy
  RotatorKind kind() const { return kind_; }
  float block_scale() const { return block_scale_; }    // 0 for Legacy
  float legacy_scale() const { return legacy_scale_; }  // 0 for Current
  // The element count over which code statistics are taken: dim (Current) or pad (Legacy).
  size_t stats_len() const { return kind_ == RotatorKind::kCurrent ? dim_ : pad_; }
  // Sign vector `round` (+1.0f / -1.0f entries).
  std::span<const float> signs(size_t round) const;
  size_t n_sign_vectors() const { return n_rounds_; }

  // Writes the rotation of `src` into `out` (pad() floats): copies min(src.size(), dim())
  // elements, zero-fills the rest, rotates in place. `out` must not overlap `src`. Uses the
  // process's selected kernels; the result is identical with every kernel table.
  void rotate(std::span<const float> src, float* out) const;
  // The same with an explicit kernel table (tests and benchmarks).
  void rotate(std::span<const float> src, float* out, const Kernels& kernels) const;
  // Rotates k vectors of dim() floats (row-major) into k * pad() floats.
  std::vector<float> rotate_rows(std::span<const float> rows, size_t k) const;

 private:
  RotationPlan plan() const;

  size_t dim_;
  size_t pad_;
  size_t trunc_dim_;
  size_t n_rounds_;
  float legacy_scale_;
  float block_scale_;
  RotatorKind kind_;
  std::vector<float> signs_;  // n_rounds_ vectors back to back
};

}  // namespace korvane::codec
