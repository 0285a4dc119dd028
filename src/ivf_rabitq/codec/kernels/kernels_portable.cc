// The reference kernels: the simplest correct loops, compiled for baseline x86-64. Every
// other variant is tested against these.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "ivf_rabitq/codec/kernels/block_codes.h"
#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec {

namespace {

// Unnormalised in-place Walsh-Hadamard transform of n (a power of two) floats.
void fwht(float* v, size_t n) {
  // Each pass mixes entries h apart, and h doubles until the whole vector is mixed. For {1, 2, 3,
  // 4} the pass h = 1 gives {3, -1, 7, -1} and the pass h = 2 gives {10, -2, -4, 0}. Both inputs
  // must be read before either output is written, since the result overwrites them. A single
  // element passes through unchanged.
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
}

void multiply(float* v, const float* by, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] *= by[i];
}

void scale(float* v, float s, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] *= s;
}

// Works in place; each round multiplies by its own run of p.signs (sign_len apart), transforms,
// then rescales. The legacy branch touches p.pad floats rather than p.dim, so v must have room for
// them.
void rotate(const RotationPlan& p, float* v) {
  if (p.legacy) {
    for (size_t r = 0; r < p.n_rounds; ++r) {
      multiply(v, p.signs + r * p.sign_len, p.pad);
      fwht(v, p.pad);
      scale(v, p.legacy_scale, p.pad);
    }
    return;
  }
  const size_t dim = p.dim;
  const size_t t = p.trunc_dim;
  if (dim == t) {
    for (size_t r = 0; r < p.n_rounds; ++r) {
      multiply(v, p.signs + r * p.sign_len, dim);
      if (dim > 1) fwht(v, dim);
      scale(v, p.block_scale, dim);
    }
    return;
  }
  // Two overlapping power-of-two blocks (the head on even rounds, the tail on odd ones)
  // mixed by a Kac walk that pairs the two halves of the vector; the walk multiplies norms by
  // sqrt 2 per round (the odd middle element is scaled to match), hence the final 0.25.
  const size_t half = dim / 2;
  // An odd dimension leaves its middle element unpaired: for dim 5, half is 2 and offset 3, so the
  // walk pairs (0, 3) and (1, 4) and element 2 is only scaled.
  const size_t offset = half + dim % 2;
  for (size_t r = 0; r < p.n_rounds; ++r) {
    multiply(v, p.signs + r * p.sign_len, dim);
    // With dim 5 and t 4, even rounds transform elements 0 to 3 and odd rounds 1 to 4, so no
    // element is left out of both blocks.
    float* block = (r % 2 == 0) ? v : v + (dim - t);
    fwht(block, t);
    scale(block, p.block_scale, t);
    for (size_t j = 0; j < half; ++j) {
      const float a = v[j];
      const float b = v[j + offset];
      v[j] = a + b;
      v[j + offset] = a - b;
    }
    if (dim % 2 == 1) v[half] *= 1.4142135f;
  }
  // The factor cancels exactly four rounds of growth, as sqrt 2 to the fourth is 4; a different
  // round count would need a different factor.
  scale(v, 0.25f, dim);
}

// Summation order: element after element, one f32 accumulator.
float sq_dist_f32(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    const float sq = d * d;
    sum += sq;
  }
  return sum;
}

// A bit shared by plane i of x and plane j of q is worth 2^(i + j). For one element with x = 3 and
// q = 5 the shared bits add 1 + 4 + 2 + 8 = 15, the plain product. The query has four planes, the
// row n_bits.
uint64_t bitplane_dot(const uint64_t* q, const uint64_t* x, size_t n_bits, size_t wpp) {
  uint64_t total = 0;
  for (size_t i = 0; i < n_bits; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      uint64_t count = 0;
      for (size_t w = 0; w < wpp; ++w) {
        count += static_cast<uint64_t>(std::popcount(x[i * wpp + w] & q[j * wpp + w]));
      }
      total += count << (i + j);
    }
  }
  return total;
}

void bitplane_dot_batch(const uint64_t* q, const uint64_t* codes, size_t n_rows, size_t n_bits,
                        size_t wpp, uint64_t* out) {
  const size_t stride = n_bits * wpp;
  for (size_t r = 0; r < n_rows; ++r) out[r] = bitplane_dot(q, codes + r * stride, n_bits, wpp);
}

