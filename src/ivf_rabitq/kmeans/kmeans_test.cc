#include "ivf_rabitq/kmeans/kmeans.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::kmeans {
namespace {

// n rows around `clusters` well separated centres (spread 100, noise 1).
std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = g(rng) * 100.0f;
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = i % clusters;
    for (size_t t = 0; t < dim; ++t) data[i * dim + t] = centres[c * dim + t] + g(rng);
  }
  return data;
}

TEST(TrainCentroids, DegenerateSizes) {
  // n = 0: one all-zero centroid, whatever k.
  EXPECT_EQ(train_centroids(nullptr, 0, 4, 10, 42), std::vector<float>(4, 0.0f));
  // k = 0 is one cluster: after the iterations, the f32 mean in sample order.
  const std::vector<float> rows = {1, 2, 3, 5, 8, 13};  // 3 rows of dim 2
  const float inv = 1.0f / 3.0f;
  EXPECT_EQ(train_centroids(rows.data(), 3, 2, 0, 42),
            (std::vector<float>{(1.0f + 3.0f + 8.0f) * inv, (2.0f + 5.0f + 13.0f) * inv}));
  // k > n: k_eff = n, and every distinct row becomes its own centroid.
  const std::vector<float> five = {0, 0, 10, 0, 0, 10, -10, 0, 0, -10};
  const auto c = train_centroids(five.data(), 5, 2, 9, 7);
  ASSERT_EQ(c.size(), 10u);
  std::set<std::pair<float, float>> got, want;
  for (size_t i = 0; i < 5; ++i) {
    got.insert({c[2 * i], c[2 * i + 1]});
    want.insert({five[2 * i], five[2 * i + 1]});
  }
  EXPECT_EQ(got, want);
  // dim = 1 works like any other dimension.
  const std::vector<float> line = {0.0f, 0.1f, 10.0f, 10.1f};
  auto d1 = train_centroids(line.data(), 4, 1, 2, 1);
  std::sort(d1.begin(), d1.end());
  EXPECT_FLOAT_EQ(d1[0], 0.05f);
  EXPECT_FLOAT_EQ(d1[1], 10.05f);
}

TEST(TrainCentroids, IdenticalRowsAndNonFiniteRows) {
  // All rows identical, k = 2: the k-means++ total is 0, the empty cluster is re-seeded from
  // the largest one, and both centroids end on the row.
  const std::vector<float> same = {1.5f, -2.0f, 1.5f, -2.0f, 1.5f, -2.0f};
  EXPECT_EQ(train_centroids(same.data(), 3, 2, 2, 42),
            (std::vector<float>{1.5f, -2.0f, 1.5f, -2.0f}));
  EXPECT_EQ(train_centroids(same.data(), 2, 2, 2, 42),
            (std::vector<float>{1.5f, -2.0f, 1.5f, -2.0f}));

  // NaN, infinite and overflowing rows are never sampled; the rest still cluster.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> data = clustered(300, 3, 3, 5);
  for (size_t i : {0, 7, 100, 299}) data[i * 3 + 1] = nan;
  for (size_t i : {3, 50}) data[i * 3] = -inf;
  data[60 * 3 + 2] = 1e30f;  // finite, but its squared norm is not
  const auto c = train_centroids(data.data(), 300, 3, 3, 42);
  for (float v : c) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float v) { return std::fabs(v) < 1000; }));

  // No finite row at all: zeros. Too few finite rows for random seeding: no crash.
  const std::vector<float> all_bad = {nan, 1, inf, 2};
  EXPECT_EQ(train_centroids(all_bad.data(), 2, 2, 2, 42), std::vector<float>(4, 0.0f));
  std::vector<float> mostly_bad(1100 * 2, nan);
  for (size_t i = 0; i < 10; ++i) mostly_bad[i * 2] = mostly_bad[i * 2 + 1] = float(i);
  const auto few = train_centroids(mostly_bad.data(), 1100, 2, 1100, 3);
  EXPECT_EQ(few.size(), 2200u);
  for (float v : few) EXPECT_TRUE(std::isfinite(v));
}

