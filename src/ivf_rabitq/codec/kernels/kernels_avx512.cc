// AVX-512 VPOPCNTDQ bit-plane kernels: eight 64-bit population counts per instruction.
// Exact integer arithmetic, so the results equal the portable kernel's.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec::internal {

namespace {

__mmask8 tail_mask(size_t n) { return static_cast<__mmask8>((1u << n) - 1u); }

// sum_j popcount(x AND q_j) << j, lane by lane.
__m512i weighted_counts(__m512i x, __m512i q0, __m512i q1, __m512i q2, __m512i q3) {
  __m512i acc = _mm512_popcnt_epi64(_mm512_and_si512(x, q0));
  acc = _mm512_add_epi64(acc, _mm512_slli_epi64(_mm512_popcnt_epi64(_mm512_and_si512(x, q1)), 1));
  acc = _mm512_add_epi64(acc, _mm512_slli_epi64(_mm512_popcnt_epi64(_mm512_and_si512(x, q2)), 2));
  acc = _mm512_add_epi64(acc, _mm512_slli_epi64(_mm512_popcnt_epi64(_mm512_and_si512(x, q3)), 3));
  return acc;
}

// Lane sums of eight registers, sum of c[i] in lane i: three rounds of pairwise additions
// (within 128-bit blocks, then across blocks) instead of eight separate reductions.
__m512i reduce8(const __m512i* c) {
  __m512i s[4];
  for (size_t v = 0; v < 4; ++v) {
    s[v] = _mm512_add_epi64(_mm512_unpacklo_epi64(c[2 * v], c[2 * v + 1]),
                            _mm512_unpackhi_epi64(c[2 * v], c[2 * v + 1]));
  }
  const __m512i t0 = _mm512_add_epi64(_mm512_shuffle_i64x2(s[0], s[1], 0x88),
                                      _mm512_shuffle_i64x2(s[0], s[1], 0xDD));
  const __m512i t1 = _mm512_add_epi64(_mm512_shuffle_i64x2(s[2], s[3], 0x88),
                                      _mm512_shuffle_i64x2(s[2], s[3], 0xDD));
  return _mm512_add_epi64(_mm512_shuffle_i64x2(t0, t1, 0x88), _mm512_shuffle_i64x2(t0, t1, 0xDD));
}

// Software prefetch of the eight rows (8 T words) that sit kPrefetchBytes beyond `rows`:
// the scan reads codes front to back, and asking early keeps several lines in flight while
// the current rows are counted. Prefetches never fault, so reading past the end is harmless.
constexpr size_t kPrefetchBytes = 4096;
inline void prefetch_rows(const uint64_t* rows, size_t T) {
  const char* p = reinterpret_cast<const char*>(rows) + kPrefetchBytes;
  for (size_t b = 0; b < 64 * T; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
}

// The largest row length (n_bits * words_per_plane words) served by the replicated-query
// batch path: pad up to 8192 at 2 bits. Longer rows use the per-plane path.
constexpr size_t kMaxFlatWords = 256;

}  // namespace

// Per row: for each plane i, eight words at a time (the last group masked), weighted counts
// against the four query planes, shifted by i.
uint64_t avx512_bitplane_dot(const uint64_t* q, const uint64_t* x, size_t n_bits, size_t wpp) {
  __m512i total = _mm512_setzero_si512();
  for (size_t w = 0; w < wpp; w += 8) {
    const size_t left = wpp - w;
    const __mmask8 m = left >= 8 ? static_cast<__mmask8>(0xFF) : tail_mask(left);
    const __m512i q0 = _mm512_maskz_loadu_epi64(m, q + w);
    const __m512i q1 = _mm512_maskz_loadu_epi64(m, q + wpp + w);
    const __m512i q2 = _mm512_maskz_loadu_epi64(m, q + 2 * wpp + w);
    const __m512i q3 = _mm512_maskz_loadu_epi64(m, q + 3 * wpp + w);
    for (size_t i = 0; i < n_bits; ++i) {
      const __m512i xv = _mm512_maskz_loadu_epi64(m, x + i * wpp + w);
      const __m512i c = weighted_counts(xv, q0, q1, q2, q3);
      const __m128i shift = _mm_cvtsi64_si128(static_cast<long long>(i));
      total = _mm512_add_epi64(total, _mm512_sll_epi64(c, shift));
    }
  }
  return static_cast<uint64_t>(_mm512_reduce_add_epi64(total));
}

// Batch: the row code is treated as one flat run of T = n_bits * wpp words. The query is
// replicated along that run (word t meets query word t mod wpp) and each lane carries the
// shift of its plane (t / wpp), so one AND + popcount per query plane covers every row plane
// at once. When T divides 8, several whole rows share one register.
void avx512_bitplane_dot_batch(const uint64_t* q, const uint64_t* codes, size_t n_rows,
                               size_t n_bits, size_t wpp, uint64_t* out) {
  const size_t T = n_bits * wpp;
  if (T == 0 || T > kMaxFlatWords) {
    for (size_t r = 0; r < n_rows; ++r) out[r] = avx512_bitplane_dot(q, codes + r * T, n_bits, wpp);
    return;
  }
  const bool packed = T <= 8 && 8 % T == 0;
  const size_t lanes = packed ? 8 : (T + 7) / 8 * 8;
  alignas(64) uint64_t rep[4][kMaxFlatWords];
  alignas(64) uint64_t shift[kMaxFlatWords];
  for (size_t l = 0; l < lanes; ++l) {
    const size_t t = l % T;
    const size_t w = t % wpp;
    for (size_t j = 0; j < 4; ++j) rep[j][l] = (l < T || packed) ? q[j * wpp + w] : 0;
    shift[l] = t / wpp;
  }
  size_t r = 0;
  if (packed) {
    const __m512i q0 = _mm512_load_si512(rep[0]);
    const __m512i q1 = _mm512_load_si512(rep[1]);
    const __m512i q2 = _mm512_load_si512(rep[2]);
    const __m512i q3 = _mm512_load_si512(rep[3]);
    const __m512i sh = _mm512_load_si512(shift);
    const size_t per_vec = 8 / T;
    if (per_vec == 1) {
      // One row per register; eight rows are reduced together.
      for (; r + 8 <= n_rows; r += 8) {
        prefetch_rows(codes + r * T, T);
        const __m512i* src = reinterpret_cast<const __m512i*>(codes + r * 8);
        __m512i c[8];
        for (size_t v = 0; v < 8; ++v) {
          const __m512i xv = _mm512_loadu_si512(src + v);
          c[v] = _mm512_sllv_epi64(weighted_counts(xv, q0, q1, q2, q3), sh);
        }
        _mm512_storeu_si512(out + r, reduce8(c));
      }
      for (; r < n_rows; ++r) {
        const __m512i xv = _mm512_loadu_si512(codes + r * 8);
        out[r] = static_cast<uint64_t>(
            _mm512_reduce_add_epi64(_mm512_sllv_epi64(weighted_counts(xv, q0, q1, q2, q3), sh)));
      }
      return;
    }
    if (T == 4) {
      // Two rows per register; eight rows at a time are reduced by pairwise lane additions
      // and one permutation instead of a round trip through memory.
      const __m512i order = _mm512_set_epi64(7, 5, 6, 4, 3, 1, 2, 0);
      for (; r + 8 <= n_rows; r += 8) {
        prefetch_rows(codes + r * T, T);
        const __m512i* src = reinterpret_cast<const __m512i*>(codes + r * 4);
        __m512i c[4];
        for (size_t v = 0; v < 4; ++v) {
          const __m512i xv = _mm512_loadu_si512(src + v);
          c[v] = _mm512_sllv_epi64(weighted_counts(xv, q0, q1, q2, q3), sh);
        }
        // Within each 128-bit block: (c0 pair sum, c1 pair sum), and the same for c2, c3.
        const __m512i s01 = _mm512_add_epi64(_mm512_unpacklo_epi64(c[0], c[1]),
                                             _mm512_unpackhi_epi64(c[0], c[1]));
        const __m512i s23 = _mm512_add_epi64(_mm512_unpacklo_epi64(c[2], c[3]),
                                             _mm512_unpackhi_epi64(c[2], c[3]));
        // Blocks 0+1 hold the first row of a register, blocks 2+3 the second:
        // lanes become rows (0, 2, 1, 3, 4, 6, 5, 7).
        const __m512i u = _mm512_add_epi64(_mm512_shuffle_i64x2(s01, s23, 0x88),
                                           _mm512_shuffle_i64x2(s01, s23, 0xDD));
        _mm512_storeu_si512(out + r, _mm512_permutexvar_epi64(order, u));
      }
    }
    if (T == 2) {
      // Four rows per register; two registers' pair sums hold the eight rows interleaved.
      const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
      for (; r + 8 <= n_rows; r += 8) {
        prefetch_rows(codes + r * T, T);
        const __m512i* src = reinterpret_cast<const __m512i*>(codes + r * 2);
        const __m512i c0 =
            _mm512_sllv_epi64(weighted_counts(_mm512_loadu_si512(src), q0, q1, q2, q3), sh);
        const __m512i c1 =
            _mm512_sllv_epi64(weighted_counts(_mm512_loadu_si512(src + 1), q0, q1, q2, q3), sh);
        const __m512i s01 =
            _mm512_add_epi64(_mm512_unpacklo_epi64(c0, c1), _mm512_unpackhi_epi64(c0, c1));
        _mm512_storeu_si512(out + r, _mm512_permutexvar_epi64(order, s01));
      }
    }
    if (T == 1) {
      for (; r + 8 <= n_rows; r += 8) {  // one row per lane: no reduction at all
        prefetch_rows(codes + r * T, T);
        const __m512i xv = _mm512_loadu_si512(codes + r);
        _mm512_storeu_si512(out + r, _mm512_sllv_epi64(weighted_counts(xv, q0, q1, q2, q3), sh));
      }
    }
    alignas(64) uint64_t lane_sums[8];
    for (; r + per_vec <= n_rows; r += per_vec) {
      const __m512i xv = _mm512_loadu_si512(codes + r * T);
      _mm512_store_si512(lane_sums, _mm512_sllv_epi64(weighted_counts(xv, q0, q1, q2, q3), sh));
      for (size_t k = 0; k < per_vec; ++k) {
        uint64_t s = 0;
        for (size_t t = 0; t < T; ++t) s += lane_sums[k * T + t];
        out[r + k] = s;
      }
    }
    const __mmask8 m = tail_mask(T);
    for (; r < n_rows; ++r) {
      const __m512i xv = _mm512_maskz_loadu_epi64(m, codes + r * T);
      out[r] = static_cast<uint64_t>(
          _mm512_reduce_add_epi64(_mm512_sllv_epi64(weighted_counts(xv, q0, q1, q2, q3), sh)));
    }
    return;
  }
  // Eight rows at a time, each accumulated over its chunks, then reduced together.
  for (; r + 8 <= n_rows; r += 8) {
    prefetch_rows(codes + r * T, T);
    __m512i total[8];
    for (size_t v = 0; v < 8; ++v) total[v] = _mm512_setzero_si512();
    for (size_t l = 0; l < lanes; l += 8) {
      const size_t left = T - l;
      const __mmask8 m = left >= 8 ? static_cast<__mmask8>(0xFF) : tail_mask(left);
      const __m512i q0 = _mm512_load_si512(rep[0] + l);
      const __m512i q1 = _mm512_load_si512(rep[1] + l);
      const __m512i q2 = _mm512_load_si512(rep[2] + l);
      const __m512i q3 = _mm512_load_si512(rep[3] + l);
      const __m512i sh = _mm512_load_si512(shift + l);
      for (size_t v = 0; v < 8; ++v) {
        const __m512i xv = _mm512_maskz_loadu_epi64(m, codes + (r + v) * T + l);
        total[v] = _mm512_add_epi64(total[v],
                                    _mm512_sllv_epi64(weighted_counts(xv, q0, q1, q2, q3), sh));
      }
    }
    _mm512_storeu_si512(out + r, reduce8(total));
  }
  for (; r < n_rows; ++r) {
    const uint64_t* x = codes + r * T;
    __m512i total = _mm512_setzero_si512();
    for (size_t l = 0; l < lanes; l += 8) {
      const size_t left = T - l;
      const __mmask8 m = left >= 8 ? static_cast<__mmask8>(0xFF) : tail_mask(left);
      const __m512i xv = _mm512_maskz_loadu_epi64(m, x + l);
      const __m512i c = weighted_counts(xv, _mm512_load_si512(rep[0] + l),
                                        _mm512_load_si512(rep[1] + l),
                                        _mm512_load_si512(rep[2] + l),
                                        _mm512_load_si512(rep[3] + l));
      total = _mm512_add_epi64(total, _mm512_sllv_epi64(c, _mm512_load_si512(shift + l)));
    }
    out[r] = static_cast<uint64_t>(_mm512_reduce_add_epi64(total));
  }
}

// Sixteen rows per step, with exactly the scalar operation order of estimator.cc (no fused
// multiply-add: the target builds with -ffp-contract=off), so each lane equals the scalar
// result. The factors of 16 rows (four registers, one row per 128-bit block) are transposed
// inside the blocks into one register per factor, which leaves row 4 e + b in lane 4 b + e;
// the dot products are permuted the same way and the results permuted back (the permutation
// is its own inverse).
namespace {

template <bool kWithLb>
void estimate_formula_impl(const float* factors, const uint64_t* dots, size_t n,
                           const float* query, float* est, float* lb) {
  const __m512 q_sumsq = _mm512_set1_ps(query[0]);
  const __m512 q_delta = _mm512_set1_ps(query[1]);
  const __m512 q_lo = _mm512_set1_ps(query[2]);
  const __m512 q_code_sum = _mm512_set1_ps(query[3]);
  const __m512 d = _mm512_set1_ps(query[4]);
  const __m512 two = _mm512_set1_ps(2.0f);
  const __m512 six = _mm512_set1_ps(6.0f);
  const __m512 twelve = _mm512_set1_ps(12.0f);
  // Per query: (delta_q^2 / 12), the same two operations as in the scalar formula.
  const __m512 q_var = _mm512_div_ps(_mm512_mul_ps(q_delta, q_delta), twelve);
  const __m512i perm = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  size_t r = 0;
  for (; r + 16 <= n; r += 16) {
    const __m256 j_lo = _mm512_cvtepu64_ps(_mm512_loadu_si512(dots + r));
    const __m256 j_hi = _mm512_cvtepu64_ps(_mm512_loadu_si512(dots + r + 8));
    const __m512 j = _mm512_permutexvar_ps(
        perm, _mm512_insertf32x8(_mm512_castps256_ps512(j_lo), j_hi, 1));
    const float* f = factors + r * 4;
    const __m512 f0 = _mm512_loadu_ps(f);
    const __m512 f1 = _mm512_loadu_ps(f + 16);
    const __m512 f2 = _mm512_loadu_ps(f + 32);
    const __m512 f3 = _mm512_loadu_ps(f + 48);
    const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(f0, f1));  // sumsq, delta pairs
    const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(f0, f1));  // lo, code_sum pairs
    const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(f2, f3));
    const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(f2, f3));
    const __m512 x_sumsq = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
    const __m512 x_delta = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
    const __m512 x_lo = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
    const __m512 x_code_sum = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
    __m512 inner = _mm512_mul_ps(_mm512_mul_ps(d, x_lo), q_lo);
    inner = _mm512_add_ps(inner, _mm512_mul_ps(_mm512_mul_ps(q_lo, x_delta), x_code_sum));
    inner = _mm512_add_ps(inner, _mm512_mul_ps(_mm512_mul_ps(x_lo, q_delta), q_code_sum));
    inner = _mm512_add_ps(inner, _mm512_mul_ps(_mm512_mul_ps(x_delta, q_delta), j));
    const __m512 e = _mm512_sub_ps(_mm512_add_ps(x_sumsq, q_sumsq), _mm512_mul_ps(two, inner));
    _mm512_storeu_ps(est + r, _mm512_permutexvar_ps(perm, e));
    if constexpr (kWithLb) {
      const __m512 x_var = _mm512_div_ps(_mm512_mul_ps(x_delta, x_delta), twelve);
      const __m512 var =
          _mm512_add_ps(_mm512_mul_ps(x_var, q_sumsq), _mm512_mul_ps(q_var, x_sumsq));
      // max(var, 0) yields the second operand for a NaN var, like std::max(0.0f, var).
      const __m512 sd = _mm512_sqrt_ps(_mm512_max_ps(var, _mm512_setzero_ps()));
      const __m512 l = _mm512_sub_ps(e, _mm512_mul_ps(six, sd));
      _mm512_storeu_ps(lb + r, _mm512_permutexvar_ps(perm, l));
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

}  // namespace

