#include "ivf_rabitq/index/code_blocks.h"

#include <algorithm>
#include <new>

#include "ivf_rabitq/codec/kernels/block_codes.h"

namespace korvane::index {

void CodeBlocks::init(std::span<const uint32_t> offsets, uint64_t n_main, size_t n_bits,
                      size_t words_per_plane, const codec::Kernels& kernels) {
  if (kernels.bitplane_dot_blocks == nullptr || offsets.size() < 2 ||
      !codec::block_dot_fits(n_bits, words_per_plane)) {
    return;
  }
  const size_t k = offsets.size() - 1;
  const size_t row_words = n_bits * words_per_plane;
  const size_t per_block = codec::block_bytes(row_words);
  std::vector<uint64_t> begin(k), rows(k), byte_at(k);
  uint64_t blocks = 0;
  for (size_t c = 0; c < k; ++c) {
    const uint64_t b = std::min<uint64_t>(offsets[c], n_main);
    const uint64_t e = std::min<uint64_t>(std::max<uint64_t>(offsets[c + 1], b), n_main);
    begin[c] = b;
    rows[c] = e - b;
    byte_at[c] = blocks * per_block;
    blocks += (e - b + codec::kCodeBlockRows - 1) / codec::kCodeBlockRows;
  }
  // Offsets that run backwards can make clusters overlap; a copy larger than the rows plus
  // one partial block per cluster would mean damaged offsets, which the row-major scan serves.
  if (blocks > n_main / codec::kCodeBlockRows + k) return;
  // Not value-initialised: the pages stay unbacked until a cluster is copied into them. When
  // the address space is refused, the scan reads the mapped codes instead.
  data_.reset(new (std::nothrow) uint8_t[blocks * per_block]);
  if (data_ == nullptr) return;
  made_.reset(new std::once_flag[k]);
  row_words_ = row_words;
  begin_ = std::move(begin);
  rows_ = std::move(rows);
  byte_at_ = std::move(byte_at);
}

const uint8_t* CodeBlocks::cluster(uint64_t c, const uint64_t* codes) const {
  if (data_ == nullptr || c >= begin_.size()) return nullptr;
  uint8_t* out = data_.get() + byte_at_[c];
  std::call_once(made_[c], [&] {
    codec::codes_to_blocks(codes + begin_[c] * row_words_, rows_[c], row_words_, out);
  });
  return out;
}

}  // namespace korvane::index
