// WAL throughput for 128-d adds with 100-byte metadata (100,000 records; 2,000 with --tiny):
// appends without sync (records/s, one append_op per record on an append-mode file) and replay
// of the same log into a callback (MB/s), from memory and from the file. Median of 5.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/wal_format.h"

// Prepares all records in memory, writes them to a log in a scratch directory, and replays that
// log in two ways. The file left by the last append run is the input of both replays, so the order
// of the three measurements matters. Any failed step aborts the process.
int main(int argc, char** argv) {
  using namespace korvane::bench;
  using korvane::storage::WalOp;
  const Options o = parse_options(argc, argv);
  const size_t n = o.tiny ? 2000 : 100000;
  constexpr size_t kDim = 128;
  auto& fs = korvane::platform::default_file_system();
  // The process id keeps runs going on at the same time apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvane_wal_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::vector<WalOp> ops(n);
  for (size_t i = 0; i < n; ++i) {
    ops[i].id = "row-" + std::to_string(i);
    ops[i].vector.assign(kDim, static_cast<float>(i % 97) * 0.25f);
    ops[i].metadata = R"({"category":"c)" + std::to_string(i % 50) + R"(","price":)" +
                      std::to_string(i % 1000) + R"(,"tags":["alpha","beta","gamma"]})";
    // Pads with spaces, which JSON allows after the closing brace. Record 999 has 62 bytes of text
    // and gets 38 spaces.
    ops[i].metadata.resize(100, ' ');
  }

  const double append_s = median_seconds(o.runs, [&] {
    // The file is opened for appending, so without this each run would add to the previous log and
    // inflate its size.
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
  // Touches each decoded vector so the replay has a visible result; the sum itself is not
  // reported.
  auto sink = [&](const WalOp& op) {
    seen += op.vector.size();
    return korvane::Status();
  };
  const double scan_s = median_seconds(o.runs, [&] {
    // The log was read beforehand, so this time leaves out file access.
    if (!korvane::storage::scan_wal(*log, kDim, sink).ok()) std::abort();
  });
  const double file_s = median_seconds(o.runs, [&] {
    if (!korvane::storage::replay_wal_file(fs, dir, kDim, sink).ok()) std::abort();
  });
  std::filesystem::remove_all(dir);
  keep(seen);

  report(o, "wal", {{"records", std::to_string(n)},
                    {"log_mb", fmt(mb, "%.1f")},
                    {"append_records_per_s", fmt(static_cast<double>(n) / append_s, "%.0f")},
                    {"replay_mem_mb_per_s", fmt(mb / scan_s, "%.0f")},
                    {"replay_file_mb_per_s", fmt(mb / file_s, "%.0f")}});
  return 0;
}