void avx512_estimate_formula(const float* factors, const uint64_t* dots, size_t n,
                             const float* query, float* est, float* lb) {
  if (lb != nullptr) {
    estimate_formula_impl<true>(factors, dots, n, query, est, lb);
  } else {
    estimate_formula_impl<false>(factors, dots, n, query, est, lb);
  }
}

namespace {

// Eight rows against NP (1 to 3) 16-wide panels: up to 24 accumulators, so NP panel loads
// and eight broadcasts feed 8 * NP multiply-adds.
template <size_t NP>
void dot_tile(const float* const* x, size_t nr, const float* p0, size_t dim, float* out,
              size_t out_stride) {
  __m512 a[8][NP];
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < NP; ++j) a[i][j] = _mm512_setzero_ps();
  }
  for (size_t t = 0; t < dim; ++t) {
    __m512 c[NP];
    for (size_t j = 0; j < NP; ++j) c[j] = _mm512_loadu_ps(p0 + (j * dim + t) * 16);
    for (size_t i = 0; i < 8; ++i) {
      const __m512 b = _mm512_set1_ps(x[i][t]);
      for (size_t j = 0; j < NP; ++j) a[i][j] = _mm512_fmadd_ps(b, c[j], a[i][j]);
    }
  }
  for (size_t i = 0; i < nr; ++i) {
    for (size_t j = 0; j < NP; ++j) _mm512_storeu_ps(out + i * out_stride + j * 16, a[i][j]);
  }
}

}  // namespace

