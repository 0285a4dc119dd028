// Why the first pass cannot change the probe list. With q' and c' the byte copies scaled
// back (q' = qs x a, c' = step x b, as real numbers) and h2 = |q' - c'|^2:
//   |q - c| lies within sqrt(h2) -+ (|q - q'| + |c - c'|) = sqrt(h2) -+ E  (triangle
//   inequality), and the float kernel's value x of |q - c|^2 within (1 -+ g) |q - c|^2 -+ t,
//   g = 2 (pad + 4) 2^-24 (pad + 3 roundings of non-negative terms, in any order, with room to
//   spare) and t an allowance for underflowing terms.
// The n clusters with the smallest h2 (at most H) all have x <= U = (1 + g)(sqrt(H) + E)^2 + t.
// A cluster with sqrt(h2) - E above sqrt((U + t) / (1 - g)) has x > U, so n clusters are
// strictly nearer and it cannot be among the first n whatever the tie order: it is skipped.
// Every other cluster gets the float distance and the usual key. h2 is computed in double
// from exact integers; its rounding (below 1e-15 of the norms) is covered by a slack of 1e-12.
#include "ivf_rabitq/index/search_probe.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ivf_rabitq/index/candidate_cut.h"

namespace korvane::index {

namespace {

constexpr double kQueryLevels = 63.0;     // |a[t]| <= 63: two products fit a 16-bit lane
constexpr double kCentroidLevels = 127.0;
constexpr size_t kMaxPad = size_t{1} << 16;  // keeps 63 x 255 x pad within int32
constexpr double kRound = 1.0 + 1e-9;        // rounds a computed error or bound up
constexpr double kSlack = 1e-12;             // relative rounding of h2 in double

struct PrefilterScratch {
  std::vector<int8_t> query;
  std::vector<int32_t> dots;
  std::vector<double> h2;
  std::vector<double> select;
  std::vector<uint32_t> candidates;
};

PrefilterScratch& prefilter_scratch() {
  thread_local PrefilterScratch scratch;
  return scratch;
}

// x rounded to an integer in the current rounding mode, as std::nearbyint (|x| < 2^51). The
// baseline instruction set has no rounding instruction, and nearbyint is a library call per
// element.
inline double round_to_integer(double x) {
  constexpr double kShift = 0x1.8p52;
  return (x + kShift) - kShift;
}

// The n-th smallest of `v` (1 <= n <= v.size()): a sorted window of a few values that most
// entries fail at its first comparison, or a selection over a copy for larger n.
double nth_smallest(const std::vector<double>& v, size_t n, std::vector<double>& copy) {
  if (n == 1) {
    // The smallest: two comparisons per entry, no window. NaN never compares below.
    double smallest = v[0];
    for (const double x : v) smallest = x < smallest ? x : smallest;
    return smallest;
  }
  constexpr size_t kWindow = 16;
  if (n <= kWindow) {
    double window[kWindow];
    size_t filled = 0;
    for (const double x : v) {
      if (filled == n && !(x < window[n - 1])) continue;
      size_t j = filled < n ? filled++ : n - 1;
      for (; j > 0 && window[j - 1] > x; --j) window[j] = window[j - 1];
      window[j] = x;
    }
    return window[n - 1];
  }
  copy.assign(v.begin(), v.end());
  std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(n - 1), copy.end());
  return copy[n - 1];
}

}  // namespace

ProbeCodes make_probe_codes(std::span<const float> rotated_centroids, size_t pad) {
  ProbeCodes out;
  if (pad == 0 || pad > kMaxPad || rotated_centroids.size() % pad != 0) return out;
  const size_t k = rotated_centroids.size() / pad;
  out.pad = pad;
  out.codes.resize(k * pad);
  out.step.resize(k);
  out.code_norm.resize(k);
  for (size_t c = 0; c < k; ++c) {
    const float* row = rotated_centroids.data() + c * pad;
    double maxabs = 0.0;
    for (size_t t = 0; t < pad; ++t) {
      const double x = row[t];
      if (!std::isfinite(x)) return ProbeCodes();
      maxabs = std::max(maxabs, std::fabs(x));
    }
    const double step = maxabs > 0.0 ? maxabs / kCentroidLevels : 1.0;
    double norm = 0.0;
    double err = 0.0;
    uint8_t* code = out.codes.data() + c * pad;
    for (size_t t = 0; t < pad; ++t) {
      const double b = std::clamp(std::nearbyint(row[t] / step), -kCentroidLevels,
                                  kCentroidLevels);
      code[t] = static_cast<uint8_t>(static_cast<int>(b) + 127);
      norm += b * b;
      const double d = static_cast<double>(row[t]) - step * b;
      err += d * d;
    }
    out.step[c] = step;
    out.code_norm[c] = step * step * norm;
    out.max_code_norm = std::max(out.max_code_norm, out.code_norm[c]);
    out.max_error = std::max(out.max_error, std::sqrt(err) * kRound);
  }
  out.usable = true;
  return out;
}

