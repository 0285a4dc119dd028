// Rows per second of row_matches for a few filter shapes over synthetic columns (half the
// rows in main column files, half in delta arrays), beside the plain tree evaluation
// (tree_matches) of the same filters, which shows what the flattened, simplified form buys.
// Usage: filter_bench [--rows=N] [--runs=5] [--json] [--tiny]
// Figures are medians; rates use the thread's CPU time, the steadier figure on a shared
// machine, and the wall time of the compiled form is reported beside it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/filter/compiled_filter.h"

namespace {

namespace bench = korvane::bench;
namespace metadata = korvane::metadata;
using korvane::filter::ColumnReadView;
using korvane::filter::CompileContext;
using korvane::filter::CompiledFilter;
using korvane::filter::FilterNode;

// CPU time used so far by the calling thread. Only the difference between two readings is of use,
// and work done on other threads would not show up in it.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds for one run of the measured work, on the wall clock and on the thread's CPU clock.
struct Timing {
  double wall;
  double cpu;
};

// Times each run on both clocks and sorts the two lists separately, so the two medians may come
// from different runs. An even count takes the upper middle value: 4 runs pick index 2. There must
// be at least one run, which parse_options ensures.
template <typename F>
Timing median_timing(int runs, F&& run) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Read after the wall clock starts and again before it stops, so the CPU interval lies inside
    // the wall interval.
    const double cpu_start = thread_cpu_seconds();
    run();
    cpus.push_back(thread_cpu_seconds() - cpu_start);
    walls.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

// Columns: category (string, 50 keys), price (numeric, 0..100, 10% missing), flag (string:
// true/false, 30% missing), tag (string, 1000 keys).
struct Segment {
  std::vector<metadata::ColumnDef> columns;
  // Encoded main columns: entry 0 is the numeric column, entries 1 to 3 are the string columns in
  // the order category, flag, tag.
  std::vector<uint8_t> files[4];
  metadata::MainMetadata main;
  metadata::DeltaColumnValues delta;