uint64_t byte_sq_dist(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // Widening before the subtraction keeps the sign: 0 against 255 gives -255, whose square is
    // 65025.
    const int64_t d = static_cast<int64_t>(a[i]) - static_cast<int64_t>(b[i]);
    sum += static_cast<uint64_t>(d * d);
  }
  return sum;
}

// Bytes are read as offset by 128, so 0 counts as -128, 128 as 0 and 255 as 127.
int64_t byte_dot_i16(const uint8_t* bytes, const int16_t* p, size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += static_cast<int64_t>(p[i]) * (static_cast<int64_t>(bytes[i]) - 128);
  }
  return sum;
}

void dot_panels(const float* const* rows, size_t n_rows, const float* panels, size_t n_panels,
                size_t dim, float* out, size_t out_stride) {
  for (size_t r = 0; r < n_rows; ++r) {
    const float* x = rows[r];
    for (size_t p = 0; p < n_panels; ++p) {
      // A panel holds dim groups of kPanelWidth floats, one lane per column. Lanes that only pad
      // the last panel are computed and written too, so out_stride must be at least n_panels *
      // kPanelWidth to keep rows apart.
      const float* panel = panels + p * dim * kPanelWidth;
      float acc[kPanelWidth] = {};
      for (size_t t = 0; t < dim; ++t) {
        for (size_t l = 0; l < kPanelWidth; ++l) acc[l] += x[t] * panel[t * kPanelWidth + l];
      }
      for (size_t l = 0; l < kPanelWidth; ++l) out[r * out_stride + p * kPanelWidth + l] = acc[l];
    }
  }
}

float sq_dist_i8(const int8_t* q, float step, const float* c, size_t n) {
  float sum = 0.0f;
  for (size_t t = 0; t < n; ++t) {
    const float v = static_cast<float>(q[t]) * step;
    const float d = v - c[t];
    sum += d * d;
  }
  return sum;
}

uint64_t quantize_codes(const float* r, size_t words_per_plane, float lo, float divisor,
                        uint64_t* planes) {
  constexpr float kTop = 15.0f;
  uint64_t sum = 0;
  for (size_t w = 0; w < words_per_plane; ++w) {
    uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    for (size_t e = 0; e < 64; ++e) {
      float v = (r[w * 64 + e] - lo) / divisor;
      v = v > 0.0f ? v : 0.0f;  // NaN lands on 0
      // Clamping comes before the integer conversion, which would be undefined for an infinite
      // quotient. At exactly 15 the remainder is 0, so rounding cannot push a code past four bits.
      v = v < kTop ? v : kTop;
      const float f = std::floor(v);
      // Halves go up. Testing the remainder avoids adding 0.5 first, which in float would turn
      // 0.49999997 into 1.0 and give code 1 instead of 0.
      const uint32_t code = static_cast<uint32_t>(f) + ((v - f) >= 0.5f ? 1u : 0u);
      sum += code;
      p0 |= static_cast<uint64_t>(code & 1u) << e;
      p1 |= static_cast<uint64_t>((code >> 1) & 1u) << e;
      p2 |= static_cast<uint64_t>((code >> 2) & 1u) << e;
      p3 |= static_cast<uint64_t>((code >> 3) & 1u) << e;
    }
    // Plane p starts at p * words_per_plane, the query layout that bitplane_dot reads.
    planes[w] = p0;
    planes[words_per_plane + w] = p1;
    planes[2 * words_per_plane + w] = p2;
    planes[3 * words_per_plane + w] = p3;
  }
  return sum;
}

// Overwrites dots with norm - 2 dot, so a second call on the same array would give wrong terms.
// When k is 0 the result is infinity, and a NaN term never becomes the lowest.
float centre_terms(const float* norms, float* dots, size_t k) {
  float lowest = std::numeric_limits<float>::infinity();
  for (size_t c = 0; c < k; ++c) {
    dots[c] = norms[c] - (dots[c] + dots[c]);
    lowest = dots[c] < lowest ? dots[c] : lowest;
  }
  return lowest;
}

