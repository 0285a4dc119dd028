// Deterministic helpers shared by every layer: the 64-bit FNV-1a id hash and the xorshift
// generator behind rotation signs, k-means sampling and calibration samples.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// 64-bit FNV-1a over the id's UTF-8 bytes; stored in idhash.bin, so it may never change.
inline uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = kFnvOffsetBasis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// 64-bit xorshift (13, 7, 17). Results feed on-disk data (rotation signs), so the sequence
// for a given seed is part of the format.
class XorShift64 {
 public:
  explicit XorShift64(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

}  // namespace korvane
