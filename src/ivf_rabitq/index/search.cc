// Dense search: rank clusters by centroid distance, estimate the rows of the nearest ones from
// their bit-plane codes in parallel chunks, re-rank the best candidates from their int8
// copies, and optionally complete the answer with an exact scan of the clusters not probed.
//
// Determinism: every buffer is cut by a total order ((est, slot) for candidates, (distance,
// slot) for hits), and a chunk drops a row only when its estimate exceeds the C-th best
// estimate that chunk has already kept, so such a row cannot belong to the overall best C
// either. The kept sets, and so the results, do not depend on how the work was split.
#include "ivf_rabitq/index/search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/estimator.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/kernels/block_codes.h"
#include "ivf_rabitq/codec/kernels/kernels.h"
#include "ivf_rabitq/index/candidate_cut.h"
#include "ivf_rabitq/index/search_probe.h"
#include "ivf_rabitq/storage/base_files.h"

namespace korvane::index {

namespace {

using codec::QueryCode;
using codec::RowFactors;

// Parallelism thresholds. Below them the loop runs on the calling thread: spreading it would
// cost more than the work.
constexpr uint64_t kParallelProbeClusters = 2048;  // probe-list distances
// Clusters from which the probe list's first pass over byte copies pays off.
constexpr size_t kPrefilterClusters = 64;
constexpr uint64_t kParallelDeltaRows = 50000;     // delta scan
constexpr uint64_t kParallelRerankWork = 1000000;  // re-ranked rows x dim
constexpr uint64_t kParallelExactRows = 50000;     // exact scans
// How far a filtered search widens: clusters probed and rows scored before it stops.
constexpr uint64_t kFilteredProbeFactor = 16;
constexpr uint64_t kFilteredScoreFactor = 6;
// Rows estimated per kernel call; the estimate and lower-bound arrays live on the stack.
constexpr size_t kBlockRows = 256;
// Probed clusters whose query residual statistics are computed together (their sequential
// sums overlap).
constexpr size_t kStatsGroup = 8;

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// Maps a float to an integer whose order is IEEE totalOrder (-0 < +0, NaNs after +inf).
inline int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? static_cast<int32_t>(0x80000000u ^ static_cast<uint32_t>(~bits)) : bits;
}

// The est of the largest entry.
float largest_est(const std::vector<CandidateEntry>& buffer) {
  uint64_t largest = 0;
  for (const CandidateEntry& e : buffer) largest = std::max(largest, e.key);
  return buffer.empty() ? -std::numeric_limits<float>::infinity() : entry_est(largest);
}

// The derived limits of one search. Arguments come straight from the caller and may be huge,
// so every product saturates; nothing is ever sized from these values directly.
struct Limits {
  uint64_t nprobe_base = 1;   // clusters per batch
  uint64_t probe_limit = 0;   // P: clusters that may be probed
  uint64_t rerank = 0;        // R
  uint64_t capacity = 0;      // C
  uint64_t score_target = 0;  // S
};

Limits derive_limits(const DenseSearchOptions& o, uint64_t n_clusters, bool filtered) {
  Limits l;
  l.nprobe_base = std::max<uint64_t>(o.nprobe, 1);
  const uint64_t widened = filtered ? sat_mul(l.nprobe_base, kFilteredProbeFactor) : l.nprobe_base;
  l.probe_limit = std::min(n_clusters, widened);
  l.rerank = std::max(o.rerank, o.k);
  l.capacity = std::max<uint64_t>(1024, sat_mul(l.rerank, 4));
  const uint64_t target = std::max(o.rerank, sat_mul(o.k, 4));
  l.score_target = filtered ? sat_mul(target, kFilteredScoreFactor) : target;
  return l;
}

// A candidate buffer with its pruning threshold: rows whose estimate exceeds the threshold
// are not kept; once the buffer holds `cut_at` entries it is cut to its `capacity` smallest by
// (est, slot) and the threshold becomes the largest estimate kept.
class CandidateBuffer {
 public:
  CandidateBuffer(uint64_t capacity, uint64_t cut_at) : capacity_(capacity), cut_at_(cut_at) {
    // Reserve what a cut needs, but never size memory from an unbounded argument.
    items_.reserve(static_cast<size_t>(std::min<uint64_t>(cut_at_, 1u << 16)));
  }

  // Most rows fail the threshold once the buffer has filled: that test and the append stay
  // inline in the scan loop, the occasional cut does not.
  void offer(float est, float lb, uint32_t slot) {
    if (est > threshold_) return;
    items_.push_back({entry_key(est, slot), lb});
    if (items_.size() >= next_event_) on_size_event();
  }

  [[gnu::noinline]] void on_size_event() {
    if (!cut_once_ && items_.size() == capacity_) {
      // The buffer already holds C rows, so a row estimated above all of them cannot be
      // among the best C either: pruning starts here rather than at the first cut. Only
      // fewer rows are appended; the rows kept by every cut stay the same.
      threshold_ = largest_est(items_);
    } else if (items_.size() >= cut_at_) {
      threshold_ = cut_buffer(items_, static_cast<size_t>(capacity_));
      cut_once_ = true;
    }
    next_event_ = !cut_once_ && items_.size() < capacity_ ? capacity_ : cut_at_;
  }

