// The strict portable-bitmap reader. Whatever it accepts must be a well-formed bitmap that
// CRoaring can optimize, serialize and that parses back equal; deleted.bin framing on top.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ivf_rabitq/storage/roaring.h"

using namespace korvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  (void)decode_deleted_file(input);
  auto parsed = parse_roaring_portable(input);
  if (!parsed.ok()) return 0;
  Tombstones t = std::move(parsed).value();
  const uint64_t cardinality = t.cardinality();
  t.run_optimize();
  auto again = parse_roaring_portable(t.serialize_portable());
  if (!again.ok() || !(*again == t) || again->cardinality() != cardinality) std::abort();
  if (cardinality != 0 && !t.contains(*t.maximum())) std::abort();
  return 0;
}
