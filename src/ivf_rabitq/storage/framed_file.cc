// Framing of the small files (docs/formats.md, "Framed files").
#include "ivf_rabitq/storage/framed_file.h"

#include <cstring>

#include "ivf_rabitq/storage/crc32.h"

namespace korvane::storage {

std::vector<uint8_t> frame_payload(std::string_view magic, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kFrameHeaderBytes + payload.size());
  // Copies four bytes whatever the length of `magic`, so callers must pass at least that many.
  std::memcpy(out.data(), magic.data(), 4);
  const uint32_t crc = crc32(payload);
  std::memcpy(out.data() + 4, &crc, 4);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderBytes, payload.data(), payload.size());
  return out;
}

Unframed unframe_payload(std::span<const uint8_t> file, std::string_view magic) {
  // The size test comes first because the comparison and the checksum read below both need those
  // bytes to exist.
  if (file.size() < kFrameHeaderBytes || std::memcmp(file.data(), magic.data(), 4) != 0) {
    return {FrameFault::kHeader, {}};
  }
  uint32_t stored;
  std::memcpy(&stored, file.data() + 4, 4);
  std::span<const uint8_t> payload = file.subspan(kFrameHeaderBytes);
  if (crc32(payload) != stored) return {FrameFault::kChecksum, {}};
  return {FrameFault::kNone, payload};
}

}  // namespace korvane::storage