  // Whether n more rows can all be appended, up to and including the next size event, while
  // nothing is pruned yet (so each would be kept by offer()); append_all() then takes them at
  // once and runs the event when the last of them reaches it, as offer() would have.
  bool takes_all(size_t n) const {
    return threshold_ == std::numeric_limits<float>::infinity() &&
           items_.size() + n <= next_event_;
  }
  void append_all(const float* est, const float* lb, size_t n, uint32_t first) {
    const size_t old = items_.size();
    items_.resize(old + n);
    CandidateEntry* out = items_.data() + old;
    for (size_t i = 0; i < n; ++i) {
      out[i] = {entry_key(est[i], first + static_cast<uint32_t>(i)), lb[i]};
    }
    if (items_.size() >= next_event_) on_size_event();
  }

  void finish() { cut_buffer(items_, static_cast<size_t>(capacity_)); }
  float threshold() const { return threshold_; }
  std::vector<CandidateEntry>& items() { return items_; }

 private:
  uint64_t capacity_;
  uint64_t cut_at_;
  float threshold_ = std::numeric_limits<float>::infinity();
  bool cut_once_ = false;
  uint64_t next_event_ = capacity_;  // the buffer size at which on_size_event() runs
  std::vector<CandidateEntry> items_;
};

// hit_less as a type of its own, so that the sorts inline the comparison rather than call it
// through a function pointer for every pair.
constexpr auto kHitLess = [](const SearchHit& a, const SearchHit& b) { return hit_less(a, b); };

// Keeps the `keep` smallest hits by hit_less (in no particular order).
void cut_hits(std::vector<SearchHit>& hits, uint64_t keep) {
  if (hits.size() <= keep) return;
  if (keep > 0) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep - 1), hits.end(),
                     kHitLess);
  }
  hits.resize(static_cast<size_t>(keep));
}

// A collection of exact hits, cut to the best k whenever it reaches max(64, 2k) entries.
class HitBuffer {
 public:
  explicit HitBuffer(uint64_t k) : k_(k), cut_at_(std::max<uint64_t>(64, sat_mul(k, 2))) {
    items_.reserve(static_cast<size_t>(std::min<uint64_t>(cut_at_, 1u << 16)));
  }
  void add(Slot slot, float distance) {
    items_.push_back({slot, distance});
    if (items_.size() >= cut_at_) cut_hits(items_, k_);
  }
  std::vector<SearchHit>& items() { return items_; }

 private:
  uint64_t k_;
  uint64_t cut_at_;
  std::vector<SearchHit> items_;
};

// The k smallest of `hits`, sorted ascending.
void finish_hits(std::vector<SearchHit>& hits, uint64_t k) {
  cut_hits(hits, k);
  std::sort(hits.begin(), hits.end(), kHitLess);
}

// Runs fn(chunk, begin, end) over `n_chunks` contiguous, nearly equal parts of [0, n): on the
// data-parallel pool when `parallel`, else in order on this thread. Chunk boundaries depend
// only on n and n_chunks.
template <typename Fn>
void for_chunks(size_t n, size_t n_chunks, bool parallel, Fn&& fn) {
  n_chunks = std::max<size_t>(1, std::min(n_chunks, n));
  auto run = [&](size_t chunk) {
    const size_t begin = n * chunk / n_chunks;
    const size_t end = n * (chunk + 1) / n_chunks;
    fn(chunk, begin, end);
  };
  if (!parallel || n_chunks == 1) {
    for (size_t c = 0; c < n_chunks; ++c) run(c);
    return;
  }
  parallel_for(n_chunks, 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) run(c);
  });
}

// Enough chunks to keep every thread of the pool busy while sizes vary.
size_t exact_chunk_count() { return std::max<size_t>(1, data_parallel_threads()) * 4; }

// Everything the row loops read, borrowed from the state for one search, under its locks.
struct SearchView {
  const IvfIndex& state;
  size_t dim = 0;
  size_t pad = 0;
  size_t n_bits = 0;
  size_t words_per_plane = 0;
  size_t row_words = 0;  // n_bits x words_per_plane
  size_t stats_len = 0;
  uint64_t n_main = 0;
  const uint64_t* codes = nullptr;
  const RowFactors* factors = nullptr;
  const uint8_t* orig = nullptr;
  const storage::Delta& delta;
  // Null when no slot is tombstoned, so the common case tests nothing per row.
  const storage::Tombstones* tombstones = nullptr;
  const filter::CompiledFilter* filter = nullptr;
  filter::ColumnReadView columns;

