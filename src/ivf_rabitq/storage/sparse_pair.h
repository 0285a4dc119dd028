// The two (u32, f32) pairs of sparse data: a row's (term, weight) and a term's (slot, weight).
// Both are encoded as a tuple of u32 then f32, 8 bytes (docs/formats.md, "Record encoding"),
// which is exactly their in-memory layout, so sequences of them copy in bulk.
#pragma once

#include <cstdint>
#include <type_traits>

namespace korvane::storage {

struct SparseTerm {
  uint32_t term = 0;
  float weight = 0.0f;
  static constexpr bool kPackedRecord = true;
  bool operator==(const SparseTerm&) const = default;
};

struct SparsePosting {
  uint32_t slot = 0;  // a main-row slot, or a delta row number in the delta inverted map
  float weight = 0.0f;
  static constexpr bool kPackedRecord = true;
  bool operator==(const SparsePosting&) const = default;
};

static_assert(sizeof(SparseTerm) == 8 && std::is_trivially_copyable_v<SparseTerm>);
static_assert(sizeof(SparsePosting) == 8 && std::is_trivially_copyable_v<SparsePosting>);

}  // namespace korvane::storage
