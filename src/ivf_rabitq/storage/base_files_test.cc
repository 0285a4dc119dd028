/*
 * Builds small base files in memory, checks their bytes, then writes them to a temporary directory
 * and opens them through the default file system. Damaged copies are made by editing a good image
 * at known byte offsets, so each one trips one chosen check. The tests separate outcomes that
 * callers treat differently: an absent file, a file that is passed over so its data comes from
 * elsewhere, and an error that stops the open. Within a test the same file name is rewritten from
 * case to case, so the order of writes and opens matters.
 */
#include "ivf_rabitq/storage/base_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::storage {
namespace {

using platform::default_file_system;

// The stream is a temporary, so it is flushed and closed when the statement ends, before a caller
// opens the path. Opening it also truncates, so a shorter image leaves no tail of the previous
// one.
void write_bytes(const Path& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lays out each value as eight bytes, lowest byte first, whatever the host's byte order: 5 becomes
// 05 followed by seven zero bytes.
std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  return out;
}

TEST(IdHash, SortedRecordsAndDuplicateDetection) {
  // With no input bytes FNV-1a returns its starting value, so this pins the seed that every stored
  // hash depends on.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  const std::vector<std::string> ids = {"delta", "alpha", "charlie", "bravo"};
  IdHashBuild built = build_idhash(ids);
  ASSERT_EQ(built.bytes.size(), 4 * kIdHashRecordBytes);
  EXPECT_FALSE(built.has_duplicate);
  uint64_t previous = 0;
  std::vector<bool> seen(ids.size(), false);
  for (size_t i = 0; i < ids.size(); ++i) {
    uint64_t hash;
    uint32_t slot;
    // Records are 12 bytes, an 8-byte hash and then a 4-byte slot, so record 1 starts at byte 12
    // and its hash is not 8-byte aligned. Copying avoids a misaligned read.
    std::memcpy(&hash, built.bytes.data() + 12 * i, 8);
    std::memcpy(&slot, built.bytes.data() + 12 * i + 8, 4);
    EXPECT_GE(hash, previous);
    previous = hash;
    // This must be fatal, since the slot indexes both ids and seen on the next lines.
    ASSERT_LT(slot, ids.size());
    EXPECT_EQ(hash, fnv1a64(ids[slot]));
    seen[slot] = true;
  }
  // Four records that mark all four slots can only have named each slot once, so the slots are a
  // permutation of the input positions.
  EXPECT_EQ(seen, std::vector<bool>(ids.size(), true));

  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"only"}, false},
      {{"a", "b", "a"}, true},                // a run of two equal hashes
      {{"", "", ""}, true},                   // all-empty ids: one run of three
      {{"x", "y", "z", "w", "y", "v"}, true},
      {{"a", "ab", "abc", "b"}, false},
  };
  // The repeated ids need not be neighbours in the input: the two "y" entries at positions 1 and 4
  // meet only once the records are ordered by hash.
  for (const auto& [case_ids, dup] : cases) {
    EXPECT_EQ(build_idhash(case_ids).has_duplicate, dup) << case_ids.size();
  }
}