  SearchView(const IvfIndex& s, const filter::CompiledFilter* f)
      : state(s), delta(s.delta), filter(f) {
    dim = static_cast<size_t>(s.dim);
    pad = static_cast<size_t>(s.pad);
    n_bits = static_cast<size_t>(s.n_bits);
    words_per_plane = static_cast<size_t>(s.words_per_plane);
    row_words = n_bits * words_per_plane;
    stats_len = s.rotator ? s.rotator->stats_len() : dim;
    n_main = s.main_count;
    codes = reinterpret_cast<const uint64_t*>(s.codes.data());
    factors = reinterpret_cast<const RowFactors*>(s.metas.data());
    orig = s.orig.data();
    if (!s.tombstones.empty()) tombstones = &s.tombstones;
    if (f != nullptr) columns = column_read_view(s);
  }

  // The slot range of cluster c, clamped to the main rows.
  std::pair<uint64_t, uint64_t> cluster_range(uint64_t c) const {
    const uint64_t begin = std::min<uint64_t>(state.offsets[c], n_main);
    const uint64_t end =
        std::min<uint64_t>(std::max<uint64_t>(state.offsets[c + 1], begin), n_main);
    return {begin, end};
  }

  // Not tombstoned and, with a filter, passing it.
  bool admits(uint64_t slot) const {
    if (tombstones != nullptr && tombstones->contains(static_cast<uint32_t>(slot))) return false;
    return filter == nullptr || filter->matches(columns, slot);
  }

  RowFactors delta_factors(size_t d) const {
    const float* f = delta.factors.data() + 4 * d;
    return RowFactors{f[0], f[1], f[2], f[3]};
  }

  // Asks for the cache lines that rerank(slot) will read.
  // Loads one byte of each cache line of a slot's int8 row (and its scale) so that the row
  // is on its way while earlier rows are scored. These are demand loads, not prefetch hints:
  // the rows are scattered over orig.bin, nearly every one on a page whose translation is
  // not cached, and a prefetch hint that misses the TLB is dropped (measured: hints left the
  // re-rank stalled on every row, loads overlap the misses).
  uint32_t touch_row(uint64_t slot) const {
    const uint8_t* row =
        slot < n_main ? orig + slot * dim : delta.int8_rows.data() + (slot - n_main) * (dim + 1);
    uint32_t sum = 0;
    for (size_t off = 0; off < dim; off += 64) sum += row[off];
    sum += row[dim - 1];
    if (slot < n_main && state.origscale.has_value()) {
      sum += state.origscale->data()[slot * storage::kOrigScaleBytes];
    }
    return sum;
  }

  // The re-rank distance of any slot.
  float rerank(uint64_t slot, const codec::QueryInt8& q) const {
    if (slot < n_main) {
      codec::RowScale scale;
      if (state.origscale.has_value()) {
        const storage::OrigScale rec = storage::origscale_at(state.origscale->bytes(), slot);
        scale.per_row = true;
        scale.scale_exp = rec.scale_exp;
        scale.sum_sq = rec.sum_sq;
      }
      return codec::rerank_distance(orig + slot * dim, scale, q);
    }
    const uint8_t* bytes = delta.int8_rows.data() + (slot - n_main) * (dim + 1);
    return codec::rerank_distance(bytes, codec::delta_row_scale(bytes, dim, bytes[dim]), q);
  }
};

// Per-thread scratch of the chunk tasks, reused from search to search so that scanning
// allocates nothing once warm.
struct ScanScratch {
  QueryCode query_code;
  std::vector<uint32_t> admitted;  // slots of one cluster that pass tombstones and filter
  uint32_t picked[kBlockRows];     // rows of a block at or below the threshold
  std::vector<float> residuals;    // kStatsGroup residuals of `pad` floats
  codec::QueryStatistics stats[kStatsGroup];
};
ScanScratch& scan_scratch() {
  thread_local ScanScratch scratch;
  return scratch;
}

// Quantizes the rotated query residual of cluster c into `out`.
void prepare_cluster_code(const SearchView& v, const float* rotated_query, uint64_t c,
                          std::vector<float>& residual, QueryCode& out) {
  residual.resize(v.pad);
  const float* centroid = v.state.rotated_centroids.data() + c * v.pad;
  for (size_t i = 0; i < v.pad; ++i) residual[i] = rotated_query[i] - centroid[i];
  codec::quantize_query(residual.data(), v.stats_len, v.words_per_plane, out);
}

