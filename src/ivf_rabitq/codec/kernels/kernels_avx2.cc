// AVX2 + FMA + POPCNT kernels. Compiled with those flags alone; chosen at run time only on
// CPUs that have them. No shared inline helpers or standard templates live here, so no
// AVX2-compiled copy of common code can leak into the rest of the program.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec {

namespace {

void fwht_scalar(float* v, size_t n) {
  for (size_t h = 1; h < n; h <<= 1) {
    for (size_t g = 0; g < n; g += 2 * h) {
      for (size_t j = 0; j < h; ++j) {
        const float a = v[g + j];
        const float b = v[g + h + j];
        v[g + j] = a + b;
        v[g + h + j] = a - b;
      }
    }
  }
}

// The rotation performs exactly the portable kernel's f32 operations on every element, in the
// same order: each butterfly output is a + b or a - b of the same two inputs (float addition
// commutes exactly, so the bits agree), and each sign or scale is one multiplication. Blocks
// of up to 64 floats are transformed in eight registers, longer transforms finish with two
// stages per pass, and sign, scale and Kac passes are fused into neighbouring passes.

// Stages h = 1, 2, 4 inside one 8-lane register: the partner is a lane permutation; the lower
// member of each pair keeps x + y and the upper one takes y - x (= a - b).
inline __m256 fwht8(__m256 x) {
  __m256 y = _mm256_permute_ps(x, 0xB1);  // [1,0,3,2]
  x = _mm256_blend_ps(_mm256_add_ps(x, y), _mm256_sub_ps(y, x), 0xAA);
  y = _mm256_permute_ps(x, 0x4E);  // [2,3,0,1]
  x = _mm256_blend_ps(_mm256_add_ps(x, y), _mm256_sub_ps(y, x), 0xCC);
  y = _mm256_permute2f128_ps(x, x, 1);
  return _mm256_blend_ps(_mm256_add_ps(x, y), _mm256_sub_ps(y, x), 0xF0);
}

// The register stage pairing r[j] with r[j + S], then the wider ones (constants: the loops
// unroll and the array stays in registers).
template <size_t R, size_t S>
inline void cross_stages(__m256* r) {
  if constexpr (S < R) {
#pragma GCC unroll 8
    for (size_t i = 0; i < R / 2; ++i) {
      const size_t j = (i / S) * 2 * S + i % S;
      const __m256 a = r[j];
      const __m256 b = r[j + S];
      r[j] = _mm256_add_ps(a, b);
      r[j + S] = _mm256_sub_ps(a, b);
    }
    cross_stages<R, 2 * S>(r);
  }
}

template <size_t R>
inline void fwht_regs(__m256* r) {
#pragma GCC unroll 8
  for (size_t i = 0; i < R; ++i) r[i] = fwht8(r[i]);
  cross_stages<R, 1>(r);
}

// One block of 8 R floats: multiply by `by` (when given), transform, multiply by `scale`
// (when `scaled`).
template <size_t R>
void block_pass(float* v, const float* by, bool scaled, __m256 scale) {
  __m256 r[R];
#pragma GCC unroll 8
  for (size_t i = 0; i < R; ++i) {
    r[i] = _mm256_loadu_ps(v + 8 * i);
    if (by) r[i] = _mm256_mul_ps(r[i], _mm256_loadu_ps(by + 8 * i));
  }
  fwht_regs<R>(r);
#pragma GCC unroll 8
  for (size_t i = 0; i < R; ++i) {
    _mm256_storeu_ps(v + 8 * i, scaled ? _mm256_mul_ps(r[i], scale) : r[i]);
  }
}

// Multiplies v[0..n) by `by` (when given), applies the unnormalised transform of n (a power
// of two) floats and multiplies by `scale`.
void fwht_fused(float* v, size_t n, const float* by, float scale) {
  if (n < 8) {
    if (by) {
      for (size_t i = 0; i < n; ++i) v[i] *= by[i];
    }
    fwht_scalar(v, n);
    for (size_t i = 0; i < n; ++i) v[i] *= scale;
    return;
  }
  const __m256 sv = _mm256_set1_ps(scale);
  const size_t block = n < 64 ? n : 64;
  const bool single = block == n;
  for (size_t i = 0; i < n; i += block) {
    const float* b = by ? by + i : nullptr;
    switch (block) {
      case 8: block_pass<1>(v + i, b, single, sv); break;
      case 16: block_pass<2>(v + i, b, single, sv); break;
      case 32: block_pass<4>(v + i, b, single, sv); break;
      default: block_pass<8>(v + i, b, single, sv); break;
    }
  }
  // The remaining stages, two per pass while two remain; the last pass also scales.
  size_t h = block;
  while (h < n) {
    if (4 * h <= n) {
      const bool last = 4 * h == n;
      for (size_t g = 0; g < n; g += 4 * h) {
        float* p0 = v + g;
        for (size_t j = 0; j < h; j += 8) {
          const __m256 a0 = _mm256_loadu_ps(p0 + j);
          const __m256 a1 = _mm256_loadu_ps(p0 + h + j);
          const __m256 a2 = _mm256_loadu_ps(p0 + 2 * h + j);
          const __m256 a3 = _mm256_loadu_ps(p0 + 3 * h + j);
          const __m256 s01 = _mm256_add_ps(a0, a1);
          const __m256 d01 = _mm256_sub_ps(a0, a1);
          const __m256 s23 = _mm256_add_ps(a2, a3);
          const __m256 d23 = _mm256_sub_ps(a2, a3);
          __m256 b0 = _mm256_add_ps(s01, s23);
          __m256 b1 = _mm256_add_ps(d01, d23);
          __m256 b2 = _mm256_sub_ps(s01, s23);
          __m256 b3 = _mm256_sub_ps(d01, d23);
          if (last) {
            b0 = _mm256_mul_ps(b0, sv);
            b1 = _mm256_mul_ps(b1, sv);
            b2 = _mm256_mul_ps(b2, sv);
            b3 = _mm256_mul_ps(b3, sv);
          }
          _mm256_storeu_ps(p0 + j, b0);
          _mm256_storeu_ps(p0 + h + j, b1);
          _mm256_storeu_ps(p0 + 2 * h + j, b2);
          _mm256_storeu_ps(p0 + 3 * h + j, b3);
        }
      }
      h *= 4;
    } else {
      for (size_t j = 0; j < h; j += 8) {  // 2 h == n: the last stage
        const __m256 a = _mm256_loadu_ps(v + j);
        const __m256 b = _mm256_loadu_ps(v + h + j);
        _mm256_storeu_ps(v + j, _mm256_mul_ps(_mm256_add_ps(a, b), sv));
        _mm256_storeu_ps(v + h + j, _mm256_mul_ps(_mm256_sub_ps(a, b), sv));
      }
      h *= 2;
    }
  }
}

// All rounds of a power-of-two rotation of 8 R floats held in registers.
template <size_t R>
void rotate_in_registers(float* v, const float* signs, size_t sign_len, size_t n_rounds,
                         float scale) {
  const __m256 sv = _mm256_set1_ps(scale);
  __m256 r[R];
#pragma GCC unroll 8
  for (size_t i = 0; i < R; ++i) r[i] = _mm256_loadu_ps(v + 8 * i);
  for (size_t round = 0; round < n_rounds; ++round) {
    const float* by = signs + round * sign_len;
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) r[i] = _mm256_mul_ps(r[i], _mm256_loadu_ps(by + 8 * i));
    fwht_regs<R>(r);
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) r[i] = _mm256_mul_ps(r[i], sv);
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < R; ++i) _mm256_storeu_ps(v + 8 * i, r[i]);
}

