/*
 * Tests the path from a rotated residual to the rows chosen for re-ranking: quantizing the query,
 * estimating distances with their lower bounds, ordering candidates and selecting slots. Each
 * stage is held against a slower, plainer computation, such as codes decoded bit by bit,
 * double-precision products, one row at a time or a full sort. Where a batched path must reproduce
 * the single one, floats are mostly compared by their bits. Random inputs come from fixed seeds,
 * so a failure repeats.
 */
#include "ivf_rabitq/codec/estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ivf_rabitq/codec/rotator.h"

namespace korvane::codec {
namespace {

// Reads element e back out of the bit planes: plane p holds bit p of every code, and planes lie
// wpp words apart. With wpp = 3, element 130 is bit 2 of word 2 in plane 0 and of word 5 in plane
// 1.
uint32_t code_at(const uint64_t* code, size_t wpp, size_t n_bits, size_t e) {
  uint32_t v = 0;
  for (size_t p = 0; p < n_bits; ++p) {
    v |= static_cast<uint32_t>((code[p * wpp + e / 64] >> (e % 64)) & 1) << p;
  }
  return v;
}

TEST(QuantizeQuery, ConstantResidualHasTinyStepAndZeroCodes) {
  std::vector<float> r(128, 0.25f);
  const QueryCode q = quantize_query(r.data(), 128, 2);
  // All values are equal, so hi - lo is 0 and the step falls back to its floor instead of becoming
  // zero.
  EXPECT_EQ(q.delta, 1e-12f);
  EXPECT_EQ(q.lo, 0.25f);
  EXPECT_EQ(q.code_sum, 0.0f);
  for (uint64_t w : q.planes) EXPECT_EQ(w, 0u);
  // An empty statistics range leaves lo at +infinity and every code 0.
  const QueryCode empty = quantize_query(r.data(), 0, 2);
  EXPECT_EQ(empty.lo, std::numeric_limits<float>::infinity());
  EXPECT_EQ(empty.code_sum, 0.0f);
}

TEST(QuantizeQuery, UsesFourBitsClippedAtThreeAndAHalfSigmas) {
  std::mt19937 rng(4);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> r(192, 0.0f);
  // Only the first 130 elements enter the statistics, but all 192 are quantized; the last 62 stay
  // 0 as padding.
  for (size_t i = 0; i < 130; ++i) r[i] = g(rng);
  // With the other values near unit variance, this one lifts the mean square to about 13 and sd to
  // about 3.6, which puts the upper clip near 13, far below 40.
  r[7] = 40.0f;  // clipped
  const QueryCode q = quantize_query(r.data(), 130, 3);
  EXPECT_LT(q.lo + 15 * q.delta, 40.0f);
  uint64_t sum = 0;
  for (size_t e = 0; e < 192; ++e) {
    const uint32_t c = code_at(q.planes.data(), 3, 4, e);
    const float clipped = std::clamp(r[e], q.lo, q.lo + 15 * q.delta);
    // Rounding to the nearest level errs by at most half a step from the clipped value; the extra
    // 0.0001 allows for f32 rounding.
    ASSERT_LE(std::fabs(q.lo + q.delta * c - clipped), q.delta * 0.5001f) << e;
    sum += c;
  }
  EXPECT_EQ(code_at(q.planes.data(), 3, 4, 7), 15u);
  // The sum is at most 15 * 192 = 2880, well within the integers f32 holds exactly, so equality is
  // the right check.
  EXPECT_EQ(q.code_sum, static_cast<float>(sum));
}

// Statistics of several residuals at once equal those of each alone, bit for bit, for every
// group size around the interleaving width and for statistics ranges shorter than the pad.
TEST(QuantizeQuery, BatchedStatisticsEqualOneAtATime) {
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0.0f, 3.0f);
  for (size_t n : {1u, 7u, 8u, 9u, 17u}) {
    // 1000 exceeds the pad of 2 * 64 = 128 and must be capped there; 0 leaves the minimum and
    // maximum at their infinities.
    for (size_t stats_len : {0u, 1u, 100u, 128u, 1000u}) {
      std::vector<std::vector<float>> rs(n, std::vector<float>(128));
      std::vector<const float*> ptrs;
      for (auto& r : rs) {
        for (float& x : r) x = g(rng);
        r[5] = -0.0f;
        ptrs.push_back(r.data());
      }
      std::vector<QueryStatistics> batch(n);
      query_statistics(ptrs.data(), n, stats_len, 2, batch.data());
      for (size_t i = 0; i < n; ++i) {
        QueryStatistics one;
        query_statistics(&ptrs[i], 1, stats_len, 2, &one);
        // Comparing bits catches a changed order of additions, which could alter the last digit of
        // an f32 sum.
        EXPECT_EQ(std::bit_cast<uint32_t>(batch[i].sum), std::bit_cast<uint32_t>(one.sum));
        EXPECT_EQ(std::bit_cast<uint32_t>(batch[i].sumsq), std::bit_cast<uint32_t>(one.sumsq));
        EXPECT_EQ(batch[i].minimum, one.minimum);
        EXPECT_EQ(batch[i].maximum, one.maximum);
        // And the sums are the plain element-after-element ones.
        float sum = 0.0f;
        for (size_t e = 0; e < std::min<size_t>(stats_len, 128); ++e) sum += rs[i][e];
        EXPECT_EQ(std::bit_cast<uint32_t>(one.sum), std::bit_cast<uint32_t>(sum));
        // This overload computes its own statistics, while b is built from the batched ones, so
        // equal codes show that a search may compute statistics for many clusters first and
        // quantize later.
        QueryCode a = quantize_query(ptrs[i], stats_len, 2);
        QueryCode b;
        quantize_query(ptrs[i], stats_len, 2, batch[i], b);
        EXPECT_EQ(a.planes, b.planes);
        EXPECT_EQ(std::bit_cast<uint32_t>(a.lo), std::bit_cast<uint32_t>(b.lo));
        EXPECT_EQ(std::bit_cast<uint32_t>(a.delta), std::bit_cast<uint32_t>(b.delta));
      }
    }
  }
}

// Rotated residuals of a random row and query around a shared centroid.
struct Pair {
  std::vector<float> x, q;
};

// Closeness blends the query towards the row: 0 makes them independent, 1 makes them equal, so the
// true distance is 0 and the estimate is a small difference of large terms. Both go through the
// same rotation, and the outputs have pad() elements, not dim().
Pair random_pair(std::mt19937& rng, const Rotator& rot, float closeness) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> a(rot.dim()), b(rot.dim());
  for (size_t i = 0; i < rot.dim(); ++i) {
    a[i] = g(rng);
    b[i] = a[i] * closeness + g(rng) * (1.0f - closeness);
  }
  Pair p{std::vector<float>(rot.pad()), std::vector<float>(rot.pad())};
  rot.rotate(a, p.x.data());
  rot.rotate(b, p.q.data());
  return p;
}

