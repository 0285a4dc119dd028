// The Delta record (rows added since the last compact) and its file delta.bin.
// Layout: docs/formats.md, "Delta" and "delta.bin".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/delta_column.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::storage {

using platform::FileSystem;
using platform::Path;

// The delta rows, d = ids.size() of them, in slot order n .. n + d - 1.
struct Delta {
  std::vector<uint64_t> codes;      // d x n_bits x words_per_plane words
  std::vector<float> factors;       // 4 x d
  std::vector<uint8_t> int8_rows;   // (dim + 1) x d: dim bytes then the scale byte, per row
  std::vector<uint32_t> assign;     // d cluster numbers, each below k
  std::vector<std::string> ids;     // d ids
  // Per numeric / string column of the extended list: the rows' values (delta_column.h).
  // Those of the main columns come from the file with d values each; columns that adds
  // created hold only the values present.
  std::vector<DeltaNumbers> num_cols;
  std::vector<DeltaCodes> str_cols;
  std::vector<std::string> meta_texts;          // 0 or d compact JSON texts
  std::vector<std::vector<SparseTerm>> sparse;  // 0 or d lists of pairs

  size_t count() const { return ids.size(); }
  bool operator==(const Delta&) const = default;
};

std::vector<uint8_t> encode_delta(const Delta& delta);
// Writes only the first `n_num_cols` numeric and `n_str_cols` string column arrays (columns
// that adds created after the build are not in the manifest, so the file leaves them out).
std::vector<uint8_t> encode_delta(const Delta& delta, size_t n_num_cols, size_t n_str_cols);
[[nodiscard]] Result<Delta> decode_delta(std::span<const uint8_t> payload);

// The bytes of delta.bin: "KRDL", CRC-32 of the payload, payload.
std::vector<uint8_t> encode_delta_file(const Delta& delta, size_t n_num_cols, size_t n_str_cols);
// Checks and decodes delta.bin's bytes. An empty file is an empty delta.
[[nodiscard]] Result<Delta> decode_delta_file(std::span<const uint8_t> file);
// Reads dir/delta.bin: nullopt when it does not exist; other read failures are returned.
[[nodiscard]] Result<std::optional<Delta>> read_delta_file(FileSystem& fs, const Path& dir);

// The shape a delta must have to belong to a segment.
struct DeltaShape {
  uint64_t dim = 0;
  uint64_t n_bits = 0;
  uint64_t words_per_plane = 0;
  uint64_t n_clusters = 0;
  uint64_t n_main = 0;
  size_t n_num_cols = 0;  // numeric column files of the main rows
  size_t n_str_cols = 0;  // string column files of the main rows
};

// Rows written by the older layout carry dim int8 bytes without the scale byte; inserts a 0
// scale byte after each row. Does nothing unless d > 0 and int8_rows holds exactly dim x d.
void upgrade_int8_rows(Delta& delta, uint64_t dim);
// Every length matches d and `shape`, every assignment is below k, and n + d < 2^32 - 1.
bool delta_structure_ok(const Delta& delta, const DeltaShape& shape);
// "corrupt index: delta.bin is structurally inconsistent with the manifest (stale/foreign
// delta) — refusing to open"
Error delta_structure_error();

}  // namespace korvane::storage