// Panels outermost: three panels (3 * dim * 64 bytes, 24 KB at dim 128) stay in L1 while
// every group of eight rows passes over them, so a row block reads the panels from L2 once
// instead of once per row group.
void avx512_dot_panels(const float* const* rows, size_t n_rows, const float* panels,
                       size_t n_panels, size_t dim, float* out, size_t out_stride) {
  for (size_t p = 0; p < n_panels; p += 3) {
    const size_t np = n_panels - p < 3 ? n_panels - p : 3;
    const float* p0 = panels + p * dim * 16;
    for (size_t r0 = 0; r0 < n_rows; r0 += 8) {
      const size_t nr = n_rows - r0 < 8 ? n_rows - r0 : 8;
      const float* x[8];
      for (size_t i = 0; i < 8; ++i) x[i] = rows[r0 + (i < nr ? i : 0)];
      float* o = out + r0 * out_stride + p * 16;
      if (np == 3) {
        dot_tile<3>(x, nr, p0, dim, o, out_stride);
      } else if (np == 2) {
        dot_tile<2>(x, nr, p0, dim, o, out_stride);
      } else {
        dot_tile<1>(x, nr, p0, dim, o, out_stride);
      }
    }
  }
}

// Sixteen elements per step: each fl(q[t] * step) is one rounded product as in every variant;
// two accumulators, summed at the end (estimate only, like the other variants).
float avx512_sq_dist_i8(const int8_t* q, float step, const float* c, size_t n) {
  const __m512 sv = _mm512_set1_ps(step);
  __m512 a0 = _mm512_setzero_ps();
  __m512 a1 = _mm512_setzero_ps();
  size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + t));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + t + 16));
    const __m512 v0 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b0)), sv);
    const __m512 v1 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b1)), sv);
    const __m512 d0 = _mm512_sub_ps(v0, _mm512_loadu_ps(c + t));
    const __m512 d1 = _mm512_sub_ps(v1, _mm512_loadu_ps(c + t + 16));
    a0 = _mm512_fmadd_ps(d0, d0, a0);
    a1 = _mm512_fmadd_ps(d1, d1, a1);
  }
  for (; t < n; t += 16) {
    const size_t left = n - t;
    const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << left) - 1u);
    const __m512 v = _mm512_mul_ps(
        _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(m, q + t))), sv);
    const __m512 d = _mm512_maskz_sub_ps(m, v, _mm512_maskz_loadu_ps(m, c + t));
    a0 = _mm512_fmadd_ps(d, d, a0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

// The AVX2 kernel's operations lane for lane, two of its 8-lane accumulators per register:
// A holds (s0 | s1) and B (s2 | s3), so a 32-element step is two fused multiply-adds; the
// 8-element steps go to the lower half of A only; the halves are then added as
// (s2 + s3) + (s1 + s0) and reduced exactly as there. Every lane sees the same operations in
// the same order, so the results equal the AVX2 table's bit for bit.
void avx512_sq_dist_f32_rows(const float* q, const float* rows, size_t n_rows, size_t n,
                             float* out) {
  for (size_t r = 0; r < n_rows; ++r) {
    const float* c = rows + r * n;
    // The next row is on its way while this one is summed.
    _mm_prefetch(reinterpret_cast<const char*>(c + 2 * n), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + 2 * n + 16), _MM_HINT_T0);
    __m512 a = _mm512_setzero_ps();
    __m512 b = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(c + i));
      const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(q + i + 16), _mm512_loadu_ps(c + i + 16));
      a = _mm512_fmadd_ps(d0, d0, a);
      b = _mm512_fmadd_ps(d1, d1, b);
    }
    for (; i + 8 <= n; i += 8) {
      const __m512 d = _mm512_zextps256_ps512(
          _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(c + i)));
      a = _mm512_mask3_fmadd_ps(d, d, a, static_cast<__mmask16>(0x00FF));
    }
    const __m256 s23 =
        _mm256_add_ps(_mm512_castps512_ps256(b), _mm512_extractf32x8_ps(b, 1));
    const __m256 s10 =
        _mm256_add_ps(_mm512_extractf32x8_ps(a, 1), _mm512_castps512_ps256(a));
    const __m256 s = _mm256_add_ps(s23, s10);
    const __m128 x4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 x2 = _mm_add_ps(x4, _mm_movehl_ps(x4, x4));
    const __m128 x1 = _mm_add_ss(x2, _mm_shuffle_ps(x2, x2, 0x55));
    float sum = _mm_cvtss_f32(x1);
    for (; i < n; ++i) {
      const float d = q[i] - c[i];
      const float sq = d * d;
      sum += sq;
    }
    out[r] = sum;
  }
}

