// Rows per second of row_matches for a few filter shapes over synthetic columns, beside the
// plain tree evaluation (tree_matches) of the same filters, which shows what the flattened
// and simplified form buys. Main rows read column files, delta rows the delta arrays.
// Usage: filter_bench [rows]   (default 1000000). Each figure is the median of 5 runs, timed in
// the thread's CPU time so that other load on a shared machine does not count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ivf_rabitq/filter/compiled_filter.h"

namespace {

using korvane::filter::ColumnReadView;
using korvane::filter::CompileContext;
using korvane::filter::CompiledFilter;
using korvane::filter::FilterNode;
namespace metadata = korvane::metadata;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double median_seconds(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const double start = thread_seconds();
    run();
    times.push_back(thread_seconds() - start);
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

volatile uint64_t g_sink;

// Columns: category (string, 50 keys), price (numeric, 0..100, 10% missing), flag (string:
// true/false, 30% missing), tag (string, 1000 keys).
struct Segment {
  std::vector<metadata::ColumnDef> columns;
  std::vector<uint8_t> files[4];
  metadata::MainMetadata main;
  metadata::DeltaColumnValues delta;

  explicit Segment(uint64_t n_rows) {
    metadata::ColumnDef category{"category", false, {}};
    for (uint32_t i = 0; i < 50; ++i) category.dict["c" + std::to_string(i)] = i;
    metadata::ColumnDef flag{"flag",
                             false,
                             {{"\x01true", 0},
                              {"\x01"
                               "false",
                               1}}};
    metadata::ColumnDef price{"price", true, {}};
    metadata::ColumnDef tag{"tag", false, {}};
    for (uint32_t i = 0; i < 1000; ++i) tag.dict["t" + std::to_string(i)] = i;
    columns = {category, flag, price, tag};

    std::mt19937_64 rng(42);
    std::vector<double> prices(n_rows);
    std::vector<uint32_t> categories(n_rows), flags(n_rows), tags(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) {
      prices[i] =
          rng() % 10 == 0 ? metadata::missing_number() : static_cast<double>(rng() % 10000) / 100;
      categories[i] = static_cast<uint32_t>(rng() % 50);
      flags[i] = rng() % 10 < 3 ? metadata::kMissingCode : static_cast<uint32_t>(rng() % 2);
      tags[i] = static_cast<uint32_t>(rng() % 1000);
    }
    // Main files for the first half, delta arrays for the second.
    const uint64_t n_main = n_rows / 2;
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
    delta.numbers = {std::vector<double>(prices.begin() + n_main, prices.end())};
    delta.codes = {std::vector<uint32_t>(categories.begin() + n_main, categories.end()),
                   std::vector<uint32_t>(flags.begin() + n_main, flags.end()),
                   std::vector<uint32_t>(tags.begin() + n_main, tags.end())};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  Segment segment(n_rows);
  const ColumnReadView view = korvane::filter::make_read_view(segment.main, segment.delta);
  CompileContext ctx;
  ctx.columns = segment.columns;

  const char* shapes[] = {
      R"({"category": "c7"})",
      R"({"price": {"$gte": 10, "$lt": 50}})",
      R"({"category": {"$in": ["c1", "c3", "c5", "c7", "c11", "c13", "c17", "c19"]}})",
      R"({"price": {"$in": [1, 2.5, 10, 20, 30.25, 40, 50, 60, 70, 99.99]}})",
      R"({"category": {"$ne": "c7"}, "flag": true})",
      R"({"$or": [{"category": "c1"}, {"price": {"$gt": 90}}], "flag": {"$exists": true}})",
      R"({"$nor": [{"tag": {"$in": ["t1", "t2", "t3"]}}, {"flag": false}]})",
  };
  std::printf("filter_bench: %llu rows (half main, half delta), median of 5 runs\n",
              static_cast<unsigned long long>(n_rows));
  std::printf("%-8s %-8s %10s %10s  %s\n", "Mrows/s", "tree", "ratio", "matches", "filter");
  for (const char* text : shapes) {
    korvane::Result<FilterNode> tree = korvane::filter::parse_filter(text, ctx);
    if (!tree.ok()) {
      std::fprintf(stderr, "%s: %s\n", text, tree.error().message().c_str());
      return 1;
    }
    const CompiledFilter compiled = CompiledFilter::from_tree(*tree);
    uint64_t matches = 0;
    const double compiled_s = median_seconds([&] {
      uint64_t count = 0;
      for (uint64_t s = 0; s < n_rows; ++s)
        count += korvane::filter::row_matches(compiled, view, s);
      matches = count;
      g_sink = count;
    });
    const double tree_s = median_seconds([&] {
      uint64_t count = 0;
      for (uint64_t s = 0; s < n_rows; ++s) count += korvane::filter::tree_matches(*tree, view, s);
      g_sink = count;
    });
    std::printf("%8.1f %8.1f %9.2fx %10llu  %s\n", n_rows / compiled_s / 1e6, n_rows / tree_s / 1e6,
                tree_s / compiled_s, static_cast<unsigned long long>(matches), text);
  }
  return 0;
}