TEST(Estimate, IsTheDistanceBetweenTheTwoDequantizedVectors) {
  // est = |x|^2 + |q|^2 - 2 <x^, q^> where x^, q^ are the dequantized codes: checked against
  // a double-precision product of the decoded vectors, and lb <= est always.
  std::mt19937 rng(8);
  for (size_t dim : {1, 100, 128, 130, 768}) {
    for (RotatorKind kind : {RotatorKind::kCurrent, RotatorKind::kLegacy}) {
      const Rotator rot(dim, 42, kind);
      const size_t wpp = rot.words_per_plane();
      for (size_t n_bits : {1, 2, 4, 8}) {
        for (float closeness : {0.0f, 0.9f, 1.0f}) {
          const Pair p = random_pair(rng, rot, closeness);
          std::vector<uint64_t> code(n_bits * wpp);
          const RowFactors f = encode_row(p.x.data(), rot.stats_len(), n_bits, wpp, code.data());
          const QueryCode q = quantize_query(p.q.data(), rot.stats_len(), wpp);
          double inner = 0, exact = 0;
          for (size_t e = 0; e < rot.pad(); ++e) {
            // A code stands for lo + delta * code. Decoding in double keeps the reference's own
            // rounding far below the tolerance.
            const double xv = f.lo + double(f.delta) * code_at(code.data(), wpp, n_bits, e);
            const double qv = q.lo + double(q.delta) * code_at(q.planes.data(), wpp, 4, e);
            inner += xv * qv;
            exact += (double(p.x[e]) - p.q[e]) * (double(p.x[e]) - p.q[e]);
          }
          const Estimate e = estimate(f, code.data(), n_bits, q);
          // The squared norms are the stored ones, not those of the decoded vectors, so
          // quantization enters only through the inner product.
          const double want = double(f.sumsq) + q.sumsq - 2 * inner;
          // Tolerances scale with the norms, not with the distance: for close pairs the terms
          // nearly cancel, and an error relative to the result would be unbounded.
          const double scale = double(f.sumsq) + q.sumsq;
          EXPECT_NEAR(e.est, want, 1e-5 * scale) << dim << " bits " << n_bits;
          EXPECT_LE(e.lb, e.est);
          // The bound is statistical, not strict. With few elements or coarse row codes the noise
          // model is too rough to demand that it holds for a given pair.
          if (n_bits >= 4 && dim >= 100) {
            // The bound is about three standard deviations wide: the true distance lies above it.
            EXPECT_LE(e.lb, exact) << dim << " bits " << n_bits;
            EXPECT_NEAR(e.est, exact, 0.1 * scale) << dim << " bits " << n_bits;
          }
        }
      }
    }
  }
}

