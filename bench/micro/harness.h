// A tiny timing harness for the micro-benchmarks: median of N runs, one printed line per
// measurement (a readable table row, or a JSON object with --json), and the machine's
// streaming read bandwidth as the ceiling to compare memory-bound kernels against.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::bench {

struct Options {
  bool json = false;
  bool tiny = false;  // CI smoke run: small sizes, one repetition
  int runs = 5;
};

inline Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) o.json = true;
    if (std::strcmp(argv[i], "--tiny") == 0) o.tiny = true;
    if (std::strncmp(argv[i], "--runs=", 7) == 0) o.runs = std::max(1, std::atoi(argv[i] + 7));
  }
  if (const char* t = std::getenv("KORVANE_BENCH_TINY"); t && *t && *t != '0') o.tiny = true;
  if (o.tiny) o.runs = 1;
  return o;
}

// Median wall time of `runs` calls of fn, in seconds.
template <typename Fn>
double median_seconds(int runs, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    const auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The best of `runs` calls of fn in CPU seconds of the calling thread: on a shared machine
// the wall clock counts other processes' time slices, the thread's CPU clock does not.
template <typename Fn>
double best_thread_cpu_seconds(int runs, Fn&& fn) {
  double best = 0.0;
  for (int i = 0; i < runs; ++i) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    fn();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double s = static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
    if (i == 0 || s < best) best = s;
  }
  return best;
}

// Keeps a value alive so the optimiser cannot drop the work that produced it.
template <typename T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// One result line. `fields` is a list of (name, value) pairs already formatted.
inline void report(const Options& o, const std::string& bench,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  if (o.json) {
    std::string line = "{\"bench\":\"" + bench + "\"";
    for (const auto& [k, v] : fields) {
      const bool numeric =
          !v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-');
      line += ",\"" + k + "\":" + (numeric ? v : "\"" + v + "\"");
    }
    std::printf("%s}\n", line.c_str());
  } else {
    std::printf("%-10s", bench.c_str());
    for (const auto& [k, v] : fields) std::printf("  %s=%s", k.c_str(), v.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

inline std::string fmt(double v, const char* f = "%.4g") {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, v);
  return buf;
}

// Streaming read bandwidth of one core in GB/s: the median of several sums over a buffer
// much larger than the caches.
inline double read_bandwidth_gbps(const Options& o) {
  const size_t bytes = o.tiny ? (size_t{16} << 20) : (size_t{1} << 30);
  std::vector<uint64_t> buf(bytes / 8);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = i;
  uint64_t sink = 0;
  const double s = median_seconds(o.runs, [&] {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i + 4 <= buf.size(); i += 4) {
      a += buf[i];
      b += buf[i + 1];
      c += buf[i + 2];
      d += buf[i + 3];
    }
    sink += a + b + c + d;
  });
  keep(sink);
  return static_cast<double>(bytes) / s / 1e9;
}

}  // namespace korvane::bench
