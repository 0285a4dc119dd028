// The query residual's 4-bit codes, eight elements per step. Each element goes through
// exactly the portable kernel's f32 operations (subtract, divide, clamp, floor, compare the
// fraction), so the planes are identical; the plane bits come from sign-bit masks.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec::internal {

uint64_t avx2_quantize_codes(const float* r, size_t words_per_plane, float lo, float divisor,
                             uint64_t* planes) {
  const __m256 lo_v = _mm256_set1_ps(lo);
  const __m256 div_v = _mm256_set1_ps(divisor);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(15.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256i one = _mm256_set1_epi32(1);
  __m256i sums = _mm256_setzero_si256();
  uint64_t total = 0;
  const auto flush = [&] {
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    for (uint32_t lane : lanes) total += lane;
    sums = _mm256_setzero_si256();
  };
  for (size_t w = 0; w < words_per_plane; ++w) {
    uint64_t bits[4] = {0, 0, 0, 0};
    for (size_t g = 0; g < 8; ++g) {
      const __m256 x = _mm256_loadu_ps(r + w * 64 + g * 8);
      __m256 v = _mm256_div_ps(_mm256_sub_ps(x, lo_v), div_v);
      // max returns its second operand when the first is NaN or both are zeros: NaN and -0
      // become +0, as in the portable `v > 0 ? v : 0`.
      v = _mm256_max_ps(v, zero);
      v = _mm256_min_ps(v, top);
      const __m256 f = _mm256_round_ps(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
      const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, f), half, _CMP_GE_OQ);
      const __m256i code =
          _mm256_add_epi32(_mm256_cvttps_epi32(f), _mm256_and_si256(_mm256_castps_si256(up), one));
      sums = _mm256_add_epi32(sums, code);
      for (int p = 0; p < 4; ++p) {
        const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(code, 31 - p)));
        bits[p] |= static_cast<uint64_t>(static_cast<uint32_t>(mask)) << (g * 8);
      }
    }
    for (size_t p = 0; p < 4; ++p) planes[p * words_per_plane + w] = bits[p];
    // Each lane gains at most 15 x 8 per word: flush long before a lane could overflow.
    if ((w & 0xFFFFF) == 0xFFFFF) flush();
  }
  flush();
  return total;
}

}  // namespace korvane::codec::internal
