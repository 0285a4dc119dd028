#include "ivf_rabitq/kmeans/kmeans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::kmeans {

namespace {

using SqDist = float (*)(const float*, const float*, size_t);

__extension__ typedef unsigned __int128 Uint128;

// floor(i * n / s) without overflow.
inline size_t strided_index(size_t i, size_t n, size_t s) {
  return static_cast<size_t>(static_cast<Uint128>(i) * n / s);
}

// Squared norm in element order; only its finiteness matters.
bool has_finite_norm(const float* row, size_t dim) {
  float s = 0.0f;
  for (size_t i = 0; i < dim; ++i) s += row[i] * row[i];
  return std::isfinite(s);
}

uint32_t nearest(const float* x, const float* centroids, size_t k, size_t dim, SqDist dist) {
  uint32_t best = 0;
  float best_d = std::numeric_limits<float>::infinity();
  for (size_t c = 0; c < k; ++c) {
    const float d = dist(x, centroids + c * dim, dim);
    if (d < best_d) {
      best_d = d;
      best = static_cast<uint32_t>(c);
    }
  }
  return best;
}

// Evenly strided training sample: candidate i is row floor(i * n / s); rows with a
// non-finite squared norm are dropped, keeping candidate order.
std::vector<const float*> strided_sample(const float* data, size_t n, size_t dim, size_t s) {
  std::vector<uint8_t> keep(s);
  auto row_of = [&](size_t i) { return strided_index(i, n, s); };
  parallel_for(s, 1024, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) keep[i] = has_finite_norm(data + row_of(i) * dim, dim);
  });
  std::vector<const float*> rows;
  rows.reserve(s);
  for (size_t i = 0; i < s; ++i) {
    if (keep[i]) rows.push_back(data + row_of(i) * dim);
  }
  return rows;
}

void seed_random(const std::vector<const float*>& sample, size_t k, size_t dim, XorShift64& rng,
                 float* centroids) {
  std::vector<const float*> rows = sample;
  const size_t m = rows.size();
  for (size_t i = 0; i < k; ++i) {
    const uint64_t draw = rng.next();
    const float* chosen;
    if (i < m) {
      // Partial Fisher-Yates shuffle.
      const size_t j = i + static_cast<size_t>(draw % (m - i));
      std::swap(rows[i], rows[j]);
      chosen = rows[i];
    } else {
      // Fewer finite sample rows than clusters: repeat a drawn row instead of dividing by
      // zero; the duplicates end up empty and are re-seeded by the iterations.
      chosen = rows[static_cast<size_t>(draw % m)];
    }
    std::memcpy(centroids + i * dim, chosen, dim * sizeof(float));
  }
}

void seed_plus_plus(const std::vector<const float*>& sample, size_t k, size_t dim,
                    XorShift64& rng, SqDist dist, float* centroids) {
  const size_t m = sample.size();
  const size_t cap = std::max(kPlusPlusMinCandidates, kPlusPlusCandidatesPerCentroid * k);
  const size_t mm = std::min(m, cap);
  std::vector<const float*> cand(mm);
  for (size_t i = 0; i < mm; ++i) {
    cand[i] = sample[strided_index(i, m, mm)];
  }
  std::memcpy(centroids, cand[static_cast<size_t>(rng.next() % mm)], dim * sizeof(float));
  std::vector<float> d(mm, std::numeric_limits<float>::infinity());
  for (size_t j = 1; j < k; ++j) {
    const float* last = centroids + (j - 1) * dim;
    parallel_for(mm, 256, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) d[i] = std::min(d[i], dist(cand[i], last, dim));
    });
    double total = 0.0;
    for (size_t i = 0; i < mm; ++i) total += static_cast<double>(d[i]);
    const uint64_t r = rng.next();
    const float* chosen = cand[0];
    if (total <= 0.0) {
      chosen = cand[static_cast<size_t>(r % mm)];
    } else {
      // A point drawn with probability proportional to its squared distance.
      double t = static_cast<double>(r) / 18446744073709551616.0 * total;
      for (size_t l = 0; l < mm; ++l) {
        t -= static_cast<double>(d[l]);
        if (t <= 0.0) {
          chosen = cand[l];
          break;
        }
      }
    }
    std::memcpy(centroids + j * dim, chosen, dim * sizeof(float));
  }
}

}  // namespace

uint32_t nearest_centroid(const float* x, const float* centroids, size_t k, size_t dim) {
  return nearest(x, centroids, k, dim, codec::active_kernels().sq_dist_f32);
}

