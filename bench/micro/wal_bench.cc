// WAL throughput for 128-d adds with 100-byte metadata (default 100000 records; first argument:
// records): appends without sync (records/s, one append_op per record on an append-mode file)
// and replay of the same log into a callback (MB/s), in memory and from the file. Median of 5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/wal_format.h"

namespace {

using korvane::storage::WalOp;

template <typename Fn>
double median_seconds(Fn&& fn) {
  std::vector<double> secs;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(secs.begin(), secs.end());
  return secs[2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  constexpr size_t kDim = 128;
  auto& fs = korvane::platform::default_file_system();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvane_wal_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::vector<WalOp> ops(n);
  for (size_t i = 0; i < n; ++i) {
    ops[i].id = "row-" + std::to_string(i);
    ops[i].vector.assign(kDim, static_cast<float>(i % 97) * 0.25f);
    ops[i].metadata = R"({"category":"c)" + std::to_string(i % 50) + R"(","price":)" +
                      std::to_string(i % 1000) + R"(,"tags":["alpha","beta","gamma"]})";
    ops[i].metadata.resize(100, ' ');
  }

  const double append_secs = median_seconds([&] {
    std::filesystem::remove(dir / "wal.bin");
    auto wal = fs.open_writable(dir / "wal.bin", /*append=*/true);
    if (!wal.ok()) std::abort();
    for (const WalOp& op : ops) {
      if (!korvane::storage::append_op(**wal, op).ok()) std::abort();
    }
    (void)(*wal)->close();
  });

  auto log = fs.read_file(dir / "wal.bin");
  if (!log.ok()) std::abort();
  const double mb = static_cast<double>(log->size()) / 1e6;
  size_t seen = 0;
  auto sink = [&](const WalOp& op) {
    seen += op.vector.size();
    return korvane::Status();
  };
  const double scan_secs = median_seconds([&] {
    if (!korvane::storage::scan_wal(*log, kDim, sink).ok()) std::abort();
  });
  const double file_secs = median_seconds([&] {
    if (!korvane::storage::replay_wal_file(fs, dir, kDim, sink).ok()) std::abort();
  });
  std::filesystem::remove_all(dir);

  std::printf("{\"bench\": \"wal\", \"records\": %zu, \"log_mb\": %.1f, \"append_records_per_s\": "
              "%.0f, \"replay_mem_mb_per_s\": %.0f, \"replay_file_mb_per_s\": %.0f}\n",
              n, mb, static_cast<double>(n) / append_secs, mb / scan_secs, mb / file_secs);
  return seen == 0 ? 1 : 0;
}
