// The WAL replay scanner over an arbitrary log image. The first byte picks the index dimension;
// every op handed over must be an Add of exactly that many values or a Delete, and the scan
// must stop inside the image.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ivf_rabitq/storage/wal_format.h"

using namespace korvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t dim = data[0] % 9;
  std::span<const uint8_t> log(data + 1, size - 1);
  auto scan = scan_wal(log, dim, [&](const WalOp& op) {
    if (op.kind == WalOp::Kind::kAdd && op.vector.size() != dim) std::abort();
    return korvane::Status();
  });
  if (!scan.ok() || scan->wal_len > log.size()) std::abort();
  return 0;
}
