#include "ivf_rabitq/codec/rabitq_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvane::codec {
namespace {

uint32_t code_at(const std::vector<uint64_t>& code, size_t n_bits, size_t wpp, size_t e) {
  uint32_t v = 0;
  for (size_t p = 0; p < n_bits; ++p) {
    v |= static_cast<uint32_t>((code[p * wpp + e / 64] >> (e % 64)) & 1) << p;
  }
  return v;
}

TEST(EncodeRow, PlaneLayoutAndRoundHalfUp) {
  // 6 bits do not clip: lo = 0 and delta = 63 / 63 = 1, so each code is its value rounded
  // half up; elements 64..127 sit in the second word of every plane.
  const size_t wpp = 2;
  std::vector<float> x(128);
  for (size_t i = 0; i < 128; ++i) x[i] = static_cast<float>(i % 64);
  x[1] = 0.5f;     // half: up to 1
  x[2] = 2.4999f;  // below half: 2
  x[65] = 40.5f;   // 41
  std::vector<uint64_t> code(6 * wpp);
  const RowFactors f = encode_row(x.data(), 128, 6, wpp, code.data());
  EXPECT_EQ(f.lo, 0.0f);
  EXPECT_EQ(f.delta, 1.0f);
  uint64_t sum = 0;
  for (size_t e = 0; e < 128; ++e) {
    uint32_t want = e % 64;
    if (e == 1) want = 1;
    if (e == 65) want = 41;
    ASSERT_EQ(code_at(code, 6, wpp, e), want) << e;
    sum += want;
  }
  EXPECT_EQ(f.code_sum, static_cast<float>(sum));
  // Plane 0, word 0 holds bit 0 of elements 0..63.
  EXPECT_EQ(code[0], 0xAAAAAAAAAAAAAAAAULL | 0x2ULL);
}

TEST(EncodeRow, ConstantResidualUnderCurrentPadding) {
  // The first dim elements all equal c: sd = 0, lo = hi = c, delta = 1e-12, code 0; the
  // zero padding gets code 0 when c >= 0 and the top code when c < 0.
  for (float c : {0.5f, -0.5f, 0.0f}) {
    std::vector<float> x(128, 0.0f);
    for (size_t i = 0; i < 100; ++i) x[i] = c;
    std::vector<uint64_t> code(2 * 2);
    const RowFactors f = encode_row(x.data(), 100, 2, 2, code.data());
    EXPECT_EQ(f.delta, 1e-12f);
    EXPECT_EQ(f.lo, c);
    EXPECT_EQ(f.sumsq, 100 * c * c);
    for (size_t e = 0; e < 100; ++e) ASSERT_EQ(code_at(code, 2, 2, e), 0u) << c;
    const uint32_t pad_code = c < 0 ? 3 : 0;
    for (size_t e = 100; e < 128; ++e) ASSERT_EQ(code_at(code, 2, 2, e), pad_code) << c;
    EXPECT_EQ(f.code_sum, 28.0f * pad_code);
  }
}

// Property check against a double-precision model of the quantizer: each code is the level
// nearest to the clipped value, and the factors describe the statistics range.
void check_quantization(const std::vector<float>& x, size_t stats_len, size_t n_bits) {
  const size_t wpp = x.size() / 64;
  std::vector<uint64_t> code(n_bits * wpp);
  const RowFactors f = encode_row(x.data(), stats_len, n_bits, wpp, code.data());
  const size_t count = std::min(x.size(), stats_len);
  double sum = 0, sumsq = 0, mn = INFINITY, mx = -INFINITY;
  for (size_t i = 0; i < count; ++i) {
    sum += x[i];
    sumsq += double(x[i]) * x[i];
    mn = std::min<double>(mn, x[i]);
    mx = std::max<double>(mx, x[i]);
  }
  const double levels = (1 << n_bits) - 1;
  double lo = mn, hi = mx;
  if (n_bits <= 4) {
    const double t = kClipSigmas[n_bits - 1];
    const double mean = sum / count;
    const double sd = std::sqrt(std::max(0.0, sumsq / count - mean * mean));
    lo = std::max(mn, mean - t * sd);
    hi = std::min(mx, mean + t * sd);
  }
  EXPECT_NEAR(f.lo, lo, 1e-4 * (mx - mn));
  EXPECT_NEAR(f.delta, (hi - lo) / levels, 1e-4 * (mx - mn));
  EXPECT_NEAR(f.sumsq, sumsq, 1e-5 * sumsq);
  uint64_t total = 0;
  for (size_t e = 0; e < x.size(); ++e) {
    const uint32_t c = code_at(code, n_bits, wpp, e);
    ASSERT_LE(c, levels);
    const double clipped = std::clamp<double>(x[e], f.lo, f.lo + f.delta * levels);
    ASSERT_LE(std::fabs(f.lo + f.delta * c - clipped), f.delta * 0.5001) << "e=" << e;
    total += c;
  }
  EXPECT_EQ(f.code_sum, static_cast<float>(total));
}

TEST(EncodeRow, QuantizesToTheNearestLevelForEveryBitWidth) {
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0.3f, 2.0f);
  for (size_t n_bits = 1; n_bits <= 8; ++n_bits) {
    for (size_t dim : {1, 100, 128, 130}) {
      const size_t pad = std::max<size_t>(64, (dim + 63) / 64 * 64);
      std::vector<float> x(pad, 0.0f);
      for (size_t i = 0; i < dim; ++i) x[i] = g(rng);
      if (dim > 1) check_quantization(x, dim, n_bits);  // Current: stats over dim
      for (size_t i = dim; i < pad; ++i) x[i] = g(rng);
      check_quantization(x, pad, n_bits);  // Legacy: stats over pad
    }
  }
}

