// CRC-32 throughput on one large buffer (default 256 MiB; first argument: MiB): each variant on
// the whole buffer, and the dispatched function streamed in the 64 KiB chunks file_crc uses.
// Prints the median of 5 runs in GB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/storage/crc32.h"

namespace {

template <typename Fn>
double median_gbps(size_t bytes, Fn&& fn) {
  std::vector<double> rates;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
    rates.push_back(static_cast<double>(bytes) / secs.count() / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const size_t size = mib << 20;
  std::vector<uint8_t> data(size);
  korvane::XorShift64 rng(1);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng.next();
    std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, data.data() + i);
  }
  volatile uint32_t sink = 0;
  using namespace korvane::storage;
  const double libdeflate =
      median_gbps(size, [&] { sink = crc32_extend_libdeflate(0, data.data(), size); });
  const double avx512 = crc32_avx512_supported()
      ? median_gbps(size, [&] { sink = crc32_extend_avx512(0, data.data(), size); })
      : 0.0;
  const double whole = median_gbps(size, [&] { sink = crc32(data); });
  const double chunked = median_gbps(size, [&] {
    uint32_t crc = 0;
    for (size_t at = 0; at < size; at += 64 * 1024) {
      crc = korvane::storage::crc32_extend(crc, data.data() + at, std::min<size_t>(64 * 1024, size - at));
    }
    sink = crc;
  });
  std::printf("{\"bench\": \"crc32\", \"mib\": %zu, \"libdeflate_gbps\": %.2f, "
              "\"avx512_gbps\": %.2f, \"dispatched_gbps\": %.2f, \"chunked_64k_gbps\": %.2f}\n",
              mib, libdeflate, avx512, whole, chunked);
  (void)sink;
  return 0;
}
