// nprobe self-calibration. The sample and its queries are drawn under the delta and tombstone
// locks; the exact neighbours of all sample queries come from one blocked scan over a snapshot
// of the live rows; the dense searches then run per grid value, in parallel over queries.
//
// Determinism: the sample depends only on the live list and the seed; each query's truth is
// the best rows by the total order (distance, slot), whichever chunk found them; recalls are
// written per query and summed in sample order. Nothing depends on the pool's size.
#include "ivf_rabitq/index/calibrate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/kernels/kernels.h"
#include "ivf_rabitq/storage/base_files.h"

namespace korvane::index {

namespace {

// Rows of one block of the exact scan, scored against every query of a group before the next
// block is read: 128 rows of a few hundred bytes stay in the first cache levels.
constexpr size_t kExactBlockRows = 128;
// The per-chunk, per-query hit buffers of the exact scan may hold at most this many bytes;
// queries are scanned in groups small enough to stay below it.
constexpr uint64_t kExactBufferBudgetBytes = uint64_t{64} << 20;

// hit_less, inlined for the exact scan's inner loop: distance in IEEE total order, then slot.
inline bool hit_before(const SearchHit& a, const SearchHit& b) {
  const auto key = [](float f) {
    const int32_t bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? static_cast<int32_t>(0x80000000u ^ static_cast<uint32_t>(~bits)) : bits;
  };
  const int32_t ka = key(a.distance);
  const int32_t kb = key(b.distance);
  return ka != kb ? ka < kb : a.slot < b.slot;
}

// The best k hits seen so far, cut whenever max(64, 2k) have collected. After the first cut
// a hit beyond the k-th best kept cannot enter the best k any more and is not stored.
class TopHits {
 public:
  explicit TopHits(uint64_t k) : k_(k), cut_at_(std::max<uint64_t>(64, 2 * k)) {}

  void offer(Slot slot, float distance) {
    const SearchHit hit{slot, distance};
    if (bounded_ && !hit_before(hit, bound_)) return;
    items_.push_back(hit);
    if (items_.size() >= cut_at_) cut();
  }

  // The best k, sorted.
  std::vector<SearchHit>& finish() {
    if (items_.size() > k_) cut();
    std::sort(items_.begin(), items_.end(), hit_before);
    return items_;
  }

 private:
  void cut() {
    const auto kth = items_.begin() + static_cast<ptrdiff_t>(k_ - 1);
    std::nth_element(items_.begin(), kth, items_.end(), hit_before);
    items_.resize(static_cast<size_t>(k_));
    bound_ = items_.back();
    bounded_ = true;
  }

