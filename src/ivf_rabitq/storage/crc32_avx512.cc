// CRC-32 by carry-less multiplication on 512-bit registers (VPCLMULQDQ), folding 256 bytes per
// step. Compiled with AVX-512 flags and called only when crc32.cc's dispatch found the CPU
// features; nothing here is shared with baseline code.
//
// Folding (Gopal et al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"): with
// bit-reflected data, a 128-bit lane carried forward by D bits becomes
//   clmul(lane.lo, K1) ^ clmul(lane.hi, K2),  K1 = x^(D+32) mod P, K2 = x^(D-32) mod P,
// both bit-reflected and shifted left by one. The folded remainder is a 16-byte message with
// the same CRC state as everything it replaced, so the last step runs the plain CRC over it.
#include <immintrin.h>
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>

namespace korvane::storage {

namespace {

// (K1, K2) for fold distances of 2048, 512, 384, 256 and 128 bits.
constexpr uint64_t kFold2048[2] = {0x11542778aULL, 0x1322d1430ULL};
constexpr uint64_t kFold512[2] = {0x154442bd4ULL, 0x1c6e41596ULL};
constexpr uint64_t kFold384[2] = {0x3db1ecdcULL, 0x174359406ULL};
constexpr uint64_t kFold256[2] = {0xf1da05aaULL, 0x15a546366ULL};
constexpr uint64_t kFold128[2] = {0x1751997d0ULL, 0xccaa009eULL};

__m512i broadcast_keys(const uint64_t k[2]) {
  const auto lo = static_cast<long long>(k[0]);
  const auto hi = static_cast<long long>(k[1]);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// Lane i of x. The masked form, because g++ 12 warns about the unmasked one's undefined source.
template <int kLane>
__m128i lane(__m512i x) {
  return _mm512_mask_extracti32x4_epi32(_mm_setzero_si128(), 0xF, x, kLane);
}

// fold(x) ^ next, in one ternary logic step.
__m512i fold512(__m512i x, __m512i keys, __m512i next) {
  const __m512i lo = _mm512_clmulepi64_epi128(x, keys, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(x, keys, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);
}

__m128i fold128(__m128i x, const uint64_t k[2], __m128i next) {
  const __m128i keys = _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
  const __m128i lo = _mm_clmulepi64_si128(x, keys, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, keys, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

}  // namespace

// Same contract as crc32_extend; `size` may be anything (short inputs go to libdeflate).
uint32_t crc32_extend_avx512(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size < 512) return libdeflate_crc32(crc, p, size);
  const size_t body = size & ~size_t{255};

  __m512i x0 = _mm512_loadu_si512(p);
  __m512i x1 = _mm512_loadu_si512(p + 64);
  __m512i x2 = _mm512_loadu_si512(p + 128);
  __m512i x3 = _mm512_loadu_si512(p + 192);
  // The running CRC enters as an XOR into the first four message bytes.
  x0 = _mm512_xor_si512(x0, _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              static_cast<int>(~crc)));

  const __m512i k2048 = broadcast_keys(kFold2048);
  for (size_t at = 256; at < body; at += 256) {
    x0 = fold512(x0, k2048, _mm512_loadu_si512(p + at));
    x1 = fold512(x1, k2048, _mm512_loadu_si512(p + at + 64));
    x2 = fold512(x2, k2048, _mm512_loadu_si512(p + at + 128));
    x3 = fold512(x3, k2048, _mm512_loadu_si512(p + at + 192));
  }
  const __m512i k512 = broadcast_keys(kFold512);
  x1 = fold512(x0, k512, x1);
  x2 = fold512(x1, k512, x2);
  x3 = fold512(x2, k512, x3);

  // Lanes 0..3 of x3 sit 48, 32, 16 and 0 bytes before the end of the body.
  __m128i r = lane<3>(x3);
  r = fold128(lane<2>(x3), kFold128, r);
  r = fold128(lane<1>(x3), kFold256, r);
  r = fold128(lane<0>(x3), kFold384, r);

  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), r);
  const uint32_t crc_body = libdeflate_crc32(0xFFFFFFFFu, rest, 16);
  return libdeflate_crc32(crc_body, p + body, size - body);
}

}  // namespace korvane::storage