// Sixty-four byte products per step (the AVX2 kernel's maddubs and madd at twice the width);
// the tail is a masked load, whose zero bytes add nothing.
void avx512_dot_i8_u8_rows(const int8_t* q, const uint8_t* rows, size_t n_rows, size_t n,
                           int32_t* out) {
  const __m512i ones = _mm512_set1_epi16(1);
  const size_t full = n / 64 * 64;
  const __mmask64 tail = n == full ? 0 : (~__mmask64{0}) >> (64 - (n - full));
  for (size_t r = 0; r < n_rows; ++r) {
    const uint8_t* c = rows + r * n;
    __m512i acc = _mm512_setzero_si512();
    for (size_t t = 0; t < full; t += 64) {
      const __m512i p = _mm512_maddubs_epi16(_mm512_loadu_si512(c + t), _mm512_loadu_si512(q + t));
      acc = _mm512_add_epi32(acc, _mm512_madd_epi16(p, ones));
    }
    if (tail != 0) {
      const __m512i p = _mm512_maddubs_epi16(_mm512_maskz_loadu_epi8(tail, c + full),
                                             _mm512_maskz_loadu_epi8(tail, q + full));
      acc = _mm512_add_epi32(acc, _mm512_madd_epi16(p, ones));
    }
    out[r] = _mm512_reduce_add_epi32(acc);
  }
}