// Offers a block of estimated rows (slots first, first + 1, ...) to `buffer`. Whether a row
// passes the threshold is data-dependent, and a branch on it mispredicts for a good share of
// rows: the rows at or below the threshold are picked branch-free first. Only those need a
// lower bound, computed here from their factors (the same f32 operations as a full estimate).
// A NaN estimate is never above the threshold and is kept; such a block (only from damaged
// factors) goes through the plain loop.
void offer_block(const float* est, const RowFactors* factors, const QueryCode& qc, size_t n,
                 uint32_t first, ScanScratch& scratch, CandidateBuffer& buffer) {
  // NaN test on the bits (magnitude above infinity's): an integer loop that the compiler
  // vectorises, where a float self-comparison stays one element at a time.
  int32_t nan_lanes = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t magnitude = std::bit_cast<int32_t>(est[i]) & 0x7fffffff;
    nan_lanes |= magnitude > 0x7f800000 ? 1 : 0;
  }
  if (nan_lanes != 0) {
    for (size_t i = 0; i < n; ++i) {
      buffer.offer(est[i], codec::estimate_lb(factors[i], est[i], qc),
                   first + static_cast<uint32_t>(i));
    }
    return;
  }
  uint32_t* picked = scratch.picked;
  const size_t m = codec::active_kernels().select_not_above(est, n, buffer.threshold(), picked);
  // The threshold may tighten while these are appended: offer() checks each against it.
  for (size_t j = 0; j < m; ++j) {
    const uint32_t i = picked[j];
    if (est[i] > buffer.threshold()) continue;
    buffer.offer(est[i], codec::estimate_lb(factors[i], est[i], qc), first + i);
  }
}

// The block-layout copy of cluster c's codes, or nullptr when the active kernel table scans
// row-major codes (code_blocks.h).
const uint8_t* cluster_blocks(const SearchView& v, uint64_t c) {
  const IvfIndex& s = v.state;
  std::call_once(s.code_blocks.once, [&] {
    s.code_blocks.blocks.init(s.offsets, v.n_main, v.n_bits, v.words_per_plane,
                              codec::active_kernels());
  });
  return s.code_blocks.blocks.cluster(c, v.codes);
}

// The estimates of one cluster's rows, from its block copy when it has one, else from the
// row-major codes: the same values either way.
struct ClusterRows {
  const SearchView& v;
  uint64_t begin;
  const uint8_t* blocks;  // null: row-major

  // Prepares the query tables the block kernels need (after quantize_query).
  void prepare(QueryCode& qc) const {
    if (blocks != nullptr) codec::prepare_block_tables(qc, codec::active_kernels());
  }
  // Rows start .. start + n; start - begin is a multiple of kBlockRows.
  void estimate(uint64_t start, size_t n, const QueryCode& qc, float* est, float* lb) const {
    if (blocks == nullptr) {
      codec::estimate_rows(v.factors + start, v.codes + start * v.row_words, n, v.n_bits, qc, est,
                           lb);
      return;
    }
    const size_t at = static_cast<size_t>(start - begin) / codec::kCodeBlockRows;
    codec::estimate_block_rows(v.factors + start, blocks + at * codec::block_bytes(v.row_words),
                               n, v.n_bits, qc, est, lb, codec::active_kernels());
  }
};
static_assert(kBlockRows % codec::kCodeBlockRows == 0);

// Scores the live, admitted rows of one cluster into `buffer`; returns how many were scored.
uint64_t scan_cluster(const SearchView& v, const float* residual,
                      const codec::QueryStatistics& stats, uint64_t c, ScanScratch& scratch,
                      CandidateBuffer& buffer) {
  const auto [begin, end] = v.cluster_range(c);
  float est[kBlockRows];
  float lb[kBlockRows];
  const QueryCode& qc = scratch.query_code;
  if (v.tombstones == nullptr && v.filter == nullptr) {
    const ClusterRows rows{v, begin, begin < end ? cluster_blocks(v, c) : nullptr};
    codec::quantize_query(residual, v.stats_len, v.words_per_plane, stats, scratch.query_code);
    rows.prepare(scratch.query_code);
    for (uint64_t start = begin; start < end; start += kBlockRows) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockRows, end - start));
      if (buffer.takes_all(n)) {
        // The buffer is still filling: every row is kept, so the lower bounds come from the
        // batch formula with the estimates rather than row by row.
        rows.estimate(start, n, qc, est, lb);
        buffer.append_all(est, lb, n, static_cast<uint32_t>(start));
        continue;
      }
      rows.estimate(start, n, qc, est, nullptr);
      offer_block(est, v.factors + start, qc, n, static_cast<uint32_t>(start), scratch, buffer);
    }
    return end - begin;
  }

  // Tombstones and the filter run as a predicate over the cluster first (a branch-free
  // compaction), so a cluster where no row passes costs no query quantization at all.
  std::vector<uint32_t>& admitted = scratch.admitted;
  admitted.resize(end - begin);
  size_t m = 0;
  for (uint64_t s = begin; s < end; ++s) {
    admitted[m] = static_cast<uint32_t>(s);
    m += v.admits(s) ? 1 : 0;
  }
  if (m == 0) return 0;
  codec::quantize_query(residual, v.stats_len, v.words_per_plane, stats, scratch.query_code);
  if (m * 4 >= end - begin) {
    // Most rows pass: estimate whole blocks in batches and keep the admitted ones.
    const ClusterRows rows{v, begin, cluster_blocks(v, c)};
    rows.prepare(scratch.query_code);
    size_t j = 0;
    for (uint64_t start = begin; start < end; start += kBlockRows) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockRows, end - start));
      rows.estimate(start, n, qc, est, lb);
      for (; j < m && admitted[j] < start + n; ++j) {
        const size_t i = admitted[j] - start;
        buffer.offer(est[i], lb[i], admitted[j]);
      }
    }
  } else {
    // Few rows pass: estimate them one by one (the same estimates as in a batch).
    for (size_t j = 0; j < m; ++j) {
      const uint32_t s = admitted[j];
      const codec::Estimate e =
          codec::estimate(v.factors[s], v.codes + s * v.row_words, v.n_bits, qc);
      buffer.offer(e.est, e.lb, s);
    }
  }
  return m;
}

