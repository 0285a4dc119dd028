// Codec kernels per variant: estimate (bit-plane dot + factors) with codes streamed from
// memory, rotate, int8 re-rank; beside the streaming read bandwidth of the same run.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "ivf_rabitq/codec/estimator.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/kernels/block_codes.h"
#include "ivf_rabitq/codec/kernels/kernels.h"
#include "ivf_rabitq/codec/rotator.h"

using namespace korvane;
using namespace korvane::codec;
using bench::fmt;

namespace {

// The portable table comes first and is there on every machine; a getter that returns null leaves
// its variant out of all the sections that loop over this list.
std::vector<const Kernels*> variants() {
  std::vector<const Kernels*> v = {&portable_kernels()};
  if (const Kernels* k = avx2_kernels()) v.push_back(k);
  if (const Kernels* k = avx512_kernels()) v.push_back(k);
  return v;
}

// Rows/s of estimate_rows over `n` rows, streamed from memory (1 GB of codes and factors),
// and over a 512 KB working set that stays in L2, scored again and again; the streamed figure
// is set beside the bandwidth ceiling expressed in rows/s (ceiling bytes/s over row bytes),
// the most any kernel could reach when the codes come from memory.
void bench_estimate(const bench::Options& o, double ceiling, const std::vector<size_t>& dims) {
  // At least 8 MiB even in a tiny run, so the 512 KiB cached set below is a prefix of the streamed
  // rows.
  const size_t total_bytes = o.tiny ? (size_t{8} << 20) : (size_t{1} << 30);
  constexpr size_t kCachedBytes = size_t{512} << 10;
  std::mt19937_64 rng(1);
  for (size_t dim : dims) {
    // The number of 64-bit words that hold dim bits, rounded up: 768 needs 12, 100 needs 2.
    const size_t wpp = (dim + 63) / 64;
    for (size_t n_bits : {1, 2, 4}) {
      // One bit plane after another, then the factors: dim 768 at 2 bits is 2 * 12 * 8 = 192 bytes
      // of codes plus sizeof(RowFactors).
      const size_t row_bytes = n_bits * wpp * 8 + sizeof(RowFactors);
      const size_t n = total_bytes / row_bytes;
      const size_t n_cached = kCachedBytes / row_bytes;
      std::vector<uint64_t> codes(n * n_bits * wpp);
      for (auto& w : codes) w = rng();
      std::vector<RowFactors> factors(n, RowFactors{10.0f, 0.1f, -0.3f, 100.0f});
      // Sized to whole words rather than to dim, with values from -1.0 up to just under 1.0.
      std::vector<float> r(wpp * 64);
      for (auto& v : r) v = static_cast<float>(rng() % 1000) / 500.0f - 1.0f;
      const QueryCode q = quantize_query(r.data(), dim, wpp);
      constexpr size_t kChunk = 4096;  // a cluster's worth of rows per call, like a search
      // Shared by both loops, so it must fit the larger batch: a chunk of 4096 rows, or the whole
      // cached set, which can be longer when rows are short.
      std::vector<float> est(std::max(kChunk, n_cached)), lb(est.size());
      for (const Kernels* k : variants()) {
        float sink = 0;
        const double s = bench::median_seconds(o.runs, [&] {
          for (size_t b = 0; b < n; b += kChunk) {
            // The last chunk holds whatever rows are left.
            const size_t m = std::min(kChunk, n - b);
            // Codes are indexed in words, so row b starts at b * n_bits * wpp, while factors
            // advance by one entry per row.
            estimate_rows(factors.data() + b, codes.data() + b * n_bits * wpp, m, n_bits, q,
                          est.data(), lb.data(), *k);
            sink += est[0];
          }
        });
        // Scores the first n_cached rows repeatedly until at least n rows are done; the last pass
        // is always a full one.
        const double s_cached = bench::median_seconds(o.runs, [&] {
          for (size_t done = 0; done < n; done += n_cached) {
            estimate_rows(factors.data(), codes.data(), n_cached, n_bits, q, est.data(),
                          lb.data(), *k);
            sink += est[0];
          }
        });
        bench::keep(sink);
        const double rows_s = static_cast<double>(n) / s;
        // Rows really scored, with n rounded up to whole passes: n = 1000 and n_cached = 300 make
        // 4 passes and 1200 rows. Dividing by n instead would understate the rate.
        const double n_done = static_cast<double>((n + n_cached - 1) / n_cached * n_cached);
        // The ceiling in rows is the read bandwidth over the row size: 10 GB/s with 200-byte rows
        // allows 50 Mrows/s. GB_s counts both codes and factors.
        bench::report(o, "estimate",
                      {{"variant", k->name}, {"dim", std::to_string(dim)},
                       {"bits", std::to_string(n_bits)}, {"row_bytes", std::to_string(row_bytes)},
                       {"Mrows_s_streamed", fmt(rows_s / 1e6)},
                       {"ceiling_Mrows_s", fmt(ceiling * 1e9 / row_bytes / 1e6)},
                       {"Mrows_s_L2", fmt(n_done / s_cached / 1e6)},
                       {"GB_s", fmt(rows_s * row_bytes / 1e9)}, {"ceiling_GB_s", fmt(ceiling)}});
      }
    }
  }
}

// Rows/s of the estimate of a cluster-sized run of rows (1024, in L1/L2 like a probed
// cluster's codes once fetched), thread CPU time, best of the runs: the row-major batch of
// every variant beside the block layout of the tables that have it, whose figure includes the
// query tables built once per run (once per probed cluster in a search). The bare dot
// kernels are listed too.
void bench_blocks(const bench::Options& o, const std::vector<size_t>& dims) {
  // The block count is kRows / kCodeBlockRows in integer division, so this has to be a multiple of
  // kCodeBlockRows for the blocks to cover every row.
  constexpr size_t kRows = 1024;
  const size_t reps = o.tiny ? 20 : 2000;
  std::mt19937_64 rng(4);
  for (size_t dim : dims) {
    const size_t wpp = (dim + 63) / 64;
    for (size_t n_bits : {1, 2, 4}) {
      const size_t row_words = n_bits * wpp;
      std::vector<uint64_t> codes(kRows * row_words);
      for (auto& w : codes) w = rng();
      std::vector<uint8_t> blocks(kRows / kCodeBlockRows * block_bytes(row_words));
      // The same codes rearranged, so the row-major and block paths score identical rows.
      codes_to_blocks(codes.data(), kRows, row_words, blocks.data());
      std::vector<RowFactors> factors(kRows, RowFactors{10.0f, 0.1f, -0.3f, 100.0f});
      std::vector<float> r(wpp * 64);
      for (auto& v : r) v = static_cast<float>(rng() % 1000) / 500.0f - 1.0f;
      QueryCode q = quantize_query(r.data(), dim, wpp);
      std::vector<float> est(kRows), lb(kRows);
      std::vector<uint64_t> dots(kRows);
      // Turns the seconds of all repetitions into per-row figures: 2000 repetitions are 2,048,000
      // rows, and 0.01024 s for them gives 200 Mrows/s or 5 ns per row.
      const auto line = [&](const char* variant, const char* what, double s) {
        bench::report(o, "blocks", {{"variant", variant}, {"path", what},
                                    {"dim", std::to_string(dim)}, {"bits", std::to_string(n_bits)},
                                    {"Mrows_s", fmt(static_cast<double>(kRows * reps) / s / 1e6)},
                                    {"ns_row", fmt(s / static_cast<double>(kRows * reps) * 1e9)}});
      };
      for (const Kernels* k : variants()) {
        float sink = 0;
        // Integer dot products alone; the gap to the next line is the cost of turning them into
        // estimates.
        line(k->name, "row_major_dots", bench::best_thread_cpu_seconds(o.runs, [&] {
               for (size_t i = 0; i < reps; ++i) {
                 k->bitplane_dot_batch(q.planes.data(), codes.data(), kRows, n_bits, wpp,
                                       dots.data());
                 bench::keep(dots[0]);
               }
             }));
        // Passes null where bench_estimate passes a second output array, so the rates of the two
        // sections are not for the same call.
        line(k->name, "row_major_estimate", bench::best_thread_cpu_seconds(o.runs, [&] {
               for (size_t i = 0; i < reps; ++i) {
                 estimate_rows(factors.data(), codes.data(), kRows, n_bits, q, est.data(),
                               nullptr, *k);
                 sink += est[0];
               }
             }));
        // A table without the block kernel has only the two row-major lines.
        if (k->bitplane_dot_blocks == nullptr) continue;
        // The block_dots loop reads q.tables without building it, so the tables must be filled
        // first, and again for each variant with its own kernels.
        prepare_block_tables(q, *k);
        line(k->name, "block_dots", bench::best_thread_cpu_seconds(o.runs, [&] {
               for (size_t i = 0; i < reps; ++i) {
                 k->bitplane_dot_blocks(q.tables.data(), blocks.data(), kRows / kCodeBlockRows,
                                        n_bits, wpp, dots.data());
                 bench::keep(dots[0]);
               }
             }));
        // Here the tables are rebuilt in every repetition, as a search would do for each probed
        // cluster, so the figure can be set directly against row_major_estimate.
        line(k->name, "block_estimate_with_tables", bench::best_thread_cpu_seconds(o.runs, [&] {
               for (size_t i = 0; i < reps; ++i) {
                 prepare_block_tables(q, *k);
                 estimate_block_rows(factors.data(), blocks.data(), kRows, n_bits, q, est.data(),
                                     nullptr, *k);
                 sink += est[0];
               }
             }));
        // The table build by itself, to show its share of the line above. It overwrites q.tables,
        // which nothing reads again before the next variant prepares it anew.
        const double t = bench::best_thread_cpu_seconds(o.runs, [&] {
          for (size_t i = 0; i < reps; ++i) {
            k->nibble_tables(q.planes.data(), wpp, q.tables.data());
            bench::keep(q.tables[0]);
          }
        });
        // Nanoseconds for one build: 0.001 s over 2000 repetitions is 500. The build does not
        // depend on n_bits, so the three lines per dimension measure the same work.
        bench::report(o, "block_tables", {{"variant", k->name}, {"dim", std::to_string(dim)},
                                          {"ns_per_query_cluster", fmt(t / reps * 1e9)}});
        bench::keep(sink);
      }
    }
  }
}

// Rotates single vectors with each variant. The rotator is built once per dimension, outside the
// timed part, and shared by the variants.
void bench_rotate(const bench::Options& o) {
  std::mt19937 rng(2);
  std::normal_distribution<float> g;
  for (size_t dim : {128, 768, 960}) {
    const Rotator rot(dim, 42, RotatorKind::kCurrent);
    const size_t n = o.tiny ? 200 : 20000;
    // A pool of 256 input vectors keeps the inputs varied without a large buffer. The output has
    // rot.pad() entries, not dim.
    std::vector<float> in(256 * dim), out(rot.pad());
    for (auto& v : in) v = g(rng);
    for (const Kernels* k : variants()) {
      const double s = bench::median_seconds(o.runs, [&] {
        for (size_t i = 0; i < n; ++i) {
          // Walks the pool in a circle: i = 300 uses vector 44, which starts at 44 * dim.
          rot.rotate(std::span<const float>(in).subspan((i % 256) * dim, dim), out.data(), *k);
          bench::keep(out[0]);
        }
      });
      bench::report(o, "rotate",
                    {{"variant", k->name}, {"dim", std::to_string(dim)},
                     {"Mvec_s", fmt(n / s / 1e6)}, {"us_per_vec", fmt(s / n * 1e6)}});
    }
  }
}

// Times the full re-rank distance and then each variant's bare byte dot over the same rows, read
// in order from a large buffer so that the rate can be set against the bandwidth ceiling.
void bench_rerank(const bench::Options& o, double ceiling) {
  const size_t total_bytes = o.tiny ? (size_t{8} << 20) : (size_t{1} << 30);
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  for (size_t dim : {128, 768}) {
    const size_t n = total_bytes / dim;
    std::vector<uint8_t> bytes(n * dim);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::vector<float> q(dim);
    for (auto& v : q) v = g(rng);
    // Prepared once outside the timing, so the figures hold only the cost per row.
    const QueryInt8 prepared = prepare_query_int8(q, 0.0f, true);
    // One scale serves all rows, so no per-row scale is read from memory.
    const RowScale scale{true, 130, 100000};
    float sink = 0;
    const double s = bench::median_seconds(o.runs, [&] {
      for (size_t i = 0; i < n; ++i) {
        sink += rerank_distance(bytes.data() + i * dim, scale, prepared);
      }
    });
    bench::keep(sink);
    // rerank_distance is given no kernel table, so the line carries the name of the active one.
    // GB_s counts just the dim code bytes of each row.
    bench::report(o, "rerank",
                  {{"variant", active_kernels().name}, {"dim", std::to_string(dim)},
                   {"Mrows_s", fmt(n / s / 1e6)}, {"GB_s", fmt(n * dim / s / 1e9)},
                   {"ceiling_GB_s", fmt(ceiling)}});
    // The dot alone, with the table passed explicitly, so variants other than the active one are
    // measured too.
    for (const Kernels* k : variants()) {
      int64_t acc = 0;
      const double s2 = bench::median_seconds(o.runs, [&] {
        for (size_t i = 0; i < n; ++i) {
          acc += k->byte_dot_i16(bytes.data() + i * dim, prepared.row_codes.data(), dim);
        }
      });
      // Uses the sum, so that the compiler cannot remove the loop that produced it.
      bench::keep(acc);
      bench::report(o, "byte_dot", {{"variant", k->name}, {"dim", std::to_string(dim)},
                                    {"Mrows_s", fmt(n / s2 / 1e6)}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o = bench::parse_options(argc, argv);
  // --only=estimate,blocks,rotate,rerank runs the named sections (all by default); --dim=D limits
  // the estimate section to one dimension (128 and 768 by default).
  std::string only;
  std::vector<size_t> dims = {128, 768};
  for (int i = 1; i < argc; ++i) {
    // A later --only or --dim replaces an earlier one. The dimension must begin with a number,
    // because std::stoul throws otherwise.
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strncmp(argv[i], "--dim=", 6) == 0) dims = {std::stoul(argv[i] + 6)};
  }
  // A plain substring test: "blocks,rotate" selects those two, and a list with no known name
  // prints just the bandwidth line.
  auto wanted = [&](const char* name) {
    return only.empty() || only.find(name) != std::string::npos;
  };
  // Measured before the sections and whatever --only says, since estimate and rerank report it as
  // their ceiling.
  const double ceiling = bench::read_bandwidth_gbps(o);
  bench::report(o, "bandwidth", {{"read_GB_s", fmt(ceiling)}, {"selected", active_kernels().name}});
  if (wanted("estimate")) bench_estimate(o, ceiling, dims);
  if (wanted("blocks")) bench_blocks(o, dims);
  if (wanted("rotate")) bench_rotate(o);
  if (wanted("rerank")) bench_rerank(o, ceiling);
  return 0;
}
