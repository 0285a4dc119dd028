// The query residual's 4-bit codes, sixteen elements per step. Each element goes through
// exactly the portable kernel's f32 operations (subtract, divide, clamp, floor, compare the
// fraction), so the planes are identical; each plane's bits come from one test mask.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec::internal {

uint64_t avx512_quantize_codes(const float* r, size_t words_per_plane, float lo, float divisor,
                               uint64_t* planes) {
  const __m512 lo_v = _mm512_set1_ps(lo);
  const __m512 div_v = _mm512_set1_ps(divisor);
  const __m512 zero = _mm512_setzero_ps();
  const __m512 top = _mm512_set1_ps(15.0f);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512i one = _mm512_set1_epi32(1);
  __m512i sums = _mm512_setzero_si512();
  uint64_t total = 0;
  for (size_t w = 0; w < words_per_plane; ++w) {
    uint64_t bits[4] = {0, 0, 0, 0};
    for (size_t g = 0; g < 4; ++g) {
      const __m512 x = _mm512_loadu_ps(r + w * 64 + g * 16);
      __m512 v = _mm512_div_ps(_mm512_sub_ps(x, lo_v), div_v);
      // max returns its second operand when the first is NaN or both are zeros: NaN and -0
      // become +0, as in the portable `v > 0 ? v : 0`.
      v = _mm512_max_ps(v, zero);
      v = _mm512_min_ps(v, top);
      const __m512 f = _mm512_roundscale_ps(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
      const __mmask16 up = _mm512_cmp_ps_mask(_mm512_sub_ps(v, f), half, _CMP_GE_OQ);
      const __m512i truncated = _mm512_cvttps_epi32(f);
      const __m512i code = _mm512_mask_add_epi32(truncated, up, truncated, one);
      sums = _mm512_add_epi32(sums, code);
      for (int p = 0; p < 4; ++p) {
        const __mmask16 m = _mm512_test_epi32_mask(code, _mm512_set1_epi32(1 << p));
        bits[p] |= static_cast<uint64_t>(m) << (g * 16);
      }
    }
    for (size_t p = 0; p < 4; ++p) planes[p * words_per_plane + w] = bits[p];
    // Each lane gains at most 15 x 4 per word: flush long before a lane could overflow.
    if ((w & 0xFFFFF) == 0xFFFFF) {
      total += static_cast<uint64_t>(_mm512_reduce_add_epi64(_mm512_cvtepu32_epi64(
                   _mm512_castsi512_si256(sums)))) +
               static_cast<uint64_t>(_mm512_reduce_add_epi64(
                   _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(sums, 1))));
      sums = _mm512_setzero_si512();
    }
  }
  total += static_cast<uint64_t>(
               _mm512_reduce_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(sums)))) +
           static_cast<uint64_t>(_mm512_reduce_add_epi64(
               _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(sums, 1))));
  return total;
}

}  // namespace korvane::codec::internal