struct ProbeEntry {
  float distance;
  uint32_t cluster;
};

// Per-thread buffers of the probe list, reused from search to search.
struct ProbeScratch {
  std::vector<float> distance;
  std::vector<uint64_t> keys;
};
ProbeScratch& probe_scratch() {
  thread_local ProbeScratch scratch;
  return scratch;
}

// The byte copies of the state's centroids, built on first use.
const ProbeCodes& probe_codes_of(const IvfIndex& state, size_t pad) {
  std::call_once(state.probe_codes.once, [&] {
    state.probe_codes.codes = make_probe_codes(state.rotated_centroids, pad);
  });
  return state.probe_codes.codes;
}

// The first `limit` entries of the probe list, in probe order. The distances come from one
// kernel call per block of centroids; the ordering runs on integer keys (the IEEE total order
// of the distance, then the cluster number), so equal distances go to the lower cluster.
// When only a small part of the list is wanted, a first pass over byte copies of the
// centroids leaves the float distance to the few clusters that may belong to it, with the
// same result (search_probe.h).
std::vector<ProbeEntry> probe_list(const SearchView& v, const float* rotated_query,
                                   uint64_t limit) {
  const size_t k = static_cast<size_t>(v.state.n_clusters);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, k));
  const codec::Kernels& kernels = codec::active_kernels();
  ProbeScratch& scratch = probe_scratch();
  std::vector<uint64_t>& keys = scratch.keys;
  const bool few = k >= kPrefilterClusters && n > 0 && n * 4 <= k &&
                   v.state.rotated_centroids.size() == k * v.pad;
  if (!few || !prefiltered_probe_keys(probe_codes_of(v.state, v.pad), v.state.rotated_centroids,
                                      rotated_query, n, kernels, keys)) {
    scratch.distance.resize(k);
    keys.resize(k);
    float* dist = scratch.distance.data();
    uint64_t* key = keys.data();
    auto fill = [&](size_t begin, size_t end) {
      kernels.sq_dist_f32_rows(rotated_query, v.state.rotated_centroids.data() + begin * v.pad,
                               end - begin, v.pad, dist + begin);
      for (size_t c = begin; c < end; ++c) {
        const float d = dist[c] != dist[c] ? std::numeric_limits<float>::infinity() : dist[c];
        key[c] = entry_key(d, static_cast<uint32_t>(c));
      }
    };
    if (k >= kParallelProbeClusters) {
      parallel_for(k, 256, fill);
    } else {
      fill(0, k);
    }
    if (n < k && n > 0) std::nth_element(key, key + (n - 1), key + k);
    std::sort(key, key + n);
  }
  std::vector<ProbeEntry> probe(n);
  for (size_t i = 0; i < n; ++i) {
    probe[i] = {entry_est(keys[i]), static_cast<uint32_t>(keys[i])};
  }
  return probe;
}

// Scores the delta rows of the probed clusters into the candidate buffer.
void scan_delta(const SearchView& v, const float* rotated_query, std::span<const ProbeEntry> probed,
                const Limits& limits, std::vector<CandidateEntry>& candidates, DenseSearchStats& stats) {
  const size_t d_count = v.delta.count();
  const uint64_t k = v.state.n_clusters;
  // Cluster -> index of its query code; only probed clusters that hold delta rows get one.
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> code_of(static_cast<size_t>(k), kNone);
  std::vector<uint8_t> is_probed(static_cast<size_t>(k), 0);
  for (const ProbeEntry& e : probed) is_probed[e.cluster] = 1;
  std::vector<uint32_t> clusters;
  for (size_t d = 0; d < d_count; ++d) {
    const uint32_t c = v.delta.assign[d];
    if (c < k && is_probed[c] != 0 && code_of[c] == kNone) {
      code_of[c] = 0;
      clusters.push_back(c);
    }
  }
  if (clusters.empty()) return;
  std::sort(clusters.begin(), clusters.end());
  std::vector<QueryCode> codes(clusters.size());
  std::vector<float> residual;
  for (size_t i = 0; i < clusters.size(); ++i) {
    code_of[clusters[i]] = static_cast<uint32_t>(i);
    prepare_cluster_code(v, rotated_query, clusters[i], residual, codes[i]);
  }

  const uint64_t cut_at = std::max<uint64_t>(64, sat_mul(limits.capacity, 2));
  const bool parallel = d_count >= kParallelDeltaRows;
  const size_t n_chunks = parallel ? exact_chunk_count() : 1;
  std::vector<CandidateBuffer> buffers;
  buffers.reserve(n_chunks);
  for (size_t i = 0; i < n_chunks; ++i) buffers.emplace_back(limits.capacity, cut_at);
  std::vector<uint64_t> scored(n_chunks, 0);
  for_chunks(d_count, n_chunks, parallel, [&](size_t chunk, size_t begin, size_t end) {
    for (size_t d = begin; d < end; ++d) {
      const uint32_t c = v.delta.assign[d];
      if (c >= k || code_of[c] == kNone) continue;
      const uint64_t slot = v.n_main + d;
      if (!v.admits(slot)) continue;
      ++scored[chunk];
      const codec::Estimate e = codec::estimate(
          v.delta_factors(d), v.delta.codes.data() + d * v.row_words, v.n_bits, codes[code_of[c]]);
      buffers[chunk].offer(e.est, e.lb, static_cast<uint32_t>(slot));
    }
    buffers[chunk].finish();
  });
  for (size_t i = 0; i < n_chunks; ++i) {
    stats.scored_delta_rows += scored[i];
    const auto& items = buffers[i].items();
    candidates.insert(candidates.end(), items.begin(), items.end());
  }
}