float avx512_centre_terms(const float* norms, float* dots, size_t k) {
  __m512 lo = _mm512_set1_ps(__builtin_inff());
  for (size_t c = 0; c < k; c += 16) {
    const size_t left = k - c;
    const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << left) - 1u);
    const __m512 d = _mm512_maskz_loadu_ps(m, dots + c);
    const __m512 v = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, norms + c), _mm512_add_ps(d, d));
    _mm512_mask_storeu_ps(dots + c, m, v);
    lo = _mm512_mask_min_ps(lo, m, v, lo);
  }
  return _mm512_reduce_min_ps(lo);
}

// Compares sixteen entries at a time and compresses the indices of those not above `limit`
// straight into `out`.
size_t avx512_select_not_above(const float* v, size_t k, float limit, uint32_t* out) {
  const __m512 lim = _mm512_set1_ps(limit);
  const __m512i step = _mm512_set1_epi32(16);
  __m512i idx = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  size_t n = 0;
  for (size_t c = 0; c < k; c += 16) {
    const size_t left = k - c;
    const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << left) - 1u);
    const __mmask16 hit =
        _mm512_mask_cmp_ps_mask(m, _mm512_maskz_loadu_ps(m, v + c), lim, _CMP_LE_OQ);
    _mm512_mask_compressstoreu_epi32(out + n, hit, idx);
    n += static_cast<size_t>(__builtin_popcount(hit));
    idx = _mm512_add_epi32(idx, step);
  }
  return n;
}

