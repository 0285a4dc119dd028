// The probe list's first pass against the full computation: the same keys, in the same
// order, under every kernel table, including ties, near ties and extreme magnitudes.
#include "ivf_rabitq/index/search_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ivf_rabitq/index/candidate_cut.h"

namespace korvane::index {
namespace {

std::vector<const codec::Kernels*> all_tables() {
  std::vector<const codec::Kernels*> out = {&codec::portable_kernels()};
  if (const codec::Kernels* k = codec::avx2_kernels()) out.push_back(k);
  if (const codec::Kernels* k = codec::avx512_kernels()) out.push_back(k);
  return out;
}

// Every distance, then the n smallest keys: what the probe list computes without the pass.
std::vector<uint64_t> full_keys(const std::vector<float>& centroids, const float* q, size_t pad,
                                size_t n, const codec::Kernels& kernels) {
  const size_t k = centroids.size() / pad;
  std::vector<float> d(k);
  kernels.sq_dist_f32_rows(q, centroids.data(), k, pad, d.data());
  std::vector<uint64_t> keys(k);
  for (size_t c = 0; c < k; ++c) {
    keys[c] = entry_key(d[c] != d[c] ? std::numeric_limits<float>::infinity() : d[c],
                        static_cast<uint32_t>(c));
  }
  std::sort(keys.begin(), keys.end());
  keys.resize(n);
  return keys;
}

struct Shape {
  size_t k;
  size_t pad;
  float scale;
};

TEST(ProbePrefilter, GivesTheFullComputationsKeysOnRandomAndAdversarialSets) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  int prefiltered = 0;
  for (const Shape shape : {Shape{64, 64, 1.0f}, Shape{300, 128, 40.0f}, Shape{257, 192, 1e-3f},
                            Shape{100, 64, 1e15f}, Shape{130, 1024, 3.0f}}) {
    const size_t k = shape.k;
    const size_t pad = shape.pad;
    std::vector<float> centroids(k * pad);
    for (float& v : centroids) v = shape.scale * normal(rng);
    // Duplicates (equal distances: the lower cluster first), near duplicates one ulp apart,
    // a zero centroid and one with a single large element.
    std::copy_n(centroids.begin(), pad, centroids.begin() + static_cast<ptrdiff_t>(5 * pad));
    std::copy_n(centroids.begin() + static_cast<ptrdiff_t>(pad), pad,
                centroids.begin() + static_cast<ptrdiff_t>(6 * pad));
    centroids[6 * pad + 3] = std::nextafter(centroids[6 * pad + 3], 1e30f);
    std::fill_n(centroids.begin() + static_cast<ptrdiff_t>(7 * pad), pad, 0.0f);
    centroids[8 * pad] = 100.0f * shape.scale;
    const ProbeCodes codes = make_probe_codes(centroids, pad);
    ASSERT_TRUE(codes.usable);

    for (int trial = 0; trial < 40; ++trial) {
      std::vector<float> q(pad);
      if (trial < 8) {
        // At a centroid (a duplicated one among them), or halfway between two.
        const size_t a = static_cast<size_t>(trial) % 9;
        for (size_t t = 0; t < pad; ++t) {
          q[t] = trial % 2 == 0 ? centroids[a * pad + t]
                                : 0.5f * (centroids[a * pad + t] + centroids[(a + 1) * pad + t]);
        }
      } else if (trial < 10) {
        std::fill(q.begin(), q.end(), 0.0f);
        if (trial == 9) q[1] = shape.scale;
      } else {
        for (float& v : q) v = shape.scale * normal(rng);
      }
      for (const codec::Kernels* kernels : all_tables()) {
        for (size_t n : {size_t{1}, size_t{2}, size_t{7}, k / 4, k}) {
          std::vector<uint64_t> got;
          if (!prefiltered_probe_keys(codes, centroids, q.data(), n, *kernels, got)) continue;
          ++prefiltered;
          ASSERT_EQ(full_keys(centroids, q.data(), pad, n, *kernels), got)
              << kernels->name << " k=" << k << " pad=" << pad << " trial " << trial
              << " n=" << n;
        }
      }
    }
  }
  // The pass must actually run on these sets, not fall back every time.
  EXPECT_GT(prefiltered, 500);
}

TEST(ProbePrefilter, DeclinesWhatItsBoundsDoNotCover) {
  const size_t pad = 64;
  std::vector<float> centroids(80 * pad, 1.0f);
  const ProbeCodes codes = make_probe_codes(centroids, pad);
  ASSERT_TRUE(codes.usable);
  std::vector<uint64_t> keys;
  const codec::Kernels& kernels = codec::portable_kernels();
  std::vector<float> q(pad, 0.0f);
  q[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(prefiltered_probe_keys(codes, centroids, q.data(), 1, kernels, keys));
  q[3] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(prefiltered_probe_keys(codes, centroids, q.data(), 1, kernels, keys));
  // Distances beyond the float range: the full path maps them as it always did.
  q[3] = 3e38f;
  EXPECT_FALSE(prefiltered_probe_keys(codes, centroids, q.data(), 1, kernels, keys));
  q[3] = 0.0f;
  EXPECT_FALSE(prefiltered_probe_keys(codes, centroids, q.data(), 0, kernels, keys));
  EXPECT_FALSE(prefiltered_probe_keys(codes, centroids, q.data(), 81, kernels, keys));
  EXPECT_TRUE(prefiltered_probe_keys(codes, centroids, q.data(), 80, kernels, keys));

  // A centroid that is not finite leaves the copies unusable.
  centroids[5 * pad + 1] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(make_probe_codes(centroids, pad).usable);
  EXPECT_FALSE(prefiltered_probe_keys(make_probe_codes(centroids, pad), centroids, q.data(), 1,
                                      kernels, keys));
}

}  // namespace
}  // namespace korvane::index
