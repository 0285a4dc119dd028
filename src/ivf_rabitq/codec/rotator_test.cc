/*
 * Checks the rotation from outside: the shapes each kind derives, the exact sign stream, and the
 * numerical behaviour of the transform. Orthonormality is tested by comparing norms and dot
 * products before and after rotating random vectors with fixed generator seeds. Kernel variants
 * are held to bit equality with the portable one, while the geometric checks allow a small
 * tolerance. Output buffers are prefilled with nonzero values where a test must prove that padding
 * is really written.
 */
#include "ivf_rabitq/codec/rotator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace korvane::codec {
namespace {

using Kind = RotatorKind;

TEST(Rotator, ShapeFollowsThePaddingRuleOfEachKind) {
  struct Case {
    size_t dim;
    Kind kind;
    size_t pad;
    size_t trunc;
  };
  // Dim 130 separates the two rules: Current pads to 192, the next multiple of 64, while Legacy
  // goes on to 256, the next power of two.
  const Case cases[] = {
      {1, Kind::kCurrent, 64, 1},     {64, Kind::kCurrent, 64, 64},
      {65, Kind::kCurrent, 128, 64},  {100, Kind::kCurrent, 128, 64},
      {101, Kind::kCurrent, 128, 64}, {130, Kind::kCurrent, 192, 128},
      {768, Kind::kCurrent, 768, 512}, {1, Kind::kLegacy, 64, 0},
      {100, Kind::kLegacy, 128, 0},   {130, Kind::kLegacy, 256, 0},
      {768, Kind::kLegacy, 1024, 0},
  };
  for (const Case& c : cases) {
    const Rotator r(c.dim, 42, c.kind);
    EXPECT_EQ(r.pad(), c.pad) << c.dim;
    EXPECT_EQ(r.words_per_plane(), c.pad / 64);
    EXPECT_EQ(r.trunc_dim(), c.trunc) << c.dim;
    EXPECT_EQ(r.stats_len(), c.kind == Kind::kCurrent ? c.dim : c.pad);
    EXPECT_EQ(r.n_sign_vectors(), c.kind == Kind::kCurrent ? 4u : 2u);
    EXPECT_EQ(r.signs(0).size(), c.kind == Kind::kCurrent ? c.dim : c.pad);
  }
  EXPECT_EQ(trunc_dim_for(0), 1u);
  // Legacy scales by the padded length: 130 pads to 256, whose root is 16. Current scales by the
  // truncated length: 100 truncates to 64, whose root is 8.
  EXPECT_FLOAT_EQ(Rotator(130, 1, Kind::kLegacy).legacy_scale(), 1.0f / 16.0f);
  EXPECT_FLOAT_EQ(Rotator(100, 1, Kind::kCurrent).block_scale(), 1.0f / 8.0f);
}

TEST(Rotator, SignsComeFromOneSaltedXorshiftStreamInVectorOrder) {
  // The sign stream is part of what every stored code means: pin it for seed 42.
  uint64_t x = (42 ^ 0x5241424954513171ULL) | 1;
  const Rotator r(3, 42, Kind::kCurrent);
  for (size_t v = 0; v < 4; ++v) {
    for (size_t i = 0; i < 3; ++i) {
      // The generator is written out by hand so that a change in XorShift64 itself also fails
      // here. The state advances before its low bit is read, so the first sign comes from the
      // first step and not from the seed.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      EXPECT_EQ(r.signs(v)[i], (x & 1) ? -1.0f : 1.0f) << v << "," << i;
    }
  }
  // Forcing the state odd makes seeds that differ only in bit 0 equal (42 and 43); 44 differs.
  const Rotator other(3, 44, Kind::kCurrent);
  bool differs = false;
  for (size_t v = 0; v < 4; ++v) {
    for (size_t i = 0; i < 3; ++i) differs |= r.signs(v)[i] != other.signs(v)[i];
  }
  EXPECT_TRUE(differs);
}

// With a single coordinate there is nothing to mix, so the result must be the input times the
// product of its four signs, compared exactly and without a tolerance.
TEST(Rotator, DimOneOnlyFlipsTheSign) {
  const Rotator r(1, 9, Kind::kCurrent);
  float sign = 1.0f;
  for (size_t v = 0; v < 4; ++v) sign *= r.signs(v)[0];
  // Prefilled with 7 so that the zero check below fails if rotate() leaves the padding untouched.
  std::vector<float> out(64, 7.0f);
  const float x = 1.75f;
  r.rotate(std::span<const float>(&x, 1), out.data());
  EXPECT_EQ(out[0], sign * x);
  for (size_t i = 1; i < 64; ++i) EXPECT_EQ(out[i], 0.0f);
}

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = g(rng);
  return v;
}

// Clusters around powers of two and multiples of 64, where pad and trunc_dim jump: 64 to 65
// doubles the Current padding, and 255 to 256 doubles trunc_dim from 128 to 256.
const size_t kDims[] = {1, 2, 3, 5, 7, 8, 9, 16, 31, 33, 63, 64, 65, 100, 101,
                        127, 128, 130, 255, 256, 257, 512, 768, 960, 1024, 1536, 4100};

