#include "ivf_rabitq/codec/int8_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvane::codec {
namespace {

TEST(Int8Row, ScaleExponentEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float m;
    uint8_t want;
  };
  const Case cases[] = {
      {0.0f, 2},          {1e-40f, 2},  // subnormal
      {inf, 2},           {std::numeric_limits<float>::quiet_NaN(), 2},
      {4.0f, 130},        {1.0f, 128},
      {0.75f, 128},       {std::nextafter(1.0f, 2.0f), 129},
      {0x1p-126f, 2},     {0x1.8p-126f, 3},
      {3e38f, 255},  // E = 128 clamps to 127
  };
  for (const Case& c : cases) EXPECT_EQ(int8_scale_exp(c.m), c.want) << c.m;
  EXPECT_EQ(int8_row_scale(130), 4.0f);
  EXPECT_EQ(int8_row_scale(0), 0x1p-126f);  // below 2 means 2
  // Every byte: a power of two from 2^-126 to 2^127, never subnormal or infinite.
  for (int e = 0; e < 256; ++e) {
    const float want = std::ldexp(1.0f, std::max(e, 2) - 128);
    EXPECT_EQ(int8_row_scale(static_cast<uint8_t>(e)), want) << e;
  }
}

TEST(Int8Row, RoundsHalfUpAndClampsEveryByte) {
  // With segment scale 127 a value x becomes the byte of x + 128: halves, values just below
  // and above them, the clamp ends and NaN against floor-based rounding.
  std::vector<float> xs = {-1e30f, -129.0f, -128.5f, -128.0f, 126.5f, 127.0f, 127.49f, 1e30f,
                           std::numeric_limits<float>::quiet_NaN()};
  for (int b = -128; b < 128; ++b) {
    const float half = static_cast<float>(b) + 0.5f;
    xs.insert(xs.end(), {static_cast<float>(b), half, std::nextafter(half, -1e9f),
                         std::nextafter(half, 1e9f)});
  }
  std::vector<uint8_t> got(xs.size());
  quantize_int8_row(xs, 127.0f, got.data());
  for (size_t i = 0; i < xs.size(); ++i) {
    float v = xs[i] / 127.0f * 127.0f + 128.0f;
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    const float f = std::floor(v);
    const auto want = static_cast<uint8_t>(static_cast<uint32_t>(f) + ((v - f) >= 0.5f ? 1u : 0u));
    EXPECT_EQ(got[i], want) << xs[i];
  }
}

TEST(Int8Row, EncodesWithRowOrSegmentScale) {
  const std::vector<float> zeros(5, 0.0f);
  const Int8Row z = quantize_int8_row(zeros, std::nullopt);
  EXPECT_EQ(z.scale.scale_exp, 2);
  EXPECT_EQ(z.bytes, std::vector<uint8_t>(5, 128));
  EXPECT_EQ(z.scale.sum_sq, 0u);

  // Largest magnitude exactly 4: E = 2; 4 -> 255, -4 -> 1, 2 -> 191.5 rounds up to 192.
  const Int8Row r = quantize_int8_row(std::vector<float>{4.0f, -4.0f, 2.0f, 0.0f, -1.0f},
                                      std::nullopt);
  EXPECT_EQ(r.scale.scale_exp, 130);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{255, 1, 192, 128, 96}));  // -1: 96.25 -> 96
  EXPECT_EQ(r.scale.sum_sq, 127u * 127 + 127 * 127 + 64 * 64 + 0 + 32 * 32);

  // Segment scale 2: values beyond it clamp; scale_exp 0 marks the segment scale.
  const Int8Row s = quantize_int8_row(std::vector<float>{1.0f, 3.0f, -3.0f}, 2.0f);
  EXPECT_EQ(s.scale.scale_exp, 0);
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{192, 255, 0}));
  // A zero segment scale is floored at 1e-9 instead of dividing by zero.
  const Int8Row tiny = quantize_int8_row(std::vector<float>{1e-9f, -1.0f}, 0.0f);
  EXPECT_EQ(tiny.bytes, (std::vector<uint8_t>{255, 0}));

  // Non-finite inputs never reach an undefined conversion.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Int8Row bad = quantize_int8_row(
      std::vector<float>{nan, std::numeric_limits<float>::infinity(), 1.0f}, std::nullopt);
  EXPECT_EQ(bad.scale.scale_exp, 2);
  EXPECT_EQ(bad.bytes[1], 255);
}