void rotate_power_of_two(float* v, size_t n, const float* signs, size_t sign_len,
                         size_t n_rounds, float scale) {
  switch (n) {
    case 8: rotate_in_registers<1>(v, signs, sign_len, n_rounds, scale); return;
    case 16: rotate_in_registers<2>(v, signs, sign_len, n_rounds, scale); return;
    case 32: rotate_in_registers<4>(v, signs, sign_len, n_rounds, scale); return;
    case 64: rotate_in_registers<8>(v, signs, sign_len, n_rounds, scale); return;
    default: break;
  }
  for (size_t r = 0; r < n_rounds; ++r) fwht_fused(v, n, signs + r * sign_len, scale);
}

void multiply(float* v, const float* by, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), _mm256_loadu_ps(by + i)));
  }
  for (; i < n; ++i) v[i] *= by[i];
}

// The Kac walk over v[0..dim), then every element multiplied by next[i] (the next round's
// signs) or, after the last round, by 0.25 (the same single multiplication as a final scale
// pass).
void kac_walk_then(float* v, size_t dim, const float* next) {
  const size_t half = dim / 2;
  const size_t offset = half + dim % 2;
  const __m256 q = _mm256_set1_ps(0.25f);
  size_t j = 0;
  for (; j + 8 <= half; j += 8) {
    const __m256 a = _mm256_loadu_ps(v + j);
    const __m256 b = _mm256_loadu_ps(v + j + offset);
    const __m256 s_lo = next ? _mm256_loadu_ps(next + j) : q;
    const __m256 s_hi = next ? _mm256_loadu_ps(next + j + offset) : q;
    _mm256_storeu_ps(v + j, _mm256_mul_ps(_mm256_add_ps(a, b), s_lo));
    _mm256_storeu_ps(v + j + offset, _mm256_mul_ps(_mm256_sub_ps(a, b), s_hi));
  }
  for (; j < half; ++j) {
    const float a = v[j];
    const float b = v[j + offset];
    v[j] = (a + b) * (next ? next[j] : 0.25f);
    v[j + offset] = (a - b) * (next ? next[j + offset] : 0.25f);
  }
  if (dim % 2 == 1) {
    v[half] *= 1.4142135f;
    v[half] *= next ? next[half] : 0.25f;
  }
}

void rotate(const RotationPlan& p, float* v) {
  if (p.legacy) {
    rotate_power_of_two(v, p.pad, p.signs, p.sign_len, p.n_rounds, p.legacy_scale);
    return;
  }
  const size_t dim = p.dim;
  const size_t t = p.trunc_dim;
  if (dim == t) {
    rotate_power_of_two(v, dim, p.signs, p.sign_len, p.n_rounds, p.block_scale);
    return;
  }
  // Round 0's signs: the block's part inside its transform, the rest in one pass. Every
  // later round's signs, and the final 0.25, ride on the previous Kac walk.
  multiply(v + t, p.signs + t, dim - t);
  for (size_t r = 0; r < p.n_rounds; ++r) {
    const size_t start = (r % 2 == 0) ? 0 : dim - t;
    fwht_fused(v + start, t, r == 0 ? p.signs : nullptr, p.block_scale);
    const float* next = r + 1 < p.n_rounds ? p.signs + (r + 1) * p.sign_len : nullptr;
    kac_walk_then(v, dim, next);
  }
}