TEST(Estimate, RowBatchEqualsRowByRow) {
  std::mt19937 rng(12);
  std::mt19937_64 bits(13);
  for (size_t wpp : {1, 2, 3, 12}) {
    for (size_t n_bits : {1, 2, 4}) {
      // Estimates are made 256 rows at a time, so 611 rows give two full blocks and a tail of 99.
      const size_t n_rows = 611;  // crosses the block sizes, with a tail
      std::vector<uint64_t> codes(n_rows * n_bits * wpp);
      for (auto& w : codes) w = bits();
      std::vector<RowFactors> rows(n_rows);
      std::uniform_real_distribution<float> u(0.01f, 2.0f);
      for (auto& f : rows) f = {u(rng) * 100, u(rng) * 0.1f, -u(rng), u(rng) * 50};
      std::vector<float> r(wpp * 64);
      for (auto& v : r) v = u(rng) - 1.0f;
      const QueryCode q = quantize_query(r.data(), wpp * 64, wpp);
      // A few rows with extreme factors: zero steps, negative variance terms, NaN.
      rows[3] = {0.0f, 0.0f, 0.0f, 0.0f};
      rows[17] = {1e30f, 1e20f, -1e20f, 1e6f};
      // The NaN reaches both est and lb, so this row shows that the kernels carry it through just
      // as the scalar formula does.
      rows[40].delta = std::numeric_limits<float>::quiet_NaN();
      // The portable table is always tested; the others join only when their accessor returns one,
      // so coverage depends on the machine.
      std::vector<const Kernels*> tables = {&portable_kernels()};
      if (const Kernels* k = avx2_kernels()) tables.push_back(k);
      if (const Kernels* k = avx512_kernels()) tables.push_back(k);
      for (const Kernels* k : tables) {
        std::vector<float> est(n_rows), lb(n_rows);
        estimate_rows(rows.data(), codes.data(), n_rows, n_bits, q, est.data(), lb.data(), *k);
        // Estimates alone (no lower bounds), as a scan computes them.
        std::vector<float> est_only(n_rows, -1.0f);
        estimate_rows(rows.data(), codes.data(), n_rows, n_bits, q, est_only.data(), nullptr,
                      *k);
        for (size_t i = 0; i < n_rows; ++i) {
          // The reference goes through the scalar formula. Its dot product is an exact integer, so
          // whichever kernel computes it cannot shift the result.
          const Estimate e = estimate(rows[i], codes.data() + i * n_bits * wpp, n_bits, q);
          // Bytes are compared because NaN never equals itself, and because == would accept -0 for
          // +0.
          ASSERT_EQ(std::memcmp(&e.est, &est[i], 4), 0) << k->name << " row " << i;
          ASSERT_EQ(std::memcmp(&e.lb, &lb[i], 4), 0) << k->name << " row " << i;
          ASSERT_EQ(std::memcmp(&e.est, &est_only[i], 4), 0) << k->name << " row " << i;
          // A scan may skip the bounds and compute one later from the stored estimate; this must
          // give the same bits.
          const float late = estimate_lb(rows[i], est_only[i], q);
          ASSERT_EQ(std::memcmp(&e.lb, &late, 4), 0) << k->name << " row " << i;
        }
      }
    }
  }
}

