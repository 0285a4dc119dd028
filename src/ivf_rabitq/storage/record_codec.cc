// Decoding half of the record encoding (docs/formats.md, "Record encoding"): the error texts
// and the UTF-8 check that strings must pass.
#include "ivf_rabitq/storage/record_codec.h"

#include "ivf_rabitq/base/strings.h"

namespace korvane::storage {

// The text speaks of an io error, but the error is built as invalid data, so it is not a sign that
// reading the file failed.
Error decode_eof_error() { return Error::invalid_data("io error: unexpected end of file"); }

Error decode_bool_error(uint8_t found) {
  return Error::invalid_data(
      str_cat("invalid u8 while decoding bool, expected 0 or 1, found ", found));
}

Error decode_option_tag_error(uint8_t found) {
  return Error::invalid_data(str_cat("tag for enum is not valid, found ", found));
}

Error decode_variant_error(uint32_t found, uint32_t n_variants) {
  return Error::invalid_data(str_cat("invalid value: integer `", found,
                                     "`, expected variant index 0 <= i < ", n_variants));
}

// An error_len of 0 means the input ended in the middle of a sequence. Both numbers count bytes,
// not characters.
Error decode_utf8_error(size_t valid_up_to, size_t error_len) {
  std::string detail =
      error_len == 0
          ? str_cat("incomplete utf-8 byte sequence from index ", valid_up_to)
          : str_cat("invalid utf-8 sequence of ", error_len, " bytes from index ", valid_up_to);
  return Error::invalid_data(str_cat("string is not valid utf8: ", detail));
}

// Returns nothing for valid text, else where the first bad sequence starts and how long it is. For
// 'a' followed by E2 82, the lead byte needs a third byte that is not there, so the result is
// start 1, length 0.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  auto is_cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    // Metadata and ids are mostly ASCII: skip eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      uint64_t word;
      // Copying works at any alignment, and since the mask tests the top bit of every byte, byte
      // order does not matter.
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip above can end exactly at n, where s[i] would be out of bounds.
    if (i >= n) break;
    const uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    // The invalid prefix length counts the bytes that could still have begun a valid
    // sequence; reaching the end of input before a decision is "incomplete" (length 0).
    auto fault = [&](size_t len) { return Utf8Fault{start, len}; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (i + 1 >= n) return fault(0);
      if (!is_cont(s[i + 1])) return fault(1);
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (i + 1 >= n) return fault(0);
      const uint8_t b1 = s[i + 1];
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // encode a surrogate. ED A0 80 therefore fails with length 1.
      const bool ok1 = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
                       : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                    : is_cont(b1);
      if (!ok1) return fault(1);
      if (i + 2 >= n) return fault(0);
      if (!is_cont(s[i + 2])) return fault(2);
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (i + 1 >= n) return fault(0);
      const uint8_t b1 = s[i + 1];
      // F0 needs at least 90, since smaller values fit in three bytes. F4 stops at 8F because the
      // last code point, U+10FFFF, is F4 8F BF BF.
      const bool ok1 = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
                       : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                    : is_cont(b1);
      if (!ok1) return fault(1);
      if (i + 2 >= n) return fault(0);
      if (!is_cont(s[i + 2])) return fault(2);
      if (i + 3 >= n) return fault(0);
      if (!is_cont(s[i + 3])) return fault(3);
      i += 4;
    } else {
      return fault(1);  // a continuation byte, an overlong lead (C0, C1) or above F4
    }
  }
  return std::nullopt;
}

Result<bool> ByteReader::get_bool() {
  KORVANE_ASSIGN_OR_RETURN(uint8_t b, get_u8());
  if (b > 1) return decode_bool_error(b);
  return b == 1;
}

Result<bool> ByteReader::get_option_tag() {
  KORVANE_ASSIGN_OR_RETURN(uint8_t b, get_u8());
  if (b > 1) return decode_option_tag_error(b);
  return b == 1;
}

Result<uint32_t> ByteReader::get_variant(uint32_t n_variants) {
  KORVANE_ASSIGN_OR_RETURN(uint32_t index, get_u32());
  if (index >= n_variants) return decode_variant_error(index, n_variants);
  return index;
}

// The view points into the reader's input and is valid only as long as that buffer. The position
// moves past the text only once its UTF-8 has been accepted.
Result<std::string_view> ByteReader::get_string_view() {
  KORVANE_ASSIGN_OR_RETURN(uint64_t len, get_len());
  // Must precede building the view, which would otherwise reach beyond the input.
  if (len > remaining()) return decode_eof_error();
  std::string_view text(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
  if (auto fault = find_utf8_fault(text)) {
    return decode_utf8_error(fault->valid_up_to, fault->error_len);
  }
  p_ += len;
  return text;
}

// Copies the text, so the string outlives the input buffer. Old content is replaced, which lets
// callers reuse one string in a loop; on error it is left unchanged.
Status ByteReader::get_string(std::string& out) {
  KORVANE_ASSIGN_OR_RETURN(std::string_view text, get_string_view());
  out.assign(text.data(), text.size());
  return {};
}

}  // namespace korvane::storage
