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

// The same butterflies as the scalar transform: each output is exactly a + b or a - b of
// the same two inputs (float addition commutes exactly), so the bits agree.
void fwht(float* v, size_t n) {
  if (n < 8) {
    fwht_scalar(v, n);
    return;
  }
  // Stages h = 1, 2, 4 inside each 8-lane register: the partner is a lane permutation; the
  // lower member of each pair keeps x + y and the upper one takes y - x (= a - b).
  for (size_t i = 0; i < n; i += 8) {
    __m256 x = _mm256_loadu_ps(v + i);
    __m256 y = _mm256_permute_ps(x, 0xB1);  // [1,0,3,2]
    x = _mm256_blend_ps(_mm256_add_ps(x, y), _mm256_sub_ps(y, x), 0xAA);
    y = _mm256_permute_ps(x, 0x4E);  // [2,3,0,1]
    x = _mm256_blend_ps(_mm256_add_ps(x, y), _mm256_sub_ps(y, x), 0xCC);
    y = _mm256_permute2f128_ps(x, x, 1);
    x = _mm256_blend_ps(_mm256_add_ps(x, y), _mm256_sub_ps(y, x), 0xF0);
    _mm256_storeu_ps(v + i, x);
  }
  for (size_t h = 8; h < n; h <<= 1) {
    for (size_t g = 0; g < n; g += 2 * h) {
      float* lo = v + g;
      float* hi = v + g + h;
      for (size_t j = 0; j < h; j += 8) {
        const __m256 a = _mm256_loadu_ps(lo + j);
        const __m256 b = _mm256_loadu_ps(hi + j);
        _mm256_storeu_ps(lo + j, _mm256_add_ps(a, b));
        _mm256_storeu_ps(hi + j, _mm256_sub_ps(a, b));
      }
    }
  }
}

void multiply(float* v, const float* by, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), _mm256_loadu_ps(by + i)));
  }
  for (; i < n; ++i) v[i] *= by[i];
}

void scale(float* v, float s, size_t n) {
  const __m256 sv = _mm256_set1_ps(s);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), sv));
  for (; i < n; ++i) v[i] *= s;
}

void kac_walk(float* v, size_t dim) {
  const size_t half = dim / 2;
  const size_t offset = half + dim % 2;
  size_t j = 0;
  for (; j + 8 <= half; j += 8) {
    const __m256 a = _mm256_loadu_ps(v + j);
    const __m256 b = _mm256_loadu_ps(v + j + offset);
    _mm256_storeu_ps(v + j, _mm256_add_ps(a, b));
    _mm256_storeu_ps(v + j + offset, _mm256_sub_ps(a, b));
  }
  for (; j < half; ++j) {
    const float a = v[j];
    const float b = v[j + offset];
    v[j] = a + b;
    v[j + offset] = a - b;
  }
  if (dim % 2 == 1) v[half] *= 1.4142135f;
}

void rotate(const RotationPlan& p, float* v) {
  if (p.legacy) {
    for (size_t r = 0; r < p.n_rounds; ++r) {
      multiply(v, p.signs + r * p.sign_len, p.pad);
      fwht(v, p.pad);
      scale(v, p.legacy_scale, p.pad);
    }
    return;
  }
  const size_t dim = p.dim;
  const size_t t = p.trunc_dim;
  if (dim == t) {
    for (size_t r = 0; r < p.n_rounds; ++r) {
      multiply(v, p.signs + r * p.sign_len, dim);
      if (dim > 1) fwht(v, dim);
      scale(v, p.block_scale, dim);
    }
    return;
  }
  for (size_t r = 0; r < p.n_rounds; ++r) {
    multiply(v, p.signs + r * p.sign_len, dim);
    float* block = (r % 2 == 0) ? v : v + (dim - t);
    fwht(block, t);
    scale(block, p.block_scale, t);
    kac_walk(v, dim);
  }
  scale(v, 0.25f, dim);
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

void bitplane_dot_batch(const uint64_t* q, const uint64_t* codes, size_t n_rows, size_t n_bits,
                        size_t wpp, uint64_t* out) {
  const size_t stride = n_bits * wpp;
  for (size_t r = 0; r < n_rows; ++r) out[r] = bitplane_dot(q, codes + r * stride, n_bits, wpp);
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

constexpr Kernels kAvx2 = {
    "avx2",       rotate,       sq_dist_f32, bitplane_dot,   bitplane_dot_batch,
    byte_sq_dist, byte_dot_i16, dot_panels,  sq_dist_i8,     nullptr,
    internal::avx2_quantize_codes,
};

}  // namespace

namespace internal {
const Kernels& avx2_table() { return kAvx2; }
}  // namespace internal

}  // namespace korvane::codec
