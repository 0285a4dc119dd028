// Fuzz target for the JSON scan: every variant this CPU runs must agree with the portable
// scan and with a plain byte walk, and a scan split in two must agree with the whole.
// Input: byte 0 picks the start state, byte 1 the cut point, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ivf_rabitq/base/cpu_features.h"
#include "ivf_rabitq_py/json_scan.h"

namespace {

using korvane::py::JsonScanKernels;
using korvane::py::JsonScanResult;

JsonScanResult walk_bytes(const uint8_t* p, size_t len, uint8_t state) {
  JsonScanResult r;
  state = (state & 1) ? (state & 3) : 0;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = p[i];
    if (state == 3) {
      state = 1;
    } else if (state == 1) {
      if (c == '"') state = 0;
      if (c == '\\') state = 3;
    } else if (c == '"') {
      state = 1;
    } else if (c == ',') {
      ++r.commas;
    } else if (c == ':') {
      ++r.colons;
    } else if (c == '[' || c == '{') {
      ++r.openers;
    }
  }
  r.state = state;
  return r;
}

bool same(const JsonScanResult& a, const JsonScanResult& b) {
  return a.commas == b.commas && a.openers == b.openers && a.colons == b.colons &&
         a.state == b.state;
}

// Each piece gets its own exactly sized allocation, so a read past its end trips ASan
// instead of landing in the next piece.
JsonScanResult scan_copy(const JsonScanKernels& k, const uint8_t* p, size_t len, uint8_t state) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
  if (len != 0) std::memcpy(copy.get(), p, len);
  return k.scan(len == 0 ? nullptr : copy.get(), len, state);
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t state = data[0] & 3;
  const uint8_t cut_byte = data[1];
  const uint8_t* text = data + 2;
  const size_t len = size - 2;
  const size_t cut = len * cut_byte / 255;

  const JsonScanResult want = walk_bytes(text, len, state);
  const JsonScanKernels* variants[] = {&korvane::py::json_scan_portable_kernels(), nullptr};
  const korvane::CpuFeatures& cpu = korvane::cpu_features();
  if (cpu.avx2 && cpu.pclmul) variants[1] = korvane::py::json_scan_avx2_kernels();
  for (const JsonScanKernels* k : variants) {
    if (k == nullptr) continue;
    check(same(scan_copy(*k, text, len, state), want));
    const JsonScanResult a = scan_copy(*k, text, cut, state);
    const JsonScanResult b = scan_copy(*k, text + cut, len - cut, a.state);
    const JsonScanResult joined{a.commas + b.commas, a.openers + b.openers, a.colons + b.colons,
                                b.state};
    check(same(joined, want));
  }
  return 0;
}