TEST(Rotator, IsOrthonormalOnTheFirstDimCoordinatesAndKeepsPaddingZero) {
  std::mt19937 rng(5);
  for (Kind kind : {Kind::kCurrent, Kind::kLegacy}) {
    for (size_t dim : kDims) {
      const Rotator r(dim, 42, kind);
      const auto a = random_vector(rng, dim);
      const auto b = random_vector(rng, dim);
      std::vector<float> ra(r.pad()), rb(r.pad());
      r.rotate(a, ra.data());
      r.rotate(b, rb.data());
      double na = 0, nra = 0, dot = 0, rdot = 0;
      for (size_t i = 0; i < dim; ++i) {
        na += double(a[i]) * a[i];
        dot += double(a[i]) * b[i];
      }
      for (size_t i = 0; i < r.pad(); ++i) {
        nra += double(ra[i]) * ra[i];
        rdot += double(ra[i]) * rb[i];
      }
      EXPECT_NEAR(nra, na, 1e-5 * na) << "dim=" << dim;
      EXPECT_NEAR(rdot, dot, 1e-5 * std::sqrt(na * na)) << "dim=" << dim;
      // Only Current keeps the tail at zero; Legacy mixes over all pad elements, so its energy may
      // land anywhere in the buffer.
      if (kind == Kind::kCurrent) {
        for (size_t i = dim; i < r.pad(); ++i) ASSERT_EQ(ra[i], 0.0f) << dim << " @" << i;
      }
    }
  }
}

TEST(Rotator, EveryKernelVariantGivesTheSameBits) {
  std::vector<const Kernels*> variants;
  // A null table means the variant cannot be used here, so the test compares whatever the machine
  // offers and skips if that is nothing.
  if (const Kernels* k = avx2_kernels()) variants.push_back(k);
  if (const Kernels* k = avx512_kernels()) variants.push_back(k);
  if (variants.empty()) GTEST_SKIP() << "no SIMD variant on this CPU";
  std::mt19937 rng(1);
  for (Kind kind : {Kind::kCurrent, Kind::kLegacy}) {
    for (size_t dim : kDims) {
      const Rotator r(dim, 77, kind);
      const auto x = random_vector(rng, dim);
      std::vector<float> want(r.pad()), got(r.pad());
      r.rotate(x, want.data(), portable_kernels());
      for (const Kernels* k : variants) {
        r.rotate(x, got.data(), *k);
        // memcmp is stricter than comparing floats: it also tells -0.0 from 0.0.
        ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)))
            << k->name << " dim=" << dim;
      }
      // The same vector twice gives the same bits.
      r.rotate(x, got.data());
      r.rotate(x, want.data());
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)));
    }
  }
}

TEST(Rotator, MixesEveryCoordinateIncludingTheOddMiddleAndTheTailBlock) {
  // dim 101: the tail block covers 37..100 and element 50 is the odd middle of the Kac walk.
  // A basis vector at each of those places must spread over many outputs with unit norm.
  const Rotator r(101, 42, Kind::kCurrent);
  // With blocks of 64, indices 0 and 36 lie only in the head block, 37, 50 and 63 in both, and 64
  // and 100 only in the tail, which starts at 101 - 64 = 37.
  for (size_t k : {0, 36, 37, 50, 63, 64, 100}) {
    std::vector<float> e(101, 0.0f), out(r.pad());
    e[k] = 1.0f;
    r.rotate(e, out.data());
    size_t nonzero = 0;
    double norm = 0;
    for (float v : out) {
      nonzero += v != 0.0f;
      norm += double(v) * v;
    }
    // A coordinate that a stage passed over would leave far fewer nonzero outputs, while the norm
    // alone would still be 1.
    EXPECT_GT(nonzero, 50u) << k;
    EXPECT_NEAR(norm, 1.0, 1e-5) << k;
  }
}

TEST(Rotator, CopiesAtMostDimInputsAndZeroFillsShortOnes) {
  const Rotator r(8, 3, Kind::kCurrent);
  std::vector<float> full = {1, 2, 3, 4, 0, 0, 0, 0};
  std::vector<float> longer = {1, 2, 3, 4, 0, 0, 0, 0, 99, 99};
  std::vector<float> shorter = {1, 2, 3, 4};
  // c starts at 5 so that the short input matches only if the missing four inputs and the padding
  // are overwritten with zeros.
  std::vector<float> a(64), b(64), c(64, 5.0f);
  r.rotate(full, a.data());
  r.rotate(longer, b.data());
  r.rotate(shorter, c.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // rotate_rows agrees with rotate row by row.
  std::vector<float> rows = {1, 2, 3, 4, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  // Row stride differs between the two sides: input rows are 8 floats apart, output rows 64.
  const auto rr = r.rotate_rows(rows, 2);
  std::vector<float> second(64);
  r.rotate(std::span<const float>(rows).subspan(8, 8), second.data());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), rr.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), rr.begin() + 64));
}

}  // namespace
}  // namespace korvane::codec
