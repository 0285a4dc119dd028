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
  // Every step reads all candidates, which is bandwidth-bound at f32. An int8 copy (a
  // quarter of the bytes, often cache-resident) gives a bounded estimate of each distance,
  // and the exact distance is computed only where it could still lower d[i]. Bounds: the
  // copy x^ (values fl(q * step)) is within err_i = ||x - x^|| of the row, so
  // ||x - c|| >= ||x^ - c|| - err_i; f32 sums of squares are within a factor 1 +- gamma of
  // the true value. skip_above[i] is the estimate beyond which the exact value cannot fall
  // below d[i]; d[] ends exactly as if every distance had been computed.
  const codec::Kernels& kernels = codec::active_kernels();
  const double gamma = 2.0 * static_cast<double>(dim + 2) * 0x1p-24;
  std::vector<int8_t> copy(mm * dim);
  std::vector<float> step(mm);
  std::vector<double> err(mm);
  std::vector<double> skip_above(mm, std::numeric_limits<double>::infinity());
  parallel_for(mm, 256, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float* x = cand[i];
      float s = 0.0f;
      for (size_t t = 0; t < dim; ++t) s = std::max(s, std::fabs(x[t]));
      const float st = s > 0.0f ? s / 127.0f : 1.0f;
      double e2 = 0;
      for (size_t t = 0; t < dim; ++t) {
        const float r = std::nearbyint(x[t] / st);
        const float c = std::min(127.0f, std::max(-127.0f, r));
        copy[i * dim + t] = static_cast<int8_t>(c);
        const double diff = static_cast<double>(x[t]) - static_cast<double>(c * st);
        e2 += diff * diff;
      }
      step[i] = st;
      err[i] = std::sqrt(e2) * (1.0 + 1e-9);
    }
  });
  for (size_t j = 1; j < k; ++j) {
    const float* last = centroids + (j - 1) * dim;
    parallel_for(mm, 256, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const double est = kernels.sq_dist_i8(copy.data() + i * dim, step[i], last, dim);
        if (est > skip_above[i]) continue;
        const float v = dist(cand[i], last, dim);
        if (v < d[i]) {
          d[i] = v;
          // est / (1 + gamma) > (sqrt(d / (1 - gamma)) + err)^2 proves exact > d. Near
          // the subnormal range relative bounds fail: never skip there.
          if (v > 1e-30f) {
            const double r = std::sqrt(static_cast<double>(v) / (1.0 - gamma)) + err[i];
            skip_above[i] = r * r * (1.0 + gamma) * (1.0 + 1e-9);
          } else {
            skip_above[i] = std::numeric_limits<double>::infinity();
          }
        }
      }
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


// Exact nearest-centroid search made cheaper by a blocked estimate of every distance.
//
// ||x - c||^2 is estimated as ||x||^2 + ||c||^2 - 2 <x, c> with the dot products from the
// panel kernel (fast, any summation order). Both the estimate and the exact kernel are within
// (n + 2) u (||x|| + ||c||)^2 of the true value (u = 2^-24, n = dim, standard bounds for f32
// sums), so the exact kernel value lies in [estimate - margin, estimate + margin] with
// margin = 4 (n + 4) u (||x|| + ||c||)^2, twice the sum of both bounds. The exact kernel is
// then evaluated only where that interval can still decide the outcome, and the answer is the
// one the plain algorithm gives, bit for bit. Rows or centroids near float overflow, or not
// finite, take the plain path.
class PrunedSearch {
 public:
  static constexpr size_t kBlockRows = 24;  // a multiple of every panel kernel's row group

  PrunedSearch(const float* centroids, size_t k, size_t dim, const codec::Kernels& kernels)
      : centroids_(centroids), k_(k), dim_(dim), kernels_(kernels),
        n_panels_((k + codec::kPanelWidth - 1) / codec::kPanelWidth),
        panels_(n_panels_ * dim * codec::kPanelWidth, 0.0f), norms_(k), norms_f_(k) {
    usable_ = true;
    for (size_t c = 0; c < k; ++c) {
      const float* cen = centroids + c * dim;
      double norm = 0;
      for (size_t t = 0; t < dim; ++t) {
        norm += static_cast<double>(cen[t]) * cen[t];
        panels_[((c / codec::kPanelWidth) * dim + t) * codec::kPanelWidth +
                c % codec::kPanelWidth] = cen[t];
      }
      norms_[c] = norm;
      norms_f_[c] = static_cast<float>(norm);
      max_root_ = std::max(max_root_, std::sqrt(norm));
      if (!(norm < kMaxNorm)) usable_ = false;
    }
    kappa_ = 4.0 * static_cast<double>(dim + 4) * 0x1p-24;
    tiny_ = static_cast<double>(dim + 4) * 1e-40;
  }

  size_t stride() const { return n_panels_ * codec::kPanelWidth; }
  size_t k() const { return k_; }

  // Dot products of up to kBlockRows rows with every centroid into `dots` (rows x stride()).
  void block_dots(const float* const* rows, size_t n_rows, float* dots) const {
    kernels_.dot_panels(rows, n_rows, panels_.data(), n_panels_, dim_, dots, stride());
  }

  // Linear-scan answer (first strict minimum of the exact kernel) for row x whose dot
  // products are `dots`. One margin per row (taken at the largest centroid norm) keeps the
  // two passes over the centroids to a few vectorisable operations each.
  uint32_t nearest(const float* x, float* dots, uint32_t* picks) const {
    double xn;
    if (!row_usable(x, &xn)) return plain_nearest(x);
    // The part of each estimate that depends on the centroid, ||c||^2 - 2 <x, c>, in f32:
    // its extra rounding (a few u (||x|| + ||c||)^2) is well inside the margin's slack.
    const float lowest = centre_terms(dots);
    const double limit = static_cast<double>(lowest) + 2.0 * row_margin(xn);
    uint32_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    // Centroids above the limit cannot reach the smallest value.
    for_each_not_above(dots, limit, picks, [&](size_t c) {
      const float d = exact(x, c);
      if (d < best_d) {
        best_d = d;
        best = static_cast<uint32_t>(c);
      }
      return true;
    });
    return best;
  }

  // The neighbour walk of assign_all for row x (lists as built there), giving exactly the
  // plain walk's answer without walking. The walk only moves to a strictly smaller root
  // f = fl(sqrt(exact)), and it cannot stop at a centroid a while a strictly closer c* sits
  // in a's list before the stop point, i.e. while gap(a, c*) < 2 f_a. So when c* is the
  // unique smallest root and every other centroid a has gap(a, c*) < 2 f_a, every walk ends
  // at c*, whatever its path. The triangle inequality gives gap(a, c*) <= T_a + T_c* (true
  // distances), which settles that condition from the estimate alone for every a clearly
  // farther than c*; the few near ties are checked with exact values. When a check fails
  // (exact ties, or rounding close to the stop rule) the plain walk decides. `dots` is
  // overwritten.
  template <typename Neighbour>
  uint32_t walk(const float* x, float* dots, uint32_t* picks, const Neighbour* lists) const {
    double xn;
    if (!row_usable(x, &xn)) return plain_walk(x, lists);
    // Centre terms ||c||^2 - 2 <x, c> in f32: their own rounding stays below a quarter of
    // the margin, which is twice what the estimate needs (see the class comment).
    const double m = 1.25 * row_margin(xn);
    const float lowest = centre_terms(dots);
    // The smallest root among the centroids whose estimate can reach the minimum.
    const double reach = static_cast<double>(lowest) + 2.0 * m;
    size_t best = 0;
    float best_k = 0.0f;
    float best_f = std::numeric_limits<float>::infinity();
    for_each_not_above(dots, reach, picks, [&](size_t c) {
      const float kc = exact(x, c);
      const float f = std::sqrt(kc);
      if (f < best_f) {
        best = c;
        best_f = f;
        best_k = kc;
      }
      return true;
    });
    // Every a whose estimate exceeds `cut` satisfies gap(a, c*) < 2 f_a and f_a > f_c*:
    // with T^2 <= (K + tiny) / (1 - e) for a kernel value K, G <= (1 + e) T_gap^2 + tiny for
    // the gap's kernel value, and correctly rounded roots,
    //   gap <= c1 (s_a + r + s_*) + c2  and  2 f_a >= c3 s_a,   s_a = sqrt(K_a),
    // so s_a > (c1 (r + s_*) + c2) / (c3 - c1) suffices, and K_a >= est_a - m.
    const double e = kappa_;
    const double r = std::sqrt(tiny_);
    const double c1 = (1.0 + 0x1p-23) * std::sqrt((1.0 + e) / (1.0 - e));
    const double c2 = (1.0 + 0x1p-23) * r;
    const double c3 = 2.0 * (1.0 - 0x1p-23);
    const double s_star = std::sqrt(static_cast<double>(best_k) + tiny_);
    const double s_cut = (c1 * (r + s_star) + c2) / (c3 - c1);
    // Raised by far more than this line's own f64 rounding: a larger cut only checks more.
    const double s2 = s_cut * s_cut * (1.0 + 1e-9);
    const double cut = s2 + m - xn + 1e-12 * (s2 + m + xn);
    const float* cstar = centroids_ + best * dim_;
    const bool settled = for_each_not_above(dots, cut, picks, [&](size_t a) {
      if (a == best) return true;
      const float fa = std::sqrt(exact(x, a));
      if (!(fa > best_f)) return false;  // tied roots: the path decides
      const float gap = std::sqrt(kernels_.sq_dist_f32(centroids_ + a * dim_, cstar, dim_));
      return gap < 2.0f * fa;  // otherwise c* may lie beyond a's stop
    });
    return settled ? static_cast<uint32_t>(best) : plain_walk(x, lists);
  }

  template <typename Neighbour>
  uint32_t plain_walk(const float* x, const Neighbour* lists) const {
    size_t current = 0;
    float d = std::sqrt(exact(x, 0));
    bool moved = true;
    while (moved) {
      moved = false;
      const Neighbour* list = lists + current * (k_ - 1);
      for (size_t l = 0; l + 1 < k_; ++l) {
        if (list[l].distance >= 2.0f * d) break;
        const float f = std::sqrt(exact(x, list[l].index));
        if (f < d) {
          current = list[l].index;
          d = f;
          moved = true;
          break;
        }
      }
    }
    return static_cast<uint32_t>(current);
  }

  uint32_t plain_nearest(const float* x) const {
    uint32_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    for (size_t c = 0; c < k_; ++c) {
      const float d = exact(x, c);
      if (d < best_d) {
        best_d = d;
        best = static_cast<uint32_t>(c);
      }
    }
    return best;
  }

 private:
  // Far below FLT_MAX, so no exact distance overflows: (||x|| + ||c||)^2 <= 4e36.
  static constexpr double kMaxNorm = 1e36;

  bool row_usable(const float* x, double* xn) const {
    // Products of floats are exact in f64; four partial sums break the add latency chain.
    double part[4] = {0, 0, 0, 0};
    size_t t = 0;
    for (; t + 4 <= dim_; t += 4) {
      for (size_t j = 0; j < 4; ++j) part[j] += static_cast<double>(x[t + j]) * x[t + j];
    }
    for (; t < dim_; ++t) part[0] += static_cast<double>(x[t]) * x[t];
    const double n = (part[0] + part[1]) + (part[2] + part[3]);
    *xn = n;
    return usable_ && n < kMaxNorm;  // false for NaN and infinities too
  }
  // Replaces dots[c] by ||c||^2 - 2 dots[c] and returns the smallest.
  float centre_terms(float* dots) const {
    return kernels_.centre_terms(norms_f_.data(), dots, k_);
  }

  // Calls fn(c) in ascending c for every centroid with v[c] <= limit, and possibly a few more
  // (the test runs in f32 against limit rounded up); `picks` holds k indices. Stops early and
  // returns false when fn returns false.
  template <typename Fn>
  bool for_each_not_above(const float* v, double limit, uint32_t* picks, Fn&& fn) const {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    float lf = static_cast<float>(limit);
    if (std::isnan(limit)) lf = kInf;
    if (static_cast<double>(lf) < limit) lf = std::nextafter(lf, kInf);
    const size_t n = kernels_.select_not_above(v, k_, lf, picks);
    for (size_t i = 0; i < n; ++i) {
      if (!fn(static_cast<size_t>(picks[i]))) return false;
    }
    return true;
  }

  // Bound on |estimate - exact| for this row and any centroid.
  double row_margin(double xn) const {
    const double s = std::sqrt(xn) + max_root_;
    return kappa_ * s * s + tiny_;
  }
  float exact(const float* x, size_t c) const {
    return kernels_.sq_dist_f32(x, centroids_ + c * dim_, dim_);
  }

  const float* centroids_;
  size_t k_;
  size_t dim_;
  const codec::Kernels& kernels_;
  size_t n_panels_;
  std::vector<float> panels_;
  std::vector<double> norms_;  // squared norms, in f64
  std::vector<float> norms_f_;  // the same rounded to f32
  double max_root_ = 0;
  bool usable_ = false;
  double kappa_ = 0;
  double tiny_ = 0;
};

// Runs fn(row index, row pointer, dots, picks) for rows [0, n) of `row_at`, blockwise in
// parallel; `picks` is per-thread scratch of k indices.
template <typename RowAt, typename Fn>
void for_each_row_with_dots(const PrunedSearch& search, size_t n, RowAt&& row_at, Fn&& fn) {
  constexpr size_t kRowsPerTask = 96;
  const size_t tasks = (n + kRowsPerTask - 1) / kRowsPerTask;
  parallel_for(tasks, 1, [&](size_t tb, size_t te) {
    std::vector<float> dots(PrunedSearch::kBlockRows * search.stride());
    std::vector<uint32_t> picks(search.k());
    const float* rows[PrunedSearch::kBlockRows];
    for (size_t task = tb; task < te; ++task) {
      const size_t end = std::min(n, (task + 1) * kRowsPerTask);
      for (size_t b = task * kRowsPerTask; b < end; b += PrunedSearch::kBlockRows) {
        const size_t m = std::min(PrunedSearch::kBlockRows, end - b);
        for (size_t i = 0; i < m; ++i) rows[i] = row_at(b + i);
        search.block_dots(rows, m, dots.data());
        for (size_t i = 0; i < m; ++i) {
          fn(b + i, rows[i], dots.data() + i * search.stride(), picks.data());
        }
      }
    }
  });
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
  const codec::Kernels& kernels = codec::active_kernels();
  for (size_t it = 0; it < iterations; ++it) {
    const PrunedSearch search(centroids.data(), k_eff, dim, kernels);
    for_each_row_with_dots(
        search, m, [&](size_t i) { return sample[i]; },
        [&](size_t i, const float* row, float* dots, uint32_t* picks) {
          assign[i] = search.nearest(row, dots, picks);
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

namespace {

struct Neighbour {
  float distance;
  uint32_t index;
};

// Each centroid's other centroids, nearest first (ties by index): k * (k - 1) entries.
std::vector<Neighbour> neighbour_lists(const float* centroids, size_t k, size_t dim,
                                       SqDist dist) {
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
  return lists;
}

}  // namespace

std::vector<uint32_t> assign_all(const float* data, size_t n, size_t dim, const float* centroids,
                                 size_t k) {
  std::vector<uint32_t> out(n, 0);
  if (n == 0 || k == 0) return out;
  const codec::Kernels& kernels = codec::active_kernels();
  const PrunedSearch search(centroids, k, dim, kernels);
  auto row_at = [&](size_t i) { return data + i * dim; };
  if (k < kNeighbourWalkFrom) {
    for_each_row_with_dots(search, n, row_at,
                           [&](size_t i, const float* row, float* dots, uint32_t* picks) {
      out[i] = search.nearest(row, dots, picks);
    });
    return out;
  }
  const std::vector<Neighbour> lists = neighbour_lists(centroids, k, dim, kernels.sq_dist_f32);
  for_each_row_with_dots(search, n, row_at,
                         [&](size_t i, const float* row, float* dots, uint32_t* picks) {
    out[i] = search.walk(row, dots, picks, lists.data());
  });
  return out;
}

namespace internal {

std::vector<uint32_t> assign_all_unpruned(const float* data, size_t n, size_t dim,
                                          const float* centroids, size_t k) {
  std::vector<uint32_t> out(n, 0);
  if (n == 0 || k == 0) return out;
  const SqDist dist = codec::active_kernels().sq_dist_f32;
  if (k < kNeighbourWalkFrom) {
    for (size_t i = 0; i < n; ++i) out[i] = nearest(data + i * dim, centroids, k, dim, dist);
    return out;
  }
  const std::vector<Neighbour> lists = neighbour_lists(centroids, k, dim, dist);
  for (size_t i = 0; i < n; ++i) {
    const float* x = data + i * dim;
    size_t current = 0;
    float d = std::sqrt(dist(x, centroids, dim));
    bool moved = true;
    while (moved) {
      moved = false;
      const Neighbour* list = lists.data() + current * (k - 1);
      for (size_t l = 0; l + 1 < k; ++l) {
        if (list[l].distance >= 2.0f * d) break;
        const float* cen = centroids + static_cast<size_t>(list[l].index) * dim;
        const float f = std::sqrt(dist(x, cen, dim));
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
  return out;
}

}  // namespace internal

}  // namespace korvane::kmeans