// The ensure_target_k completion: every admitted row of the clusters not probed, scored
// exactly, merged into `hits`.
void complete_exactly(const SearchView& v, std::span<const ProbeEntry> probed,
                      const codec::QueryInt8& q, uint64_t k, std::vector<SearchHit>& hits,
                      DenseSearchStats& stats) {
  const uint64_t n_clusters = v.state.n_clusters;
  std::vector<uint8_t> is_probed(static_cast<size_t>(n_clusters), 0);
  for (const ProbeEntry& e : probed) is_probed[e.cluster] = 1;
  std::vector<uint32_t> unprobed;
  uint64_t unprobed_rows = 0;
  for (uint64_t c = 0; c < n_clusters; ++c) {
    if (is_probed[c] != 0) continue;
    unprobed.push_back(static_cast<uint32_t>(c));
    const auto [begin, end] = v.cluster_range(c);
    unprobed_rows += end - begin;
  }
  // With every cluster probed there is nothing left: delta rows belong to clusters too.
  if (unprobed.empty()) return;

  const bool parallel = unprobed_rows >= kParallelExactRows;
  const size_t n_chunks = parallel ? exact_chunk_count() : 1;
  std::vector<HitBuffer> buffers(n_chunks, HitBuffer(k));
  std::vector<uint64_t> scored(n_chunks, 0);
  for_chunks(unprobed.size(), n_chunks, parallel, [&](size_t chunk, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const auto [first, last] = v.cluster_range(unprobed[i]);
      for (uint64_t s = first; s < last; ++s) {
        if (!v.admits(s)) continue;
        ++scored[chunk];
        buffers[chunk].add(static_cast<Slot>(s), v.rerank(s, q));
      }
    }
    cut_hits(buffers[chunk].items(), k);
  });
  HitBuffer rest(k);
  for (size_t i = 0; i < n_chunks; ++i) {
    stats.exact_rows += scored[i];
    for (const SearchHit& h : buffers[i].items()) rest.add(h.slot, h.distance);
  }
  for (size_t d = 0; d < v.delta.count(); ++d) {
    const uint32_t c = v.delta.assign[d];
    if (c < n_clusters && is_probed[c] != 0) continue;
    const uint64_t slot = v.n_main + d;
    if (!v.admits(slot)) continue;
    ++stats.exact_rows;
    rest.add(static_cast<Slot>(slot), v.rerank(slot, q));
  }
  hits.insert(hits.end(), rest.items().begin(), rest.items().end());
  finish_hits(hits, k);
}

Status check_query(const IvfIndex& state, std::span<const float> query) {
  if (query.size() != state.dim) {
    return Error::invalid_input(str_cat("query dim ", query.size(), " != ", state.dim));
  }
  return Status();
}

}  // namespace

bool hit_less(const SearchHit& a, const SearchHit& b) {
  const int32_t ka = total_order_key(a.distance);
  const int32_t kb = total_order_key(b.distance);
  if (ka != kb) return ka < kb;
  return a.slot < b.slot;
}

