// Encoders and read-only views of the metadata files of a segment: meta.bin and meta_off.bin
// (main-row texts) and num_<k>.bin / str_<j>.bin (column arrays). This layer does no file
// I/O: the index layer maps the files and hands their bytes over as spans, which must
// outlive the views. Byte layouts: docs/formats.md ("meta.bin and meta_off.bin",
// "num_k.bin and str_j.bin").
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"

namespace korvane::metadata {

inline constexpr std::string_view kMetaTextsFile = "meta.bin";
inline constexpr std::string_view kMetaOffsetsFile = "meta_off.bin";

// "num_<k>.bin" / "str_<j>.bin": k and j are ordinals within each kind, never field names.
std::string numeric_column_file_name(uint32_t k);
std::string string_column_file_name(uint32_t j);

// The two text files of main rows. `meta_off` holds n+1 u64 little-endian offsets.
struct MetaTextFiles {
  std::vector<uint8_t> meta;
  std::vector<uint8_t> meta_off;
};
// Concatenates `texts` (already in slot order) and records their offsets.
MetaTextFiles encode_meta_texts(std::span<const std::string> texts);

// n little-endian float64 / u32 values, one per main row in slot order.
std::vector<uint8_t> encode_numeric_column(std::span<const double> values);
std::vector<uint8_t> encode_string_column(std::span<const uint32_t> codes);

// The main-row texts, validated once at open. Row i is meta[offset i, offset i+1).
class MetaTextsView {
 public:
  // Decides whether the pair is usable for `n_rows` main rows: both files present (a
  // nullopt span is a file that could not be mapped), meta_off exactly (n+1)×8 bytes,
  // first offset 0 and last offset equal to meta's size. Returns nullopt when not usable;
  // when only the endpoints are wrong it also writes the "inconsistent offsets" warning
  // naming `index_dir`. Other cases are silent.
  static std::optional<MetaTextsView> open(std::optional<std::span<const uint8_t>> meta,
                                           std::optional<std::span<const uint8_t>> meta_off,
                                           uint64_t n_rows, std::string_view index_dir);

  uint64_t n_rows() const { return n_rows_; }
  // The stored bytes of row `slot`, or nullopt when the slot is out of range or its offsets
  // run backwards or past the end of meta.bin. The bytes are not checked to be JSON.
  std::optional<std::string_view> raw_text(uint64_t slot) const;

 private:
  MetaTextsView(std::span<const uint8_t> meta, std::span<const uint8_t> meta_off,
                uint64_t n_rows)
      : meta_(meta), meta_off_(meta_off), n_rows_(n_rows) {}
  uint64_t offset(uint64_t i) const {
    uint64_t v;
    std::memcpy(&v, meta_off_.data() + i * 8, 8);
    return v;  // the files are little-endian, as is every platform we build for
  }

  std::span<const uint8_t> meta_;
  std::span<const uint8_t> meta_off_;
  uint64_t n_rows_ = 0;
};

// num_<k>.bin over a mapped span; values read unaligned.
class NumericColumnView {
 public:
  NumericColumnView() = default;
  // Fails with kInvalidData "corrupt index: {file} is {size} bytes, expected {n×8}".
  [[nodiscard]] static Result<NumericColumnView> open(std::span<const uint8_t> bytes,
                                                      uint64_t n_rows,
                                                      std::string_view file_name);
  uint64_t n_rows() const { return bytes_.size() / 8; }
  // The stored float of `slot` (< n_rows), as stored: NaN or any non-finite value is missing.
  double value(uint64_t slot) const {
    double v;
    std::memcpy(&v, bytes_.data() + slot * 8, 8);
    return v;
  }

 private:
  explicit NumericColumnView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> bytes_;
};

// str_<j>.bin over a mapped span.
class StringColumnView {
 public:
  StringColumnView() = default;
  // Fails with kInvalidData "corrupt index: {file} is {size} bytes, expected {n×4}".
  [[nodiscard]] static Result<StringColumnView> open(std::span<const uint8_t> bytes,
                                                     uint64_t n_rows,
                                                     std::string_view file_name);
  uint64_t n_rows() const { return bytes_.size() / 4; }
  // The dictionary code of `slot` (< n_rows); kMissingCode when missing.
  uint32_t code(uint64_t slot) const {
    uint32_t v;
    std::memcpy(&v, bytes_.data() + slot * 4, 4);
    return v;
  }

 private:
  explicit StringColumnView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> bytes_;
};

}  // namespace korvane::metadata