// Summation order documented in kernels.h; the unit test replays it in scalar code.
float sq_dist_f32(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_fmadd_ps(d, d, s0);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s2, s3), _mm256_add_ps(s1, s0));
  const __m128 x4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 x2 = _mm_add_ps(x4, _mm_movehl_ps(x4, x4));
  const __m128 x1 = _mm_add_ss(x2, _mm_shuffle_ps(x2, x2, 0x55));
  float sum = _mm_cvtss_f32(x1);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    const float sq = d * d;
    sum += sq;
  }
  return sum;
}

void sq_dist_f32_rows(const float* q, const float* rows, size_t n_rows, size_t n, float* out) {
  for (size_t r = 0; r < n_rows; ++r) out[r] = sq_dist_f32(q, rows + r * n, n);
}

uint64_t bitplane_dot(const uint64_t* q, const uint64_t* x, size_t n_bits, size_t wpp) {
  const uint64_t* q0 = q;
  const uint64_t* q1 = q + wpp;
  const uint64_t* q2 = q + 2 * wpp;
  const uint64_t* q3 = q + 3 * wpp;
  uint64_t total = 0;
  for (size_t i = 0; i < n_bits; ++i) {
    const uint64_t* xi = x + i * wpp;
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    for (size_t w = 0; w < wpp; ++w) {
      const uint64_t xw = xi[w];
      c0 += static_cast<uint64_t>(_mm_popcnt_u64(xw & q0[w]));
      c1 += static_cast<uint64_t>(_mm_popcnt_u64(xw & q1[w]));
      c2 += static_cast<uint64_t>(_mm_popcnt_u64(xw & q2[w]));
      c3 += static_cast<uint64_t>(_mm_popcnt_u64(xw & q3[w]));
    }
    total += (c0 + (c1 << 1) + (c2 << 2) + (c3 << 3)) << i;
  }
  return total;
}

// The batch treats a row code as one flat run of T = n_bits * wpp words, as the AVX-512 one
// does: the query planes are replicated along the run (word t meets query word t mod wpp)
// and each 64-bit lane is shifted by its plane (t / wpp) after counting. AVX2 has no
// 64-bit population count: each byte's count comes from two 16-entry table lookups (one
// per nibble), the four query planes' byte counts are weighted 1, 2, 4, 8 while still bytes
// (at most 8 x 15 = 120, no overflow), and one sum of absolute differences against zero adds
// the eight bytes of each lane. Exact integer arithmetic throughout.

// The largest row served by the replicated path (pad 8192 at 2 bits); longer rows go row by
// row through bitplane_dot.
constexpr size_t kMaxFlatWords = 256;

struct NibbleCounter {
  __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                   0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  __m256i low4 = _mm256_set1_epi8(0x0F);

  __m256i bytes(__m256i v) const {
    const __m256i lo = _mm256_and_si256(v, low4);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
  }

  // Per 64-bit lane: sum over j of popcount(x AND q_j) << j, shifted left by `shift`.
  __m256i weighted(__m256i x, const __m256i* qv, __m256i shift) const {
    const __m256i c0 = bytes(_mm256_and_si256(x, qv[0]));
    const __m256i c1 = bytes(_mm256_and_si256(x, qv[1]));
    const __m256i c2 = bytes(_mm256_and_si256(x, qv[2]));
    const __m256i c3 = bytes(_mm256_and_si256(x, qv[3]));
    __m256i w = _mm256_add_epi8(c2, _mm256_add_epi8(c3, c3));
    w = _mm256_add_epi8(c1, _mm256_add_epi8(w, w));
    w = _mm256_add_epi8(c0, _mm256_add_epi8(w, w));
    return _mm256_sllv_epi64(_mm256_sad_epu8(w, _mm256_setzero_si256()), shift);
  }
};

// The four lane sums of a, b, c, d, in that order.
__m256i reduce4(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_add_epi64(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  const __m256i cd = _mm256_add_epi64(_mm256_unpacklo_epi64(c, d), _mm256_unpackhi_epi64(c, d));
  // ab = (a01, b01, a23, b23), cd likewise: add the 128-bit halves across.
  return _mm256_add_epi64(_mm256_permute2x128_si256(ab, cd, 0x20),
                          _mm256_permute2x128_si256(ab, cd, 0x31));
}

uint64_t lane_sum(__m256i v) {
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(t)) +
         static_cast<uint64_t>(_mm_extract_epi64(t, 1));
}

__m256i load_words(const uint64_t* p, size_t n) {
  if (n >= 4) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  alignas(32) uint64_t w[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < n; ++i) w[i] = p[i];
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
}