TEST(EncodeRow, OneBitClipsAtTwoSigmasAndSixBitsUseTheFullRange) {
  std::vector<float> x(64, 0.0f);
  for (size_t i = 0; i < 63; ++i) x[i] = (i % 2) ? 1.0f : -1.0f;
  x[63] = 50.0f;  // an outlier far outside mean + 2 sd
  std::vector<uint64_t> code(6);
  const RowFactors one = encode_row(x.data(), 64, 1, 1, code.data());
  EXPECT_LT(one.lo + one.delta, 50.0f);  // hi was clipped
  EXPECT_EQ(one.lo, -1.0f);
  const RowFactors six = encode_row(x.data(), 64, 6, 1, code.data());
  EXPECT_EQ(six.lo, -1.0f);
  EXPECT_EQ(six.delta, 51.0f / 63.0f);
  EXPECT_EQ(code_at(code, 6, 1, 63), 63u);
}

TEST(EncodeRow, DegenerateInputsDoNotCrash) {
  std::vector<uint64_t> code(2);
  std::vector<float> zeros(64, 0.0f);
  RowFactors f = encode_row(zeros.data(), 10, 2, 1, code.data());
  EXPECT_EQ(f.delta, 1e-12f);
  EXPECT_EQ(code[0] | code[1], 0u);
  EXPECT_EQ(f.code_sum, 0.0f);
  // An empty statistics range: lo = +inf, every code 0.
  f = encode_row(zeros.data(), 0, 2, 1, code.data());
  EXPECT_EQ(code[0] | code[1], 0u);
  // A NaN element is ignored by minimum and maximum and coded 0.
  std::vector<float> x(64, 1.0f);
  x[3] = std::numeric_limits<float>::quiet_NaN();
  x[4] = 2.0f;
  f = encode_row(x.data(), 64, 2, 1, code.data());
  EXPECT_EQ(code_at({code[0], code[1]}, 2, 1, 3), 0u);
}

TEST(AssignRotated, FirstStrictMinimumWinsAndEmptyGivesZero) {
  const size_t pad = 64;
  std::vector<float> cents(4 * pad, 0.0f);
  cents[0 * pad] = 5.0f;   // distance 16 from r
  cents[1 * pad] = -1.0f;  // distance 4
  cents[2 * pad] = 3.0f;   // distance 4: a tie with cluster 1
  cents[3 * pad] = 9.0f;
  std::vector<float> r(pad, 0.0f);
  r[0] = 1.0f;
  EXPECT_EQ(assign_rotated(r.data(), cents, pad), 1u);
  EXPECT_EQ(assign_rotated(r.data(), std::span<const float>(cents).subspan(2 * pad), pad), 0u);
  EXPECT_EQ(assign_rotated(r.data(), {}, pad), 0u);
}

}  // namespace
}  // namespace korvane::codec
