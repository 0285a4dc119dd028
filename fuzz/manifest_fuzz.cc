// The segment header files as open reads them: format.bin, manifest.bin (with the structure
// check) and crcs.bin. Each must give a value or its error.
#include <cstdint>
#include <span>

#include "ivf_rabitq/storage/manifest.h"

using namespace korvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  (void)decode_format_file(input, "/fuzz");
  if (auto m = decode_manifest_file(input); m.ok()) {
    (void)manifest_structure_ok(*m, true);
    (void)manifest_structure_ok(*m, false);
  }
  (void)decode_crcs_file(input);
  return 0;
}
