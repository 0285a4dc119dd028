// The block copy of a state's codes: each cluster's blocks hold its rows exactly as the
// layout says (and the block kernels score them as the row-major codes), built once even when
// many threads ask at the same time; damaged offsets and tables without block kernels get no
// copy, so the scan falls back to the row-major codes.
#include "ivf_rabitq/index/code_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ivf_rabitq/codec/kernels/block_codes.h"

namespace korvane::index {
namespace {

const codec::Kernels* block_table() {
  if (const codec::Kernels* k = codec::avx2_kernels()) return k;
  return nullptr;
}

TEST(CodeBlocks, EachClusterHoldsItsOwnRowsInBlockLayout) {
  const codec::Kernels* k = block_table();
  if (k == nullptr) GTEST_SKIP() << "no kernel table with block kernels on this CPU";
  // Cluster sizes on both sides of the block width, an empty one, and offsets past n_main
  // (clamped like a search clamps them).
  const std::vector<uint32_t> offsets = {0, 1, 1, 32, 65, 98, 130, 500};
  const uint64_t n_main = 140;
  const size_t n_bits = 2, wpp = 3, row_words = n_bits * wpp;
  std::mt19937_64 rng(5);
  std::vector<uint64_t> codes(n_main * row_words);
  for (auto& w : codes) w = rng();
  CodeBlocks blocks;
  blocks.init(offsets, n_main, n_bits, wpp, *k);
  for (size_t c = 0; c + 1 < offsets.size(); ++c) {
    const uint64_t begin = std::min<uint64_t>(offsets[c], n_main);
    const uint64_t end = std::min<uint64_t>(offsets[c + 1], n_main);
    const uint8_t* got = blocks.cluster(c, codes.data());
    ASSERT_NE(got, nullptr) << c;
    const size_t rows = end - begin;
    const size_t n_blocks = (rows + codec::kCodeBlockRows - 1) / codec::kCodeBlockRows;
    std::vector<uint8_t> want(n_blocks * codec::block_bytes(row_words));
    codec::codes_to_blocks(codes.data() + begin * row_words, rows, row_words, want.data());
    EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0) << "cluster " << c;
    EXPECT_EQ(blocks.cluster(c, codes.data()), got);  // made once, then the same bytes
  }
  EXPECT_EQ(blocks.cluster(offsets.size() - 1, codes.data()), nullptr);
}

TEST(CodeBlocks, ThreadsAskingAtOnceGetOneCopy) {
  const codec::Kernels* k = block_table();
  if (k == nullptr) GTEST_SKIP() << "no kernel table with block kernels on this CPU";
  const uint64_t n_main = 4000;
  const std::vector<uint32_t> offsets = {0, 1000, 2500, 4000};
  std::vector<uint64_t> codes(n_main * 4);
  std::mt19937_64 rng(6);
  for (auto& w : codes) w = rng();
  CodeBlocks blocks;
  blocks.init(offsets, n_main, 2, 2, *k);
  std::vector<const uint8_t*> seen(8 * 3);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t c = 0; c < 3; ++c) seen[t * 3 + c] = blocks.cluster((c + t) % 3, codes.data());
    });
  }
  for (auto& th : threads) th.join();
  for (size_t c = 0; c < 3; ++c) {
    std::vector<uint8_t> want(((offsets[c + 1] - offsets[c]) + 31) / 32 * codec::block_bytes(4));
    codec::codes_to_blocks(codes.data() + offsets[c] * 4, offsets[c + 1] - offsets[c], 4,
                           want.data());
    const uint8_t* got = blocks.cluster(c, codes.data());
    EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0);
    for (size_t t = 0; t < 8; ++t) EXPECT_EQ(seen[t * 3 + (c + 3 - t % 3) % 3], got);
  }
}

TEST(CodeBlocks, NoCopyWithoutBlockKernelsOrWithOverlappingOffsets) {
  std::vector<uint64_t> codes(100 * 2, 1);
  CodeBlocks portable;
  portable.init(std::vector<uint32_t>{0, 50, 100}, 100, 1, 2, codec::portable_kernels());
  EXPECT_EQ(portable.cluster(0, codes.data()), nullptr);
  const codec::Kernels* k = block_table();
  if (k == nullptr) return;
  // Offsets that run backwards make every cluster span the whole segment again.
  std::vector<uint32_t> damaged = {0};
  for (size_t c = 0; c < 40; ++c) damaged.push_back(c % 2 == 0 ? 100 : 0);
  CodeBlocks overlapping;
  overlapping.init(damaged, 100, 1, 2, *k);
  EXPECT_EQ(overlapping.cluster(0, codes.data()), nullptr);
  // A shape whose sums the kernels cannot hold.
  CodeBlocks too_wide;
  too_wide.init(std::vector<uint32_t>{0, 100}, 100, 8, size_t{1} << 20, *k);
  EXPECT_EQ(too_wide.cluster(0, codes.data()), nullptr);
}

}  // namespace
}  // namespace korvane::index
