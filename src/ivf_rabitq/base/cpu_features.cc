/*
 * Asks the x86 CPU through cpuid and XCR0 which vector instruction sets both processor and
 * operating system support, and caches the answer for the whole process.
 */
#include "ivf_rabitq/base/cpu_features.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace korvane {

namespace {

#if defined(__x86_64__) || defined(__i386__)
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  // xgetbv with ecx = 0; only valid when OSXSAVE is set, which the caller checks.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

// Portable-only builds never call this, hence the attribute.
[[maybe_unused]] CpuFeatures detect() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool osxsave = (ecx >> 27) & 1;
  const bool fma = (ecx >> 12) & 1;
  const bool popcnt = (ecx >> 23) & 1;
  const bool avx = (ecx >> 28) & 1;
  f.pclmul = (ecx >> 1) & 1;
  // Must precede read_xcr0(), since xgetbv faults without OSXSAVE; pclmul is already set because
  // it needs no YMM state.
  if (!osxsave || !avx) return f;
  const uint64_t xcr0 = read_xcr0();
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;           // SSE and AVX state
  // With xcr0 = 0x7, ymm_saved holds but 0x7 & 0xE6 is 0x6, so avx512 ends up false.
  const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;         // plus opmask and ZMM state
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  const bool avx2 = (ebx >> 5) & 1;
  // Also promises FMA and POPCNT, so code gated on avx2 may use both.
  f.avx2 = avx2 && fma && popcnt && ymm_saved;
  const bool avx512f = (ebx >> 16) & 1;
  const bool avx512dq = (ebx >> 17) & 1;
  const bool avx512bw = (ebx >> 30) & 1;
  const bool avx512vl = (ebx >> 31) & 1;
  f.avx512 = f.avx2 && avx512f && avx512dq && avx512bw && avx512vl && zmm_saved;
  // ecx now holds leaf 7 output, not leaf 1.
  f.avx512_vpopcntdq = f.avx512 && ((ecx >> 14) & 1);
  return f;
}
#else
CpuFeatures detect() { return CpuFeatures{}; }
#endif

}  // namespace

const CpuFeatures& cpu_features() {
#if defined(KORVANE_PORTABLE_ONLY)
  static const CpuFeatures features{};
#else
  static const CpuFeatures features = detect();
#endif
  return features;
}

}  // namespace korvane