namespace {

// The rotation performs exactly the portable kernel's f32 operations on every element, in the
// same order: each butterfly output is a + b or a - b of the same two inputs, and each sign
// or scale is one multiplication. What changes is how often the data goes through memory:
// blocks of up to 256 floats are transformed in sixteen registers, longer transforms finish
// with two stages per pass, and sign, scale and Kac passes are fused into neighbouring passes.

// Stages h = 1, 2, 4, 8 inside one register: the lower member of a pair keeps x + y, the
// upper one takes y - x (= a - b), written over the sum by a masked subtraction.
inline __m512 fwht16(__m512 x) {
  __m512 y = _mm512_permute_ps(x, 0xB1);
  x = _mm512_mask_sub_ps(_mm512_add_ps(x, y), 0xAAAA, y, x);
  y = _mm512_permute_ps(x, 0x4E);
  x = _mm512_mask_sub_ps(_mm512_add_ps(x, y), 0xCCCC, y, x);
  y = _mm512_shuffle_f32x4(x, x, 0xB1);
  x = _mm512_mask_sub_ps(_mm512_add_ps(x, y), 0xF0F0, y, x);
  y = _mm512_shuffle_f32x4(x, x, 0x4E);
  return _mm512_mask_sub_ps(_mm512_add_ps(x, y), 0xFF00, y, x);
}

// The register stage pairing r[j] with r[j + S], then the wider ones; S and R are constants,
// so the loops unroll completely and the array lives in registers.
template <size_t R, size_t S>
inline void cross_stages(__m512* r) {
  if constexpr (S < R) {
#pragma GCC unroll 16
    for (size_t i = 0; i < R / 2; ++i) {
      const size_t j = (i / S) * 2 * S + i % S;
      const __m512 a = r[j];
      const __m512 b = r[j + S];
      r[j] = _mm512_add_ps(a, b);
      r[j + S] = _mm512_sub_ps(a, b);
    }
    cross_stages<R, 2 * S>(r);
  }
}

// Stages h = 1 .. 8 R of R registers (16 R floats), in place.
template <size_t R>
inline void fwht_regs(__m512* r) {
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) r[i] = fwht16(r[i]);
  cross_stages<R, 1>(r);
}

