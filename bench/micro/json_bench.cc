// Metadata JSON throughput: parse + canonicalise of 1,000,000 small metadata objects on one
// core (straight from the reader, and through a tree), and what build does with them
// (parse, canonicalise, derive the columns) on one and on two threads.
// Usage: json_bench [--rows=N] [--runs=5] [--json] [--tiny]
// Reports the median wall time and the median process CPU time: on a shared machine the CPU
// time is the steadier figure, and the wall time shows what the second thread buys.
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/metadata/derive_columns.h"
#include "ivf_rabitq/metadata/json_value.h"

namespace {

namespace bench = korvane::bench;
namespace md = korvane::metadata;
using korvane::str_cat;

// About 100 bytes each, keys out of order and spaced as hosts send them; "title" is unique
// per row (a high-cardinality string column), "category" has 8 values.
std::vector<std::string> make_rows(size_t n) {
  static const char* const kCategories[] = {"news", "sports", "tech", "science",
                                            "travel", "food", "music", "film"};
  korvane::XorShift64 rng(2024);
  std::vector<std::string> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t r = rng.next();
    rows.push_back(str_cat("{\"title\": \"document number ", i, "\", \"category\": \"",
                           kCategories[r % 8], "\", \"year\": ", 1990 + (r >> 8) % 35,
                           ", \"score\": 0.", (r >> 16) % 1000, ", \"published\": ",
                           ((r >> 30) & 1) ? "true" : "false", "}"));
  }
  return rows;
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
  double wall;
  double cpu;
};

template <typename F>
Timing median_timing(int runs, const F& f) {
  std::vector<double> walls, cpus;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    f();
    cpus.push_back(cpu_seconds() - cpu_start);
    walls.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

size_t rows_option(int argc, char** argv, size_t fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) return std::strtoull(argv[i] + 7, nullptr, 10);
  }
  return fallback;
}

// Build's metadata work: parse and canonicalise every row, then derive the columns.
size_t build_metadata(const std::vector<std::string_view>& texts) {
  md::ParsedRows parsed = *md::parse_metadata_rows(texts);
  std::vector<uint32_t> order(texts.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  md::DerivedColumns d = md::derive_columns(parsed.values, order, {}, true);
  return d.columns.size() + parsed.texts.back().size();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o = bench::parse_options(argc, argv);
  const size_t n = std::max<size_t>(1, rows_option(argc, argv, o.tiny ? 2000 : 1000000));
  std::vector<std::string> rows = make_rows(n);
  size_t bytes = 0;
  for (const std::string& r : rows) bytes += r.size();
  std::vector<std::string_view> texts(rows.begin(), rows.end());

  auto line = [&](const char* name, const char* threads, Timing t) {
    bench::report(o, name,
                  {{"rows", std::to_string(n)},
                   {"avg_bytes", bench::fmt(static_cast<double>(bytes) / static_cast<double>(n), "%.1f")},
                   {"threads", threads},
                   {"wall_s", bench::fmt(t.wall, "%.3f")},
                   {"cpu_s", bench::fmt(t.cpu, "%.3f")},
                   {"MB_per_cpu_s", bench::fmt(static_cast<double>(bytes) / t.cpu / 1e6, "%.0f")}});
  };

  size_t sink = 0;
  tbb::task_arena one(1);
  tbb::task_arena two(2);
  line("canonicalize_json", "1", median_timing(o.runs, [&] {
         for (std::string_view t : texts) sink += md::canonicalize_json(t)->size();
       }));
  line("parse_json+canonical_json", "1", median_timing(o.runs, [&] {
         for (std::string_view t : texts) sink += md::canonical_json(*md::parse_json(t)).size();
       }));
  line("parse+canonicalise+derive_columns", "1",
       median_timing(o.runs, [&] { one.execute([&] { sink += build_metadata(texts); }); }));
  line("parse+canonicalise+derive_columns", "2",
       median_timing(o.runs, [&] { two.execute([&] { sink += build_metadata(texts); }); }));
  bench::keep(sink);
  return 0;
}