void bitplane_dot_batch(const uint64_t* q, const uint64_t* codes, size_t n_rows, size_t n_bits,
                        size_t wpp, uint64_t* out) {
  const size_t T = n_bits * wpp;
  if (T == 0 || T > kMaxFlatWords) {
    for (size_t r = 0; r < n_rows; ++r) out[r] = bitplane_dot(q, codes + r * T, n_bits, wpp);
    return;
  }
  const NibbleCounter counter;
  // T of 1, 2 or 4 words: 4 / T whole rows share one register.
  const bool packed = T <= 4 && 4 % T == 0;
  const size_t lanes = packed ? 4 : (T + 3) / 4 * 4;
  alignas(32) uint64_t rep[4][kMaxFlatWords];
  alignas(32) uint64_t shift[kMaxFlatWords];
  for (size_t l = 0; l < lanes; ++l) {
    const size_t t = l % T;
    for (size_t j = 0; j < 4; ++j) rep[j][l] = (l < T || packed) ? q[j * wpp + t % wpp] : 0;
    shift[l] = t / wpp;
  }
  const auto load = [](const uint64_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  };
  size_t r = 0;
  if (packed) {
    const __m256i qv[4] = {load(rep[0]), load(rep[1]), load(rep[2]), load(rep[3])};
    const __m256i sh = load(shift);
    const auto at = [&](size_t row) {
      return counter.weighted(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + row * T)),
                              qv, sh);
    };
    if (T == 4) {
      for (; r + 4 <= n_rows; r += 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r),
                            reduce4(at(r), at(r + 1), at(r + 2), at(r + 3)));
      }
    } else if (T == 2) {
      // Two rows per register: lanes (r0, r0, r1, r1); pair sums of two registers give
      // (r0, r2, r1, r3).
      for (; r + 4 <= n_rows; r += 4) {
        const __m256i a = at(r);
        const __m256i b = at(r + 2);
        const __m256i s = _mm256_add_epi64(_mm256_unpacklo_epi64(a, b),
                                           _mm256_unpackhi_epi64(a, b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r),
                            _mm256_permute4x64_epi64(s, 0xD8));
      }
    } else {
      for (; r + 4 <= n_rows; r += 4) {  // one row per lane
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r), at(r));
      }
    }
    // The last rows, fewer than four, one at a time.
    for (; r < n_rows; ++r) {
      const __m256i x = load_words(codes + r * T, T);
      out[r] = lane_sum(counter.weighted(x, qv, sh));
    }
    return;
  }
  // Four rows at a time, each accumulated over its 4-word chunks (the last one zero-padded),
  // then reduced together.
  const size_t full = T / 4 * 4;
  for (; r + 4 <= n_rows; r += 4) {
    __m256i total[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
    for (size_t l = 0; l < lanes; l += 4) {
      const __m256i qv[4] = {load(rep[0] + l), load(rep[1] + l), load(rep[2] + l),
                             load(rep[3] + l)};
      const __m256i sh = load(shift + l);
      for (size_t v = 0; v < 4; ++v) {
        const uint64_t* x = codes + (r + v) * T + l;
        const __m256i xv = l < full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))
                                    : load_words(x, T - l);
        total[v] = _mm256_add_epi64(total[v], counter.weighted(xv, qv, sh));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r),
                        reduce4(total[0], total[1], total[2], total[3]));
  }
  for (; r < n_rows; ++r) {
    __m256i total = _mm256_setzero_si256();
    for (size_t l = 0; l < lanes; l += 4) {
      const __m256i qv[4] = {load(rep[0] + l), load(rep[1] + l), load(rep[2] + l),
                             load(rep[3] + l)};
      const __m256i xv = load_words(codes + r * T + l, l < full ? 4 : T - l);
      total = _mm256_add_epi64(total, counter.weighted(xv, qv, load(shift + l)));
    }
    out[r] = lane_sum(total);
  }
}

