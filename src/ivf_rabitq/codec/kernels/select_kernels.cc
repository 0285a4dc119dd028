// Chooses the kernel table once per process from the detected CPU features.
#include "ivf_rabitq/base/cpu_features.h"
#include "ivf_rabitq/codec/kernels/kernels.h"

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
    return k;
  }();
  return table;
}

}  // namespace

const Kernels* avx2_kernels() {
  return cpu_features().avx2 ? &internal::avx2_table() : nullptr;
}

const Kernels* avx512_kernels() {
  return cpu_features().avx512_vpopcntdq ? &avx512_composed() : nullptr;
}

const Kernels& active_kernels() {
  static const Kernels* const chosen = [] {
    if (const Kernels* k = avx512_kernels()) return k;
    if (const Kernels* k = avx2_kernels()) return k;
    return &portable_kernels();
  }();
  return *chosen;
}

}  // namespace korvane::codec
