// Code-based distance estimation: the 4-bit query code of one probed cluster, the bit-plane
// dot product, the estimate with its lower bound, and the choice of rows to re-rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ivf_rabitq/codec/kernels/kernels.h"
#include "ivf_rabitq/codec/rabitq_code.h"

namespace korvane::codec {

// The rotated query residual of one probed cluster, quantized to 4 bits per element.
struct QueryCode {
  std::vector<uint64_t> planes;  // 4 * words_per_plane words, laid out like a row code
  size_t words_per_plane = 0;
  float sumsq = 0.0f;
  float delta = 0.0f;
  float lo = 0.0f;
  float code_sum = 0.0f;
  // The lookup tables of the block kernels (kernels.h nibble_tables), filled by
  // prepare_block_tables; empty otherwise.
  std::vector<uint8_t> tables;
};

// Quantizes the rotated query residual `r` (words_per_plane * 64 floats) with statistics
// over the first min(pad, stats_len) elements, clipping at mean +- 3.5 sd. `out` is
// overwritten; its buffer is reused, so a search can keep one QueryCode per thread.
void quantize_query(const float* r, size_t stats_len, size_t words_per_plane, QueryCode& out);

// The statistics step of quantize_query on its own: sum, sum of squares, minimum and maximum
// of the first min(64 x words_per_plane, stats_len) elements, each accumulated element after
// element in f32.
struct QueryStatistics {
  float sum = 0.0f;
  float sumsq = 0.0f;
  float minimum = 0.0f;
  float maximum = 0.0f;
};
// The statistics of n residuals at once (out[i] for residuals[i]); each equals what one
// residual alone gives, bit for bit, but the residuals' additions overlap.
void query_statistics(const float* const* residuals, size_t n, size_t stats_len,
                      size_t words_per_plane, QueryStatistics* out);
// quantize_query given the residual's statistics from query_statistics.
void quantize_query(const float* r, size_t stats_len, size_t words_per_plane,
                    const QueryStatistics& stats, QueryCode& out);
QueryCode quantize_query(const float* r, size_t stats_len, size_t words_per_plane);

// Sum over elements of row code value x query code value (exact integer).
uint64_t bitplane_dot(const QueryCode& q, const uint64_t* row_code, size_t n_bits);

struct Estimate {
  float est;  // estimated squared distance (may be negative for very close rows)
  float lb;   // est minus the noise allowance; always <= est
};

// The estimate of one row from its factors and code (n_bits planes of the query's
// words_per_plane words). All arithmetic in f32, in the order of the formula.
Estimate estimate(const RowFactors& row, const uint64_t* row_code, size_t n_bits,
                  const QueryCode& q);
// The same from an already computed bit-plane dot product `dot`.
Estimate estimate_from_dot(const RowFactors& row, uint64_t dot, const QueryCode& q);
// The lower bound of a row whose estimate `est` came from estimate(): est minus the noise
// allowance, the same f32 operations, so estimate(...).lb == estimate_lb(row, est, q).
float estimate_lb(const RowFactors& row, float est, const QueryCode& q);
// Estimates of `n_rows` consecutive rows (factors and codes as stored in metas.bin and
// codes.bin) into est[] and lb[]; identical to calling estimate() per row, but faster. With
// lb null only the estimates are computed.
void estimate_rows(const RowFactors* rows, const uint64_t* codes, size_t n_rows, size_t n_bits,
                   const QueryCode& q, float* est, float* lb);
// The same with an explicit kernel table (tests and benchmarks).
void estimate_rows(const RowFactors* rows, const uint64_t* codes, size_t n_rows, size_t n_bits,
                   const QueryCode& q, float* est, float* lb, const Kernels& kernels);

// Fills q.tables from q.planes for the block kernels of `kernels`, which must have them.
void prepare_block_tables(QueryCode& q, const Kernels& kernels);
// estimate_rows over `n_rows` rows whose codes are in the block layout (block_codes.h):
// `blocks` is the block holding the first row, which starts it. q.tables must be prepared for
// `kernels`. Gives exactly estimate_rows' values.
void estimate_block_rows(const RowFactors* rows, const uint8_t* blocks, size_t n_rows,
                         size_t n_bits, const QueryCode& q, float* est, float* lb,
                         const Kernels& kernels);

// A scored row in a candidate buffer (12 bytes).
struct Candidate {
  float est;
  float lb;
  uint32_t slot;
};
static_assert(sizeof(Candidate) == 12);

// The total order of candidates: by est (IEEE total order, so -0 < +0 and NaNs sort last
// after +inf), then by slot. Every cut of a candidate buffer uses this order.
bool candidate_less(const Candidate& a, const Candidate& b);

// Cuts `buffer` to its `keep` smallest candidates by candidate_less (linear-time partial
// ordering; the kept entries are in no particular order). No-op when it holds <= keep.
void cut_candidates(std::vector<Candidate>& buffer, size_t keep);

// The slots to re-rank, ascending. `r` is the re-rank target max(rerank, k). Takes the r
// best candidates by (est, slot), plus, up to an allowance of min(count, 4r) - r, the best
// of the remaining candidates whose lower bound does not exceed the largest kept est.
// Reorders `candidates`.
std::vector<uint32_t> select_rerank_set(std::span<Candidate> candidates, size_t r);

}  // namespace korvane::codec
