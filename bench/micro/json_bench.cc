// Metadata JSON throughput: parse + canonicalise of 1,000,000 small metadata objects on one
// core (direct path and through a tree), and build-time parsing + column derivation of
// 1,000,000 rows on two threads. Prints the median of 5 runs; KORVANE_BENCH_ROWS overrides
// the row count (CI runs it tiny).
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/metadata/derive_columns.h"
#include "ivf_rabitq/metadata/json_value.h"

namespace {

using korvane::str_cat;
using namespace korvane::metadata;

// About 100 bytes each, keys out of order and spaced as hosts tend to send them.
std::vector<std::string> make_rows(size_t n) {
  static const char* const kCategories[] = {"news", "sports", "tech", "science", "travel",
                                            "food", "music", "film"};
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
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Median wall-clock and median process CPU seconds of 5 runs. The machine is shared, so
// CPU time is the steadier figure; wall time shows what two threads buy.
struct Timing {
  double wall;
  double cpu;
};
template <typename F>
Timing median_of_5(const F& f) {
  std::vector<double> walls, cpus;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    f();
    cpus.push_back(cpu_seconds() - cpu_start);
    walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[2], cpus[2]};
}

}  // namespace

int main() {
  size_t n = 1000000;
  if (const char* env = std::getenv("KORVANE_BENCH_ROWS")) n = std::strtoull(env, nullptr, 10);
  std::vector<std::string> rows = make_rows(n);
  size_t bytes = 0;
  for (const std::string& r : rows) bytes += r.size();
  std::vector<std::string_view> views(rows.begin(), rows.end());
  std::printf("rows: %zu, average %.1f bytes\n", n, static_cast<double>(bytes) / double(n));

  size_t sink = 0;
  tbb::task_arena one(1);
  Timing direct = median_of_5([&] {
    for (std::string_view r : views) sink += canonicalize_json(r)->size();
  });
  Timing tree = median_of_5([&] {
    for (std::string_view r : views) sink += canonical_json(*parse_json(r)).size();
  });
  Timing build_one = median_of_5([&] {
    one.execute([&] {
      ParsedRows parsed = *parse_metadata_rows(views);
      std::vector<uint32_t> order(n);
      for (uint32_t i = 0; i < n; ++i) order[i] = i;
      sink += derive_columns(parsed.values, order, {}, true).columns.size();
    });
  });
  tbb::task_arena two(2);
  Timing build_two = median_of_5([&] {
    two.execute([&] {
      ParsedRows parsed = *parse_metadata_rows(views);
      std::vector<uint32_t> order(n);
      for (uint32_t i = 0; i < n; ++i) order[i] = i;
      sink += derive_columns(parsed.values, order, {}, true).columns.size();
    });
  });
  auto report = [](const char* what, Timing t) {
    std::printf("%-44s wall %.3f s  cpu %.3f s\n", what, t.wall, t.cpu);
  };
  report("canonicalize_json, 1 thread:", direct);
  report("parse_json + canonical_json, 1 thread:", tree);
  report("parse + canonicalise + derive, 1 thread:", build_one);
  report("parse + canonicalise + derive, 2 threads:", build_two);
  return sink == 0 ? 1 : 0;
}