// Eight rows per step, with exactly the scalar operation order of estimator.cc (no fused
// multiply-add: the codec builds with -ffp-contract=off), so each lane equals the scalar
// result. The factors of eight rows (four registers, two rows each) are transposed inside
// the 128-bit halves into one register per factor, which leaves the rows in lane order
// (0, 2, 4, 6, 1, 3, 5, 7); the dot products are gathered in that order and the results put
// back. Dot products are converted through 32-bit integers: a block holding one of 2^31 or
// more (rows far longer than any index holds) takes the scalar loop.
template <bool kWithLb>
void estimate_formula_impl(const float* factors, const uint64_t* dots, size_t n,
                           const float* query, float* est, float* lb) {
  uint64_t high = 0;
  for (size_t i = 0; i < n; ++i) high |= dots[i];
  size_t r = 0;
  if ((high >> 31) == 0) {
    const __m256 q_sumsq = _mm256_set1_ps(query[0]);
    const __m256 q_delta = _mm256_set1_ps(query[1]);
    const __m256 q_lo = _mm256_set1_ps(query[2]);
    const __m256 q_code_sum = _mm256_set1_ps(query[3]);
    const __m256 d = _mm256_set1_ps(query[4]);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 six = _mm256_set1_ps(6.0f);
    const __m256 twelve = _mm256_set1_ps(12.0f);
    const __m256 q_var = _mm256_div_ps(_mm256_mul_ps(q_delta, q_delta), twelve);
    const __m256i take_a = _mm256_setr_epi32(0, 4, 0, 0, 2, 6, 0, 0);
    const __m256i take_b = _mm256_setr_epi32(0, 0, 0, 4, 0, 0, 2, 6);
    const __m256i back = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; r + 8 <= n; r += 8) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + r));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + r + 4));
      const __m256i j32 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, take_a),
                                             _mm256_permutevar8x32_epi32(b, take_b), 0xCC);
      const __m256 j = _mm256_cvtepi32_ps(j32);
      const float* f = factors + r * 4;
      const __m256 f0 = _mm256_loadu_ps(f);
      const __m256 f1 = _mm256_loadu_ps(f + 8);
      const __m256 f2 = _mm256_loadu_ps(f + 16);
      const __m256 f3 = _mm256_loadu_ps(f + 24);
      const __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(f0, f1));
      const __m256d t1 = _mm256_castps_pd(_mm256_unpackhi_ps(f0, f1));
      const __m256d t2 = _mm256_castps_pd(_mm256_unpacklo_ps(f2, f3));
      const __m256d t3 = _mm256_castps_pd(_mm256_unpackhi_ps(f2, f3));
      const __m256 x_sumsq = _mm256_castpd_ps(_mm256_unpacklo_pd(t0, t2));
      const __m256 x_delta = _mm256_castpd_ps(_mm256_unpackhi_pd(t0, t2));
      const __m256 x_lo = _mm256_castpd_ps(_mm256_unpacklo_pd(t1, t3));
      const __m256 x_code_sum = _mm256_castpd_ps(_mm256_unpackhi_pd(t1, t3));
      __m256 inner = _mm256_mul_ps(_mm256_mul_ps(d, x_lo), q_lo);
      inner = _mm256_add_ps(inner, _mm256_mul_ps(_mm256_mul_ps(q_lo, x_delta), x_code_sum));
      inner = _mm256_add_ps(inner, _mm256_mul_ps(_mm256_mul_ps(x_lo, q_delta), q_code_sum));
      inner = _mm256_add_ps(inner, _mm256_mul_ps(_mm256_mul_ps(x_delta, q_delta), j));
      const __m256 e = _mm256_sub_ps(_mm256_add_ps(x_sumsq, q_sumsq), _mm256_mul_ps(two, inner));
      _mm256_storeu_ps(est + r, _mm256_permutevar8x32_ps(e, back));
      if constexpr (kWithLb) {
        const __m256 x_var = _mm256_div_ps(_mm256_mul_ps(x_delta, x_delta), twelve);
        const __m256 var =
            _mm256_add_ps(_mm256_mul_ps(x_var, q_sumsq), _mm256_mul_ps(q_var, x_sumsq));
        // max(var, 0) yields the second operand for a NaN var, like std::max(0.0f, var).
        const __m256 sd = _mm256_sqrt_ps(_mm256_max_ps(var, _mm256_setzero_ps()));
        const __m256 l = _mm256_sub_ps(e, _mm256_mul_ps(six, sd));
        _mm256_storeu_ps(lb + r, _mm256_permutevar8x32_ps(l, back));
      }
    }
  }
  for (; r < n; ++r) {
    const float* f = factors + r * 4;
    const float j = static_cast<float>(dots[r]);
    const float inner = query[4] * f[2] * query[2] + query[2] * f[1] * f[3] +
                        f[2] * query[1] * query[3] + f[1] * query[1] * j;
    const float e = f[0] + query[0] - 2.0f * inner;
    const float var = f[1] * f[1] / 12.0f * query[0] + query[1] * query[1] / 12.0f * f[0];
    const float v = 0.0f < var ? var : 0.0f;
    est[r] = e;
    if constexpr (kWithLb) lb[r] = e - 6.0f * _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v)));
  }
}

void estimate_formula(const float* factors, const uint64_t* dots, size_t n, const float* query,
                      float* est, float* lb) {
  if (lb != nullptr) {
    estimate_formula_impl<true>(factors, dots, n, query, est, lb);
  } else {
    estimate_formula_impl<false>(factors, dots, n, query, est, lb);
  }
}

uint64_t hsum_epi32_u64(__m256i v) {
  const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v));
  const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1));
  const __m256i s = _mm256_add_epi64(lo, hi);
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(t)) +
         static_cast<uint64_t>(_mm_extract_epi64(t, 1));
}

uint64_t byte_sq_dist(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t total = 0;
  size_t i = 0;
  // Each 32-byte step adds at most 4 * 255^2 to a 32-bit lane; flushing every 4096 steps
  // keeps lanes below 2^31.
  while (i + 32 <= n) {
    __m256i acc = _mm256_setzero_si256();
    for (size_t steps = 0; steps < 4096 && i + 32 <= n; ++steps, i += 32) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      const __m256i a0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(va));
      const __m256i a1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(va, 1));
      const __m256i b0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(vb));
      const __m256i b1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(vb, 1));
      const __m256i d0 = _mm256_sub_epi16(a0, b0);
      const __m256i d1 = _mm256_sub_epi16(a1, b1);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d0, d0));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d1, d1));
    }
    total += hsum_epi32_u64(acc);
  }
  for (; i < n; ++i) {
    const int64_t d = static_cast<int64_t>(a[i]) - static_cast<int64_t>(b[i]);
    total += static_cast<uint64_t>(d * d);
  }
  return total;
}

int64_t hsum_epi32_i64(__m256i v) {
  const __m256i lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v));
  const __m256i hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1));
  const __m256i s = _mm256_add_epi64(lo, hi);
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return _mm_cvtsi128_si64(t) + _mm_extract_epi64(t, 1);
}

