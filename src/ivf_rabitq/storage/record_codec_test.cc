/*
 * Writes records with ByteWriter, or spells them out byte by byte, and decodes them with
 * ByteReader to pin the layout, the values and the exact error texts. The tests share no state,
 * only two helpers that build input vectors. A ByteReader merely points into its input, so the
 * vector behind it must stay alive while it reads. Fields must be read in the order they were
 * written, because the encoding carries no field names or types.
 */
#include "ivf_rabitq/storage/record_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::storage {
namespace {

// Takes ints so that numbers up to 255 and character literals can share one list; each value keeps
// only its low 8 bits.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The u64 length followed by the raw bytes of `s`. put_string does not check UTF-8, which is what
// lets the error cases below build records with malformed text.
std::vector<uint8_t> string_record(std::string_view s) {
  ByteWriter w;
  w.put_string(s);
  return std::move(w).take();
}

TEST(RecordCodec, RoundTripsEveryValueKindLittleEndian) {
  ByteWriter w;
  w.put_u8(0xAB);
  w.put<uint16_t>(0x1234);
  w.put_u32(0xDEADBEEF);
  w.put_u64(0x0102030405060708ULL);
  w.put<int64_t>(-2);
  w.put_f32(-1.5f);
  // NaN compares unequal to itself, so the read side checks this value with isnan instead of
  // EXPECT_EQ.
  w.put_f64(std::numeric_limits<double>::quiet_NaN());
  w.put_bool(true);
  w.put_string("héllo");
  w.put_seq(std::vector<uint32_t>{7, 8, 9});
  // Each SparseTerm takes 8 bytes and is copied as it lies in memory, so two of them after the u64
  // count give 8 + 16 bytes.
  w.put_seq(std::vector<SparseTerm>{{3, 0.25f}, {1, -2.0f}});
  std::vector<uint8_t> bytes = std::move(w).take();

  // Fixed width, no padding: 1 + 2 + 4 + 8 + 8 + 4 + 8 + 1 + (8 + 6) + (8 + 12) + (8 + 16).
  ASSERT_EQ(bytes.size(), 94u);
  EXPECT_EQ(bytes[1], 0x34);  // u16 low byte first
  // The u32 starts at offset 1 + 2 = 3 and the u64 at 3 + 4 = 7, so these two bytes are the lowest
  // of each number.
  EXPECT_EQ(bytes[3], 0xEF);
  EXPECT_EQ(bytes[7], 0x08);

  ByteReader r(bytes);
  EXPECT_EQ(*r.get_u8(), 0xAB);
  EXPECT_EQ(*r.get<uint16_t>(), 0x1234);
  EXPECT_EQ(*r.get_u32(), 0xDEADBEEFu);
  EXPECT_EQ(*r.get_u64(), 0x0102030405060708ULL);
  EXPECT_EQ(*r.get<int64_t>(), -2);
  EXPECT_EQ(*r.get_f32(), -1.5f);
  EXPECT_TRUE(std::isnan(*r.get_f64()));
  EXPECT_TRUE(*r.get_bool());
  std::string s;
  ASSERT_TRUE(r.get_string(s).ok());
  EXPECT_EQ(s, "héllo");
  std::vector<uint32_t> seq;
  ASSERT_TRUE(r.get_seq(seq).ok());
  EXPECT_EQ(seq, (std::vector<uint32_t>{7, 8, 9}));
  std::vector<SparseTerm> pairs;
  ASSERT_TRUE(r.get_seq(pairs).ok());
  EXPECT_EQ(pairs, (std::vector<SparseTerm>{{3, 0.25f}, {1, -2.0f}}));
  // Zero here shows that the reads consumed exactly what the writes produced, with no padding
  // between or after them.
  EXPECT_EQ(r.remaining(), 0u);
}

// One malformed input, the read to try on it and the full message expected. `what` selects the
// ByteReader method in the switch below.
struct DecodeErrorCase {
  const char* name;
  std::vector<uint8_t> input;
  enum { kU64, kBool, kString, kOption, kVariant3, kSeqU32 } what;
  const char* message;
};

TEST(RecordCodec, DecodingErrorsCarryTheirExactTexts) {
  // The sequence case has 16 as the top byte of its count, which makes 2^60 elements; get_seq
  // compares that with 4 remaining bytes / 4 = 1 and fails before resizing. In the UTF-8 cases the
  // index counts from the start of the text, not of the record: "ok" plus a broken 4-byte sequence
  // reports index 2, with 3 good bytes before the bad one.
  const std::vector<DecodeErrorCase> cases = {
      {"u64 one byte short", bytes_of({1, 2, 3, 4, 5, 6, 7}), DecodeErrorCase::kU64,
       "io error: unexpected end of file"},
      {"bool byte 2", bytes_of({2}), DecodeErrorCase::kBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool byte 255", bytes_of({255}), DecodeErrorCase::kBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"option tag 2", bytes_of({2}), DecodeErrorCase::kOption,
       "tag for enum is not valid, found 2"},
      {"variant 5 of 3", bytes_of({5, 0, 0, 0}), DecodeErrorCase::kVariant3,
       "invalid value: integer `5`, expected variant index 0 <= i < 3"},
      {"string longer than input", bytes_of({4, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}),
       DecodeErrorCase::kString, "io error: unexpected end of file"},
      {"string length 2^64-1", bytes_of({255, 255, 255, 255, 255, 255, 255, 255, 'a'}),
       DecodeErrorCase::kString, "io error: unexpected end of file"},
      {"sequence count beyond input", bytes_of({0, 0, 0, 0, 0, 0, 0, 16, 1, 2, 3, 4}),
       DecodeErrorCase::kSeqU32, "io error: unexpected end of file"},
      {"stray continuation byte", string_record("ab\x80"), DecodeErrorCase::kString,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong lead C0", string_record("\xC0\xAF"), DecodeErrorCase::kString,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"lead F5", string_record("x\xF5\x80\x80\x80"), DecodeErrorCase::kString,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"surrogate ED A0", string_record("\xED\xA0\x80"), DecodeErrorCase::kString,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"3-byte sequence, bad third byte", string_record("\xE2\x82z"), DecodeErrorCase::kString,
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"4-byte sequence, bad fourth byte", string_record("ok\xF0\x9F\x98z"),
       DecodeErrorCase::kString,
       "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 2"},
      {"above U+10FFFF", string_record("\xF4\x90\x80\x80"), DecodeErrorCase::kString,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"sequence cut by the end", string_record("abcdefghij\xF0\x9F\x98"),
       DecodeErrorCase::kString, "string is not valid utf8: incomplete utf-8 byte sequence from index 10"},
  };
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(c.input);
    Status status;
    switch (c.what) {
      case DecodeErrorCase::kU64: status = r.get_u64().status(); break;
      case DecodeErrorCase::kBool: status = r.get_bool().status(); break;
      case DecodeErrorCase::kOption: status = r.get_option_tag().status(); break;
      case DecodeErrorCase::kVariant3: status = r.get_variant(3).status(); break;
      // get_string and get_seq fill a caller's object and return a Status directly, while the
      // other reads return a Result whose status is extracted.
      case DecodeErrorCase::kString: {
        std::string s;
        status = r.get_string(s);
        break;
      }
      case DecodeErrorCase::kSeqU32: {
        std::vector<uint32_t> v;
        status = r.get_seq(v);
        break;
      }
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
    // The kind is the same for all cases, even those whose text begins with "io error".
    EXPECT_EQ(status.error().kind(), ErrorKind::kInvalidData);
  }
}

// The short strings sit on the edges of the valid ranges: U+0080 and U+07FF for two bytes, U+0800,
// U+D7FF and U+FFFF for three, U+10000 and U+10FFFF for four. The last one puts a multi-byte
// character between two runs of eight ASCII bytes.
TEST(RecordCodec, AcceptsValidUtf8AtEveryLengthAndBoundary) {
  const std::vector<std::string> valid = {
      "",           "plain ascii longer than eight bytes", "\xC2\x80",      "\xDF\xBF",
      "\xE0\xA0\x80", "\xED\x9F\xBF",  "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
      "12345678\xE2\x82\xAC" "12345678"};
  for (const std::string& s : valid) {
    EXPECT_FALSE(find_utf8_fault(s).has_value()) << s;
    std::vector<uint8_t> record = string_record(s);
    ByteReader r(record);
    std::string out;
    ASSERT_TRUE(r.get_string(out).ok());
    EXPECT_EQ(out, s);
  }
}

TEST(RecordCodec, ReservationIsCappedWhateverTheCountClaims) {
  // A count of 2^40 strings with almost nothing behind it must fail at end of input without
  // reserving 2^40 elements.
  std::vector<std::string> strings;
  // The cap is 2^20 / sizeof(std::string) elements, for example 32768 when a string object takes
  // 32 bytes.
  ByteReader::reserve_for(strings, uint64_t{1} << 40, sizeof(std::string));
  // One extra element of slack tolerates a capacity slightly above the request.
  EXPECT_LE(strings.capacity() * sizeof(std::string), kMaxReserveBytes + sizeof(std::string));
  std::vector<uint64_t> words;
  // Three is far below the cap of 2^20 / 8 = 131072, so the full count must be reserved.
  ByteReader::reserve_for(words, 3, sizeof(uint64_t));
  EXPECT_GE(words.capacity(), 3u);
}

TEST(RecordCodec, FailedReadsLeaveTheCursorUsable) {
  // A failed read consumes nothing, so a decoder can report the error text and stop cleanly.
  std::vector<uint8_t> input = bytes_of({1, 2, 3});
  ByteReader r(input);
  // Four bytes are needed and three remain; get() checks this before it moves its pointer.
  EXPECT_FALSE(r.get_u32().ok());
  EXPECT_EQ(r.remaining(), 3u);
  // Bytes 1 and 2 are still first in line, and low byte first they read as 0x0201.
  EXPECT_EQ(*r.get<uint16_t>(), 0x0201);
}

}  // namespace
}  // namespace korvane::storage
