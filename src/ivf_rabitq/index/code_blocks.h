// An in-memory copy of the main rows' codes in the block layout (codec/kernels/block_codes.h),
// for the kernel tables that score blocks by table lookups (the AVX2 one). The copy is made
// cluster by cluster, by the first search that scans each cluster: opening an index costs
// nothing more, and a cluster no query reaches is never copied. Searches on such a table read
// only the copy, so the mapped codes' pages are not touched by a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::index {

class CodeBlocks {
 public:
  // Lays out room for the clusters of `offsets` (k + 1 start slots, clamped to n_main the way
  // a search clamps them) when `kernels` has block kernels and the shape fits them; otherwise
  // every cluster answers nullptr. Allocates the copy's address space, not its pages.
  void init(std::span<const uint32_t> offsets, uint64_t n_main, size_t n_bits,
            size_t words_per_plane, const codec::Kernels& kernels);

  // The blocks of cluster c, made from `codes` (the row-major main codes) on the first call
  // for that cluster; nullptr when the copy is not in use. Thread-safe.
  const uint8_t* cluster(uint64_t c, const uint64_t* codes) const;

 private:
  size_t row_words_ = 0;
  std::vector<uint64_t> begin_;   // per cluster: its first slot
  std::vector<uint64_t> rows_;    // per cluster: its rows
  std::vector<uint64_t> byte_at_; // per cluster: where its blocks start in data_
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<std::once_flag[]> made_;
};

// The copy of an opened state, set up on first use.
struct CodeBlocksCache {
  std::once_flag once;
  CodeBlocks blocks;
};

}  // namespace korvane::index
