// train_centroids + assign_all wall time. Reads n x dim little-endian f32 rows from --input
// (bench/e2e/bench_kmeans.py writes them), or generates seeded clustered data.
//   kmeans_bench [--input=FILE --n=N --dim=D] [--k=1000] [--threads=2] [--json] [--tiny]
//                [--check]  (also compares assign_all with the plain single-threaded walk)
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "ivf_rabitq/codec/kernels/kernels.h"
#include "ivf_rabitq/kmeans/kmeans.h"

using namespace korvane;
using bench::fmt;

namespace {

// Times centroid training followed by assignment of every row, then scores the outcome. The rows
// come from a raw float file or from a seeded generator, and the centroids made by the first timed
// call are the input of the second. The thread cap has to be in place before both calls. Loading
// and scoring fall outside the timed part.
std::string arg(int argc, char** argv, const char* name, const std::string& fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The first matching argument wins.
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

// Adds user and system time over all threads of the process, so the figure can exceed wall time:
// two busy threads add about 2 s per second.
double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Each row is a randomly picked centre plus noise. Centres spread with deviation 10 per coordinate
// and the noise with 3, so groups are distinct but can overlap.
std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = g(rng) * 10.0f;
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t t = 0; t < dim; ++t) data[i * dim + t] = centres[c * dim + t] + g(rng) * 3.0f;
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o = bench::parse_options(argc, argv);
  const std::string input = arg(argc, argv, "input", "");
  size_t n = std::stoull(arg(argc, argv, "n", o.tiny ? "20000" : "1000000"));
  const size_t dim = std::stoull(arg(argc, argv, "dim", "128"));
  const size_t k = std::stoull(arg(argc, argv, "k", o.tiny ? "100" : "1000"));
  const size_t threads = std::stoull(arg(argc, argv, "threads", "2"));
  const uint64_t seed = std::stoull(arg(argc, argv, "seed", "42"));

  std::vector<float> data;
  if (!input.empty()) {
    data.resize(n * dim);
    std::ifstream f(input, std::ios::binary);
    // The file has no header, so n and dim must describe it. A short file sets the fail state and
    // ends the run; extra bytes are ignored.
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
    if (!f) {
      std::fprintf(stderr, "kmeans_bench: cannot read %zu x %zu floats from %s\n", n, dim,
                   input.c_str());
      return 1;
    }
  } else {
    // Twice as many true centres as k, so with k = 1000 some centroids must serve several of the
    // 2000 groups. The fixed 7 keeps the data unchanged when --seed varies.
    data = clustered(n, dim, 2 * k, 7);
  }
  // The cap lasts as long as this object lives, so it must stay in scope through both timed calls.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  std::vector<float> centroids;
  std::vector<uint32_t> assign;
  const double cpu0 = cpu_seconds();
  const double train_s = bench::median_seconds(1, [&] {
    centroids = kmeans::train_centroids(data.data(), n, dim, k, seed);
  });
  const double assign_s = bench::median_seconds(1, [&] {
    // Passes the number of centroids training returned, which need not be taken to equal k.
    assign = kmeans::assign_all(data.data(), n, dim, centroids.data(), centroids.size() / dim);
  });
  const double cpu_s = cpu_seconds() - cpu0;
  // Mean squared distance to the assigned centroid: the quality figure beside the speed.
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t t = 0; t < dim; ++t) {
      const double d = data[i * dim + t] - centroids[assign[i] * dim + t];
      sse += d * d;
    }
  }
  // Keeps a skipped comparison distinct from a count of 0.
  std::string mismatches = "unchecked";
  if (std::find(argv + 1, argv + argc, std::string("--check")) != argv + argc) {
    const size_t k_eff = centroids.size() / dim;
    const auto plain =
        kmeans::internal::assign_all_unpruned(data.data(), n, dim, centroids.data(), k_eff);
    size_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff += plain[i] != assign[i];
    mismatches = std::to_string(diff);
  }
  bench::report(o, "kmeans",
                {{"variant", codec::active_kernels().name}, {"n", std::to_string(n)},
                 {"dim", std::to_string(dim)}, {"k", std::to_string(k)},
                 {"threads", std::to_string(threads)}, {"train_s", fmt(train_s)},
                 {"assign_s", fmt(assign_s)}, {"total_s", fmt(train_s + assign_s)},
                 {"cpu_s", fmt(cpu_s)},
                 {"mse", fmt(sse / static_cast<double>(n))},
                 {"assign_mismatches", mismatches}});
  return 0;
}
