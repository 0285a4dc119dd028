/*
 * Turns a dimension, a seed and a kind into the sign vectors and scale factors of one fixed
 * rotation, then applies that rotation to vectors. The constructor derives all the state, and
 * later calls only read it. To rotate, the input is copied into a padded buffer, and a plan of
 * sizes, scales and a sign pointer goes to a kernel table that works on the buffer in place.
 */
#include "ivf_rabitq/codec/rotator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ivf_rabitq/base/hash.h"

namespace korvane::codec {

size_t rotated_pad(size_t dim, RotatorKind kind) {
  size_t pad = 64;
  if (kind == RotatorKind::kCurrent) {
    // Dim 65 gives (65 + 63) / 64 * 64 = 128; the max matters only for dim 0, which would
    // otherwise get no padding at all.
    pad = std::max<size_t>(64, (dim + 63) / 64 * 64);
  } else {
    while (pad < dim) pad <<= 1;
  }
  return pad;
}

size_t trunc_dim_for(size_t dim) {
  if (dim == 0) return 1;
  // Comparing with dim / 2 stops t before it can overflow: for dim 100, t = 32 still doubles (32
  // <= 50) and 64 stops.
  size_t t = 1;
  while (t <= dim / 2) t <<= 1;
  return t;
}

Rotator::Rotator(size_t dim, uint64_t seed, RotatorKind kind)
    : dim_(dim),
      pad_(rotated_pad(dim, kind)),
      trunc_dim_(kind == RotatorKind::kCurrent ? trunc_dim_for(dim) : 0),
      n_rounds_(kind == RotatorKind::kCurrent ? 4 : 2),
      legacy_scale_(kind == RotatorKind::kLegacy ? 1.0f / std::sqrt(static_cast<float>(pad_))
                                                 : 0.0f),
      block_scale_(kind == RotatorKind::kCurrent
                       ? 1.0f / std::sqrt(static_cast<float>(trunc_dim_))
                       : 0.0f),
      kind_(kind) {
  const size_t sign_len = kind == RotatorKind::kCurrent ? dim_ : pad_;
  signs_.resize(n_rounds_ * sign_len);
  // An xorshift generator never leaves state zero, so the low bit is forced on.
  XorShift64 rng((seed ^ kRotationSeedSalt) | 1);
  for (float& s : signs_) s = (rng.next() & 1) ? -1.0f : 1.0f;
}

std::span<const float> Rotator::signs(size_t round) const {
  const size_t len = signs_.size() / n_rounds_;
  return std::span<const float>(signs_).subspan(round * len, len);
}

RotationPlan Rotator::plan() const {
  RotationPlan p;
  // Borrowed pointer: a plan is valid only while this Rotator is alive.
  p.signs = signs_.data();
  p.n_rounds = n_rounds_;
  p.sign_len = signs_.size() / n_rounds_;
  p.dim = dim_;
  p.pad = pad_;
  p.trunc_dim = trunc_dim_;
  p.block_scale = block_scale_;
  p.legacy_scale = legacy_scale_;
  p.legacy = kind_ == RotatorKind::kLegacy;
  return p;
}

void Rotator::rotate(std::span<const float> src, float* out, const Kernels& kernels) const {
  const size_t n = std::min(src.size(), dim_);
  if (n > 0) std::memcpy(out, src.data(), n * sizeof(float));
  std::fill(out + n, out + pad_, 0.0f);
  if (dim_ == 0) return;  // nothing to rotate; the plan's block offsets assume dim >= 1
  kernels.rotate(plan(), out);
}

void Rotator::rotate(std::span<const float> src, float* out) const {
  rotate(src, out, active_kernels());
}

std::vector<float> Rotator::rotate_rows(std::span<const float> rows, size_t k) const {
  std::vector<float> out(k * pad_);
  for (size_t c = 0; c < k; ++c) {
    // Clamped so that rows shorter than k * dim_ yield empty or partial inputs, which rotate()
    // zero-fills.
    const size_t begin = std::min(rows.size(), c * dim_);
    const size_t len = std::min(dim_, rows.size() - begin);
    rotate(rows.subspan(begin, len), out.data() + c * pad_);
  }
  return out;
}

}  // namespace korvane::codec
