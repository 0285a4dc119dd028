// The codec's kernel table: plain function pointers over raw pointers and lengths, one
// table per instruction-set variant. The portable table is the reference; the variants must
// match it bit for bit except `sq_dist_f32`, whose summation order is documented below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::codec {

// One rotation, borrowed from a Rotator (see rotator.h for the meaning of each field).
// `signs` holds `n_rounds` consecutive sign vectors of `sign_len` entries, each +1 or -1.
struct RotationPlan {
  const float* signs = nullptr;
  size_t n_rounds = 0;
  size_t sign_len = 0;
  size_t dim = 0;
  size_t pad = 0;
  size_t trunc_dim = 0;
  float block_scale = 0.0f;
  float legacy_scale = 0.0f;
  bool legacy = false;
};

struct Kernels {
  const char* name;

  // Rotates `v` (pad floats, already zero-padded beyond dim) in place. Every variant performs
  // the same multiplications, additions and subtractions on every element, so all variants
  // give identical bits.
  void (*rotate)(const RotationPlan& plan, float* v);

  // Squared Euclidean distance of two f32 vectors of length n.
  // Portable: one accumulator, elements added one after another ((a-b)*(a-b), no fusing).
  // AVX2: four 8-lane accumulators s0..s3; each step of 32 elements does s_k = fma(d, d, s_k)
  // for the k-th group of 8; then steps of 8 into s0; then (s2 + s3) + (s1 + s0); the 8 lanes
  // are reduced as l[i] + l[i+4] (4 lanes), then l[i] + l[i+2] (2 lanes), then l[0] + l[1];
  // finally the fewer than 8 remaining elements are added one by one as sum += d * d
  // (separate multiply and add).
  float (*sq_dist_f32)(const float* a, const float* b, size_t n);

  // Sum over elements of (row code value) x (query 4-bit code value), computed from bit
  // planes: sum over i < n_bits, j < 4 of popcount(row plane i AND query plane j) << (i + j).
  // `query_planes` holds 4 planes of `words_per_plane` words, `row_code` n_bits planes.
  uint64_t (*bitplane_dot)(const uint64_t* query_planes, const uint64_t* row_code,
                           size_t n_bits, size_t words_per_plane);

  // bitplane_dot for `n_rows` codes stored back to back (n_bits * words_per_plane words
  // each); out[r] receives the dot product of row r.
  void (*bitplane_dot_batch)(const uint64_t* query_planes, const uint64_t* codes,
                             size_t n_rows, size_t n_bits, size_t words_per_plane,
                             uint64_t* out);

  // Sum over j < n of (a[j] - b[j])^2 over unsigned bytes.
  uint64_t (*byte_sq_dist)(const uint8_t* a, const uint8_t* b, size_t n);

  // Sum over j < n of p[j] * (bytes[j] - 128). Exact for any n; |p[j]| <= 32767.
  int64_t (*byte_dot_i16)(const uint8_t* bytes, const int16_t* p, size_t n);

  // Dot products of `n_rows` rows (each `dim` floats) with centroids packed in panels of
  // kPanelWidth: element t of centroid kPanelWidth * p + l sits at
  // panels[(p * dim + t) * kPanelWidth + l]. Writes out[r * out_stride + p * kPanelWidth + l].
  // The summation order is unspecified and differs between variants: callers use the result
  // only as an estimate with a rounding bound (k-means pruning), never as a result.
  void (*dot_panels)(const float* const* rows, size_t n_rows, const float* panels,
                     size_t n_panels, size_t dim, float* out, size_t out_stride);

  // Sum over t < n of (fl(q[t] * step) - c[t])^2: the squared distance from an int8 copy of
  // a vector to `c`. Each fl(q[t] * step) is one rounded f32 product in every variant; the
  // summation order is unspecified (estimate only, like dot_panels).
  float (*sq_dist_i8)(const int8_t* q, float step, const float* c, size_t n);

  // Optional (nullptr: callers use the scalar formula of estimator.cc): the estimate formula
  // for n rows from their bit-plane dots. `factors` holds 4 floats per row (sumsq, delta, lo,
  // code_sum), `query` (sumsq, delta, lo, code_sum, pad) of the query code. Must give exactly
  // the scalar formula's f32 results, lane by lane. With `lb` null only est is computed (a
  // scan takes the lower bound of the few rows it keeps from estimator.h's estimate_lb).
  void (*estimate_formula)(const float* factors, const uint64_t* dots, size_t n,
                           const float* query, float* est, float* lb);

  // The 4-bit codes of a query residual: for each of the 64 x words_per_plane elements,
  // v = clamp((r[i] - lo) / divisor, 0, 15) with NaN taken as 0, code = floor(v) plus 1 when
  // v - floor(v) >= 0.5; bit p of element i's code becomes bit i % 64 of
  // planes[p * words_per_plane + i / 64]. Returns the sum of the codes. Every variant does the
  // same f32 operations per element, so all give identical planes.
  uint64_t (*quantize_codes)(const float* r, size_t words_per_plane, float lo, float divisor,
                             uint64_t* planes);

  // Replaces dots[c] by norms[c] - (dots[c] + dots[c]) for c < k and returns the smallest
  // result (+infinity when k = 0). Element-wise exact operations: identical in every variant.
  float (*centre_terms)(const float* norms, float* dots, size_t k);