// One block of 16 R floats: multiply by `by` (when given), transform, multiply by `scale`
// (when `scaled`).
template <size_t R>
void block_pass(float* v, const float* by, bool scaled, __m512 scale) {
  __m512 r[R];
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) {
    r[i] = _mm512_loadu_ps(v + 16 * i);
    if (by) r[i] = _mm512_mul_ps(r[i], _mm512_loadu_ps(by + 16 * i));
  }
  fwht_regs<R>(r);
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) {
    _mm512_storeu_ps(v + 16 * i, scaled ? _mm512_mul_ps(r[i], scale) : r[i]);
  }
}

// Multiplies v[0..n) by `by` (when given), applies the unnormalised transform of n (a power
// of two) floats and multiplies by `scale`.
void fwht_fused(float* v, size_t n, const float* by, float scale) {
  if (n < 16) {
    if (by) {
      for (size_t i = 0; i < n; ++i) v[i] *= by[i];
    }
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
    for (size_t i = 0; i < n; ++i) v[i] *= scale;
    return;
  }
  const __m512 sv = _mm512_set1_ps(scale);
  const size_t block = n < 256 ? n : 256;
  const bool single = block == n;
  for (size_t i = 0; i < n; i += block) {
    const float* b = by ? by + i : nullptr;
    switch (block) {
      case 16: block_pass<1>(v + i, b, single, sv); break;
      case 32: block_pass<2>(v + i, b, single, sv); break;
      case 64: block_pass<4>(v + i, b, single, sv); break;
      case 128: block_pass<8>(v + i, b, single, sv); break;
      default: block_pass<16>(v + i, b, single, sv); break;
    }
  }
  // The remaining stages, two per pass while two remain; the last pass also scales.
  size_t h = block;
  while (h < n) {
    if (4 * h <= n) {
      const bool last = 4 * h == n;
      for (size_t g = 0; g < n; g += 4 * h) {
        float* p0 = v + g;
        for (size_t j = 0; j < h; j += 16) {
          const __m512 a0 = _mm512_loadu_ps(p0 + j);
          const __m512 a1 = _mm512_loadu_ps(p0 + h + j);
          const __m512 a2 = _mm512_loadu_ps(p0 + 2 * h + j);
          const __m512 a3 = _mm512_loadu_ps(p0 + 3 * h + j);
          const __m512 s01 = _mm512_add_ps(a0, a1);
          const __m512 d01 = _mm512_sub_ps(a0, a1);
          const __m512 s23 = _mm512_add_ps(a2, a3);
          const __m512 d23 = _mm512_sub_ps(a2, a3);
          __m512 b0 = _mm512_add_ps(s01, s23);
          __m512 b1 = _mm512_add_ps(d01, d23);
          __m512 b2 = _mm512_sub_ps(s01, s23);
          __m512 b3 = _mm512_sub_ps(d01, d23);
          if (last) {
            b0 = _mm512_mul_ps(b0, sv);
            b1 = _mm512_mul_ps(b1, sv);
            b2 = _mm512_mul_ps(b2, sv);
            b3 = _mm512_mul_ps(b3, sv);
          }
          _mm512_storeu_ps(p0 + j, b0);
          _mm512_storeu_ps(p0 + h + j, b1);
          _mm512_storeu_ps(p0 + 2 * h + j, b2);
          _mm512_storeu_ps(p0 + 3 * h + j, b3);
        }
      }
      h *= 4;
    } else {
      for (size_t j = 0; j < h; j += 16) {  // 2 h == n: the last stage
        const __m512 a = _mm512_loadu_ps(v + j);
        const __m512 b = _mm512_loadu_ps(v + h + j);
        _mm512_storeu_ps(v + j, _mm512_mul_ps(_mm512_add_ps(a, b), sv));
        _mm512_storeu_ps(v + h + j, _mm512_mul_ps(_mm512_sub_ps(a, b), sv));
      }
      h *= 2;
    }
  }
}