size_t select_not_above(const float* v, size_t k, float limit, uint32_t* out) {
  size_t n = 0;
  for (size_t c = 0; c < k; ++c) {
    // NaN fails the comparison and is skipped. In the worst case all k indices are written, so out
    // needs room for k.
    if (v[c] <= limit) out[n++] = static_cast<uint32_t>(c);
  }
  return n;
}

void sq_dist_f32_rows(const float* q, const float* rows, size_t n_rows, size_t n, float* out) {
  for (size_t r = 0; r < n_rows; ++r) out[r] = sq_dist_f32(q, rows + r * n, n);
}

void dot_i8_u8_rows(const int8_t* q, const uint8_t* rows, size_t n_rows, size_t n,
                    int32_t* out) {
  for (size_t r = 0; r < n_rows; ++r) {
    const uint8_t* c = rows + r * n;
    // A product is at most 128 * 255 = 32640 in magnitude, so the 32-bit sum cannot overflow for n
    // up to 65793.
    int32_t sum = 0;
    for (size_t t = 0; t < n; ++t) sum += int32_t{q[t]} * int32_t{c[t]};
    out[r] = sum;
  }
}

// The entries are matched by position and must keep the order in which Kernels declares its
// fields. Null marks a kernel this table does not offer, so callers test such a slot before
// calling it.
constexpr Kernels kPortable = {
    "portable",   rotate,       sq_dist_f32, bitplane_dot,   bitplane_dot_batch,
    byte_sq_dist, byte_dot_i16, dot_panels,  sq_dist_i8,     nullptr,
    quantize_codes, centre_terms, select_not_above, sq_dist_f32_rows,
    dot_i8_u8_rows, nullptr,        nullptr,
};

}  // namespace

const Kernels& portable_kernels() { return kPortable; }

// Each group of four elements gets 16 bytes, one per mask m, holding the sum of the codes m
// selects. Codes {1, 2, 3, 4} with m = 5 give 1 + 3 = 4. The largest sum, 4 * 15 = 60, fits a
// byte, and the whole table takes 256 * wpp bytes.
void nibble_tables_reference(const uint64_t* q, size_t wpp, uint8_t* tables) {
  for (size_t g = 0; g < 16 * wpp; ++g) {
    uint32_t code[4];
    for (size_t e = 0; e < 4; ++e) {
      const size_t element = 4 * g + e;
      code[e] = 0;
      for (size_t j = 0; j < 4; ++j) {
        code[e] |= static_cast<uint32_t>((q[j * wpp + element / 64] >> (element % 64)) & 1) << j;
      }
    }
    for (uint32_t m = 0; m < 16; ++m) {
      uint32_t sum = 0;
      for (size_t e = 0; e < 4; ++e) sum += ((m >> e) & 1) != 0 ? code[e] : 0;
      tables[16 * g + m] = static_cast<uint8_t>(sum);
    }
  }
}

// Code byte b of a plane covers elements 8 b .. 8 b + 7: its low nibble is group 2 b, its high
// nibble group 2 b + 1.
void bitplane_dot_blocks_reference(const uint8_t* tables, const uint8_t* blocks, size_t n_blocks,
                                   size_t n_bits, size_t wpp, uint64_t* out) {
  const size_t plane_bytes = 8 * wpp;
  const size_t bytes = block_bytes(n_bits * wpp);
  for (size_t blk = 0; blk < n_blocks; ++blk) {
    for (size_t row = 0; row < kCodeBlockRows; ++row) {
      const uint8_t* src = blocks + blk * bytes + block_position(row);
      uint64_t total = 0;
      for (size_t i = 0; i < n_bits; ++i) {
        uint64_t plane = 0;
        for (size_t b = 0; b < plane_bytes; ++b) {
          // Rows are interleaved within a block, so consecutive bytes of one row lie
          // kCodeBlockRows apart.
          const uint8_t x = src[(i * plane_bytes + b) * kCodeBlockRows];
          plane += tables[32 * b + (x & 15)] + tables[32 * b + 16 + (x >> 4)];
        }
        // The weights of the query bits are already in the tables; only the weight of the row's
        // plane i remains to be applied.
        total += plane << i;
      }
      out[blk * kCodeBlockRows + row] = total;
    }
  }
}

}  // namespace korvane::codec