int64_t byte_dot_i16(const uint8_t* bytes, const int16_t* p, size_t n) {
  int64_t total = 0;
  const __m256i bias = _mm256_set1_epi16(128);
  size_t i = 0;
  // One madd lane adds at most 2 * 32767 * 128 per step; 128 steps stay below 2^31.
  while (i + 16 <= n) {
    __m256i acc = _mm256_setzero_si256();
    for (size_t steps = 0; steps < 128 && i + 16 <= n; ++steps, i += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const __m256i centred = _mm256_sub_epi16(_mm256_cvtepu8_epi16(b), bias);
      const __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(centred, pv));
    }
    total += hsum_epi32_i64(acc);
  }
  for (; i < n; ++i) {
    total += static_cast<int64_t>(p[i]) * (static_cast<int64_t>(bytes[i]) - 128);
  }
  return total;
}

// Four rows against one 16-wide panel per pass: 8 accumulators, each panel element loaded
// once per four rows.
void dot_panels(const float* const* rows, size_t n_rows, const float* panels, size_t n_panels,
                size_t dim, float* out, size_t out_stride) {
  for (size_t r0 = 0; r0 < n_rows; r0 += 4) {
    const size_t nr = n_rows - r0 < 4 ? n_rows - r0 : 4;
    const float* x[4];
    for (size_t i = 0; i < 4; ++i) x[i] = rows[r0 + (i < nr ? i : 0)];
    for (size_t p = 0; p < n_panels; ++p) {
      const float* panel = panels + p * dim * 16;
      __m256 a00 = _mm256_setzero_ps(), a01 = _mm256_setzero_ps();
      __m256 a10 = _mm256_setzero_ps(), a11 = _mm256_setzero_ps();
      __m256 a20 = _mm256_setzero_ps(), a21 = _mm256_setzero_ps();
      __m256 a30 = _mm256_setzero_ps(), a31 = _mm256_setzero_ps();
      for (size_t t = 0; t < dim; ++t) {
        const __m256 c0 = _mm256_loadu_ps(panel + t * 16);
        const __m256 c1 = _mm256_loadu_ps(panel + t * 16 + 8);
        __m256 b = _mm256_broadcast_ss(x[0] + t);
        a00 = _mm256_fmadd_ps(b, c0, a00);
        a01 = _mm256_fmadd_ps(b, c1, a01);
        b = _mm256_broadcast_ss(x[1] + t);
        a10 = _mm256_fmadd_ps(b, c0, a10);
        a11 = _mm256_fmadd_ps(b, c1, a11);
        b = _mm256_broadcast_ss(x[2] + t);
        a20 = _mm256_fmadd_ps(b, c0, a20);
        a21 = _mm256_fmadd_ps(b, c1, a21);
        b = _mm256_broadcast_ss(x[3] + t);
        a30 = _mm256_fmadd_ps(b, c0, a30);
        a31 = _mm256_fmadd_ps(b, c1, a31);
      }
      const __m256 acc[4][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};
      for (size_t i = 0; i < nr; ++i) {
        float* o = out + (r0 + i) * out_stride + p * 16;
        _mm256_storeu_ps(o, acc[i][0]);
        _mm256_storeu_ps(o + 8, acc[i][1]);
      }
    }
  }
}

float sq_dist_i8(const int8_t* q, float step, const float* c, size_t n) {
  const __m256 sv = _mm256_set1_ps(step);
  __m256 a0 = _mm256_setzero_ps();
  __m256 a1 = _mm256_setzero_ps();
  size_t t = 0;
  for (; t + 16 <= n; t += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + t));
    const __m256 v0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), sv);
    const __m128i b_hi = _mm_srli_si128(b, 8);
    const __m256 v1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b_hi)), sv);
    const __m256 d0 = _mm256_sub_ps(v0, _mm256_loadu_ps(c + t));
    const __m256 d1 = _mm256_sub_ps(v1, _mm256_loadu_ps(c + t + 8));
    a0 = _mm256_fmadd_ps(d0, d0, a0);
    a1 = _mm256_fmadd_ps(d1, d1, a1);
  }
  const __m256 s = _mm256_add_ps(a0, a1);
  const __m128 x4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 x2 = _mm_add_ps(x4, _mm_movehl_ps(x4, x4));
  float sum = _mm_cvtss_f32(_mm_add_ss(x2, _mm_shuffle_ps(x2, x2, 0x55)));
  for (; t < n; ++t) {
    const float v = static_cast<float>(q[t]) * step;
    const float d = v - c[t];
    sum += d * d;
  }
  return sum;
}

float centre_terms(const float* norms, float* dots, size_t k) {
  __m256 lo = _mm256_set1_ps(__builtin_inff());
  size_t c = 0;
  for (; c + 8 <= k; c += 8) {
    const __m256 d = _mm256_loadu_ps(dots + c);
    const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(norms + c), _mm256_add_ps(d, d));
    _mm256_storeu_ps(dots + c, v);
    lo = _mm256_min_ps(v, lo);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, lo);
  float lowest = lanes[0];
  for (size_t i = 1; i < 8; ++i) lowest = lanes[i] < lowest ? lanes[i] : lowest;
  for (; c < k; ++c) {
    dots[c] = norms[c] - (dots[c] + dots[c]);
    lowest = dots[c] < lowest ? dots[c] : lowest;
  }
  return lowest;
}

