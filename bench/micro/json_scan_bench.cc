// Throughput of the JSON scan variants on string-heavy and structure-heavy inputs, beside
// memchr over the same bytes (a lower bound on what touching every byte costs).
// Usage: json_scan_bench [megabytes]   (default 100; the median of 5 runs is reported)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ivf_rabitq/base/cpu_features.h"
#include "ivf_rabitq_py/json_scan.h"

namespace {

using korvane::py::JsonScanKernels;

// Records of one long string value each, with an escaped quote now and then.
std::string string_heavy(size_t n_bytes) {
  std::mt19937_64 rng(1);
  std::string s = "[";
  while (s.size() < n_bytes) {
    s += "{\"text\": \"";
    const size_t words = 20 + rng() % 40;
    for (size_t w = 0; w < words; ++w) {
      s.append(3 + rng() % 7, static_cast<char>('a' + rng() % 26));
      s += (rng() % 16 == 0) ? "\\\" " : " ";
    }
    s += "\"},";
  }
  s.resize(n_bytes);
  return s;
}

// Arrays of small numbers: a comma every two or three bytes.
std::string structure_heavy(size_t n_bytes) {
  std::mt19937_64 rng(2);
  std::string s;
  while (s.size() < n_bytes) {
    s += "[";
    for (int i = 0; i < 16; ++i) {
      s += std::to_string(rng() % 100);
      s += ',';
    }
    s += "{\"k\":1}],";
  }
  s.resize(n_bytes);
  return s;
}

template <typename F>
double median_seconds(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

volatile uint64_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 100.0;
  const size_t n_bytes = static_cast<size_t>(std::max(1.0, megabytes * 1e6));
  std::vector<const JsonScanKernels*> variants = {&korvane::py::json_scan_portable_kernels()};
  if (korvane::py::json_scan_avx2_kernels() != nullptr && korvane::cpu_features().avx2 &&
      korvane::cpu_features().pclmul) {
    variants.push_back(korvane::py::json_scan_avx2_kernels());
  }
  std::printf("json_scan: %zu bytes per input, median of 5 runs, selected variant %s\n", n_bytes,
              korvane::py::json_scan_selected_kernels().name);
  const struct {
    const char* name;
    std::string text;
  } inputs[] = {{"string-heavy", string_heavy(n_bytes)},
                {"structure-heavy", structure_heavy(n_bytes)}};
  for (const auto& input : inputs) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.text.data());
    const double memchr_s = median_seconds([&] {
      // A byte that never occurs, so memchr reads everything.
      g_sink = memchr(input.text.data(), 0x01, input.text.size()) != nullptr;
    });
    const double memchr_gbs = n_bytes / memchr_s / 1e9;
    std::printf("%-16s %-9s %7.2f GB/s\n", input.name, "memchr", memchr_gbs);
    for (const JsonScanKernels* k : variants) {
      korvane::py::JsonScanResult r;
      const double s = median_seconds([&] {
        r = k->scan(bytes, n_bytes, 0);
        g_sink = r.commas;
      });
      const double gbs = n_bytes / s / 1e9;
      std::printf("%-16s %-9s %7.2f GB/s  %5.2fx memchr  (commas %llu openers %llu colons %llu)\n",
                  input.name, k->name, gbs, gbs / memchr_gbs,
                  static_cast<unsigned long long>(r.commas),
                  static_cast<unsigned long long>(r.openers),
                  static_cast<unsigned long long>(r.colons));
    }
  }
  return 0;
}