Result<std::vector<SearchHit>> dense_search(const IvfIndex& state, std::span<const float> query,
                                            const DenseSearchOptions& options,
                                            DenseSearchStats* stats_out) {
  KORVANE_RETURN_IF_ERROR(check_query(state, query));
  DenseSearchStats stats;
  std::vector<SearchHit> hits;
  if (options.k == 0 || !state.rotator.has_value()) {
    if (stats_out != nullptr) *stats_out = stats;
    return hits;
  }
  const bool filtered = options.filter != nullptr;
  const Limits limits = derive_limits(options, state.n_clusters, filtered);

  // 1-2. Rotate the query and order the clusters by centroid distance.
  std::vector<float> rotated(static_cast<size_t>(state.pad));
  state.rotator->rotate(query, rotated.data());

  // 3. The delta and the tombstones stay readable, and unchanged, until the search ends.
  ReaderLock delta_lock(state.delta_mu);
  ReaderLock tomb_lock(state.tombstones_mu);
  const SearchView v(state, options.filter);
  const std::vector<ProbeEntry> probe = probe_list(v, rotated.data(), limits.probe_limit);

  // 4. Batches of nprobe_base clusters, each split into chunks that run in parallel.
  std::vector<CandidateEntry> candidates;
  const size_t threads = std::max<size_t>(1, data_parallel_threads());
  const uint64_t cut_at = sat_mul(limits.capacity, 2);
  size_t position = 0;
  while (position < probe.size()) {
    const size_t batch =
        static_cast<size_t>(std::min<uint64_t>(limits.nprobe_base, probe.size() - position));
    // Chunks of ceil(batch / (threads + threads / 2)) clusters run in parallel once the batch
    // holds enough rows to pay for it. Each chunk fills its own candidate buffer before its
    // pruning starts, and handing work to other threads costs tens of microseconds, so a
    // small batch is faster as one chunk on this thread (it also leaves the other threads to
    // concurrent searches). The kept candidates are the same either way.
    uint64_t batch_rows = 0;
    for (size_t p = position; p < position + batch; ++p) {
      const auto [first, last] = v.cluster_range(probe[p].cluster);
      batch_rows += last - first;
    }
    const bool parallel = threads > 1 && batch_rows >= options.parallel_batch_rows;
    const size_t per_chunk =
        parallel
            ? std::max<size_t>(1, (batch + threads + threads / 2 - 1) / (threads + threads / 2))
            : batch;
    const size_t n_chunks = (batch + per_chunk - 1) / per_chunk;
    std::vector<CandidateBuffer> buffers;
    buffers.reserve(n_chunks);
    for (size_t i = 0; i < n_chunks; ++i) buffers.emplace_back(limits.capacity, cut_at);
    std::vector<uint64_t> scored(n_chunks, 0);
    auto run_chunk = [&](size_t chunk) {
      ScanScratch& scratch = scan_scratch();
      const size_t first = position + chunk * per_chunk;
      const size_t last = std::min(first + per_chunk, position + batch);
      scratch.residuals.resize(kStatsGroup * v.pad);
      for (size_t g = first; g < last; g += kStatsGroup) {
        const size_t n = std::min(kStatsGroup, last - g);
        const float* residuals[kStatsGroup];
        for (size_t j = 0; j < n; ++j) {
          float* r = scratch.residuals.data() + j * v.pad;
          const float* centroid =
              state.rotated_centroids.data() + uint64_t{probe[g + j].cluster} * v.pad;
          for (size_t i = 0; i < v.pad; ++i) r[i] = rotated[i] - centroid[i];
          residuals[j] = r;
        }
        codec::query_statistics(residuals, n, v.stats_len, v.words_per_plane, scratch.stats);
        for (size_t j = 0; j < n; ++j) {
          scored[chunk] += scan_cluster(v, residuals[j], scratch.stats[j], probe[g + j].cluster,
                                        scratch, buffers[chunk]);
        }
      }
      // No final cut to C here: the buffer holds fewer than 2C rows, and the re-rank
      // selection treats what it gets as its C smallest (select_rerank_slots).
    };
    if (n_chunks == 1) {
      run_chunk(0);
    } else {
      parallel_for(n_chunks, 1, [&](size_t begin, size_t end) {
        for (size_t c = begin; c < end; ++c) run_chunk(c);
      });
    }
    for (size_t i = 0; i < n_chunks; ++i) {
      stats.scored_rows += scored[i];
      auto& items = buffers[i].items();
      if (candidates.empty()) {
        candidates.swap(items);
      } else {
        candidates.insert(candidates.end(), items.begin(), items.end());
      }
    }
    if (candidates.size() >= cut_at) cut_buffer(candidates, static_cast<size_t>(limits.capacity));
    position += batch;
    ++stats.batches;
    if (position >= limits.nprobe_base && stats.scored_rows >= limits.score_target) break;
  }
  const std::span<const ProbeEntry> probed(probe.data(), position);
  stats.probed_clusters = position;

  // 5-6. Delta rows of the probed clusters.
  if (v.delta.count() > 0 && position > 0) {
    scan_delta(v, rotated.data(), probed, limits, candidates, stats);
    if (candidates.size() >= cut_at) cut_buffer(candidates, static_cast<size_t>(limits.capacity));
  }

  // 7. Re-rank the selected candidates from their int8 copies, in slot order.
  const std::vector<uint32_t> selected =
      select_rerank_slots(candidates, static_cast<size_t>(limits.rerank),
                          static_cast<size_t>(limits.capacity));
  const codec::QueryInt8 q =
      codec::prepare_query_int8(query, state.quant_scale, state.has_row_scales());
  hits.resize(selected.size());
  auto rerank_range = [&](size_t begin, size_t end) {
    // The int8 rows are scattered over orig.bin and rarely cached. A wave of rows is touched
    // first, with nothing else between the loads, so their misses overlap one another; then
    // the wave is scored from the cache. Touching rows ahead while scoring (one row's loads
    // per scored row) overlapped less: each missing load reached the head of the reorder
    // buffer after a few rows of scoring and stalled it for the rest of its latency.
    constexpr size_t kWave = 64;
    uint32_t touched = 0;
    for (size_t wave = begin; wave < end; wave += kWave) {
      const size_t wave_end = std::min(end, wave + kWave);
      for (size_t i = wave; i < wave_end; ++i) touched += v.touch_row(selected[i]);
      for (size_t i = wave; i < wave_end; ++i) hits[i] = {selected[i], v.rerank(selected[i], q)};
    }
    // Keeps the loads: their values are not needed, only their arrival in the cache.
    asm volatile("" : : "r"(touched));
  };
  if (sat_mul(selected.size(), v.dim) >= kParallelRerankWork) {
    parallel_for(selected.size(), 64, rerank_range);
  } else {
    rerank_range(0, selected.size());
  }
  stats.reranked_rows = selected.size();

  // 8. The k best by (distance, slot).
  finish_hits(hits, options.k);

  // 9. Complete from the clusters not probed when fewer than k rows were found.
  if (options.ensure_target_k && hits.size() < options.k) {
    complete_exactly(v, probed, q, options.k, hits, stats);
  }
  if (stats_out != nullptr) *stats_out = stats;
  return hits;
}

