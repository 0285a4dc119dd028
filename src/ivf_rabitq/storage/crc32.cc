// CRC-32 dispatch: libdeflate (which picks its own routine for the CPU: 128-bit carry-less
// folding on our machines) or, where AVX-512 with VPCLMULQDQ is available, our 512-bit folding
// in crc32_avx512.cc, which runs several times faster on large buffers (bench/micro/crc32_bench).
// The choice is made once per process. Also the polynomial arithmetic behind crc32_combine.
#include "ivf_rabitq/storage/crc32.h"

#include <libdeflate.h>

#include "ivf_rabitq/base/cpu_features.h"

namespace korvane::storage {

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;  // reflected

// a(x) * b(x) modulo the CRC polynomial, both in the reflected bit order (x^0 is bit 31).
uint32_t mul_mod_p(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31;
  uint32_t product = 0;
  for (;;) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(2^k) mod P for k = 0..67, by repeated squaring (enough for any 64-bit byte count).
struct PowerTable {
  uint32_t x2k[68];
  PowerTable() {
    uint32_t p = 1u << 30;  // x^1
    for (uint32_t& entry : x2k) {
      entry = p;
      p = mul_mod_p(p, p);
    }
  }
};

// x^(8 n) mod P: the factor that appending n zero bytes multiplies a CRC state by.
uint32_t x_pow_8n(uint64_t n) {
  static const PowerTable table;
  uint32_t p = 1u << 31;  // x^0
  unsigned k = 3;         // 8 n = n * 2^3
  while (n != 0) {
    if (n & 1) p = mul_mod_p(table.x2k[k], p);
    n >>= 1;
    ++k;
  }
  return p;
}

}  // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return mul_mod_p(x_pow_8n(len_b), crc_a) ^ crc_b;
}

uint32_t crc32_of_suffix(uint32_t crc_ab, uint32_t crc_a, uint64_t len_b) {
  // crc(a ++ b) = shift(crc(a), len b) ^ crc(b), and ^ is its own inverse.
  return mul_mod_p(x_pow_8n(len_b), crc_a) ^ crc_ab;
}

uint32_t crc32_extend_libdeflate(uint32_t crc, const void* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

bool crc32_avx512_supported() {
  static const bool supported = [] {
    const CpuFeatures& cpu = cpu_features();  // all false under KORVANE_PORTABLE_ONLY
    return cpu.avx512 && cpu.pclmul && __builtin_cpu_supports("vpclmulqdq");
  }();
  return supported;
}

uint32_t crc32_extend(uint32_t crc, const void* data, size_t size) {
  using Variant = uint32_t (*)(uint32_t, const void*, size_t);
  static const Variant variant =
      crc32_avx512_supported() ? crc32_extend_avx512 : crc32_extend_libdeflate;
  if (size == 0) return crc;
  return variant(crc, data, size);
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  return crc32_extend(0, bytes.data(), bytes.size());
}

uint32_t crc32_reference(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace korvane::storage
