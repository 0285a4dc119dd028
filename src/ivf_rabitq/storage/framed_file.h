// Small files framed as a 4-byte magic, the u32 CRC-32 of the payload and the payload
// (manifest.bin, crcs.bin, delta.bin, deleted.bin; format.bin has the same shape with a
// 4-byte payload). Layout: docs/formats.md, "Framed files".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::storage {

inline constexpr std::string_view kFormatMagic = "KRFV";
inline constexpr std::string_view kManifestMagic = "KRMF";
inline constexpr std::string_view kCrcsMagic = "KRCR";
inline constexpr std::string_view kDeltaMagic = "KRDL";
inline constexpr std::string_view kDeletedMagic = "KRDB";
inline constexpr size_t kFrameHeaderBytes = 8;

// magic ++ crc32(payload) ++ payload.
std::vector<uint8_t> frame_payload(std::string_view magic, std::span<const uint8_t> payload);

// Why a frame was refused. Each file words its own message, so the check only classifies.
enum class FrameFault {
  kNone,
  kHeader,    // shorter than the 8-byte header, or the magic differs
  kChecksum,  // the payload's CRC-32 differs from the stored one
};

struct Unframed {
  FrameFault fault = FrameFault::kNone;
  std::span<const uint8_t> payload;  // valid only when fault == kNone; points into the input
};

Unframed unframe_payload(std::span<const uint8_t> file, std::string_view magic);

}  // namespace korvane::storage
