// The run-time choice of the codec's kernel table. Kept apart from kernels.h, which the
// variant files (compiled with wider instruction sets) include: nothing here may be compiled
// into them.
#pragma once

#include <string>

#include "ivf_rabitq/base/cpu_features.h"
#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec {

// The names KORVANE_KERNELS accepts, lowest table first.
inline constexpr const char* kKernelTableNames[3] = {"portable", "avx2", "avx512"};

struct KernelChoice {
  const Kernels* table = nullptr;
  std::string warning;  // empty, or the diagnostic line's text (without "Korvane: ")
};

// The table for a KORVANE_KERNELS value on a CPU with `cpu`'s features:
// - unset (null) or empty: the best table the CPU runs;
// - "portable", "avx2" or "avx512": that table, but never one the CPU cannot run; a request
//   above what it has gets the best it has, with a warning;
// - anything else (names are exact and lower case): the best table, with a warning.
KernelChoice choose_kernels(const char* request, const CpuFeatures& cpu);

}  // namespace korvane::codec