std::vector<float> random_vec(std::mt19937& rng, size_t n, float sd) {
  std::normal_distribution<float> g(0.0f, sd);
  std::vector<float> v(n);
  for (float& f : v) f = g(rng);
  return v;
}

TEST(RerankDistance, PerRowScalesMatchTheDequantizedDistance) {
  std::mt19937 rng(6);
  for (size_t dim : {1, 7, 128, 130, 768}) {
    const auto x = random_vec(rng, dim, 1.0f);
    auto q = random_vec(rng, dim, 1.0f);
    const Int8Row row = quantize_int8_row(x, std::nullopt);
    const QueryInt8 prepared = prepare_query_int8(q, 0.0f, true);
    ASSERT_TRUE(prepared.has_row_codes);
    const double v = double(int8_row_scale(row.scale.scale_exp)) / 127.0;
    double want = 0;
    for (size_t j = 0; j < dim; ++j) {
      const double d = prepared.row_codes[j] * prepared.h_q - (row.bytes[j] - 128.0) * v;
      want += d * d;
    }
    const RowScale scale{true, row.scale.scale_exp, row.scale.sum_sq};
    EXPECT_NEAR(rerank_distance(row.bytes.data(), scale, prepared), want, 1e-6 * want + 1e-12);
    // A delta row carries the same information and gives the same distance.
    EXPECT_EQ(rerank_distance(row.bytes.data(), delta_row_scale(row.bytes.data(), dim,
                                                                row.scale.scale_exp),
                              prepared),
              rerank_distance(row.bytes.data(), scale, prepared));
    // The query equal to the row: small and never negative.
    const QueryInt8 self = prepare_query_int8(x, 0.0f, true);
    const float d = rerank_distance(row.bytes.data(), scale, self);
    EXPECT_GE(d, 0.0f);
    EXPECT_LT(d, 1e-3f * dim);
  }
}

TEST(RerankDistance, ExactFallbacksAndSegmentBytes) {
  std::mt19937 rng(9);
  const size_t dim = 100;
  const float quant_scale = 3.0f;
  const auto x = random_vec(rng, dim, 0.5f);
  const Int8Row seg_row = quantize_int8_row(x, quant_scale);
  const Int8Row own_row = quantize_int8_row(x, std::nullopt);
  auto exact_to = [&](const std::vector<float>& q, const Int8Row& row, double step) {
    double s = 0;
    for (size_t j = 0; j < dim; ++j) {
      const double d = q[j] - (row.bytes[j] - 128.0) * step;
      s += d * d;
    }
    return s;
  };
  // Inside the segment scale: query bytes and byte_sq_dist.
  const auto q_small = random_vec(rng, dim, 0.5f);
  const QueryInt8 small = prepare_query_int8(q_small, quant_scale, false);
  ASSERT_TRUE(small.has_segment_bytes);
  EXPECT_FALSE(small.has_row_codes);
  const RowScale seg{false, 0, 0};
  const float via_bytes = rerank_distance(seg_row.bytes.data(), seg, small);
  EXPECT_EQ(via_bytes, static_cast<float>(byte_sq_dist(small.segment_bytes.data(),
                                                      seg_row.bytes.data(), dim)) *
                           small.seg_step_sq);
  const double want_small = exact_to(q_small, seg_row, quant_scale / 127.0);
  EXPECT_NEAR(via_bytes, want_small, 0.01 * want_small);  // only the query's rounding differs

  // Beyond the segment scale: no query bytes, exact f32 distance to the dequantized row.
  auto q_big = q_small;
  q_big[3] = 10.0f;
  const QueryInt8 big = prepare_query_int8(q_big, quant_scale, false);
  EXPECT_FALSE(big.has_segment_bytes);
  const double want_big = exact_to(q_big, seg_row, quant_scale / 127.0);
  EXPECT_NEAR(rerank_distance(seg_row.bytes.data(), seg, big), want_big, 1e-5 * want_big);

  // A delta row with its own scale in a segment without per-row scales: exact f32 too.
  const RowScale own = delta_row_scale(own_row.bytes.data(), dim, own_row.scale.scale_exp);
  ASSERT_TRUE(own.per_row);
  const double step = double(int8_row_scale(own_row.scale.scale_exp)) / 127.0;
  EXPECT_NEAR(rerank_distance(own_row.bytes.data(), own, big), exact_to(q_big, own_row, step),
              1e-5 * want_big);
  EXPECT_FALSE(delta_row_scale(own_row.bytes.data(), dim, 0).per_row);
}

}  // namespace
}  // namespace korvane::codec
