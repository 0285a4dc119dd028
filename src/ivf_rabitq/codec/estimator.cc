#include "ivf_rabitq/codec/estimator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ivf_rabitq/codec/kernels/block_codes.h"
#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec {

namespace {

constexpr float kQueryClipSigmas = 3.5f;
constexpr float kQueryLevels = 15.0f;

// Maps a float to an integer whose order is IEEE totalOrder.
inline int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? static_cast<int32_t>(0x80000000u ^ static_cast<uint32_t>(~bits)) : bits;
}

}  // namespace

void query_statistics(const float* const* residuals, size_t n, size_t stats_len,
                      size_t words_per_plane, QueryStatistics* out) {
  const size_t count = std::min(words_per_plane * 64, stats_len);
  // Each residual's sums run element after element, exactly as for one residual alone; up to
  // eight residuals advance side by side so that their dependency chains overlap instead of
  // each waiting on its own additions.
  constexpr size_t kLanes = 8;
  for (size_t base = 0; base < n; base += kLanes) {
    const size_t m = std::min(kLanes, n - base);
    float sum[kLanes] = {};
    float sumsq[kLanes] = {};
    float minimum[kLanes];
    float maximum[kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
      minimum[j] = std::numeric_limits<float>::infinity();
      maximum[j] = -std::numeric_limits<float>::infinity();
    }
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = 0; j < m; ++j) {
        const float v = residuals[base + j][i];
        sum[j] += v;
        const float sq = v * v;
        sumsq[j] += sq;
        if (v < minimum[j]) minimum[j] = v;
        if (v > maximum[j]) maximum[j] = v;
      }
    }
    for (size_t j = 0; j < m; ++j) out[base + j] = {sum[j], sumsq[j], minimum[j], maximum[j]};
  }
}

void quantize_query(const float* r, size_t stats_len, size_t words_per_plane, QueryCode& out) {
  QueryStatistics stats;
  query_statistics(&r, 1, stats_len, words_per_plane, &stats);
  quantize_query(r, stats_len, words_per_plane, stats, out);
}

void quantize_query(const float* r, size_t stats_len, size_t words_per_plane,
                    const QueryStatistics& stats, QueryCode& out) {
  const size_t pad = words_per_plane * 64;
  const size_t count = std::min(pad, stats_len);
  const float sum = stats.sum;
  const float sumsq = stats.sumsq;
  const float minimum = stats.minimum;
  const float maximum = stats.maximum;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  if (count > 0) {
    const float n = static_cast<float>(count);
    const float mean = sum / n;
    const float sd = std::sqrt(std::max(0.0f, sumsq / n - mean * mean));
    lo = std::max(minimum, mean - kQueryClipSigmas * sd);
    hi = std::min(maximum, mean + kQueryClipSigmas * sd);
  }
  const float delta = std::max((hi - lo) / kQueryLevels, 1e-12f);
  // Quantizing divides by at least 1e-9 so that near-constant residuals do not blow up into
  // huge quotients; the stored step stays `delta`.
  const float divisor = std::max(delta, 1e-9f);

  out.words_per_plane = words_per_plane;
  out.planes.resize(4 * words_per_plane);
  const uint64_t int_sum =
      active_kernels().quantize_codes(r, words_per_plane, lo, divisor, out.planes.data());
  if (15 * pad < (size_t{1} << 24)) {
    out.code_sum = static_cast<float>(int_sum);
  } else {
    // Past 2^24 / 15 elements the sum is no longer exact in f32: it is accumulated in f32,
    // element by element, from the codes in the planes.
    float float_sum = 0.0f;
    for (size_t i = 0; i < pad; ++i) {
      uint32_t code = 0;
      for (size_t p = 0; p < 4; ++p) {
        code |= static_cast<uint32_t>((out.planes[p * words_per_plane + i / 64] >> (i % 64)) & 1u)
                << p;
      }
      float_sum += static_cast<float>(code);
    }
    out.code_sum = float_sum;
  }
  out.sumsq = sumsq;
  out.delta = delta;
  out.lo = lo;
}

QueryCode quantize_query(const float* r, size_t stats_len, size_t words_per_plane) {
  QueryCode q;
  quantize_query(r, stats_len, words_per_plane, q);
  return q;
}

uint64_t bitplane_dot(const QueryCode& q, const uint64_t* row_code, size_t n_bits) {
  return active_kernels().bitplane_dot(q.planes.data(), row_code, n_bits, q.words_per_plane);
}

Estimate estimate_from_dot(const RowFactors& x, uint64_t dot, const QueryCode& q) {
  // Inner product of the two dequantized vectors (lo + delta * code on each side) over all
  // pad elements, expanded into four terms; then |x - q|^2 = |x|^2 + |q|^2 - 2 <x, q>.
  const float d = static_cast<float>(q.words_per_plane * 64);
  const float j = static_cast<float>(dot);
  const float inner = d * x.lo * q.lo + q.lo * x.delta * x.code_sum +
                      x.lo * q.delta * q.code_sum + x.delta * q.delta * j;
  const float est = x.sumsq + q.sumsq - 2.0f * inner;
  return {est, estimate_lb(x, est, q)};
}

