// Which vector instruction sets this CPU and OS can run. Detected once per process; kernel
// tables (codec/kernels, storage/crc32, the JSON scanner) choose their variant from this.
#pragma once

namespace korvane {

struct CpuFeatures {
  bool avx2 = false;             // AVX2 + FMA + POPCNT, with the OS saving YMM registers
  bool avx512 = false;           // AVX-512 F/BW/VL/DQ, with the OS saving ZMM registers
  bool avx512_vpopcntdq = false; // AVX-512 VPOPCNTDQ on top of `avx512`
  bool pclmul = false;           // carry-less multiply (CRC folding)
};

// The features of this machine, detected on first call. When the build option
// KORVANE_PORTABLE_ONLY is set, every flag reads false so the portable kernels are chosen.
const CpuFeatures& cpu_features();

}  // namespace korvane