TEST(TrainCentroids, FindsWellSeparatedClustersAndDependsOnTheSeed) {
  const size_t dim = 16, k = 8;
  const auto data = clustered(4000, dim, k, 11);
  const auto c = train_centroids(data.data(), 4000, dim, k, 42);
  // Every row's centroid is within noise of the row: no two true clusters share one.
  const auto a = assign_all(data.data(), 4000, dim, c.data(), k);
  double worst = 0;
  for (size_t i = 0; i < 4000; ++i) {
    double d = 0;
    for (size_t t = 0; t < dim; ++t) {
      const double diff = data[i * dim + t] - c[a[i] * dim + t];
      d += diff * diff;
    }
    worst = std::max(worst, d);
  }
  EXPECT_LT(worst, 100.0);
  EXPECT_EQ(c, train_centroids(data.data(), 4000, dim, k, 42));
  EXPECT_NE(c, train_centroids(data.data(), 4000, dim, k, 44));
}

// The training algorithm written out plainly: every distance computed with the kernel, no
// estimates, no skipping, one thread. train_centroids must match it bit for bit.
std::vector<float> reference_train(const float* data, size_t n, size_t dim, size_t k,
                                   uint64_t seed) {
  const auto dist = codec::active_kernels().sq_dist_f32;
  const size_t k_eff = std::max<size_t>(1, std::min(n, k));
  std::vector<float> cent(k_eff * dim, 0.0f);
  if (n == 0) return cent;
  const size_t s = std::min(n, std::max<size_t>(50000, 40 * k_eff));
  std::vector<const float*> sample;
  for (size_t i = 0; i < s; ++i) {
    const float* row = data + (i * n / s) * dim;
    float norm = 0;
    for (size_t t = 0; t < dim; ++t) norm += row[t] * row[t];
    if (std::isfinite(norm)) sample.push_back(row);
  }
  const size_t m = sample.size();
  if (m == 0) return cent;
  uint64_t x = seed | 1;
  auto draw = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t iterations = 10;
  if (k_eff > 1024) {
    std::vector<const float*> rows = sample;
    for (size_t i = 0; i < k_eff; ++i) {
      const size_t j = i + draw() % (m - i);
      std::swap(rows[i], rows[j]);
      std::copy(rows[i], rows[i] + dim, cent.begin() + i * dim);
    }
    iterations = 13;
  } else {
    const size_t mm = std::min(m, std::max<size_t>(8192, 32 * k_eff));
    std::vector<const float*> c(mm);
    for (size_t i = 0; i < mm; ++i) c[i] = sample[i * m / mm];
    const float* first = c[draw() % mm];
    std::copy(first, first + dim, cent.begin());
    std::vector<float> d(mm, INFINITY);
    for (size_t j = 1; j < k_eff; ++j) {
      for (size_t i = 0; i < mm; ++i) d[i] = std::min(d[i], dist(c[i], &cent[(j - 1) * dim], dim));
      double g = 0;
      for (float v : d) g += v;
      const uint64_t r = draw();
      const float* pick = c[0];
      if (g <= 0) {
        pick = c[r % mm];
      } else {
        double t = static_cast<double>(r) / 18446744073709551616.0 * g;
        for (size_t l = 0; l < mm; ++l) {
          t -= d[l];
          if (t <= 0) {
            pick = c[l];
            break;
          }
        }
      }
      std::copy(pick, pick + dim, cent.begin() + j * dim);
    }
  }
  std::vector<uint32_t> a(m);
  for (size_t it = 0; it < iterations; ++it) {
    for (size_t i = 0; i < m; ++i) a[i] = nearest_centroid(sample[i], cent.data(), k_eff, dim);
    std::vector<float> sums(k_eff * dim, 0.0f);
    std::vector<uint32_t> counts(k_eff, 0);
    for (size_t i = 0; i < m; ++i) {
      for (size_t t = 0; t < dim; ++t) sums[a[i] * dim + t] += sample[i][t];
      ++counts[a[i]];
    }
    for (size_t c = 0; c < k_eff; ++c) {
      if (counts[c] == 0) continue;
      const float inv = 1.0f / static_cast<float>(counts[c]);
      for (size_t t = 0; t < dim; ++t) cent[c * dim + t] = sums[c * dim + t] * inv;
    }
    if (it + 1 == iterations) break;
    const size_t big = std::max_element(counts.begin(), counts.end()) - counts.begin();
    if (counts[big] <= 1) continue;
    for (size_t j = 0; j < k_eff; ++j) {
      if (counts[j] != 0) continue;
      const size_t start = draw() % m;
      for (size_t step = 0; step < m; ++step) {
        const size_t e = (start + step) % m;
        if (a[e] == big) {
          std::copy(sample[e], sample[e] + dim, cent.begin() + j * dim);
          break;
        }
      }
      counts[j] = 1;
    }
  }
  return cent;
}

