// The portable JSON scan (the reference every variant must match) and the once-per-process
// choice of variant.
#include "ivf_rabitq_py/json_scan.h"

#include <bit>
#include <cstring>

#include "ivf_rabitq/base/cpu_features.h"

namespace korvane::py {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Bytes of `word` equal to zero get their high bit set. Bits above the lowest true zero byte
// may be false positives (borrows), but the lowest set bit is always exact, which is all the
// search below uses.
inline uint64_t zero_bytes(uint64_t word) { return (word - kOnes) & ~word & kHighs; }

// Index of the first backslash or double quote in data[from, len), or `len` if none. Eight
// bytes at a time, so a long string costs a few operations per word instead of per byte.
size_t find_quote_or_backslash(const uint8_t* data, size_t from, size_t len) {
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= len; i += 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      const uint64_t hits = zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
      if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits) / 8);
    }
  }
  for (; i < len; ++i) {
    if (data[i] == '"' || data[i] == '\\') return i;
  }
  return len;
}

JsonScanResult scan_portable(const uint8_t* data, size_t len, uint8_t state) {
  JsonScanResult r;
  // Bit 1 only means something inside a string; any other bits are not states.
  state = (state & 1) ? (state & 3) : 0;
  size_t i = 0;
  while (i < len) {
    if (state == kJsonOutsideString) {
      // Branch-free counting: in structure-heavy text the byte classes alternate too
      // irregularly for a switch to be predicted. '[' | 0x20 and '{' | 0x20 are both '{',
      // and no other byte maps there.
      while (i < len) {
        const uint8_t c = data[i++];
        r.commas += c == ',';
        r.colons += c == ':';
        r.openers += (c | 0x20) == '{';
        if (c == '"') {
          state = kJsonInString;
          break;
        }
      }
    } else if (state == kJsonInStringEscaped) {
      ++i;  // the escaped byte, whatever it is
      state = kJsonInString;
    } else {
      const size_t hit = find_quote_or_backslash(data, i, len);
      if (hit == len) break;  // the text ends inside the string
      state = data[hit] == '"' ? kJsonOutsideString : kJsonInStringEscaped;
      i = hit + 1;
    }
  }
  r.state = state;
  return r;
}

const JsonScanKernels kPortable{"portable", &scan_portable};

}  // namespace

const JsonScanKernels& json_scan_portable_kernels() { return kPortable; }

const JsonScanKernels& json_scan_selected_kernels() {
  static const JsonScanKernels& selected = []() -> const JsonScanKernels& {
    // cpu_features() reports nothing under KORVANE_PORTABLE_ONLY, so that build lands here
    // on the portable scan.
    const CpuFeatures& cpu = cpu_features();
    const JsonScanKernels* avx2 = json_scan_avx2_kernels();
    if (avx2 != nullptr && cpu.avx2 && cpu.pclmul) return *avx2;
    return kPortable;
  }();
  return selected;
}

JsonScanResult scan_json_bytes(const uint8_t* data, size_t len, uint8_t state) {
  static const JsonScanFn scan = json_scan_selected_kernels().scan;
  return scan(data, len, state);
}

}  // namespace korvane::py