TEST(IdHash, FileChecksAndLookup) {
  const std::vector<std::string> ids = {"k1", "k2", "k3", "k2-bis"};
  IdHashBuild built = build_idhash(ids);
  EXPECT_EQ(IdHashFile::check(built.bytes, 4), IdHashFile::Check::kOk);
  EXPECT_EQ(IdHashFile::check({}, 0), IdHashFile::Check::kOk);
  // Four records make 48 bytes, while five ids need 60. An empty image is right only for zero ids.
  EXPECT_EQ(IdHashFile::check(built.bytes, 5), IdHashFile::Check::kWrongLength);
  EXPECT_EQ(IdHashFile::check({}, 1), IdHashFile::Check::kWrongLength);
  std::vector<uint8_t> swapped = built.bytes;  // last hash below the first
  std::swap_ranges(swapped.begin(), swapped.begin() + 12, swapped.end() - 12);
  EXPECT_EQ(IdHashFile::check(swapped, 4), IdHashFile::Check::kEndpoints);
  std::vector<uint8_t> bad_slot = built.bytes;
  // Byte 8 is the low byte of the first record's slot, just after its hash. The slots here are 0
  // to 3, so the other three bytes are zero and the slot becomes exactly 4.
  bad_slot[8] = 4;  // first slot not below n
  EXPECT_EQ(IdHashFile::check(bad_slot, 4), IdHashFile::Check::kEndpoints);
  // Damage in the middle records, endpoints intact: out of range, repeated, out of order.
  std::vector<uint8_t> middle = built.bytes;
  middle[12 + 8] = 9;
  EXPECT_EQ(IdHashFile::check(middle, 4), IdHashFile::Check::kRecords);
  middle = built.bytes;
  // Copies the slot of record 0 over that of record 2, which starts at byte 24. Both slots are in
  // range, so only a check for repeats can notice.
  std::copy(middle.begin() + 8, middle.begin() + 12, middle.begin() + 24 + 8);  // slot twice
  EXPECT_EQ(IdHashFile::check(middle, 4), IdHashFile::Check::kRecords);
  middle = built.bytes;
  // Exchanges records 1 and 2 whole. The slots remain a permutation and the first and last records
  // are untouched, leaving hash order as the only thing broken.
  std::swap_ranges(middle.begin() + 12, middle.begin() + 24, middle.begin() + 24);
  EXPECT_EQ(IdHashFile::check(middle, 4), IdHashFile::Check::kRecords);

  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  EXPECT_FALSE(IdHashFile::open(fs, tmp.path(), 4).has_value());  // missing: silent
  write_bytes(tmp.path() / "idhash.bin", built.bytes);
  std::optional<IdHashFile> file = IdHashFile::open(fs, tmp.path(), 4);
  ASSERT_TRUE(file.has_value());
  for (uint32_t s = 0; s < ids.size(); ++s) {
    // The four ids hash differently, so each range is one record wide and its slot leads back to
    // the id's position.
    auto [lo, hi] = file->equal_range(fnv1a64(ids[s]));
    ASSERT_EQ(hi - lo, 1u);
    EXPECT_EQ(file->slot_at(lo), s);
  }
  auto [lo, hi] = file->equal_range(fnv1a64("absent"));
  EXPECT_EQ(lo, hi);

  const std::string dir = tmp.path().string();
  // The first image is one byte short of 48; the second has the right length but its end records
  // exchanged. Both give no value and one line on stderr, unlike a missing file, which prints
  // nothing.
  const std::pair<std::vector<uint8_t>, std::string> rejected[] = {
      {std::vector<uint8_t>(built.bytes.begin(), built.bytes.end() - 1),
       "Korvane: idhash.bin at " + dir + " wrong length — rebuilding id map from ids\n"},
      {swapped,
       "Korvane: idhash.bin at " + dir + " endpoints inconsistent — rebuilding id map from ids\n"},
  };
  for (const auto& [bytes, message] : rejected) {
    write_bytes(tmp.path() / "idhash.bin", bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(IdHashFile::open(fs, tmp.path(), 4).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), message);
  }
}