size_t select_not_above(const float* v, size_t k, float limit, uint32_t* out) {
  const __m256 lim = _mm256_set1_ps(limit);
  size_t n = 0;
  size_t c = 0;
  for (; c + 8 <= k; c += 8) {
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + c), lim, _CMP_LE_OQ)));
    while (mask != 0) {
      out[n++] = static_cast<uint32_t>(c + static_cast<size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
  for (; c < k; ++c) {
    if (v[c] <= limit) out[n++] = static_cast<uint32_t>(c);
  }
  return n;
}

// Unsigned row bytes times signed query bytes: maddubs forms the 16-bit sums of neighbouring
// products (at most 2 x 255 x 63, no saturation), madd widens them to 32 bits. Four rows run
// side by side and share one horizontal reduction.
int32_t dot_i8_u8_tail(const int8_t* q, const uint8_t* c, size_t from, size_t n) {
  int32_t sum = 0;
  for (size_t t = from; t < n; ++t) sum += int32_t{q[t]} * int32_t{c[t]};
  return sum;
}

void dot_i8_u8_rows(const int8_t* q, const uint8_t* rows, size_t n_rows, size_t n,
                    int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  const size_t full = n / 32 * 32;
  auto step = [&](const uint8_t* c, size_t t, __m256i qv, __m256i acc) {
    const __m256i p =
        _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + t)), qv);
    return _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
  };
  size_t r = 0;
  for (; r + 4 <= n_rows; r += 4) {
    const uint8_t* c = rows + r * n;
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    __m256i a2 = _mm256_setzero_si256();
    __m256i a3 = _mm256_setzero_si256();
    for (size_t t = 0; t < full; t += 32) {
      const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + t));
      a0 = step(c, t, qv, a0);
      a1 = step(c + n, t, qv, a1);
      a2 = step(c + 2 * n, t, qv, a2);
      a3 = step(c + 3 * n, t, qv, a3);
    }
    // Lane sums of the four accumulators: (a0 a1 a0 a1 | ...) pairs, then quads, then halves.
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    alignas(16) int32_t v[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), sums);
    for (size_t i = 0; i < 4; ++i) out[r + i] = v[i] + dot_i8_u8_tail(q, c + i * n, full, n);
  }
  for (; r < n_rows; ++r) {
    const uint8_t* c = rows + r * n;
    __m256i acc = _mm256_setzero_si256();
    for (size_t t = 0; t < full; t += 32) {
      acc = step(c, t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + t)), acc);
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    out[r] = _mm_cvtsi128_si32(s) + dot_i8_u8_tail(q, c, full, n);
  }
}

// Block-layout scoring (block_codes.h). The tables of one 16-element chunk come from its
// 4-bit codes: each plane's 16 bits are spread to one byte per element (0 or 1 << plane) and
// added, then for each group of 4 elements t[m] = sum over e of (code e AND -(bit e of m)),
// four shuffles and masks. One register makes the tables of groups g (low half) and g + 4
// (high half) of a 32-element run.
void nibble_tables(const uint64_t* q, size_t wpp, uint8_t* tables) {
  // Byte k of each half takes source byte k / 8 (of the 32-bit run), then keeps bit k % 8.
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
  const __m256i pick_mask[4] = {
      _mm256_set1_epi64x(static_cast<int64_t>(0xFF00FF00FF00FF00ull)),  // bit 0 of m
      _mm256_set1_epi64x(static_cast<int64_t>(0xFFFF0000FFFF0000ull)),  // bit 1
      _mm256_set1_epi64x(static_cast<int64_t>(0xFFFFFFFF00000000ull)),  // bit 2
      _mm256_setr_epi64x(0, -1, 0, -1)};                               // bit 3
  for (size_t w = 0; w < wpp; ++w) {
    for (size_t half = 0; half < 2; ++half) {
      __m256i code = _mm256_setzero_si256();
      for (size_t j = 0; j < 4; ++j) {
        const uint32_t bits = static_cast<uint32_t>(q[j * wpp + w] >> (32 * half));
        __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int32_t>(bits)), spread);
        b = _mm256_cmpeq_epi8(_mm256_and_si256(b, bit), bit);
        code = _mm256_add_epi8(code, _mm256_and_si256(b, _mm256_set1_epi8(static_cast<char>(1 << j))));
      }
      // Lane halves: elements 0..15 (groups 0..3) and 16..31 (groups 4..7) of this run.
      uint8_t* out = tables + 16 * (16 * w + 8 * half);
      for (size_t g = 0; g < 4; ++g) {
        __m256i t = _mm256_setzero_si256();
        for (size_t e = 0; e < 4; ++e) {
          const __m256i from = _mm256_set1_epi8(static_cast<char>(4 * g + e));
          t = _mm256_add_epi8(t, _mm256_and_si256(_mm256_shuffle_epi8(code, from), pick_mask[e]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g), _mm256_castsi256_si128(t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (g + 4)),
                         _mm256_extracti128_si256(t, 1));
      }
    }
  }
}

// Blocks are scored two at a time, so that each table register serves 64 rows. Per plane, two
// code bytes (four groups) per step give four lookups whose sum per byte is at most
// 4 x 60 = 240. The 16-bit lanes add neighbouring bytes: `mixed` collects low + 256 x high
// (mod 2^16) and `high` the odd bytes alone, so even = mixed - 256 x high is exact while a
// row's plane sum stays below 2^16; a plane is therefore summed in runs of at most 256 bytes
// (256 / 2 steps x 240 < 2^16) before it is widened to 32 bits. By the block layout the even
// bytes are rows 0..15 and the odd ones rows 16..31, in order.
struct BlockSums {
  __m256i r0 = _mm256_setzero_si256();  // rows 0..7, 32-bit
  __m256i r1 = _mm256_setzero_si256();  // rows 8..15
  __m256i r2 = _mm256_setzero_si256();  // rows 16..23
  __m256i r3 = _mm256_setzero_si256();  // rows 24..31

