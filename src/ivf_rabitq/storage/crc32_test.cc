/*
 * Checks the CRC-32 routines against published check values, against the bit-at-a-time reference,
 * and against each other. Pseudo-random buffers come from fixed seeds, so a failing length or
 * offset fails again on the next run. The dispatched entry point, the separate variants and the
 * combine and suffix arithmetic each get their own test, which helps tell a bad folding step from
 * bad polynomial arithmetic.
 */
#include "ivf_rabitq/storage/crc32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/hash.h"

namespace korvane::storage {
namespace {

// The span only views the characters, so the string must outlive it; the literals used here do.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, MatchesTheStandardCheckValues) {
  // With no bytes the all-ones start value and the final inversion cancel out, leaving 0.
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, AgreesWithTheBitwiseReferenceAcrossLengthsAndSplits) {
  XorShift64 rng(42);
  std::vector<uint8_t> data(70000);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng.next());
  // Lengths on both sides of every folding width a fast routine might use.
  for (size_t len : {1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257,
                     1023, 1024, 4097, 65536, 70000}) {
    std::span<const uint8_t> prefix(data.data(), len);
    const uint32_t want = crc32_reference(prefix);
    EXPECT_EQ(crc32(prefix), want) << len;
    // Unaligned start and streaming in uneven pieces give the same value.
    const size_t cut = len / 3;
    // For length 1 the cut is 0, so the first call gets no bytes and must hand back the CRC it was
    // given. For 1024 the pieces are 341 and 683 bytes.
    uint32_t streamed = crc32_extend(0, data.data(), cut);
    streamed = crc32_extend(streamed, data.data() + cut, len - cut);
    EXPECT_EQ(streamed, want) << len;
    if (len > 1) {
      EXPECT_EQ(crc32(std::span<const uint8_t>(data.data() + 1, len - 1)),
                crc32_reference(std::span<const uint8_t>(data.data() + 1, len - 1)));
    }
  }
}

TEST(Crc32, EveryVariantMatchesTheReference) {
  XorShift64 rng(3);
  std::vector<uint8_t> data(70000 + 3);  // the longest length at the largest offset
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng.next());
  struct Variant {
    const char* name;
    uint32_t (*fn)(uint32_t, const void*, size_t);
    bool supported;
  };
  const Variant variants[] = {{"libdeflate", crc32_extend_libdeflate, true},
                              {"avx512", crc32_extend_avx512, crc32_avx512_supported()}};
  for (const Variant& v : variants) {
    // The AVX-512 routine must not be called on a CPU without those instructions, as it would
    // fault rather than return a wrong value.
    if (!v.supported) {
      std::printf("skipping the %s variant: not supported by this CPU\n", v.name);
      continue;
    }
    // Both sides of the 16-byte lane, 64-byte register, 256-byte step and 512-byte threshold.
    for (size_t len : {0, 1, 15, 16, 17, 255, 256, 257, 511, 512, 513, 767, 768, 769, 1023, 1024,
                       1025, 4096, 4111, 65536, 69999}) {
      for (size_t offset : {0, 3}) {  // unaligned starts too
        std::span<const uint8_t> part(data.data() + offset, len);
        for (uint32_t start : {0u, 0xDEADBEEFu}) {
          // The reference can only start from 0. For another start, that value is taken as the CRC
          // of some earlier bytes and joined to the reference result. At length 0 this yields the
          // start value itself, so a variant must return it unchanged.
          const uint32_t want = start == 0 ? crc32_reference(part)
                                           : crc32_combine(start, crc32_reference(part), len);
          ASSERT_EQ(v.fn(start, part.data(), part.size()), want)
              << v.name << " len " << len << " offset " << offset << " start " << start;
        }
      }
    }
  }
}

TEST(Crc32, CombineAndSuffixAgreeWithDirectChecksums) {
  XorShift64 rng(9);
  std::vector<uint8_t> data(5000);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng.next());
  // Cuts at 0 and 5000 leave one side empty, where combining must return the other side's CRC and
  // the suffix of no bytes must be 0.
  for (size_t cut : {0, 1, 3, 64, 1000, 4999, 5000}) {
    std::span<const uint8_t> a(data.data(), cut), b(data.data() + cut, data.size() - cut);
    const uint32_t whole = crc32(data);
    EXPECT_EQ(crc32_combine(crc32(a), crc32(b), b.size()), whole) << cut;
    EXPECT_EQ(crc32_of_suffix(whole, crc32(a), b.size()), crc32(b)) << cut;
  }
}

}  // namespace
}  // namespace korvane::storage
