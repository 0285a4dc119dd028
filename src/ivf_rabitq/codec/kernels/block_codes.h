// The block layout of bit-plane codes: rows in blocks of 32, each block stored byte-major, so
// that one 32-byte load holds the same code byte of 32 rows. A 16-entry table lookup (pshufb)
// then scores 4 elements of 32 rows at once, where row-major codes need a population count
// per row. Used only in memory (a copy of the mapped codes for the tables whose
// bitplane_dot_blocks is set); the files keep their row-major codes.
//
// Inside a block, byte b of every row's code (row bytes = 8 x n_bits x words_per_plane, the
// row-major code read as little-endian bytes) fills the 32 bytes at 32 b. Row i of the block
// sits at block_position(i): rows 0..15 on the even bytes and rows 16..31 on the odd ones, so
// that 16-bit sums of neighbouring bytes separate into rows 0..15 and 16..31 in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::codec {

inline constexpr size_t kCodeBlockRows = 32;

// The byte of each 32-byte group that holds row `row` (< 32) of a block.
size_t block_position(size_t row);

// Bytes of one block of rows of `row_words` words.
size_t block_bytes(size_t row_words);

// Whether the block kernels' integer widths hold every dot product of this shape.
bool block_dot_fits(size_t n_bits, size_t words_per_plane);

// Writes `n_rows` row-major codes of `row_words` words as ceil(n_rows / 32) blocks to `out`;
// the rows of the last block past n_rows are zero.
void codes_to_blocks(const uint64_t* codes, size_t n_rows, size_t row_words, uint8_t* out);

}  // namespace korvane::codec
