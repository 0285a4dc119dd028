// Counting of commas, container openers and colons outside quoted strings in JSON bytes:
// the byte-level core of scan_json_chunk, scan_json_text and scan_json_texts. No Python here.
//
// The scan tracks only whether the current byte is inside a string; it never parses or
// validates JSON. Its state is two bits: bit 0 set means inside a string, bit 1 (only ever
// together with bit 0) means the previous byte inside the string was a backslash that
// escapes the next byte. Outside a string a backslash is an ordinary, ignored byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::py {

// Scanner states. 2 (an escape pending outside a string) is meaningless and reads as 0.
inline constexpr uint8_t kJsonOutsideString = 0;
inline constexpr uint8_t kJsonInString = 1;
inline constexpr uint8_t kJsonInStringEscaped = 3;

struct JsonScanResult {
  uint64_t commas = 0, openers = 0, colons = 0;
  uint8_t state = 0;
};

// Counts commas, openers ('[' and '{') and colons outside quoted strings in data[0, len),
// starting from `state` (0 outside a string, 1 inside, 3 inside with an escape pending;
// the caller maps 2 to 0 and validates the range). Returns the counts and the next state,
// always 0, 1 or 3. Scanning consecutive pieces of a text, each from the state the previous
// one returned, gives the same totals as scanning the whole. `data` may be null when `len`
// is 0. Reads only data[0, len); thread-safe; uses the variant selected for this process.
JsonScanResult scan_json_bytes(const uint8_t* data, size_t len, uint8_t state);

// One implementation of the scan. Every variant returns exactly what the portable one does,
// for every input and start state.
using JsonScanFn = JsonScanResult (*)(const uint8_t* data, size_t len, uint8_t state);
struct JsonScanKernels {
  const char* name;
  JsonScanFn scan;
};

// The reference: a byte walk outside strings and a word-at-a-time search for the next
// backslash or quote inside them. Runs on every CPU.
const JsonScanKernels& json_scan_portable_kernels();
// 64-byte blocks classified with AVX2, the in-string mask by carry-less prefix XOR. Needs
// `cpu_features().avx2` and `.pclmul`; null when this build has no such variant (not x86-64).
const JsonScanKernels* json_scan_avx2_kernels();
// The variant scan_json_bytes uses: chosen once per process from cpu_features(), so the
// portable one under KORVANE_PORTABLE_ONLY.
const JsonScanKernels& json_scan_selected_kernels();

}  // namespace korvane::py