  uint64_t k_;
  uint64_t cut_at_;
  bool bounded_ = false;
  SearchHit bound_;
  std::vector<SearchHit> items_;
};

// One int8 row of the scan: its bytes, how they are scaled and, for a row with its own scale,
// the query-independent parts of the re-rank distance (see codec::rerank_distance: with
// v = 2^e / 127 the distance is v^2 sum_sq - dot x (2 v) h_q + |q|^2, in f64).
struct ScanRow {
  const uint8_t* bytes = nullptr;
  codec::RowScale scale;
  double norm_term = 0.0;  // v * v * sum_sq
  double twice_v = 0.0;    // 2 * v
};

ScanRow scan_row(const uint8_t* bytes, const codec::RowScale& scale) {
  ScanRow r{bytes, scale};
  if (scale.per_row) {
    const double v = static_cast<double>(codec::int8_row_scale(scale.scale_exp)) * (1.0 / 127.0);
    r.norm_term = v * v * static_cast<double>(scale.sum_sq);
    r.twice_v = 2.0 * v;
  }
  return r;
}

}  // namespace

size_t shuffle_sample(std::vector<Slot>& live, uint64_t n_samples, uint64_t seed) {
  const size_t count = static_cast<size_t>(std::min<uint64_t>(live.size(), n_samples));
  XorShift64 rng(seed ^ kCalibrationSeedSalt);
  for (size_t j = 0; j < count; ++j) {
    const uint64_t x = rng.next();
    std::swap(live[j], live[j + static_cast<size_t>(x % (live.size() - j))]);
  }
  return count;
}

void dequantize_row(const IvfIndex& state, Slot slot, float* out) {
  const size_t dim = static_cast<size_t>(state.dim);
  const uint8_t* bytes;
  float scale = state.quant_scale;
  if (slot < state.main_count) {
    bytes = state.orig.data() + uint64_t{slot} * dim;
    if (state.has_row_scales()) {
      const storage::OrigScale rec = storage::origscale_at(state.origscale->bytes(), slot);
      scale = codec::int8_row_scale(rec.scale_exp);
    }
  } else {
    bytes = state.delta.int8_rows.data() + (slot - state.main_count) * (dim + 1);
    if (bytes[dim] != 0) scale = codec::int8_row_scale(bytes[dim]);
  }
  for (size_t j = 0; j < dim; ++j) {
    out[j] = static_cast<float>(static_cast<int32_t>(bytes[j]) - 128) / 127.0f * scale;
  }
}

std::vector<std::vector<SearchHit>> exact_neighbours(const IvfIndex& state,
                                                     std::span<const float> queries,
                                                     std::span<const Slot> rows,
                                                     std::span<const uint8_t> delta_rows,
                                                     uint64_t k) {
  const size_t dim = static_cast<size_t>(state.dim);
  const size_t n_queries = dim == 0 ? 0 : queries.size() / dim;
  std::vector<std::vector<SearchHit>> out(n_queries);
  if (n_queries == 0 || k == 0 || rows.empty()) return out;
  k = std::min<uint64_t>(k, rows.size());

  std::vector<codec::QueryInt8> prepared;
  prepared.reserve(n_queries);
  for (size_t i = 0; i < n_queries; ++i) {
    prepared.push_back(codec::prepare_query_int8(queries.subspan(i * dim, dim), state.quant_scale,
                                                 state.has_row_scales()));
  }

  // rows[0 .. main_rows) are main slots, the rest delta slots in delta_rows' order.
  const size_t main_rows = static_cast<size_t>(
      std::lower_bound(rows.begin(), rows.end(), state.main_count) - rows.begin());
  auto row_at = [&](size_t i) {
    if (i < main_rows) {
      const Slot slot = rows[i];
      codec::RowScale scale;
      if (state.has_row_scales()) {
        const storage::OrigScale rec = storage::origscale_at(state.origscale->bytes(), slot);
        scale = {true, rec.scale_exp, rec.sum_sq};
      }
      return scan_row(state.orig.data() + uint64_t{slot} * dim, scale);
    }
    const uint8_t* bytes = delta_rows.data() + (i - main_rows) * (dim + 1);
    return scan_row(bytes, codec::delta_row_scale(bytes, dim, bytes[dim]));
  };
  const auto dot_i16 = codec::active_kernels().byte_dot_i16;

  // Chunks of rows run in parallel; every chunk keeps its own buffer per query of the group.
  const size_t n_chunks = std::min(rows.size(), std::max<size_t>(1, data_parallel_threads()) * 4);
  const uint64_t per_query_bytes =
      n_chunks * std::max<uint64_t>(64, 2 * k) * sizeof(SearchHit);
  const size_t group = static_cast<size_t>(std::clamp<uint64_t>(
      kExactBufferBudgetBytes / per_query_bytes, 1, n_queries));

  for (size_t g0 = 0; g0 < n_queries; g0 += group) {
    const size_t g_len = std::min(group, n_queries - g0);
    std::vector<TopHits> tops(n_chunks * g_len, TopHits(k));
    parallel_for(n_chunks, 1, [&](size_t c_begin, size_t c_end) {
      ScanRow block[kExactBlockRows];
      for (size_t chunk = c_begin; chunk < c_end; ++chunk) {
        const size_t begin = rows.size() * chunk / n_chunks;
        const size_t end = rows.size() * (chunk + 1) / n_chunks;
        TopHits* chunk_tops = tops.data() + chunk * g_len;
        for (size_t start = begin; start < end; start += kExactBlockRows) {
          const size_t n = std::min(kExactBlockRows, end - start);
          for (size_t i = 0; i < n; ++i) block[i] = row_at(start + i);
          for (size_t q = 0; q < g_len; ++q) {
            const codec::QueryInt8& query = prepared[g0 + q];
            TopHits& top = chunk_tops[q];
            for (size_t i = 0; i < n; ++i) {
              const ScanRow& row = block[i];
              float distance;
              if (row.scale.per_row && query.has_row_codes) {
                // codec::rerank_distance's own-scale formula, with the row's terms hoisted
                // out of the query loop; the operations and their order are the same.
                const double dot =
                    static_cast<double>(dot_i16(row.bytes, query.row_codes.data(), dim));
                const double d = row.norm_term - dot * (row.twice_v * query.h_q) + query.norm;
                distance = static_cast<float>(std::max(d, 0.0));
              } else {
                distance = codec::rerank_distance(row.bytes, row.scale, query);
              }
              top.offer(rows[start + i], distance);
            }
          }
        }
      }
    });
    for (size_t q = 0; q < g_len; ++q) {
      TopHits all(k);
      for (size_t chunk = 0; chunk < n_chunks; ++chunk) {
        for (const SearchHit& h : tops[chunk * g_len + q].finish()) all.offer(h.slot, h.distance);
      }
      out[g0 + q] = std::move(all.finish());
    }
  }
  return out;
}

Result<CalibrationReport> calibrate_nprobe(const IvfIndex& state,
                                           const CalibrateOptions& options) {
  CalibrationReport report;
  report.grid = options.grid;
  std::sort(report.grid.begin(), report.grid.end());
  report.grid.erase(std::unique(report.grid.begin(), report.grid.end()), report.grid.end());
  if (report.grid.empty()) {
    report.nprobe = kDefaultNprobe;
    return report;
  }
  const uint64_t k_eff = std::max<uint64_t>(options.k, 1);
  const size_t dim = static_cast<size_t>(state.dim);

  // The live rows, the sample and its queries, and a copy of the live delta rows for the
  // exact scan, all from one view of the delta and the tombstones.
  std::vector<Slot> live;
  std::vector<float> queries;
  std::vector<uint8_t> delta_rows;
  {
    ReaderLock delta_lock(state.delta_mu);
    ReaderLock tomb_lock(state.tombstones_mu);
    const uint64_t total = state.main_count + state.delta.count();
    const bool any_tombstone = !state.tombstones.empty();
    live.reserve(static_cast<size_t>(total));
    for (uint64_t s = 0; s < total; ++s) {
      if (!any_tombstone || !state.tombstones.contains(static_cast<uint32_t>(s))) {
        live.push_back(static_cast<Slot>(s));
      }
    }
    // Too little to measure: every nprobe finds what there is to find.
    if (state.n_clusters <= 1 || live.size() <= k_eff || live.size() - k_eff <= 1) {
      report.nprobe = report.grid.front();
      return report;
    }
    report.samples = live;
    report.samples.resize(shuffle_sample(report.samples, options.n_samples, options.seed));
    queries.resize(report.samples.size() * dim);
    for (size_t i = 0; i < report.samples.size(); ++i) {
      dequantize_row(state, report.samples[i], queries.data() + i * dim);
    }
    const auto first_delta = std::lower_bound(live.begin(), live.end(), state.main_count);
    delta_rows.reserve(static_cast<size_t>(live.end() - first_delta) * (dim + 1));
    for (auto it = first_delta; it != live.end(); ++it) {
      const uint8_t* row = state.delta.int8_rows.data() + (*it - state.main_count) * (dim + 1);
      delta_rows.insert(delta_rows.end(), row, row + dim + 1);
    }
  }
  const size_t m = report.samples.size();
  if (m == 0) {  // no query: the mean is not a number and nothing qualifies
    report.nprobe = report.grid.back();
    return report;
  }

  // Each query's truth: its k_eff nearest other rows.
  std::vector<std::vector<SearchHit>> exact =
      exact_neighbours(state, queries, live, delta_rows, k_eff + 1);
  std::vector<std::vector<Slot>> truth(m);  // sorted, for lookups
  for (size_t i = 0; i < m; ++i) {
    for (const SearchHit& h : exact[i]) {
      if (h.slot == report.samples[i]) continue;
      if (truth[i].size() == k_eff) break;
      truth[i].push_back(h.slot);
    }
    std::sort(truth[i].begin(), truth[i].end());
  }
  exact.clear();

  // Grid values in ascending order; the first whose mean recall reaches the target answers,
  // so the larger, costlier values are searched only when needed.
  std::vector<float> recall(m);
  std::vector<std::optional<Error>> failure(m);
  for (const uint64_t nprobe : report.grid) {
    DenseSearchOptions search;
    search.k = k_eff + 1;
    search.nprobe = nprobe;
    search.rerank = options.rerank;
    search.filter = nullptr;
    search.ensure_target_k = false;
    parallel_for(m, 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        Result<std::vector<SearchHit>> hits =
            dense_search(state, std::span<const float>(queries.data() + i * dim, dim), search);
        if (!hits.ok()) {
          failure[i] = hits.error();
          continue;
        }
        uint64_t looked = 0;
        uint64_t found = 0;
        for (const SearchHit& h : *hits) {
          if (h.slot == report.samples[i]) continue;
          if (looked == k_eff) break;
          ++looked;
          if (std::binary_search(truth[i].begin(), truth[i].end(), h.slot)) ++found;
        }
        recall[i] = static_cast<float>(found) /
                    static_cast<float>(std::max<size_t>(truth[i].size(), 1));
      }
    });
    for (const std::optional<Error>& f : failure) {
      if (f.has_value()) return *f;
    }
    float sum = 0.0f;
    for (const float r : recall) sum += r;
    const float mean = sum / static_cast<float>(m);
    report.mean_recall.push_back(mean);
    if (options.target_recall <= mean) {
      report.nprobe = nprobe;
      return report;
    }
  }
  report.nprobe = report.grid.back();
  return report;
}

Result<CalibrationReport> calibrate_nprobe(IndexHandle& handle, const CalibrateOptions& options,
                                           bool background) {
  auto run = [&]() -> Result<CalibrationReport> {
    // The state reference is dropped on the thread that ran the work.
    KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<IvfIndex> state, handle.index_for_read());
    return calibrate_nprobe(*state, options);
  };
  if (!background) return run();
  // The maintenance thread finishes the whole task, parallel loops included, before the
  // caller resumes; an exception is carried back and rethrown here, never left behind.
  std::optional<Result<CalibrationReport>> out;
  std::exception_ptr thrown;
  run_on_maintenance_pool([&] {
    try {
      out.emplace(run());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

}  // namespace korvane::index
