// Exact sparse top-10 over generated postings: each strategy of sparse_top_k (kAuto, term at
// a time, MaxScore, the range walk, the plain hash-map reference), per-query CPU time (mean,
// p50, p99) and how much each touched. Rows: Zipf term popularity (s = 1) over a 30,000-term
// vocabulary, 32-120 distinct terms per row, BM25-like weights (idf times a saturated term
// frequency); queries of 16-40 distinct terms drawn uniformly from the vocabulary
// (--zipf-queries: by the rows' popularity, so most queries hold several near-stopwords),
// weight 1. Postings are gathered in a shuffled input order, as a build stores them (slots
// follow the clusters, not the input). --worst=N lists the N slowest queries of each strategy.
// Usage: sparse_bench [--rows=N] [--queries=N] [--zipf-queries] [--only=auto,maxscore,...]
//                     [--worst=N] [--json] [--tiny]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "ivf_rabitq/sparse/sparse_search.h"

namespace {

namespace bench = korvane::bench;
namespace sparse = korvane::sparse;
using korvane::storage::SparseTerm;

// Builds a synthetic sparse index and a query set in memory, then runs the same queries through
// each selected strategy. One random generator with a fixed seed feeds the slot shuffle, the rows
// and the queries in that order, so changing the row count also changes the queries. Every
// strategy gets one unmeasured-in-latency warm-up pass and then repeated passes, of which the
// fastest supplies the latencies. This clock counts the calling thread only, so time spent waiting
// or on other threads does not show.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr uint32_t kVocab = 30000;

// Holds running sums of the weights 1/(i + 1), scaled to end at 1, so a draw is one binary search.
// For n = 3 the sums are about 0.545, 0.818 and 1, and u = 0.6 gives term 1.
struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(uint32_t n) : cdf(n) {
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i) cdf[i] = (sum += 1.0 / (i + 1));
    for (double& c : cdf) c /= sum;
  }
  uint32_t draw(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // The clamp keeps the result a valid index even if the search ends past the last entry.
    return static_cast<uint32_t>(
        std::min<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin(),
                         cdf.size() - 1));
  }
  // c distinct terms.
  std::vector<uint32_t> distinct(std::mt19937_64& rng, uint32_t c) const {
    std::vector<uint32_t> out;
    // Repeated terms are drawn again, so c must not exceed the vocabulary or the loop would not
    // end. Here c is at most 120 of 30,000.
    while (out.size() < c) {
      const uint32_t t = draw(rng);
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o = bench::parse_options(argc, argv);
  uint64_t rows = o.tiny ? 20000 : 1000000;
  uint32_t n_queries = o.tiny ? 50 : 300;
  bool zipf_queries = false;
  std::string only;  // comma-separated strategy names; empty: all
  uint32_t worst = 0;  // print the slowest queries of each strategy
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) rows = std::strtoull(argv[i] + 7, nullptr, 10);
    if (std::strncmp(argv[i], "--queries=", 10) == 0) n_queries = std::atoi(argv[i] + 10);
    if (std::strcmp(argv[i], "--zipf-queries") == 0) zipf_queries = true;
    if (std::strncmp(argv[i], "--worst=", 8) == 0) worst = std::atoi(argv[i] + 8);
    // The commas at both ends let a name be looked up as ",name,", which matches whole names and
    // not parts of them.
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = std::string(",") + (argv[i] + 7) + ",";
  }
  std::mt19937_64 rng(11);
  const Zipf zipf(kVocab);
  // The middle of the 32 to 120 terms a row can have.
  double mean_terms = 76.0;
  std::vector<float> idf(kVocab);
  for (uint32_t t = 0; t < kVocab; ++t) {
    const double p = (zipf.cdf[t] - (t ? zipf.cdf[t - 1] : 0.0));
    // Estimated share of rows holding term t: one minus the chance that 76 independent draws all
    // miss it. Rows really draw without repeats, so this is an approximation.
    const double df = 1.0 - std::pow(1.0 - p, mean_terms);
    // The BM25 idf with counts divided by the row count. A share of 0.5 gives log(2), about 0.69,
    // and log1p keeps the weight positive even for terms in nearly every row.
    idf[t] = static_cast<float>(std::log1p((1.0 - df + 0.5 / rows) / (df + 0.5 / rows)));
  }
  std::vector<uint32_t> slot_of(rows);
  std::iota(slot_of.begin(), slot_of.end(), 0u);
  std::shuffle(slot_of.begin(), slot_of.end(), rng);
  korvane::storage::InlinePostings postings;
  // Counts failures before a success, so it starts at 0 and averages about 0.67; the 1 added below
  // makes every frequency at least 1.
  std::geometric_distribution<int> tf_dist(0.6);
  uint64_t total = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    // The remainder is 0 to 88, which gives 32 to 120 terms.
    const uint32_t c = 32 + static_cast<uint32_t>(rng() % 89);
    for (uint32_t t : zipf.distinct(rng, c)) {
      const double tf = 1 + tf_dist(rng);
      // Saturating frequency: tf = 1 leaves the idf unchanged, tf = 3 multiplies it by about 1.57,
      // and the factor stays below 2.2.
      postings[t].push_back({slot_of[r], static_cast<float>(idf[t] * tf * 2.2 / (tf + 1.2))});
      ++total;
    }
  }
  std::vector<std::vector<SparseTerm>> queries;
  for (uint32_t q = 0; q < n_queries; ++q) {
    std::vector<SparseTerm> query;
    const uint32_t len = 16 + static_cast<uint32_t>(rng() % 25);
    while (query.size() < len) {
      const uint32_t t = zipf_queries ? zipf.draw(rng) : static_cast<uint32_t>(rng() % kVocab);
      bool seen = false;
      for (const SparseTerm& e : query) seen |= e.term == t;
      if (!seen) query.push_back({t, 1.0f});
    }
    queries.push_back(query);
  }
  const sparse::MainPostings main(std::move(postings));
  sparse::SparseSource src;
  // The source keeps a pointer, so main must outlive every search below.
  src.main = &main;
  src.main_count = rows;

  // Indexed by the numeric value of the strategy, so the order here must follow the enumerator
  // values.
  const char* const names[] = {"auto", "term_at_a_time", "maxscore", "ranges", "exhaustive_hash"};
  for (sparse::SparseStrategy strategy :
       {sparse::SparseStrategy::kAuto, sparse::SparseStrategy::kTermAtATime,
        sparse::SparseStrategy::kMaxScore, sparse::SparseStrategy::kRanges,
        sparse::SparseStrategy::kExhaustive}) {
    const std::string name = names[static_cast<int>(strategy)];
    if (!only.empty() && only.find("," + name + ",") == std::string::npos) continue;
    // Warm-up pass: prepares every named term once.
    const double cold_start = thread_cpu_seconds();
    for (const auto& q : queries) bench::keep(sparse::sparse_top_k(src, q, 10, strategy));
    // Seconds for the whole pass, unlike the per-query latencies below.
    const double cold = thread_cpu_seconds() - cold_start;
    std::vector<double> best;
    std::vector<sparse::SparseTopKStats> best_stats;
    double rows_scored = 0, postings_read = 0, steps = 0;
    for (int run = 0; run < std::max(1, o.runs / 2); ++run) {
      std::vector<double> lat;
      std::vector<sparse::SparseTopKStats> lat_stats;
      rows_scored = postings_read = 0;
      for (const auto& q : queries) {
        sparse::SparseTopKStats stats;
        const double start = thread_cpu_seconds();
        bench::keep(sparse::sparse_top_k(src, q, 10, strategy, &stats));
        lat.push_back(thread_cpu_seconds() - start);
        lat_stats.push_back(stats);
        rows_scored += static_cast<double>(stats.rows_scored);
        postings_read += static_cast<double>(stats.postings_read);
        steps += static_cast<double>(stats.steps);
      }
      // Keeps one whole run, the one with the lowest total, instead of each query's minimum, so
      // latencies and counters belong together.
      if (best.empty() || std::accumulate(lat.begin(), lat.end(), 0.0) <
                              std::accumulate(best.begin(), best.end(), 0.0)) {
        best = lat;
        best_stats = lat_stats;
      }
    }
    if (worst > 0) {
      std::vector<uint32_t> order(best.size());
      // Sorts query numbers and leaves best alone, because the same number also indexes queries
      // and best_stats.
      std::iota(order.begin(), order.end(), 0u);
      std::sort(order.begin(), order.end(),
                [&](uint32_t a, uint32_t b) { return best[a] > best[b]; });
      for (uint32_t i = 0; i < std::min<uint32_t>(worst, order.size()); ++i) {
        const uint32_t qi = order[i];
        std::string lens;
        for (const SparseTerm& t : queries[qi]) {
          const size_t len = main.main_postings(t.term).size();
          // Names only long posting lists, as term:length, since they are the likely cause of a
          // slow query.
          if (len > 4096) lens += " " + std::to_string(t.term) + ":" + std::to_string(len);
        }
        std::printf("  %s q%u %.3f ms terms=%zu scored=%llu read=%llu long:%s\n",
                    name.c_str(), qi, best[qi] * 1e3, queries[qi].size(),
                    static_cast<unsigned long long>(best_stats[qi].rows_scored),
                    static_cast<unsigned long long>(best_stats[qi].postings_read), lens.c_str());
      }
    }
    // This breaks the link between position and query number, so the listing of slowest queries
    // has to come first. With 300 queries the p50 is then entry 150 and the p99 entry 297.
    std::sort(best.begin(), best.end());
    const double mean = std::accumulate(best.begin(), best.end(), 0.0) / best.size();
    bench::report(o, "sparse_topk_" + name,
                  {{"rows", std::to_string(rows)},
                   {"postings", std::to_string(total)},
                   {"mean_ms", bench::fmt(mean * 1e3)},
                   {"p50_ms", bench::fmt(best[best.size() / 2] * 1e3)},
                   {"p99_ms", bench::fmt(best[best.size() * 99 / 100] * 1e3)},
                   {"cold_pass_s", bench::fmt(cold)},
                   {"rows_scored", bench::fmt(rows_scored / queries.size())},
                   {"postings_read", bench::fmt(postings_read / queries.size())},
                   {"ranges_read", bench::fmt(steps / queries.size())}});
    // A tiny run stops after the first strategy other than auto that --only did not skip.
    if (o.tiny && strategy != sparse::SparseStrategy::kAuto) break;
  }
  return 0;
}