TEST(IdsFiles, RoundTripAndOffsetChecks) {
  const std::vector<std::string> ids = {"first", "", "thïrd"};
  EncodedIds enc = encode_ids(ids);
  // The letter ï takes two bytes in UTF-8, so the third id is 6 bytes long, not 5.
  EXPECT_EQ(enc.ids_bin.size(), 5u + 0 + 6);
  // Three ids need four offsets, and id s spans from offset s to offset s + 1. The empty id shows
  // up as the repeated 5.
  EXPECT_EQ(enc.ids_off_bin, u64s({0, 5, 5, 11}));

  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  const Path dir = tmp.path();
  // Missing files: the ids come from the manifest.
  EXPECT_FALSE(IdsFiles::open(fs, dir, 3)->has_value());

  write_bytes(dir / "ids.bin", enc.ids_bin);
  write_bytes(dir / "ids_off.bin", enc.ids_off_bin);
  Result<std::optional<IdsFiles>> files = IdsFiles::open(fs, dir, 3);
  ASSERT_TRUE(files.ok() && files->has_value());
  for (size_t s = 0; s < ids.size(); ++s) EXPECT_EQ((*files)->id(s), ids[s]);
  EXPECT_TRUE((*files)->check_spans().ok());

  // ids_off.bin of another size: not used, not an error.
  EXPECT_FALSE(IdsFiles::open(fs, dir, 4)->has_value());

  struct Case {
    std::vector<uint8_t> offsets;
    const char* error;  // of open(); nullptr when it opens
    bool spans_ok;
  };
  // The first two rows break an end offset, which must be 0 at the front and 11, the size of
  // ids.bin, at the back; open() refuses those. The last two keep both ends intact, so open()
  // succeeds and only check_spans() finds the fault.
  const Case cases[] = {
      {u64s({1, 5, 5, 11}), "corrupt index: ids_off.bin offsets inconsistent", false},
      {u64s({0, 5, 5, 10}), "corrupt index: ids_off.bin offsets inconsistent", false},
      {u64s({0, 6, 5, 11}), nullptr, false},   // runs backwards
      {u64s({0, 99, 99, 11}), nullptr, false}, // ends beyond ids.bin
  };
  for (const Case& c : cases) {
    write_bytes(dir / "ids_off.bin", c.offsets);
    Result<std::optional<IdsFiles>> opened = IdsFiles::open(fs, dir, 3);
    if (c.error != nullptr) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(opened.ok() && opened->has_value());
    const IdsFiles& f = **opened;
    Status spans = f.check_spans();
    ASSERT_EQ(spans.ok(), c.spans_ok);
    EXPECT_EQ(spans.error().message(),
              "corrupt index: ids_off.bin offsets are out of range — refusing to open");
    // Even with offsets that failed the check, id() must return no more than the 11 bytes of
    // ids.bin.
    for (uint64_t s = 0; s < 3; ++s) EXPECT_LE(f.id(s).size(), 11u);  // never outside the map
  }
}

TEST(BaseFiles, SizedMappingAndOrigScale) {
  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  // Three rows of 2 words in 1 plane at 8 bytes a word need 48 bytes; the file is written 8 short.
  write_bytes(tmp.path() / "codes.bin", std::vector<uint8_t>(3 * 2 * 1 * 8 - 8));
  Result<MappedFile> codes =
      map_sized_file(fs, tmp.path(), "codes.bin", Residency::kHot, codes_file_bytes(3, 2, 1));
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(), "corrupt index: codes.bin is 40 bytes, expected 48");
  // A missing file is reported as not found even when the expected size is 0, so it is not
  // mistaken for an empty one.
  EXPECT_TRUE(map_sized_file(fs, tmp.path(), "orig.bin", Residency::kWarm, 0).error().is_not_found());
  write_bytes(tmp.path() / "metas.bin", std::vector<uint8_t>(32, 7));
  Result<MappedFile> metas = map_sized_file(fs, tmp.path(), "metas.bin", Residency::kHot, metas_file_bytes(2));
  ASSERT_TRUE(metas.ok());
  EXPECT_EQ(metas->bytes()[31], 7);
  EXPECT_EQ(codes_file_bytes(uint64_t{1} << 62, 8, 8), UINT64_MAX);  // saturates, never wraps

  const std::vector<OrigScale> rows = {{123456, 130}, {0, 0}};
  std::vector<uint8_t> bytes = encode_origscale(rows);
  ASSERT_EQ(bytes.size(), 16u);
  // Each row takes 8 bytes, low byte first: 123456 is 0x1E240, hence 40 E2 01 00, followed by 130.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x40, 0xE2, 0x01, 0, 130, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(origscale_at(bytes, 0), rows[0]);
  EXPECT_EQ(origscale_at(bytes, 1), rows[1]);
  // The scale is two to the power of the stored exponent minus 128, so 130 gives 4 and 128 gives
  // 1.
  EXPECT_EQ(origscale_scale(130), 4.0f);
  EXPECT_EQ(origscale_scale(128), 1.0f);
  EXPECT_EQ(origscale_scale(0), std::ldexp(1.0f, -126));  // exponents below 2 clamp to 2
  EXPECT_EQ(origscale_scale(1), origscale_scale(2));
}

}  // namespace
}  // namespace korvane::storage
