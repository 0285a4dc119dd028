// CRC-32 throughput: each variant (libdeflate, 512-bit folding) and the dispatched function on a
// 256 MiB buffer (memory-bound: compare with the read bandwidth printed beside it) and on a
// 1 MiB buffer that stays in cache (the kernel's own speed, what file_crc's 64 KiB chunks
// see), plus the dispatched function streamed in 64 KiB chunks. GB/s, median of 5.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/crc32.h"

namespace {

using namespace korvane::bench;
using namespace korvane::storage;

void run(const Options& o, size_t size) {
  std::vector<uint8_t> data(size);
  korvane::XorShift64 rng(1);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng.next());
  // Small buffers are timed over several passes so each measurement lasts long enough.
  const size_t passes = std::max<size_t>(1, (size_t{256} << 20) / size / (o.tiny ? 64 : 1));
  auto gbps = [&](auto&& fn) {
    uint32_t sink = 0;
    const double s = median_seconds(o.runs, [&] {
      for (size_t i = 0; i < passes; ++i) sink ^= fn();
    });
    keep(sink);
    return fmt(static_cast<double>(size) * static_cast<double>(passes) / s / 1e9, "%.2f");
  };
  std::vector<std::pair<std::string, std::string>> fields = {
      {"bytes", std::to_string(size)},
      {"libdeflate_gbps", gbps([&] { return crc32_extend_libdeflate(0, data.data(), size); })},
  };
  if (crc32_avx512_supported()) {
    fields.emplace_back("avx512_gbps",
                        gbps([&] { return crc32_extend_avx512(0, data.data(), size); }));
  }
  fields.emplace_back("dispatched_gbps", gbps([&] { return crc32(data); }));
  fields.emplace_back("chunked_64k_gbps", gbps([&] {
                        uint32_t crc = 0;
                        for (size_t at = 0; at < size; at += kFileCrcChunkBytes) {
                          crc = crc32_extend(crc, data.data() + at,
                                             std::min(kFileCrcChunkBytes, size - at));
                        }
                        return crc;
                      }));
  report(o, "crc32", fields);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  report(o, "read_bw", {{"gbps", fmt(read_bandwidth_gbps(o), "%.2f")}});
  run(o, o.tiny ? (size_t{8} << 20) : (size_t{256} << 20));
  run(o, size_t{1} << 20);
  return 0;
}