  explicit Segment(uint64_t n_rows) {
    metadata::ColumnDef category{"category", false, {}};
    // Codes run from 0 to 49 without gaps, so the rng() % 50 drawn below is a code of this
    // dictionary in every row.
    for (uint32_t i = 0; i < 50; ++i) category.dict[korvane::str_cat("c", i)] = i;
    // Boolean values are keyed by a byte 1 followed by the word. The octal escape stops after
    // three digits, so the letters stay separate characters.
    metadata::ColumnDef flag{"flag", false, {{"\001true", 0}, {"\001false", 1}}};
    metadata::ColumnDef price{"price", true, {}};
    metadata::ColumnDef tag{"tag", false, {}};
    for (uint32_t i = 0; i < 1000; ++i) tag.dict[korvane::str_cat("t", i)] = i;
    columns = {category, flag, price, tag};

    // The fixed seed gives the same rows for the same row count, which keeps runs comparable.
    std::mt19937_64 rng(42);
    std::vector<double> prices(n_rows);
    std::vector<uint32_t> categories(n_rows), flags(n_rows), tags(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) {
      // One row in ten has no price; the others get 0.00 to 99.99 in steps of 0.01, for example
      // 1234 becomes 12.34.
      prices[i] =
          rng() % 10 == 0 ? metadata::missing_number() : static_cast<double>(rng() % 10000) / 100;
      categories[i] = static_cast<uint32_t>(rng() % 50);
      // Remainders 0, 1 and 2 out of ten give a missing flag, hence 30%; the rest draw code 0
      // (true) or 1 (false).
      flags[i] = rng() % 10 < 3 ? metadata::kMissingCode : static_cast<uint32_t>(rng() % 2);
      tags[i] = static_cast<uint32_t>(rng() % 1000);
    }
    // Main files for the first half, delta arrays for the second.
    const uint64_t n_main = n_rows / 2;
    // Covers rows 0 to n_main - 1. With 5 rows, 2 go to the main files and 3 to the delta.
    auto first = [&](const auto& v) { return std::span(v.data(), n_main); };
    files[0] = metadata::encode_numeric_column(first(prices));
    files[1] = metadata::encode_string_column(first(categories));
    files[2] = metadata::encode_string_column(first(flags));
    files[3] = metadata::encode_string_column(first(tags));
    main.n_rows = n_main;
    main.numbers = {*metadata::NumericColumnView::open(files[0], n_main, "num_0.bin")};
    main.strings = {*metadata::StringColumnView::open(files[1], n_main, "str_0.bin"),
                    *metadata::StringColumnView::open(files[2], n_main, "str_1.bin"),
                    *metadata::StringColumnView::open(files[3], n_main, "str_2.bin")};
    // Delta entry i is row n_main + i, so the same row numbers run on from the main part.
    delta.numbers = {std::vector<double>(prices.begin() + n_main, prices.end())};
    delta.codes = {std::vector<uint32_t>(categories.begin() + n_main, categories.end()),
                   std::vector<uint32_t>(flags.begin() + n_main, flags.end()),
                   std::vector<uint32_t>(tags.begin() + n_main, tags.end())};
  }
};

// The first --rows= wins. Text that is not a number parses as 0, which main raises to 2.
uint64_t rows_option(int argc, char** argv, const bench::Options& o) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) return std::strtoull(argv[i] + 7, nullptr, 10);
  }
  return o.tiny ? 10000 : 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o = bench::parse_options(argc, argv);
  // Two rows are the least that put one in each half.
  const uint64_t n_rows = std::max<uint64_t>(2, rows_option(argc, argv, o));
  Segment segment(n_rows);
  const ColumnReadView view = korvane::filter::make_read_view(segment.main, segment.delta);
  CompileContext ctx;
  ctx.columns = segment.columns;

  // The shapes cover equality, a range, string and numeric lists, and the and, or and nor
  // combinations. Category codes are uniform, so the first should match about 1 row in 50, some
  // 20,000 of 1,000,000.
  const char* shapes[] = {
      R"({"category": "c7"})",
      R"({"price": {"$gte": 10, "$lt": 50}})",
      R"({"category": {"$in": ["c1", "c3", "c5", "c7", "c11", "c13", "c17", "c19"]}})",
      R"({"price": {"$in": [1, 2.5, 10, 20, 30.25, 40, 50, 60, 70, 99.99]}})",
      R"({"category": {"$ne": "c7"}, "flag": true})",
      R"({"$or": [{"category": "c1"}, {"price": {"$gt": 90}}], "flag": {"$exists": true}})",
      R"({"$nor": [{"tag": {"$in": ["t1", "t2", "t3"]}}, {"flag": false}]})",
  };
  for (const char* text : shapes) {
    korvane::Result<FilterNode> tree = korvane::filter::parse_filter(text, ctx);
    if (!tree.ok()) {
      std::fprintf(stderr, "%s: %s\n", text, tree.error().message().c_str());
      return 1;
    }
    const CompiledFilter compiled = CompiledFilter::from_tree(*tree);
    // Every run counts from zero and overwrites this, so the reported figure is the matches of one
    // pass.
    uint64_t matches = 0;
    const Timing flat = median_timing(o.runs, [&] {
      uint64_t count = 0;
      for (uint64_t s = 0; s < n_rows; ++s) {
        count += korvane::filter::row_matches(compiled, view, s);
      }
      matches = count;
      bench::keep(count);
    });
    // The same rows through the uncompiled tree, timed the same way, so that the ratio of the CPU
    // medians is the speedup.
    const Timing plain = median_timing(o.runs, [&] {
      uint64_t count = 0;
      for (uint64_t s = 0; s < n_rows; ++s) count += korvane::filter::tree_matches(*tree, view, s);
      bench::keep(count);
    });
    const double rows = static_cast<double>(n_rows);
    // For example, 1,000,000 rows in 0.02 CPU seconds print as 50.0 Mrows, and 0.06 s for the tree
    // against 0.02 s gives a speedup of 3.00.
    bench::report(o, "filter",
                  {{"rows", std::to_string(n_rows)},
                   {"Mrows_per_cpu_s", bench::fmt(rows / flat.cpu / 1e6, "%.1f")},
                   {"Mrows_per_wall_s", bench::fmt(rows / flat.wall / 1e6, "%.1f")},
                   {"tree_Mrows_per_cpu_s", bench::fmt(rows / plain.cpu / 1e6, "%.1f")},
                   {"speedup", bench::fmt(plain.cpu / flat.cpu, "%.2f")},
                   {"matches", std::to_string(matches)},
                   {"filter", compiled.describe()}});
  }
  return 0;
}