std::vector<float> train_centroids(const float* data, size_t n, size_t dim, size_t k,
                                   uint64_t seed) {
  const size_t k_eff = std::max<size_t>(1, std::min(n, k));
  std::vector<float> centroids(k_eff * dim, 0.0f);
  if (n == 0 || dim == 0) return centroids;
  const size_t s = std::min(n, std::max(kMinTrainingSample, kSampleRowsPerCentroid * k_eff));
  const std::vector<const float*> sample = strided_sample(data, n, dim, s);
  const size_t m = sample.size();
  if (m == 0) return centroids;

  const SqDist dist = codec::active_kernels().sq_dist_f32;
  XorShift64 rng(seed | 1);
  size_t iterations;
  if (k_eff > kRandomSeedingAbove) {
    seed_random(sample, k_eff, dim, rng, centroids.data());
    iterations = kIterationsAfterRandom;
  } else {
    seed_plus_plus(sample, k_eff, dim, rng, dist, centroids.data());
    iterations = kIterationsAfterPlusPlus;
  }

  std::vector<uint32_t> assign(m);
  std::vector<float> sums(k_eff * dim);
  std::vector<uint32_t> counts(k_eff);
  for (size_t it = 0; it < iterations; ++it) {
    parallel_for(m, 64, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) assign[i] = nearest(sample[i], centroids.data(), k_eff, dim, dist);
    });
    // Sums in sample order, so the f32 rounding is the same for any thread count.
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0u);
    for (size_t i = 0; i < m; ++i) {
      float* acc = sums.data() + static_cast<size_t>(assign[i]) * dim;
      const float* row = sample[i];
      for (size_t t = 0; t < dim; ++t) acc[t] += row[t];
      ++counts[assign[i]];
    }
    for (size_t c = 0; c < k_eff; ++c) {
      if (counts[c] == 0) continue;  // an empty cluster keeps its centroid
      const float inv = 1.0f / static_cast<float>(counts[c]);
      float* cen = centroids.data() + c * dim;
      const float* acc = sums.data() + c * dim;
      for (size_t t = 0; t < dim; ++t) cen[t] = acc[t] * inv;
    }
    if (it + 1 == iterations) break;
    // Re-seed empty clusters with rows of the largest cluster, found by a cyclic scan from a
    // random sample position.
    const size_t largest =
        static_cast<size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    if (counts[largest] <= 1) continue;
    for (size_t j = 0; j < k_eff; ++j) {
      if (counts[j] != 0) continue;
      const size_t start = static_cast<size_t>(rng.next() % m);
      for (size_t step = 0; step < m; ++step) {
        const size_t e = (start + step) % m;
        if (assign[e] == largest) {
          std::memcpy(centroids.data() + j * dim, sample[e], dim * sizeof(float));
          break;
        }
      }
      counts[j] = 1;
    }
  }
  return centroids;
}

std::vector<uint32_t> assign_all(const float* data, size_t n, size_t dim, const float* centroids,
                                 size_t k) {
  std::vector<uint32_t> out(n, 0);
  if (n == 0 || k == 0) return out;
  const SqDist dist = codec::active_kernels().sq_dist_f32;
  if (k < kNeighbourWalkFrom) {
    parallel_for(n, 64, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) out[i] = nearest(data + i * dim, centroids, k, dim, dist);
    });
    return out;
  }
  struct Neighbour {
    float distance;
    uint32_t index;
  };
  // Each centroid's other centroids, nearest first (ties by index).
  std::vector<Neighbour> lists(k * (k - 1));
  parallel_for(k, 4, [&](size_t b, size_t e) {
    for (size_t a = b; a < e; ++a) {
      Neighbour* list = lists.data() + a * (k - 1);
      size_t w = 0;
      for (size_t c = 0; c < k; ++c) {
        if (c == a) continue;
        list[w++] = {std::sqrt(dist(centroids + a * dim, centroids + c * dim, dim)),
                     static_cast<uint32_t>(c)};
      }
      std::sort(list, list + (k - 1), [](const Neighbour& x, const Neighbour& y) {
        return x.distance < y.distance || (x.distance == y.distance && x.index < y.index);
      });
    }
  });
  parallel_for(n, 64, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float* x = data + i * dim;
      size_t current = 0;
      float d = std::sqrt(dist(x, centroids, dim));
      bool moved = true;
      while (moved) {
        moved = false;
        const Neighbour* list = lists.data() + current * (k - 1);
        for (size_t l = 0; l < k - 1; ++l) {
          // No centroid at least 2d from the current one can be closer than d.
          if (list[l].distance >= 2.0f * d) break;
          const float f = std::sqrt(dist(x, centroids + static_cast<size_t>(list[l].index) * dim, dim));
          if (f < d) {
            current = list[l].index;
            d = f;
            moved = true;
            break;
          }
        }
      }
      out[i] = static_cast<uint32_t>(current);
    }
  });
  return out;
}

}  // namespace korvane::kmeans