bool prefiltered_probe_keys(const ProbeCodes& codes, std::span<const float> rotated_centroids,
                            const float* q, size_t n, const codec::Kernels& kernels,
                            std::vector<uint64_t>& keys) {
  const size_t pad = codes.pad;
  const size_t k = codes.step.size();
  if (!codes.usable || n == 0 || n > k) return false;
  PrefilterScratch& s = prefilter_scratch();

  // The query's byte copy and its rounding error.
  double maxabs = 0.0;
  for (size_t t = 0; t < pad; ++t) {
    const double x = q[t];
    if (!std::isfinite(x)) return false;
    maxabs = std::max(maxabs, std::fabs(x));
  }
  const double qs = maxabs > 0.0 ? maxabs / kQueryLevels : 1.0;
  s.query.resize(pad);
  int64_t sum_a = 0;
  double sum_a2 = 0.0;
  double err = 0.0;
  for (size_t t = 0; t < pad; ++t) {
    const double a = std::clamp(round_to_integer(q[t] / qs), -kQueryLevels, kQueryLevels);
    s.query[t] = static_cast<int8_t>(a);
    sum_a += static_cast<int64_t>(a);
    sum_a2 += a * a;
    const double d = static_cast<double>(q[t]) - qs * a;
    err += d * d;
  }
  const double qn = qs * qs * sum_a2;

  // h2 of every cluster: |q'|^2 + |c'|^2 - 2 qs step (a . b), with a . b = dot - 127 sum(a).
  s.dots.resize(k);
  s.h2.resize(k);
  kernels.dot_i8_u8_rows(s.query.data(), codes.codes.data(), k, pad, s.dots.data());
  const double offset = 127.0 * static_cast<double>(sum_a);
  for (size_t c = 0; c < k; ++c) {
    const double ab = static_cast<double>(s.dots[c]) - offset;
    s.h2[c] = qn + codes.code_norm[c] - 2.0 * qs * codes.step[c] * ab;
  }
  const double h_n = std::max(0.0, nth_smallest(s.h2, n, s.select));

  const double g = 2.0 * static_cast<double>(pad + 4) * 0x1p-24;
  const double t_abs = static_cast<double>(pad + 4) * 0x1p-120;
  const double slack = kSlack * (qn + codes.max_code_norm) + 0x1p-1000;
  const double e = (std::sqrt(err) * kRound + codes.max_error) * kRound;
  const double hi = std::sqrt(h_n + slack) * kRound + e;
  const double u = ((1.0 + g) * hi * hi + t_abs) * kRound;
  if (!(u < 1e37)) return false;  // float distances could overflow: no bound holds
  const double reach = (e + std::sqrt((u + t_abs) / (1.0 - g))) * kRound;
  const double limit = (reach * reach + slack) * kRound;

  s.candidates.resize(k);
  size_t m = 0;
  for (size_t c = 0; c < k; ++c) {
    s.candidates[m] = static_cast<uint32_t>(c);
    m += s.h2[c] <= limit ? 1 : 0;
  }
  if (m < n) return false;  // cannot happen (the n smallest h2 pass); the full path is safe
  keys.resize(m);
  for (size_t j = 0; j < m; ++j) {
    const uint32_t c = s.candidates[j];
    float d = kernels.sq_dist_f32(q, rotated_centroids.data() + size_t{c} * pad, pad);
    if (d != d) d = std::numeric_limits<float>::infinity();
    keys[j] = entry_key(d, c);
  }
  if (n < m) std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n - 1),
                              keys.end());
  keys.resize(n);
  std::sort(keys.begin(), keys.end());
  return true;
}

}  // namespace korvane::index