float estimate_lb(const RowFactors& x, float est, const QueryCode& q) {
  // Each side's rounding error is uniform with variance delta^2 / 12 per element; three
  // standard deviations of the resulting inner-product noise, doubled for the -2 factor.
  const float var = x.delta * x.delta / 12.0f * q.sumsq + q.delta * q.delta / 12.0f * x.sumsq;
  return est - 6.0f * std::sqrt(std::max(0.0f, var));
}

Estimate estimate(const RowFactors& row, const uint64_t* row_code, size_t n_bits,
                  const QueryCode& q) {
  return estimate_from_dot(row, bitplane_dot(q, row_code, n_bits), q);
}

void estimate_rows(const RowFactors* rows, const uint64_t* codes, size_t n_rows, size_t n_bits,
                   const QueryCode& q, float* est, float* lb) {
  estimate_rows(rows, codes, n_rows, n_bits, q, est, lb, active_kernels());
}

namespace {

// The estimates of rows whose dot products `dots_of(begin, n, out)` writes, 256 at a time.
template <typename Dots>
void estimate_from_dots(const RowFactors* rows, size_t n_rows, const QueryCode& q, float* est,
                        float* lb, const Kernels& kernels, Dots&& dots_of) {
  constexpr size_t kBlock = 256;
  static_assert(kBlock % kCodeBlockRows == 0);
  uint64_t dots[kBlock];
  static_assert(sizeof(RowFactors) == 4 * sizeof(float) && alignof(RowFactors) == alignof(float));
  const float query[5] = {q.sumsq, q.delta, q.lo, q.code_sum,
                          static_cast<float>(q.words_per_plane * 64)};
  for (size_t begin = 0; begin < n_rows; begin += kBlock) {
    const size_t n = std::min(kBlock, n_rows - begin);
    dots_of(begin, n, dots);
    if (kernels.estimate_formula != nullptr) {
      kernels.estimate_formula(&rows[begin].sumsq, dots, n, query, est + begin,
                               lb != nullptr ? lb + begin : nullptr);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      const Estimate e = estimate_from_dot(rows[begin + i], dots[i], q);
      est[begin + i] = e.est;
      if (lb != nullptr) lb[begin + i] = e.lb;
    }
  }
}

}  // namespace

void estimate_rows(const RowFactors* rows, const uint64_t* codes, size_t n_rows, size_t n_bits,
                   const QueryCode& q, float* est, float* lb, const Kernels& kernels) {
  const size_t stride = n_bits * q.words_per_plane;
  estimate_from_dots(rows, n_rows, q, est, lb, kernels, [&](size_t begin, size_t n, uint64_t* out) {
    kernels.bitplane_dot_batch(q.planes.data(), codes + begin * stride, n, n_bits,
                               q.words_per_plane, out);
  });
}

void prepare_block_tables(QueryCode& q, const Kernels& kernels) {
  q.tables.resize(q.words_per_plane * 256);
  kernels.nibble_tables(q.planes.data(), q.words_per_plane, q.tables.data());
}

void estimate_block_rows(const RowFactors* rows, const uint8_t* blocks, size_t n_rows,
                         size_t n_bits, const QueryCode& q, float* est, float* lb,
                         const Kernels& kernels) {
  const size_t bytes = block_bytes(n_bits * q.words_per_plane);
  estimate_from_dots(rows, n_rows, q, est, lb, kernels, [&](size_t begin, size_t n, uint64_t* out) {
    kernels.bitplane_dot_blocks(q.tables.data(), blocks + begin / kCodeBlockRows * bytes,
                                (n + kCodeBlockRows - 1) / kCodeBlockRows, n_bits,
                                q.words_per_plane, out);
  });
}

bool candidate_less(const Candidate& a, const Candidate& b) {
  const int32_t ka = total_order_key(a.est);
  const int32_t kb = total_order_key(b.est);
  if (ka != kb) return ka < kb;
  return a.slot < b.slot;
}

void cut_candidates(std::vector<Candidate>& buffer, size_t keep) {
  if (buffer.size() <= keep) return;
  if (keep > 0) {
    std::nth_element(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(keep - 1),
                     buffer.end(), candidate_less);
  }
  buffer.resize(keep);
}

std::vector<uint32_t> select_rerank_set(std::span<Candidate> candidates, size_t r) {
  const size_t count = candidates.size();
  const size_t n = std::min(count, r);
  if (count > r && n > 0) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n - 1),
                     candidates.end(), candidate_less);
  }
  float largest = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, candidates[i].est);

  // Rows beyond the first n whose lower bound still reaches the n-th estimate might beat a
  // kept row once measured exactly; they may join up to the allowance.
  std::vector<Candidate> extras;
  for (size_t i = n; i < count; ++i) {
    if (candidates[i].lb <= largest) extras.push_back(candidates[i]);
  }
  const size_t wide = r > std::numeric_limits<size_t>::max() / 4 ? count : 4 * r;
  const size_t allowance = std::min(count, wide) - n;
  cut_candidates(extras, allowance);

  std::vector<uint32_t> slots;
  slots.reserve(n + extras.size());
  for (size_t i = 0; i < n; ++i) slots.push_back(candidates[i].slot);
  for (const Candidate& c : extras) slots.push_back(c.slot);
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace korvane::codec