TEST(CandidateOrder, IsTotalOnEstimateThenSlot) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The slot is not consulted here: -0 maps to key -1 and +0 to key 0, so the estimates already
  // differ. With a plain < they would tie and slot 1 would win.
  EXPECT_TRUE(candidate_less({-0.0f, 0, 9}, {0.0f, 0, 1}));
  EXPECT_TRUE(candidate_less({1.0f, 0, 1}, {1.0f, 0, 2}));
  EXPECT_FALSE(candidate_less({1.0f, 0, 2}, {1.0f, 0, 2}));
  EXPECT_TRUE(candidate_less({-inf, 0, 5}, {-1.0f, 0, 0}));
  // Partial sorting needs a consistent order, which plain < does not give once a NaN is present.
  // Sorting NaN after infinity also makes such rows the first to be cut.
  EXPECT_TRUE(candidate_less({inf, 0, 5}, {nan, 0, 0}));
  EXPECT_FALSE(candidate_less({nan, 0, 0}, {inf, 0, 5}));
}

// Straightforward model: full sort instead of partial ordering.
std::vector<uint32_t> reference_select(std::vector<Candidate> c, size_t r) {
  const size_t count = c.size();
  const size_t n = std::min(count, r);
  std::vector<Candidate> sorted = c;
  std::sort(sorted.begin(), sorted.end(), candidate_less);
  std::vector<Candidate> head(sorted.begin(), sorted.begin() + n);
  float e = -INFINITY;
  for (const auto& h : head) e = std::max(e, h.est);
  std::vector<Candidate> extras;
  for (size_t i = n; i < count; ++i) {
    if (sorted[i].lb <= e) extras.push_back(sorted[i]);
  }
  // The kept rows and extras together may reach 4r: with 6 candidates and r = 1, min(6, 4) - 1 = 3
  // extras fit. The plain product is enough because r stays small in these tests.
  const size_t allowance = std::min(count, 4 * r) - n;
  if (extras.size() > allowance) extras.resize(allowance);  // already in (est, slot) order
  std::vector<uint32_t> out;
  for (const auto& h : head) out.push_back(h.slot);
  for (const auto& x : extras) out.push_back(x.slot);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SelectRerankSet, HandPickedCases) {
  struct Case {
    const char* name;
    std::vector<Candidate> cands;
    size_t r;
    std::vector<uint32_t> want;
  };
  // In the second case slots 10 and 11 are kept and the largest kept estimate is 2. Slot 12 (lb
  // 1.9) and slot 14 (lb 0.1) join, while slot 13 (lb 2.5) stays out although its estimate is
  // lower than slot 14's. In the fourth, all five others qualify but only three fit, so the rows
  // with estimate 2 win.
  const Case cases[] = {
      {"count <= r keeps everything", {{5, 0, 9}, {1, 0, 4}, {3, 0, 7}}, 3, {4, 7, 9}},
      {"extras whose lb reaches the cut join",
       {{1, 0.5f, 10}, {2, 1.5f, 11}, {3, 1.9f, 12}, {4, 2.5f, 13}, {5, 0.1f, 14}}, 2,
       {10, 11, 12, 14}},
      {"ties at the cut go to the lower slot", {{1, 2, 9}, {1, 2, 3}, {1, 2, 7}}, 2, {3, 7}},
      {"allowance keeps the best extras by (est, slot)",
       {{1, 0, 50}, {2, 0, 40}, {2, 0, 30}, {3, 0, 20}, {4, 0, 10}, {2, 0, 60}}, 1,
       {30, 40, 50, 60}},
      {"zero target selects nothing", {{1, 0, 1}, {2, 0, 2}}, 0, {}},
      {"empty buffer", {}, 5, {}},
  };
  for (const Case& c : cases) {
    // Selection reorders its input, so it works on a copy.
    std::vector<Candidate> buf = c.cands;
    EXPECT_EQ(select_rerank_set(buf, c.r), c.want) << c.name;
  }
}

TEST(SelectRerankSet, AgreesWithAFullSortModel) {
  std::mt19937 rng(21);
  for (int trial = 0; trial < 300; ++trial) {
    // Counts of 0 to 199 against targets of 0 to 59 cover empty buffers, a zero target and fewer
    // candidates than the target.
    const size_t count = rng() % 200;
    const size_t r = rng() % 60;
    std::vector<Candidate> c(count);
    for (size_t i = 0; i < count; ++i) {
      // Only 50 distinct estimates occur, so the cut often falls inside a tie and the slot must
      // decide it.
      const float est = static_cast<float>(rng() % 50);  // many ties
      c[i] = {est, est - static_cast<float>(rng() % 30), static_cast<uint32_t>(rng() % 100000)};
    }
    std::vector<Candidate> buf = c;
    ASSERT_EQ(select_rerank_set(buf, r), reference_select(c, r)) << trial;
  }
}

}  // namespace
}  // namespace korvane::codec
