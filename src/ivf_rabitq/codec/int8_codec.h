// The int8 copy of each row used for exact re-ranking, and the re-rank distance: the
// distance the system reports for every search result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane::codec {

// Scale information of one int8 row. Represented value of byte b: (b - 128) * s / 127 with
// s = 2^(max(scale_exp, 2) - 128) for a per-row scale, or the segment's quant_scale.
struct Int8Scale {
  uint32_t sum_sq = 0;    // sum over j of (b[j] - 128)^2
  uint8_t scale_exp = 0;  // E + 128 for a per-row scale 2^E; 0 with a segment-wide scale
};

struct Int8Row {
  std::vector<uint8_t> bytes;  // dim bytes
  Int8Scale scale;
};

// Encodes `x` into out_bytes (x.size() bytes). With `segment_scale` the segment-wide scale
// max(segment_scale, 1e-9) is used and scale_exp is 0; otherwise the row gets its own power
// of two 2^E >= max |x[j]| (E in -126..127; zero, subnormal, infinite or NaN magnitudes give
// scale_exp 2). Bytes are round-half-up of clamp(x / s * 127 + 128, 0, 255); NaN gives 0.
// Thread-safe; writes only out_bytes.
Int8Scale quantize_int8_row(std::span<const float> x, std::optional<float> segment_scale,
                            uint8_t* out_bytes);
Int8Row quantize_int8_row(std::span<const float> x, std::optional<float> segment_scale);

// The per-row scale exponent alone (step 3 of the row encoding), for a largest magnitude m.
uint8_t int8_scale_exp(float max_abs);
// 2^(max(scale_exp, 2) - 128) as f32.
float int8_row_scale(uint8_t scale_exp);
// Sum over j of (b[j] - 128)^2.
uint32_t int8_sum_sq(const uint8_t* bytes, size_t dim);

// The query side of re-ranking, prepared once per search.
struct QueryInt8 {
  std::vector<float> q;  // the query itself (dim floats) for the exact f32 fallbacks
  float seg_scale = 0.0f;         // max(quant_scale, 1e-9)
  float seg_step = 0.0f;          // seg_scale / 127
  float seg_step_sq = 0.0f;       // seg_step^2
  bool has_segment_bytes = false; // max |q| <= seg_scale
  std::vector<uint8_t> segment_bytes;
  bool has_row_codes = false;     // the segment keeps per-row scales (origscale.bin)
  std::vector<int16_t> row_codes; // p[j] = byte under the query's own scale, minus 128
  double h_q = 0.0;               // query step s_q / 127 in f64
  double norm = 0.0;              // h_q^2 * sum p[j]^2
};

QueryInt8 prepare_query_int8(std::span<const float> q, float quant_scale, bool has_row_scales);

// How one stored row is scaled. Main rows: per_row = the segment has origscale.bin, with
// (sum_sq, scale_exp) from it. Delta rows: per_row = (scale_exp != 0) and sum_sq computed
// from the bytes (see delta_row_scale).
struct RowScale {
  bool per_row = false;
  uint8_t scale_exp = 0;
  uint32_t sum_sq = 0;
};
RowScale delta_row_scale(const uint8_t* bytes, size_t dim, uint8_t scale_exp);

// The reported squared distance between the query and one int8 row of dim = q.q.size()
// bytes. Never negative. Pure; safe to call from many threads with one QueryInt8.
float rerank_distance(const uint8_t* bytes, const RowScale& row, const QueryInt8& q);

// Kernel entry points through the selected table.
uint64_t byte_sq_dist(const uint8_t* a, const uint8_t* b, size_t n);
int64_t byte_dot_i16(const uint8_t* bytes, const int16_t* p, size_t n);

}  // namespace korvane::codec