TEST(TrainCentroids, EqualsThePlainAlgorithmBitForBit) {
  // train_centroids skips distances that rounding-bounded estimates rule out (seeding and
  // Lloyd steps); data built to defeat the estimates must still give identical centroids.
  std::mt19937 rng(41);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    size_t n, dim, k;
    float offset, noise;
  };
  const Case cases[] = {
      {"clustered", 3000, 16, 30, 0.0f, 1.0f},
      {"overlapping", 3000, 8, 40, 0.0f, 60.0f},
      {"large offset", 2000, 32, 25, 5000.0f, 1.0f},
      {"tiny values", 2000, 8, 20, 0.0f, 1e-18f},
      {"one dimension", 2000, 1, 20, 0.0f, 5.0f},
      {"random seeding", 2600, 4, 1100, 0.0f, 3.0f},
  };
  for (const Case& c : cases) {
    auto data = clustered(c.n, c.dim, 50, 77);
    for (float& v : data) {
      v = c.noise < 1e-10f ? v * 1e-19f : v + c.offset + g(rng) * c.noise;
    }
    for (size_t j = 0; j < c.dim; ++j) data[7 * c.dim + j] = data[3 * c.dim + j];  // duplicates
    data[11 * c.dim] = nan;
    EXPECT_EQ(train_centroids(data.data(), c.n, c.dim, c.k, 5),
              reference_train(data.data(), c.n, c.dim, c.k, 5))
        << c.name;
  }
}

template <typename F>
auto in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

TEST(KMeans, ResultsDoNotDependOnTheNumberOfThreads) {
  // Covers k-means++ (k 40), the neighbour walk (k 600) and random seeding (k 1100).
  const size_t dim = 8;
  const auto data = clustered(6000, dim, 50, 3);
  for (size_t k : {40, 600, 1100}) {
    const auto run = [&] {
      auto c = train_centroids(data.data(), 6000, dim, k, 9);
      auto a = assign_all(data.data(), 6000, dim, c.data(), c.size() / dim);
      return std::make_pair(c, a);
    };
    const auto one = in_arena(1, run);
    EXPECT_EQ(one, in_arena(2, run)) << k;
    EXPECT_EQ(one, in_arena(4, run)) << k;
  }
}

