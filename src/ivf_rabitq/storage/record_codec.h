// The fixed-width little-endian record encoding shared by every serialized record (Manifest,
// WalOp, Delta, the crcs.bin map). Byte layout: docs/formats.md, "Record encoding".
//
// ByteWriter appends and cannot fail. ByteReader decodes from a bounded span: every read is
// checked, and a count read from the input never sizes an allocation beyond kMaxReserveBytes;
// containers grow as elements actually arrive, so a corrupt count fails at end of input.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ivf_rabitq/base/result.h"

namespace korvane::storage {

static_assert(std::endian::native == std::endian::little,
              "the record encoding copies numbers in host order; add byte swaps for this host");

// Reservation cap for a decoded sequence or map, whatever its encoded count claims.
inline constexpr size_t kMaxReserveBytes = size_t{1} << 20;

// Numbers that are encoded as their little-endian bit pattern, fixed width.
template <typename T>
concept FixedNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
// Plain structs of fixed-width numbers whose memory layout is their encoding (no padding),
// marked by a `kPackedRecord` member (see sparse_pair.h).
template <typename T>
concept PackedRecord = std::is_trivially_copyable_v<T> && T::kPackedRecord;
// Elements that encode to a fixed number of bytes and can only fail by running out of input.
template <typename T>
concept FixedWidth = FixedNumber<T> || PackedRecord<T>;

// The exact decoding error texts (they reach users inside "corrupt index: ..." messages).
Error decode_eof_error();                                 // "io error: unexpected end of file"
Error decode_bool_error(uint8_t found);                   // "invalid u8 while decoding bool, ..."
Error decode_option_tag_error(uint8_t found);             // "tag for enum is not valid, found N"
Error decode_variant_error(uint32_t found, uint32_t n_variants);  // "invalid value: integer ..."
// `valid_up_to` and `error_len` describe the first bad sequence (error_len 0 = input ended
// inside a sequence); see utf8_error().
Error decode_utf8_error(size_t valid_up_to, size_t error_len);

// Where the first invalid UTF-8 sequence of `bytes` starts and how long its invalid prefix is
// (1 to 3 bytes; 0 when the input ends in the middle of an otherwise valid sequence).
struct Utf8Fault {
  size_t valid_up_to = 0;
  size_t error_len = 0;
};
// Empty when `bytes` is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve_bytes) { out_.reserve(reserve_bytes); }

  template <FixedNumber T>
  void put(T value) {
    append(&value, sizeof(T));
  }
  void put_u8(uint8_t v) { out_.push_back(v); }
  void put_u32(uint32_t v) { put(v); }
  void put_u64(uint64_t v) { put(v); }
  void put_f32(float v) { put(v); }
  void put_f64(double v) { put(v); }
  void put_bool(bool v) { out_.push_back(v ? 1 : 0); }
  void put_len(size_t n) { put(static_cast<uint64_t>(n)); }
  void put_string(std::string_view s) {
    put_len(s.size());
    append(s.data(), s.size());
  }
  // A sequence of fixed-width numbers: u64 count, then the elements back to back.
  template <FixedWidth T>
  void put_seq(std::span<const T> values) {
    put_len(values.size());
    append(values.data(), values.size() * sizeof(T));
  }
  template <FixedWidth T>
  void put_seq(const std::vector<T>& values) {
    put_seq(std::span<const T>(values));
  }
  void put_bytes(std::span<const uint8_t> raw) { append(raw.data(), raw.size()); }

  size_t size() const { return out_.size(); }
  std::vector<uint8_t>& bytes() { return out_; }
  std::vector<uint8_t> take() && { return std::move(out_); }

 private:
  void append(const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = out_.size();
    out_.resize(at + n);
    std::memcpy(out_.data() + at, p, n);
  }
  std::vector<uint8_t> out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> input) : p_(input.data()), end_(p_ + input.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* position() const { return p_; }

  template <FixedNumber T>
  Result<T> get() {
    if (remaining() < sizeof(T)) return decode_eof_error();
    T value;
    std::memcpy(&value, p_, sizeof(T));
    p_ += sizeof(T);
    return value;
  }
  Result<uint8_t> get_u8() { return get<uint8_t>(); }
  Result<uint32_t> get_u32() { return get<uint32_t>(); }
  Result<uint64_t> get_u64() { return get<uint64_t>(); }
  Result<float> get_f32() { return get<float>(); }
  Result<double> get_f64() { return get<double>(); }
  Result<bool> get_bool();
  // Optional-value tag: 0 absent, 1 present.
  Result<bool> get_option_tag();
  // Enumeration variant index, checked against the number of variants.
  Result<uint32_t> get_variant(uint32_t n_variants);
  // A sequence or map length. Only checked to be representable; callers reserve through
  // reserve_for().
  Result<uint64_t> get_len() { return get<uint64_t>(); }

  // A length-prefixed UTF-8 string, replacing `out`'s contents (its capacity is reused).
  Status get_string(std::string& out);
  // The same without copying: the view points into the input.
  Result<std::string_view> get_string_view();

  // A sequence of fixed-width numbers, replacing `out`'s contents. No element of such a
  // sequence can fail except by running out of input, so a count that cannot fit the
  // remaining bytes fails at once, with the same end-of-input error.
  template <FixedWidth T>
  Status get_seq(std::vector<T>& out) {
    KORVANE_ASSIGN_OR_RETURN(uint64_t count, get_len());
    if (count > remaining() / sizeof(T)) return decode_eof_error();
    out.resize(static_cast<size_t>(count));
    const size_t n = static_cast<size_t>(count) * sizeof(T);
    if (n != 0) std::memcpy(out.data(), p_, n);
    p_ += n;
    return {};
  }

  // Reserves room for `count` elements of `element_bytes` each, never more than
  // kMaxReserveBytes in total.
  template <typename Container>
  static void reserve_for(Container& c, uint64_t count, size_t element_bytes) {
    const uint64_t cap = kMaxReserveBytes / (element_bytes == 0 ? 1 : element_bytes);
    c.reserve(static_cast<size_t>(count < cap ? count : cap));
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace korvane::storage
