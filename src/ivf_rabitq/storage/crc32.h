// CRC-32 of IEEE 802.3 / zlib (reflected polynomial 0xEDB88320, initial value and final XOR
// all ones): the checksum of every framed file, WAL record and crcs.bin entry
// (docs/formats.md, "Checksums").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::storage {

// CRC-32 of `bytes`.
uint32_t crc32(std::span<const uint8_t> bytes);

// Continues a CRC: crc32_extend(crc32(a), b) == crc32(a ++ b). Start from 0.
uint32_t crc32_extend(uint32_t crc, const void* data, size_t size);

// The CRC of a ++ b from crc32(a), crc32(b) and the length of b (zlib's crc32_combine).
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);
// The CRC of the bytes b, given crc32(a ++ b), crc32(a) and the length of b: the inverse of
// crc32_combine, so a checksum of any range follows from checksums of two prefixes.
uint32_t crc32_of_suffix(uint32_t crc_ab, uint32_t crc_a, uint64_t len_b);

// The variants behind crc32_extend, chosen once per process: libdeflate's (portable; it picks
// its own best routine for the CPU) and 512-bit carry-less folding, faster where the CPU has
// AVX-512 with VPCLMULQDQ. Tests and benchmarks call them directly.
uint32_t crc32_extend_libdeflate(uint32_t crc, const void* data, size_t size);
uint32_t crc32_extend_avx512(uint32_t crc, const void* data, size_t size);
bool crc32_avx512_supported();

// The bit-at-a-time reference, for tests and as the definition of the function.
uint32_t crc32_reference(std::span<const uint8_t> bytes);

}  // namespace korvane::storage