TEST(AssignAll, NeighbourWalkAgreesWithTheLinearScan) {
  std::mt19937 rng(17);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (size_t dim : {1, 7, 32}) {
    // Clustered rows (the walk prunes a lot) plus plain Gaussian rows (it prunes little).
    auto data = clustered(3000, dim, 30, 23);
    for (size_t i = 0; i < 1000 * dim; ++i) data.push_back(g(rng) * 50.0f);
    const size_t n = data.size() / dim;
    for (size_t k : {511, 512, 700}) {
      std::vector<float> cents(k * dim);
      for (float& v : cents) v = g(rng) * 60.0f;
      const auto a = assign_all(data.data(), n, dim, cents.data(), k);
      size_t mismatches = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t lin = nearest_centroid(data.data() + i * dim, cents.data(), k, dim);
        if (a[i] == lin) continue;
        // Only an exact distance tie may differ.
        float da = 0, dl = 0;
        for (size_t t = 0; t < dim; ++t) {
          const float x = data[i * dim + t];
          da += (x - cents[a[i] * dim + t]) * (x - cents[a[i] * dim + t]);
          dl += (x - cents[lin * dim + t]) * (x - cents[lin * dim + t]);
        }
        ++mismatches;
        EXPECT_EQ(da, dl) << "row " << i << " k " << k;
      }
      EXPECT_LT(mismatches, n / 100 + 1) << "dim " << dim << " k " << k;
    }
  }
  EXPECT_EQ(assign_all(nullptr, 0, 4, nullptr, 600), std::vector<uint32_t>{});
  const std::vector<float> x = {1, 2};
  EXPECT_EQ(assign_all(x.data(), 1, 2, nullptr, 0), std::vector<uint32_t>{0});
}

TEST(AssignAll, SkippingByEstimatesChangesNoAssignment) {
  // assign_all skips exact distances that a rounding-bounded estimate rules out; on data built
  // to defeat the estimate it must still equal the plain computation exactly.
  std::mt19937 rng(31);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float offset;  // shared by rows and centroids: norms far above the distances
    float scale;
  };
  const Case cases[] = {{"plain", 0.0f, 1.0f},
                        {"large offset", 3000.0f, 0.01f},
                        {"tiny values", 0.0f, 1e-19f},
                        {"near overflow", 0.0f, 1e17f}};
  for (const Case& c : cases) {
    for (size_t dim : {1, 3, 17, 128}) {
      for (size_t k : {20, 600}) {
        std::vector<float> cents(k * dim);
        for (float& v : cents) v = c.offset + g(rng) * c.scale;
        // Exact ties: a few duplicated centroids.
        for (size_t j = 0; j < dim; ++j) cents[5 * dim + j] = cents[2 * dim + j];
        const size_t n = 400;
        std::vector<float> data(n * dim);
        for (float& v : data) v = c.offset + g(rng) * c.scale;
        for (size_t i = 0; i < 40; ++i) {  // rows halfway between two centroids
          const size_t a = rng() % k, b = rng() % k;
          for (size_t j = 0; j < dim; ++j) {
            data[i * dim + j] = (cents[a * dim + j] + cents[b * dim + j]) * 0.5f;
          }
        }
        for (size_t j = 0; j < dim; ++j) data[50 * dim + j] = cents[2 * dim + j];  // on a tie
        data[60 * dim] = nan;
        const auto got = assign_all(data.data(), n, dim, cents.data(), k);
        ASSERT_EQ(got, internal::assign_all_unpruned(data.data(), n, dim, cents.data(), k))
            << c.name << " dim " << dim << " k " << k;
      }
    }
  }
}

TEST(NearestCentroid, FirstStrictMinimumAndNoCentroids) {
  const std::vector<float> cents = {4, 0, -2, 0, 2, 0};  // distances 9, 9, 1 ... from (1, 0)
  const std::vector<float> x = {1, 0};
  EXPECT_EQ(nearest_centroid(x.data(), cents.data(), 3, 2), 2u);
  const std::vector<float> tie = {3, 0, -1, 0};  // both at distance 4
  EXPECT_EQ(nearest_centroid(x.data(), tie.data(), 2, 2), 0u);
  EXPECT_EQ(nearest_centroid(x.data(), nullptr, 0, 2), 0u);
  const std::vector<float> bad = {std::numeric_limits<float>::quiet_NaN(), 0};
  EXPECT_EQ(nearest_centroid(bad.data(), cents.data(), 3, 2), 0u);
}

}  // namespace
}  // namespace korvane::kmeans
