/*
 * Tests that portable Roaring bitmaps survive a round trip, that malformed ones are refused with
 * the expected reason, and that the deleted.bin framing around them reports damage. Valid input
 * comes from two sources: the library's own serializer, and build(), which writes the same layout
 * by hand from a list of containers. Most damaged inputs are build() output given contradictory
 * container data or edited afterwards. One bitmap is produced both ways and compared byte for
 * byte, so the hand-written builder is itself checked.
 */
#include "ivf_rabitq/storage/roaring.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/storage/framed_file.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::storage {
namespace {

// Builds portable-format bytes container by container, written from the format description
// independently of CRoaring, so each check of the reader can be hit with one precise defect.
struct Container {
  // High 16 bits of each value in the container; values and runs hold the low 16 bits. Key 2 with
  // low value 8 stands for 2 * 65536 + 8 = 131080.
  uint16_t key;
  enum Kind { kArray, kBitset, kRun } kind;
  std::vector<uint16_t> values;                    // array and bitset containers
  std::vector<std::pair<uint16_t, uint16_t>> runs;  // (start, length - 1)
  int declared = -1;                               // cardinality in the header; -1 = true one
};

// Writes header, descriptors, optional offsets and then container bodies, all little-endian.
// Nothing is validated, so keys, values and runs come out in the order given, which is how the
// tests produce defects. With run_cookie, cs must not be empty because n - 1 is stored; without
// it, no container may be kRun, since that header has no flags to mark one.
std::vector<uint8_t> build(const std::vector<Container>& cs, bool run_cookie) {
  std::vector<uint8_t> out;
  auto u16 = [&](uint32_t v) { out.push_back(v & 0xFF); out.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  const uint32_t n = static_cast<uint32_t>(cs.size());
  if (run_cookie) {
    u32(12347 | ((n - 1) << 16));
    // One bit per container, rounded up to whole bytes and filled from the low bit: container 9
    // sets bit 1 of the second byte.
    std::vector<uint8_t> flags((n + 7) / 8, 0);
    for (uint32_t i = 0; i < n; ++i) {
      if (cs[i].kind == Container::kRun) flags[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    out.insert(out.end(), flags.begin(), flags.end());
  } else {
    u32(12346);
    u32(n);
  }
  std::vector<uint32_t> sizes;
  for (const Container& c : cs) {
    uint32_t card = 0;
    if (c.kind == Container::kRun) {
      for (auto [s, l] : c.runs) card += l + 1u;
      sizes.push_back(2 + 4 * static_cast<uint32_t>(c.runs.size()));
    } else {
      card = static_cast<uint32_t>(c.values.size());
      // Body sizes follow the real contents, not declared, so a false cardinality leaves the
      // offsets correct and only the count is wrong.
      sizes.push_back(c.kind == Container::kBitset ? 8192 : 2 * card);
    }
    u16(c.key);
    // Stored minus one so that a full container of 65536 values fits in 16 bits.
    u16((c.declared >= 0 ? static_cast<uint32_t>(c.declared) : card) - 1);
  }
  // The run form carries offsets only from four containers up; the other form has them at any
  // count.
  if (!run_cookie || n >= 4) {
    // Offsets count from the start of the bitmap, and the first body follows this table of 4 * n
    // bytes. Two array containers without runs take 8 bytes of cookie and count, 8 of descriptors
    // and 8 of offsets, so the first offset is 24.
    uint32_t offset = static_cast<uint32_t>(out.size()) + 4 * n;
    for (uint32_t s : sizes) {
      u32(offset);
      offset += s;
    }
  }
  for (const Container& c : cs) {
    if (c.kind == Container::kRun) {
      u16(static_cast<uint32_t>(c.runs.size()));
      for (auto [s, l] : c.runs) { u16(s); u16(l); }
    } else if (c.kind == Container::kBitset) {
      std::vector<uint8_t> bits(8192, 0);
      // Value v is bit v % 8 of byte v / 8: 10 sets bit 2 of byte 1.
      for (uint16_t v : c.values) bits[v / 8] |= static_cast<uint8_t>(1 << (v % 8));
      out.insert(out.end(), bits.begin(), bits.end());
    } else {
      for (uint16_t v : c.values) u16(v);
    }
  }
  return out;
}

// Values are cut to 16 bits, so from + (count - 1) * step must stay within 65535 for the result to
// remain ascending.
std::vector<uint16_t> range_values(uint32_t from, uint32_t count, uint32_t step = 1) {
  std::vector<uint16_t> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(from + i * step));
  return v;
}

Tombstones from(const std::vector<uint32_t>& values) {
  Tombstones t;
  t.add_many(values);
  return t;
}

TEST(Roaring, LibrarySerializationParsesBackExactly) {
  XorShift64 rng(7);
  std::vector<std::vector<uint32_t>> sets = {
      {},
      {0},
      {0xFFFFFFFEu, 0xFFFFFFFFu},
      {1, 5, 70000, 1u << 31},
  };
  std::vector<uint32_t> dense;  // > 4096 values in one chunk: a bitset container
  for (uint32_t v = 0; v < 60000; v += 3) dense.push_back(v);
  sets.push_back(dense);
  std::vector<uint32_t> many;  // many containers: the offset header is present
  for (int i = 0; i < 5000; ++i) many.push_back(static_cast<uint32_t>(rng.next()));
  sets.push_back(many);

  for (const auto& values : sets) {
    for (bool optimize : {false, true}) {
      Tombstones t = from(values);
      if (optimize) t.run_optimize();
      Result<Tombstones> back = parse_roaring_portable(t.serialize_portable());
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back->to_vector(), t.to_vector());
    }
  }
  // Long runs become run containers under both cookies' size thresholds.
  for (uint32_t n_chunks : {1u, 3u, 4u, 9u}) {
    Tombstones t;
    for (uint32_t c = 0; c < n_chunks; ++c) t.add_range_closed(c << 16 | 10, c << 16 | 5000);
    t.run_optimize();
    std::vector<uint8_t> bytes = t.serialize_portable();
    uint32_t cookie;
    std::memcpy(&cookie, bytes.data(), 4);
    // Only the low half identifies the format; the upper half holds the chunk count minus one.
    EXPECT_EQ(cookie & 0xFFFF, 12347u);
    Result<Tombstones> back = parse_roaring_portable(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, t);
  }
}

// Four containers under the run cookie, so the offset table is present too. The run (65000, 535)
// ends exactly at 65535, the last low value a container can hold.
TEST(Roaring, HandBuiltContainersOfEveryKind) {
  const std::vector<Container> cs = {
      {0, Container::kArray, {1, 2, 65535}, {}},
      {2, Container::kBitset, range_values(0, 5000, 2), {}},
      {3, Container::kRun, {}, {{0, 9}, {100, 0}, {65000, 535}}},
      {65535, Container::kArray, {7}, {}},
  };
  std::vector<uint32_t> want = {1, 2, 65535};
  for (uint16_t v : range_values(0, 5000, 2)) want.push_back(2u << 16 | v);
  for (uint32_t v = 0; v <= 9; ++v) want.push_back(3u << 16 | v);
  want.push_back(3u << 16 | 100);
  for (uint32_t v = 65000; v <= 65535; ++v) want.push_back(3u << 16 | v);
  want.push_back(0xFFFF0007u);
  Result<Tombstones> t = parse_roaring_portable(build(cs, true));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->to_vector(), want);

  // Without runs the builder must agree with the library byte for byte.
  const std::vector<Container> plain(cs.begin(), cs.begin() + 2);
  Tombstones lib = from({1, 2, 65535});
  for (uint16_t v : range_values(0, 5000, 2)) lib.add(2u << 16 | v);
  EXPECT_EQ(build(plain, false), lib.serialize_portable());
}

TEST(Roaring, RejectsStructurallyInvalidBitmaps) {
  using C = Container;
  std::vector<uint8_t> too_many = {0x3A, 0x30, 0, 0, 0x01, 0x00, 0x01, 0x00};  // 65537 containers
  std::vector<uint8_t> trailing = build({{0, C::kArray, {1}, {}}}, false);
  trailing.push_back(0);
  std::vector<uint8_t> bad_offset = build({{0, C::kArray, {1}, {}}, {1, C::kArray, {2}, {}}}, false);
  // Skips cookie, count, two descriptors and the first offset, 20 bytes in all. The correct value
  // is 24 + 2 = 26, and this makes it 28.
  bad_offset[4 + 4 + 8 + 4] += 2;  // second container's offset
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;  // the part of the message that names the failed check
  };
  // Several inputs sit right at the edge of a rule. Run (65530, 6) would end at 65536, one too
  // far; run (0, 10) includes 10, where the next one starts; and a declared 5001 stays above 4096,
  // so the container is still read as a bitset.
  const Case cases[] = {
      {"unknown cookie", {0x39, 0x30, 0, 0, 0, 0, 0, 0}, "unknown cookie 12345"},
      {"more than 65536 containers", too_many, "65537 containers (at most 65536)"},
      {"keys repeated", build({{5, C::kArray, {1}, {}}, {5, C::kArray, {2}, {}}}, false),
       "container keys not strictly increasing at container 1"},
      {"keys decreasing", build({{5, C::kArray, {1}, {}}, {4, C::kArray, {2}, {}}}, false),
       "container keys not strictly increasing at container 1"},
      {"array values unsorted", build({{0, C::kArray, {3, 2}, {}}}, false),
       "array container 0 not strictly increasing"},
      {"array values repeated", build({{0, C::kArray, {2, 2}, {}}}, false),
       "array container 0 not strictly increasing"},
      {"bitset count differs from bits",
       build({{0, C::kBitset, range_values(0, 5000), {}, 5001}}, false),
       "bitset container 0 holds 5000 values, header declares 5001"},
      {"runs overlapping", build({{0, C::kRun, {}, {{0, 10}, {10, 1}}}}, true),
       "runs of container 0 unsorted or overlapping"},
      {"runs unsorted", build({{0, C::kRun, {}, {{50, 1}, {10, 1}}}}, true),
       "runs of container 0 unsorted or overlapping"},
      {"run past 65535", build({{0, C::kRun, {}, {{65530, 6}}}}, true),
       "run 0 of container 0 passes 65535"},
      {"run count differs from header", build({{0, C::kRun, {}, {{0, 3}}, 3}}, true),
       "run container 0 holds 4 values, header declares 3"},
      {"run container with no runs", build({{0, C::kRun, {}, {}, 1}}, true),
       "run container 0 holds 0 values, header declares 1"},
      {"offset header disagrees", bad_offset, "offset of container 1 is 28, expected 26"},
      {"bytes after the last container", trailing, "1 bytes after the last container"},
      {"empty input", {}, "truncated cookie"},
  };
  for (const Case& c : cases) {
    Result<Tombstones> t = parse_roaring_portable(c.bytes);
    ASSERT_FALSE(t.ok()) << c.name;
    // The whole message is compared, so an input refused by a check other than the intended one
    // fails the test.
    EXPECT_EQ(t.error().message(), std::string("invalid portable bitmap: ") + c.reason) << c.name;
  }
  // Every truncation of a valid bitmap is refused, never read past.
  std::vector<uint8_t> valid = build({{0, C::kArray, {1, 9}, {}}, {1, C::kRun, {}, {{4, 4}}},
                                      {2, C::kBitset, range_values(0, 4097), {}}, {9, C::kArray, {0}, {}}},
                                     true);
  // The full bitmap must parse first, or the loop could pass for reasons unrelated to length.
  ASSERT_TRUE(parse_roaring_portable(valid).ok());
  for (size_t len = 0; len < valid.size(); ++len) {
    ASSERT_FALSE(parse_roaring_portable(std::span<const uint8_t>(valid.data(), len)).ok()) << len;
  }
}

