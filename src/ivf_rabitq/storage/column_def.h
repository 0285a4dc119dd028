// ColumnDef: one typed metadata column, as kept in the manifest's column list and in memory.
// Encoded (docs/formats.md, "ColumnDef") as: name (string), is_numeric (bool), dict (map of
// string to u32). Lives in storage because the manifest record carries it; the metadata layer
// gives it meaning.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace korvane::storage {

inline constexpr uint32_t kMissingCode = 0xFFFFFFFFu;

struct ColumnDef {
  std::string name;         // the top-level metadata field this column holds
  bool is_numeric = false;  // float64 per row when true, u32 dictionary code per row when false
  // String columns only: key text -> code. Codes are dense, in insertion order from 0.
  std::unordered_map<std::string, uint32_t> dict;

  bool operator==(const ColumnDef&) const = default;
};

}  // namespace korvane::storage