  // Adds the run's 16-bit sums, shifted left by `shift`.
  void add(__m256i mixed, __m256i high, __m128i shift) {
    const __m256i even = _mm256_sub_epi16(mixed, _mm256_slli_epi16(high, 8));
    const auto widen = [&](__m128i v) { return _mm256_sll_epi32(_mm256_cvtepu16_epi32(v), shift); };
    r0 = _mm256_add_epi32(r0, widen(_mm256_castsi256_si128(even)));
    r1 = _mm256_add_epi32(r1, widen(_mm256_extracti128_si256(even, 1)));
    r2 = _mm256_add_epi32(r2, widen(_mm256_castsi256_si128(high)));
    r3 = _mm256_add_epi32(r3, widen(_mm256_extracti128_si256(high, 1)));
  }

  void store(uint64_t* dst) const {
    const __m256i r[4] = {r0, r1, r2, r3};
    for (size_t k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * k),
                          _mm256_cvtepu32_epi64(_mm256_castsi256_si128(r[k])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * k + 4),
                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(r[k], 1)));
    }
  }
};

constexpr size_t kBlockPrefetchBytes = 4096;

template <size_t kBlocks>
void score_blocks(const uint8_t* tables, const uint8_t* blocks, size_t bytes, size_t n_bits,
                  size_t plane_bytes, uint64_t* out) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const auto table = [&](size_t g) {
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16 * g)));
  };
  // The sum of four lookups: bytes b and b + 1 of the plane at p.
  const auto step = [&](const uint8_t* p, __m256i t0, __m256i t1, __m256i t2, __m256i t3) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i s0 =
        _mm256_add_epi8(_mm256_shuffle_epi8(t0, _mm256_and_si256(x0, low4)),
                        _mm256_shuffle_epi8(t1, _mm256_and_si256(_mm256_srli_epi16(x0, 4), low4)));
    const __m256i s1 =
        _mm256_add_epi8(_mm256_shuffle_epi8(t2, _mm256_and_si256(x1, low4)),
                        _mm256_shuffle_epi8(t3, _mm256_and_si256(_mm256_srli_epi16(x1, 4), low4)));
    return _mm256_add_epi8(s0, s1);
  };
  // The blocks 4 KB ahead are asked for while these are scored: a cluster's blocks are read
  // once, in order, usually from memory, and the hardware's stream prefetch stops at each
  // page boundary. Prefetches never fault, so reading past the end is harmless.
  for (size_t off = 0; off < kBlocks * bytes; off += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(blocks) + kBlockPrefetchBytes + off, _MM_HINT_T0);
  }
  BlockSums sums[kBlocks];
  for (size_t i = 0; i < n_bits; ++i) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(i));
    const size_t plane = 32 * plane_bytes * i;
    for (size_t run = 0; run < plane_bytes; run += 256) {
      const size_t end = plane_bytes - run < 256 ? plane_bytes : run + 256;
      __m256i mixed[kBlocks], high[kBlocks];
      for (size_t k = 0; k < kBlocks; ++k) mixed[k] = high[k] = _mm256_setzero_si256();
      for (size_t b = run; b < end; b += 2) {
        const __m256i t0 = table(2 * b), t1 = table(2 * b + 1);
        const __m256i t2 = table(2 * b + 2), t3 = table(2 * b + 3);
        for (size_t k = 0; k < kBlocks; ++k) {
          const __m256i s = step(blocks + k * bytes + plane + 32 * b, t0, t1, t2, t3);
          mixed[k] = _mm256_add_epi16(mixed[k], s);
          high[k] = _mm256_add_epi16(high[k], _mm256_srli_epi16(s, 8));
        }
      }
      for (size_t k = 0; k < kBlocks; ++k) sums[k].add(mixed[k], high[k], shift);
    }
  }
  for (size_t k = 0; k < kBlocks; ++k) sums[k].store(out + 32 * k);
}

void bitplane_dot_blocks(const uint8_t* tables, const uint8_t* blocks, size_t n_blocks,
                         size_t n_bits, size_t wpp, uint64_t* out) {
  const size_t plane_bytes = 8 * wpp;
  const size_t bytes = 32 * plane_bytes * n_bits;
  size_t blk = 0;
  for (; blk + 2 <= n_blocks; blk += 2) {
    score_blocks<2>(tables, blocks + blk * bytes, bytes, n_bits, plane_bytes, out + 32 * blk);
  }
  if (blk < n_blocks) {
    score_blocks<1>(tables, blocks + blk * bytes, bytes, n_bits, plane_bytes, out + 32 * blk);
  }
}

constexpr Kernels kAvx2 = {
    "avx2",       rotate,       sq_dist_f32, bitplane_dot,   bitplane_dot_batch,
    byte_sq_dist, byte_dot_i16, dot_panels,  sq_dist_i8,     estimate_formula,
    internal::avx2_quantize_codes, centre_terms, select_not_above, sq_dist_f32_rows,
    dot_i8_u8_rows, nibble_tables,  bitplane_dot_blocks,
};

}  // namespace

namespace internal {
const Kernels& avx2_table() { return kAvx2; }
}  // namespace internal

}  // namespace korvane::codec