TEST(Roaring, SetOperationsUsedByTheIndex) {
  Tombstones t = from({3, 9, 10, 11, 500});
  // add and remove return whether the set changed, hence false on the repeat.
  EXPECT_TRUE(t.add(4));
  EXPECT_FALSE(t.add(4));
  EXPECT_TRUE(t.remove(3));
  EXPECT_FALSE(t.remove(3));
  EXPECT_EQ(t.cardinality(), 5u);
  EXPECT_EQ(t.maximum(), 500u);
  EXPECT_EQ(Tombstones().maximum(), std::nullopt);
  t.remove_range_closed(9, 11);
  EXPECT_EQ(t.to_vector(), (std::vector<uint32_t>{4, 500}));
  EXPECT_TRUE(from({4}).is_subset_of(t));
  EXPECT_FALSE(from({5}).is_subset_of(t));
  Tombstones copy = t;
  copy.add(1);
  EXPECT_FALSE(t.contains(1));  // copies are deep
}

TEST(DeletedFile, FramingAndMessages) {
  const Tombstones t = from({1, 2, 100000});
  Result<Tombstones> back = decode_deleted_file(encode_deleted_file(t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  EXPECT_TRUE(decode_deleted_file({})->empty());

  // Valid Roaring data under a checksum that does not match still fails.
  std::vector<uint8_t> bad_crc = encode_deleted_file(t);
  bad_crc[5] ^= 1;
  EXPECT_EQ(decode_deleted_file(bad_crc).error().message(),
            "corrupt index: deleted.bin failed magic+CRC (tombstone data corrupted) — refusing to "
            "open to avoid resurrecting deleted/superseded rows; restore from backup or run repair");
  // The frame is valid here, so the failure comes from the body: 1, 2, 3, 4 read little-endian is
  // 0x04030201 = 67305985.
  std::vector<uint8_t> garbage = frame_payload(kDeletedMagic, std::vector<uint8_t>{1, 2, 3, 4});
  EXPECT_EQ(decode_deleted_file(garbage).error().message(),
            "corrupt index: deleted.bin body undeserializable (invalid portable bitmap: unknown "
            "cookie 67305985) — refusing to open to avoid resurrecting deleted rows");

  korvane::testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  // Nothing was written to this directory: a missing file reads as no deletions.
  EXPECT_TRUE(read_deleted_file(fs, tmp.path())->empty());
}

}  // namespace
}  // namespace korvane::storage