  // Writes every c < k with v[c] <= limit to out, ascending, and returns their number (NaN
  // entries are never written). Identical in every variant.
  size_t (*select_not_above)(const float* v, size_t k, float limit, uint32_t* out);

  // out[r] = sq_dist_f32(q, rows + r * n, n) for r < n_rows, bit for bit: the distances from
  // one vector to many (the probe list), without a call per row. The AVX-512 table gives the
  // AVX2 table's results.
  void (*sq_dist_f32_rows)(const float* q, const float* rows, size_t n_rows, size_t n,
                           float* out);

  // out[r] = sum over t < n of q[t] * rows[r * n + t]: signed query bytes (|q[t]| <= 63, so
  // that two products fit a 16-bit lane) against unsigned row bytes, for r < n_rows. Exact
  // integer arithmetic (n < 2^17), identical in every variant. The cheap first pass of the
  // probe list over byte copies of the centroids.
  void (*dot_i8_u8_rows)(const int8_t* q, const uint8_t* rows, size_t n_rows, size_t n,
                         int32_t* out);

  // Optional pair (both nullptr: the table scans row-major codes with bitplane_dot_batch).
  // A table that has them scores codes in the block layout of block_codes.h, 32 rows at a
  // time with one 16-entry lookup per 4 elements, instead of counting bits row by row.
  //
  // nibble_tables: for each group g of 4 elements (64 x words_per_plane / 4 groups), 16 bytes
  // t[16 g + m] = sum over e < 4 with bit e of m set of the query's 4-bit code of element
  // 4 g + e (at most 60). `query_planes` as for bitplane_dot.
  void (*nibble_tables)(const uint64_t* query_planes, size_t words_per_plane, uint8_t* tables);

  // bitplane_dot of every row of `n_blocks` blocks (block_codes.h), in row order: out[32 b + i]
  // is the dot product of row i of block b (zero rows included). Exact integers, equal to
  // bitplane_dot on the row-major code. Requires block_dot_fits(n_bits, words_per_plane).
  void (*bitplane_dot_blocks)(const uint8_t* tables, const uint8_t* blocks, size_t n_blocks,
                              size_t n_bits, size_t words_per_plane, uint64_t* out);
};

inline constexpr size_t kPanelWidth = 16;

// The reference implementations; always available.
const Kernels& portable_kernels();
// The 256-bit variants (AVX2 + FMA + POPCNT), or nullptr when this CPU or OS cannot run them
// or the build forces portable kernels.
const Kernels* avx2_kernels();
// The AVX2 table with the bit-plane kernels replaced by AVX-512 VPOPCNTDQ ones, and the
// rotation and the estimate-only dot_panels by 512-bit ones; or nullptr when unavailable.
// Its sq_dist_f32 is the AVX2 one, so its distances equal the AVX2 table's, and its rotation
// performs the same operations as every other.
const Kernels* avx512_kernels();

// The table this process uses: chosen once, on first call, by choose_kernels()
// (select_kernels.h) from the environment variable KORVANE_KERNELS and cpu_features(), then
// fixed for the life of the process; a warning about that choice goes to standard error once.
// Thread-safe.
const Kernels& active_kernels();

// The reference versions of the optional block kernels above (the portable table leaves them
// out: without SIMD lookups they are no faster than row-major counting).
void nibble_tables_reference(const uint64_t* query_planes, size_t words_per_plane,
                             uint8_t* tables);
void bitplane_dot_blocks_reference(const uint8_t* tables, const uint8_t* blocks, size_t n_blocks,
                                   size_t n_bits, size_t words_per_plane, uint64_t* out);

namespace internal {
// Variant code as compiled; callers go through the accessors above, which check the CPU.
const Kernels& avx2_table();
uint64_t avx512_bitplane_dot(const uint64_t* query_planes, const uint64_t* row_code,
                             size_t n_bits, size_t words_per_plane);
void avx512_bitplane_dot_batch(const uint64_t* query_planes, const uint64_t* codes,
                               size_t n_rows, size_t n_bits, size_t words_per_plane,
                               uint64_t* out);
void avx512_rotate(const RotationPlan& plan, float* v);
void avx512_estimate_formula(const float* factors, const uint64_t* dots, size_t n,
                             const float* query, float* est, float* lb);
void avx512_dot_panels(const float* const* rows, size_t n_rows, const float* panels,
                       size_t n_panels, size_t dim, float* out, size_t out_stride);
float avx512_sq_dist_i8(const int8_t* q, float step, const float* c, size_t n);
float avx512_centre_terms(const float* norms, float* dots, size_t k);
size_t avx512_select_not_above(const float* v, size_t k, float limit, uint32_t* out);
void avx512_sq_dist_f32_rows(const float* q, const float* rows, size_t n_rows, size_t n,
                             float* out);
void avx512_dot_i8_u8_rows(const int8_t* q, const uint8_t* rows, size_t n_rows, size_t n,
                           int32_t* out);
uint64_t avx2_quantize_codes(const float* r, size_t words_per_plane, float lo, float divisor,
                             uint64_t* planes);
uint64_t avx512_quantize_codes(const float* r, size_t words_per_plane, float lo, float divisor,
                               uint64_t* planes);
}  // namespace internal

}  // namespace korvane::codec
