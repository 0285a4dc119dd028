// Chooses the kernel table once per process: the best one the detected CPU runs, or a lower
// one asked for through KORVANE_KERNELS.
#include <cstdlib>
#include <string>

#include "ivf_rabitq/base/cpu_features.h"
#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/codec/kernels/select_kernels.h"

namespace korvane::codec {

namespace {

const Kernels& avx512_composed() {
  // AVX-512 pays for the bit-plane kernels (one instruction counts eight words), the
  // rotation and the panel dot products; the squared distance keeps the AVX2 summation order
  // so distances do not change with the table.
  static const Kernels table = [] {
    Kernels k = internal::avx2_table();
    k.name = "avx512";
    k.bitplane_dot = internal::avx512_bitplane_dot;
    k.bitplane_dot_batch = internal::avx512_bitplane_dot_batch;
    k.dot_panels = internal::avx512_dot_panels;
    k.rotate = internal::avx512_rotate;
    k.estimate_formula = internal::avx512_estimate_formula;
    k.quantize_codes = internal::avx512_quantize_codes;
    k.sq_dist_i8 = internal::avx512_sq_dist_i8;
    k.centre_terms = internal::avx512_centre_terms;
    k.select_not_above = internal::avx512_select_not_above;
    k.sq_dist_f32_rows = internal::avx512_sq_dist_f32_rows;
    k.dot_i8_u8_rows = internal::avx512_dot_i8_u8_rows;
    // VPOPCNTDQ counts row-major codes faster than the block lookups serve them.
    k.nibble_tables = nullptr;
    k.bitplane_dot_blocks = nullptr;
    return k;
  }();
  return table;
}

// The tables from the lowest to the highest, each with what the CPU needs to run it.
const Kernels* table_for(int level, const CpuFeatures& cpu) {
  switch (level) {
    case 2: return cpu.avx512_vpopcntdq ? &avx512_composed() : nullptr;
    case 1: return cpu.avx2 ? &internal::avx2_table() : nullptr;
    default: return &portable_kernels();
  }
}

}  // namespace

const Kernels* avx2_kernels() { return table_for(1, cpu_features()); }

const Kernels* avx512_kernels() { return table_for(2, cpu_features()); }

KernelChoice choose_kernels(const char* request, const CpuFeatures& cpu) {
  int best = 2;
  while (table_for(best, cpu) == nullptr) --best;
  KernelChoice choice;
  if (request == nullptr || *request == '\0') {
    choice.table = table_for(best, cpu);
    return choice;
  }
  const std::string asked(request);
  int level = -1;
  for (int l = 0; l <= 2; ++l) {
    if (asked == kKernelTableNames[l]) level = l;
  }
  if (level < 0) {
    choice.table = table_for(best, cpu);
    choice.warning = "KORVANE_KERNELS=\"" + asked + "\" is not one of portable, avx2, avx512; " +
                     "using the " + choice.table->name + " kernels";
    return choice;
  }
  if (level > best) {
    choice.table = table_for(best, cpu);
    choice.warning = "KORVANE_KERNELS=" + asked + " asks for kernels this CPU cannot run; using " +
                     "the " + choice.table->name + " kernels";
    return choice;
  }
  choice.table = table_for(level, cpu);
  return choice;
}

const Kernels& active_kernels() {
  static const Kernels* const chosen = [] {
    const KernelChoice choice = choose_kernels(std::getenv("KORVANE_KERNELS"), cpu_features());
    if (!choice.warning.empty()) log_warning(choice.warning);
    return choice.table;
  }();
  return *chosen;
}

}  // namespace korvane::codec
