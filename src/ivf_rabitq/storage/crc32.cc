// CRC-32 backed by libdeflate, which picks its fastest routine for this CPU at run time
// (carry-less multiply folding where available). Measured on our machines it is the fastest
// implementation in reach, so there is no second accelerated path here.
#include "ivf_rabitq/storage/crc32.h"

#include <libdeflate.h>

namespace korvane::storage {

uint32_t crc32_extend(uint32_t crc, const void* data, size_t size) {
  if (size == 0) return crc;
  return libdeflate_crc32(crc, data, size);
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  return crc32_extend(0, bytes.data(), bytes.size());
}

uint32_t crc32_reference(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace korvane::storage
