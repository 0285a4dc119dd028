#include "ivf_rabitq/codec/kernels/block_codes.h"

#include <cstring>

namespace korvane::codec {

size_t block_position(size_t row) { return 16 * ((row % 16) / 8) + 2 * (row % 8) + row / 16; }

size_t block_bytes(size_t row_words) { return kCodeBlockRows * 8 * row_words; }

bool block_dot_fits(size_t n_bits, size_t words_per_plane) {
  // The kernels sum each plane in 32-bit lanes and whole dot products in 32-bit lanes; the
  // largest dot product is 64 x words_per_plane elements x 15 x (2^n_bits - 1).
  if (n_bits < 1 || n_bits > 8 || words_per_plane == 0) return false;
  const uint64_t largest = uint64_t{64} * 15 * ((uint64_t{1} << n_bits) - 1);
  return words_per_plane < (uint64_t{1} << 32) / largest;
}

void codes_to_blocks(const uint64_t* codes, size_t n_rows, size_t row_words, uint8_t* out) {
  const size_t row_bytes = 8 * row_words;
  size_t position[kCodeBlockRows];
  for (size_t i = 0; i < kCodeBlockRows; ++i) position[i] = block_position(i);
  for (size_t first = 0; first < n_rows; first += kCodeBlockRows) {
    const size_t n = n_rows - first < kCodeBlockRows ? n_rows - first : kCodeBlockRows;
    uint8_t* block = out + first * row_bytes;
    if (n < kCodeBlockRows) std::memset(block, 0, kCodeBlockRows * row_bytes);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* row = reinterpret_cast<const uint8_t*>(codes + (first + i) * row_words);
      uint8_t* dst = block + position[i];
      for (size_t b = 0; b < row_bytes; ++b) dst[b * kCodeBlockRows] = row[b];
    }
  }
}

}  // namespace korvane::codec