// All rounds of a power-of-two rotation of 16 R floats with the vector held in registers:
// per round, signs, transform, scale.
template <size_t R>
void rotate_in_registers(float* v, const float* signs, size_t sign_len, size_t n_rounds,
                         float scale) {
  const __m512 sv = _mm512_set1_ps(scale);
  __m512 r[R];
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) r[i] = _mm512_loadu_ps(v + 16 * i);
  for (size_t round = 0; round < n_rounds; ++round) {
    const float* by = signs + round * sign_len;
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) r[i] = _mm512_mul_ps(r[i], _mm512_loadu_ps(by + 16 * i));
    fwht_regs<R>(r);
#pragma GCC unroll 16
    for (size_t i = 0; i < R; ++i) r[i] = _mm512_mul_ps(r[i], sv);
  }
#pragma GCC unroll 16
  for (size_t i = 0; i < R; ++i) _mm512_storeu_ps(v + 16 * i, r[i]);
}

// Whole-vector power-of-two rotation (Legacy over pad, or Current when dim is a power of
// two): in registers up to 256 floats, else one fused pass set per round.
void rotate_power_of_two(float* v, size_t n, const float* signs, size_t sign_len,
                         size_t n_rounds, float scale) {
  switch (n) {
    case 16: rotate_in_registers<1>(v, signs, sign_len, n_rounds, scale); return;
    case 32: rotate_in_registers<2>(v, signs, sign_len, n_rounds, scale); return;
    case 64: rotate_in_registers<4>(v, signs, sign_len, n_rounds, scale); return;
    case 128: rotate_in_registers<8>(v, signs, sign_len, n_rounds, scale); return;
    case 256: rotate_in_registers<16>(v, signs, sign_len, n_rounds, scale); return;
    default: break;
  }
  for (size_t r = 0; r < n_rounds; ++r) fwht_fused(v, n, signs + r * sign_len, scale);
}

void multiply_span(float* v, const float* by, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(v + i, _mm512_mul_ps(_mm512_loadu_ps(v + i), _mm512_loadu_ps(by + i)));
  }
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_ps(v + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, v + i),
                                                  _mm512_maskz_loadu_ps(m, by + i)));
  }
}

// The Kac walk over v[0..dim), then every element multiplied by next[i]: the next round's
// signs, or after the last round a vector of 0.25 (the same single multiplication as the
// final scale pass).
void kac_walk_then(float* v, size_t dim, const float* next, const float* quarter) {
  const size_t half = dim / 2;
  const size_t offset = half + dim % 2;
  const __m512 q = _mm512_set1_ps(0.25f);
  for (size_t j = 0; j < half; j += 16) {
    const size_t left = half - j;
    const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                   : static_cast<__mmask16>((1u << left) - 1u);
    const __m512 a = _mm512_maskz_loadu_ps(m, v + j);
    const __m512 b = _mm512_maskz_loadu_ps(m, v + j + offset);
    const __m512 s_lo = next ? _mm512_maskz_loadu_ps(m, next + j) : q;
    const __m512 s_hi = next ? _mm512_maskz_loadu_ps(m, next + j + offset) : q;
    _mm512_mask_storeu_ps(v + j, m, _mm512_mul_ps(_mm512_add_ps(a, b), s_lo));
    _mm512_mask_storeu_ps(v + j + offset, m, _mm512_mul_ps(_mm512_sub_ps(a, b), s_hi));
  }
  if (dim % 2 == 1) {
    v[half] *= 1.4142135f;
    v[half] *= next ? next[half] : *quarter;
  }
}

}  // namespace

void avx512_rotate(const RotationPlan& p, float* v) {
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
  multiply_span(v + t, p.signs + t, dim - t);
  const float quarter = 0.25f;
  for (size_t r = 0; r < p.n_rounds; ++r) {
    const size_t start = (r % 2 == 0) ? 0 : dim - t;
    fwht_fused(v + start, t, r == 0 ? p.signs : nullptr, p.block_scale);
    const float* next = r + 1 < p.n_rounds ? p.signs + (r + 1) * p.sign_len : nullptr;
    kac_walk_then(v, dim, next, &quarter);
  }
}

}  // namespace korvane::codec::internal
