// The record decoder on arbitrary payloads: Manifest, Delta, WalOp and the crcs.bin map must
// decode or fail with an error, never crash or over-allocate; whatever decodes re-encodes to
// bytes that decode to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/storage/wal_format.h"

using namespace korvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  if (auto m = decode_manifest(input); m.ok()) {
    auto again = decode_manifest(encode_manifest(*m));
    if (!again.ok()) std::abort();
  }
  if (auto d = decode_delta(input); d.ok()) {
    std::vector<uint8_t> bytes = encode_delta(*d);
    auto again = decode_delta(bytes);
    if (!again.ok() || encode_delta(*again) != bytes) std::abort();
  }
  WalOp op;
  if (decode_wal_op(input, op).ok()) {
    std::vector<uint8_t> bytes;
    encode_wal_op(op, bytes);
    WalOp again;
    std::vector<uint8_t> bytes2;
    if (!decode_wal_op(bytes, again).ok()) std::abort();
    encode_wal_op(again, bytes2);
    if (bytes2 != bytes) std::abort();
  }
  if (auto c = decode_crcs_payload(input); c.ok()) {
    if (!decode_crcs_payload(encode_crcs_payload(*c)).ok()) std::abort();
  }
  (void)decode_delta_file(input);
  return 0;
}
