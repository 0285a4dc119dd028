/*
 * Encodes float vectors as bytes centred on 128 and scores such byte rows against a float query.
 * Row and query encoding share the same scale rule and the same rounding, so their integer codes
 * can be compared once each is multiplied by its step. A scale exponent of 0 marks a row encoded
 * with the segment-wide scale, and that mark steers the later choice of distance formula. The
 * query must be prepared first, with the quant_scale the segment rows were encoded with; scoring
 * then only reads it.
 */
#include "ivf_rabitq/codec/int8_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ivf_rabitq/codec/kernels/kernels.h"

namespace korvane::codec {

namespace {

// round half up of clamp(v, 0, 255); NaN gives 0. The clamped value is never negative, so
// truncation is its floor; unlike a call to floorf, the loops over a row stay vectorised.
inline uint8_t to_byte(float v) {
  // NaN fails the comparison and takes the 0 branch. Written as v < 0 ? 0 : v, it would let NaN
  // reach the integer cast, which is undefined.
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  const int32_t whole = static_cast<int32_t>(v);
  const float f = static_cast<float>(whole);
  // Adding 0.5 before truncating would go wrong just below a half: 0.49999997f + 0.5f rounds to
  // 1.0f. At the top end v is exactly 255, so f is 255 and nothing is added that could wrap the
  // byte.
  return static_cast<uint8_t>(static_cast<uint32_t>(whole) + ((v - f) >= 0.5f ? 1u : 0u));
}

// A NaN never wins the a > m test, so m covers the other elements and the flag is the sole sign of
// it. An empty span gives 0.
float max_abs(std::span<const float> x, bool* saw_nan) {
  float m = 0.0f;
  *saw_nan = false;
  for (float v : x) {
    const float a = std::fabs(v);
    if (std::isnan(a)) *saw_nan = true;
    if (a > m) m = a;
  }
  return m;
}

}  // namespace

uint8_t int8_scale_exp(float m) {
  if (!std::isnormal(m)) return 2;  // zero, subnormal, infinite or NaN
  int e = static_cast<int>(std::ceil(std::log2(static_cast<double>(m))));
  // log2 may round across an integer; the scale must cover m.
  while (std::ldexp(1.0, e) < static_cast<double>(m)) ++e;
  // For m above 2^127 the exponent reaches 128, and e + 128 would wrap to 0, the mark of a
  // segment-wide scale. After the clamp the scale is smaller than m, so the largest elements
  // saturate at byte 0 or 255.
  e = std::clamp(e, -126, 127);
  return static_cast<uint8_t>(e + 128);
}

float int8_row_scale(uint8_t scale_exp) {
  // 2^(e - 128) with e in [2, 255] is a normal float: its biased exponent field is e - 1.
  // Built directly, as the re-rank calls this for every row.
  const uint32_t field = static_cast<uint32_t>(std::max<int>(scale_exp, 2) - 1);
  // For scale_exp 130 the field is 129, which reads as 2^(129 - 127) = 4.
  return std::bit_cast<float>(field << 23);
}

uint32_t int8_sum_sq(const uint8_t* bytes, size_t dim) {
  uint32_t sum = 0;
  for (size_t j = 0; j < dim; ++j) {
    const int32_t c = static_cast<int32_t>(bytes[j]) - 128;
    // Each square is at most 128^2 = 16384, so the 32-bit sum cannot wrap for dim below 262144.
    sum += static_cast<uint32_t>(c * c);
  }
  return sum;
}

Int8Scale quantize_int8_row(std::span<const float> x, std::optional<float> segment_scale,
                            uint8_t* out_bytes) {
  Int8Scale info;
  float s;
  if (segment_scale.has_value()) {
    s = std::max(*segment_scale, 1e-9f);
    info.scale_exp = 0;
  } else {
    bool saw_nan = false;
    const float m = max_abs(x, &saw_nan);
    info.scale_exp = saw_nan ? 2 : int8_scale_exp(m);
    s = int8_row_scale(info.scale_exp);
  }
  // With s = 4, x = 2 gives 0.5 * 127 + 128 = 191.5 and so byte 192. Values within [-s, s] land on
  // 1..255; byte 0 is left to NaN and to values beyond -s.
  for (size_t j = 0; j < x.size(); ++j) out_bytes[j] = to_byte(x[j] / s * 127.0f + 128.0f);
  info.sum_sq = int8_sum_sq(out_bytes, x.size());
  return info;
}

Int8Row quantize_int8_row(std::span<const float> x, std::optional<float> segment_scale) {
  Int8Row row;
  row.bytes.resize(x.size());
  row.scale = quantize_int8_row(x, segment_scale, row.bytes.data());
  return row;
}

QueryInt8 prepare_query_int8(std::span<const float> q, float quant_scale, bool has_row_scales) {
  QueryInt8 out;
  out.q.assign(q.begin(), q.end());
  bool saw_nan = false;
  const float m = max_abs(q, &saw_nan);
  out.seg_scale = std::max(quant_scale, 1e-9f);
  out.seg_step = out.seg_scale / 127.0f;
  out.seg_step_sq = out.seg_step * out.seg_step;
  // A query value beyond the scale would clamp and distort the distance: with scale 3, a 10 would
  // count as 3. Such a query, or one with a NaN, gets no segment bytes and rerank_distance falls
  // back to its float loop.
  if (!saw_nan && m <= out.seg_scale) {
    out.has_segment_bytes = true;
    out.segment_bytes.resize(q.size());
    for (size_t j = 0; j < q.size(); ++j) {
      out.segment_bytes[j] = to_byte(q[j] / out.seg_scale * 127.0f + 128.0f);
    }
  }
  if (has_row_scales) {
    out.has_row_codes = true;
    const float s_q = int8_row_scale(saw_nan ? 2 : int8_scale_exp(m));
    out.row_codes.resize(q.size());
    int64_t sum = 0;
    for (size_t j = 0; j < q.size(); ++j) {
      const int32_t byte = to_byte(q[j] / s_q * 127.0f + 128.0f);
      const int16_t p = static_cast<int16_t>(byte - 128);
      out.row_codes[j] = p;
      sum += static_cast<int64_t>(p) * p;
    }
    out.h_q = static_cast<double>(s_q) * (1.0 / 127.0);
    // Computed once here, so that scoring a row with its own scale needs just one integer dot
    // product.
    out.norm = out.h_q * out.h_q * static_cast<double>(sum);
  }
  return out;
}

RowScale delta_row_scale(const uint8_t* bytes, size_t dim, uint8_t scale_exp) {
  RowScale r;
  r.per_row = scale_exp != 0;
  r.scale_exp = scale_exp;
  // The segment-scale paths of rerank_distance never read sum_sq, so the pass over the bytes is
  // skipped for them.
  r.sum_sq = r.per_row ? int8_sum_sq(bytes, dim) : 0;
  return r;
}

float rerank_distance(const uint8_t* bytes, const RowScale& row, const QueryInt8& q) {
  const size_t dim = q.q.size();
  const Kernels& k = active_kernels();
  if (row.per_row) {
    const float pow2 = int8_row_scale(row.scale_exp);
    if (q.has_row_codes) {
      // |q - x|^2 = |x|^2 - 2 <x, q> + |q|^2 with both sides as integer codes times a step;
      // f64 keeps the cancellation between the three terms harmless.
      const double v = static_cast<double>(pow2) * (1.0 / 127.0);
      const double dot = static_cast<double>(k.byte_dot_i16(bytes, q.row_codes.data(), dim));
      // With both scales 1, row code 127 and query code 64 give (16129 - 2 * 8128 + 4096) / 127^2
      // = 3969 / 127^2, which is (63 / 127)^2.
      const double d = v * v * static_cast<double>(row.sum_sq) - dot * (2.0 * v * q.h_q) + q.norm;
      return static_cast<float>(std::max(d, 0.0));
    }
    // Reached when the row has its own scale but the query was prepared without row codes; the
    // query then enters unrounded.
    const float step = pow2 / 127.0f;
    float sum = 0.0f;
    for (size_t j = 0; j < dim; ++j) {
      const float x = static_cast<float>(static_cast<int32_t>(bytes[j]) - 128) * step;
      const float diff = q.q[j] - x;
      const float sq = diff * diff;
      sum += sq;
    }
    return sum;
  }
  if (q.has_segment_bytes) {
    // Both sides carry the same offset of 128 and the same step, so the offset cancels in each
    // byte difference and one factor, the squared step, turns the integer sum into a distance.
    const float n = static_cast<float>(k.byte_sq_dist(q.segment_bytes.data(), bytes, dim));
    return n * q.seg_step_sq;
  }
  float sum = 0.0f;
  for (size_t j = 0; j < dim; ++j) {
    // Evaluated left to right, multiplying by the scale before dividing by 127; using seg_step
    // instead could change the last bits of the result.
    const float x = static_cast<float>(static_cast<int32_t>(bytes[j]) - 128) * q.seg_scale / 127.0f;
    const float diff = q.q[j] - x;
    const float sq = diff * diff;
    sum += sq;
  }
  return sum;
}

uint64_t byte_sq_dist(const uint8_t* a, const uint8_t* b, size_t n) {
  return active_kernels().byte_sq_dist(a, b, n);
}

int64_t byte_dot_i16(const uint8_t* bytes, const int16_t* p, size_t n) {
  return active_kernels().byte_dot_i16(bytes, p, n);
}

}  // namespace korvane::codec