Result<std::vector<SearchHit>> exact_search(const IvfIndex& state, std::span<const float> query,
                                            uint64_t k, const filter::CompiledFilter* filter) {
  KORVANE_RETURN_IF_ERROR(check_query(state, query));
  std::vector<SearchHit> hits;
  if (k == 0) return hits;
  const codec::QueryInt8 q =
      codec::prepare_query_int8(query, state.quant_scale, state.has_row_scales());
  ReaderLock delta_lock(state.delta_mu);
  ReaderLock tomb_lock(state.tombstones_mu);
  const SearchView v(state, filter);

  const bool parallel = v.n_main >= kParallelExactRows;
  const size_t n_chunks = parallel ? exact_chunk_count() : 1;
  std::vector<HitBuffer> buffers(n_chunks, HitBuffer(k));
  for_chunks(static_cast<size_t>(v.n_main), n_chunks, parallel,
             [&](size_t chunk, size_t begin, size_t end) {
               for (size_t s = begin; s < end; ++s) {
                 if (v.admits(s)) buffers[chunk].add(static_cast<Slot>(s), v.rerank(s, q));
               }
               cut_hits(buffers[chunk].items(), k);
             });
  HitBuffer all(k);
  for (HitBuffer& b : buffers) {
    for (const SearchHit& h : b.items()) all.add(h.slot, h.distance);
  }
  for (size_t d = 0; d < v.delta.count(); ++d) {
    const uint64_t slot = v.n_main + d;
    if (v.admits(slot)) all.add(static_cast<Slot>(slot), v.rerank(slot, q));
  }
  hits = std::move(all.items());
  finish_hits(hits, k);
  return hits;
}

std::string slot_id_locked(const IvfIndex& state, Slot slot) {
  if (slot < state.main_count) {
    const std::optional<std::string_view> id = state.main_id(slot);
    return id.has_value() ? std::string(*id) : std::string();
  }
  const uint64_t d = slot - state.main_count;
  return d < state.delta.ids.size() ? state.delta.ids[static_cast<size_t>(d)] : std::string();
}

std::string slot_id(const IvfIndex& state, Slot slot) {
  ReaderLock lock(state.delta_mu);
  return slot_id_locked(state, slot);
}

std::vector<std::string> slot_ids(const IvfIndex& state, std::span<const SearchHit> hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  if (state.ids_files.has_value()) {
    // A result's offsets and id bytes are rarely cached. Their lines are loaded for every hit
    // first, offsets then bytes, so that the misses overlap instead of coming one after the
    // other, two per id, in the loop below.
    const storage::IdsFiles& files = *state.ids_files;
    uint64_t touched = 0;
    for (const SearchHit& h : hits) {
      if (h.slot < state.main_count) touched += files.offset(h.slot);
    }
    for (const SearchHit& h : hits) {
      if (h.slot >= state.main_count) continue;
      const std::string_view id = files.id(h.slot);
      if (!id.empty()) touched += static_cast<uint8_t>(id.front());
    }
    asm volatile("" : : "r"(touched));
  }
  ReaderLock lock(state.delta_mu);
  for (const SearchHit& h : hits) ids.push_back(slot_id_locked(state, h.slot));
  return ids;
}

}  // namespace korvane::index
