/*
 * Checks the segment header files at three levels: the bare records, the framed file bytes, and
 * real files in a temporary directory. Most tests start from one consistent sample manifest or a
 * correctly encoded file, damage a single aspect, and compare the exact error text, so rewording a
 * message means changing it here too. Inputs the encoders cannot produce, such as repeated map
 * keys or a count larger than its entries, are built by hand with ByteWriter. The last test runs
 * in sequence on one directory: files missing, then written, then replaced by short, long or
 * unreadable ones.
 */
#include "ivf_rabitq/storage/manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/framed_file.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::storage {
namespace {

using platform::default_file_system;

// The baseline must satisfy manifest_structure_ok with ids from files: 2 clusters x dim 3 gives 6
// centroid values, the offsets run from 0 to n = 3, and 1 word x 64 equals pad. The ids stay
// empty, so the same manifest fails when legacy ids are expected.
Manifest sample_manifest() {
  Manifest m;
  m.dim = 3;
  m.pad = 64;
  m.words_per_plane = 1;
  m.n_bits = 2;
  m.n_clusters = 2;
  m.n = 3;
  // Eight different bytes, so a value cut short or read in another byte order would not compare
  // equal.
  m.seed = 0x1122334455667788ULL;
  m.quant_scale = 2.5f;
  m.centroids = {1, 2, 3, 4, 5, 6};
  m.offsets = {0, 1, 3};
  m.columns = {ColumnDef{"price", true, {}}, ColumnDef{"color", false, {{"red", 0}, {"blue", 1}}}};
  // Term 9 has no postings, which checks that an empty list survives as an entry and is not
  // dropped.
  m.inline_sparse = {{7, {{0, 0.5f}, {2, 1.5f}}}, {9, {}}};
  m.pca_mean = {0.1f, 0.2f, 0.3f};
  m.pca_components = std::vector<float>(9, 0.5f);
  m.fit_count = 3;
  return m;
}

// Writes straight to the path, which allows generation files of lengths that write_generation_file
// never produces. The stream is a temporary, so it is closed, and the bytes are readable, when the
// statement ends.
void write_bytes(const Path& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(Manifest, RoundTripsAllSixteenFields) {
  const Manifest m = sample_manifest();
  Result<Manifest> back = decode_manifest(encode_manifest(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The defaulted comparison takes in new members by itself, but a new field also needs a
  // non-default value in sample_manifest; otherwise leaving it out of the encoding would go
  // unnoticed.
  EXPECT_EQ(*back, m);
}

TEST(Manifest, EveryTruncationFailsWithEndOfInputAndTrailingBytesAreIgnored) {
  std::vector<uint8_t> bytes = encode_manifest(sample_manifest());
  // No optional tail: cutting anywhere, even just before fit_count, is the end-of-input error.
  for (size_t len = 0; len < bytes.size(); ++len) {
    Result<Manifest> m = decode_manifest(std::span<const uint8_t>(bytes.data(), len));
    ASSERT_FALSE(m.ok()) << len;
    // A cut inside a string gives this same text, because the string's length is compared with the
    // remaining bytes before its UTF-8 is checked.
    ASSERT_EQ(m.error().message(), "io error: unexpected end of file") << len;
  }
  bytes.push_back(0xEE);
  EXPECT_TRUE(decode_manifest(bytes).ok());
}

TEST(Manifest, ColumnDictionaryRepeatedKeyKeepsTheLaterCode) {
  // Written by hand because a dictionary cannot hold the same key twice, so put_column_def could
  // not produce these bytes.
  ByteWriter w;
  w.put_string("tag");
  w.put_bool(false);
  w.put_len(2);
  w.put_string("a");
  w.put_u32(4);
  w.put_string("a");
  w.put_u32(9);
  std::vector<uint8_t> bytes = std::move(w).take();
  ByteReader r(bytes);
  ColumnDef column;
  ASSERT_TRUE(get_column_def(r, column).ok());
  EXPECT_EQ(column.dict.size(), 1u);
  EXPECT_EQ(column.dict.at("a"), 9u);

  // The name takes an 8-byte length plus the 3 bytes of "tag", which puts the flag at index 11.
  bytes[8 + 3] = 2;  // is_numeric byte
  ByteReader bad(bytes);
  Status status = get_column_def(bad, column);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

TEST(Manifest, StructureChecks) {
  struct Case {
    const char* name;
    void (*mutate)(Manifest&);
    bool ids_from_files;
    bool ok;
  };
  // Some rows adjust several fields so that a single rule is left broken: "dim 0" also empties the
  // centroids, since 2 x 0 values are then expected, and "k 0" uses offsets {0} with n = 0. In the
  // words_per_plane row, (2^58 + 1) x 64 is 2^64 + 64, which wraps to 64 and would equal pad.
  const Case cases[] = {
      {"consistent, ids from files", [](Manifest&) {}, true, true},
      {"legacy ids of length n", [](Manifest& m) { m.ids = {"a", "b", "c"}; }, false, true},
      {"legacy ids missing", [](Manifest&) {}, false, false},
      {"legacy ids while ids.bin exists", [](Manifest& m) { m.ids = {"a", "b", "c"}; }, true, false},
      {"offsets length != k + 1", [](Manifest& m) { m.offsets = {0, 3}; }, true, false},
      {"centroids length != k * dim", [](Manifest& m) { m.centroids.pop_back(); }, true, false},
      {"first offset not 0", [](Manifest& m) { m.offsets = {1, 1, 3}; }, true, false},
      {"last offset not n", [](Manifest& m) { m.offsets = {0, 1, 2}; }, true, false},
      {"offsets decrease", [](Manifest& m) { m.offsets = {0, 3, 3}; m.n = 3; m.offsets[1] = 4; }, true, false},
      {"dim 0", [](Manifest& m) { m.dim = 0; m.centroids.clear(); }, true, false},
      {"k 0", [](Manifest& m) { m.n_clusters = 0; m.offsets = {0}; m.centroids.clear(); m.n = 0; }, true, false},
      {"n_bits 0", [](Manifest& m) { m.n_bits = 0; }, true, false},
      {"n_bits 9", [](Manifest& m) { m.n_bits = 9; }, true, false},
      {"n_bits 8", [](Manifest& m) { m.n_bits = 8; }, true, true},
      {"pad != 64 * words_per_plane", [](Manifest& m) { m.pad = 128; }, true, false},
      {"words_per_plane * 64 wraps to pad",
       [](Manifest& m) { m.words_per_plane = (uint64_t{1} << 58) + 1; m.pad = 64; }, true, false},
      {"k * dim wraps", [](Manifest& m) { m.n_clusters = uint64_t{1} << 63; m.dim = 2; }, true, false},
  };
  for (const Case& c : cases) {
    // A fresh sample for each row keeps one mutation from leaking into the next.
    Manifest m = sample_manifest();
    c.mutate(m);
    EXPECT_EQ(manifest_structure_ok(m, c.ids_from_files), c.ok) << c.name;
  }
  EXPECT_EQ(manifest_structure_error().message(),
            "corrupt index: manifest structure inconsistent (offsets/centroids/ids)");
}

TEST(FormatFile, ChecksAndMessages) {
  std::vector<uint8_t> v3 = encode_format_file(3);
  ASSERT_EQ(v3.size(), 12u);
  EXPECT_EQ(std::memcmp(v3.data(), "KRFV", 4), 0);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Holds either the expected version or the expected error. Errors are built with invalid_data
    // and the full text, because Error::corrupt would add its "corrupt index: " prefix a second
    // time.
    Result<uint32_t> want;
  };
  const std::string bad_header =
      "corrupt index: format.bin bad header (truncated/tampered version marker)";
  // One byte too many is caught by the length check, before the frame is looked at.
  std::vector<uint8_t> long_file = v3;
  long_file.push_back(0);
  std::vector<uint8_t> bad_magic = v3;
  bad_magic[0] = 'X';
  std::vector<uint8_t> bad_crc = v3;
  // Index 8 is the first payload byte after the frame header. It turns version 3 into 2, which is
  // itself a supported version, so only the checksum can reveal the change.
  bad_crc[8] = 2;
  const Case cases[] = {
      {"version 3", v3, 3u},
      {"version 2", encode_format_file(2), 2u},
      {"version 1", encode_format_file(1), 1u},
      {"version 0 reads as 1", encode_format_file(0), 1u},
      {"13 bytes", long_file, Error::invalid_data(bad_header)},
      {"11 bytes", std::vector<uint8_t>(v3.begin(), v3.end() - 1), Error::invalid_data(bad_header)},
      {"wrong magic", bad_magic, Error::invalid_data(bad_header)},
      {"checksum mismatch", bad_crc, Error::invalid_data("corrupt index: format.bin checksum mismatch")},
      {"version 4", encode_format_file(4),
       Error::invalid_data("index at /x/seg was written by a newer Korvane (on-disk format v4 > "
                           "supported v3); upgrade Korvane to open it")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<uint32_t> got = decode_format_file(c.bytes, "/x/seg");
    // Must stop the test on a mismatch, since the branches below read the value or the error from
    // both results.
    ASSERT_EQ(got.ok(), c.want.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidData);
    }
  }
}

TEST(ManifestFile, HeaderChecksAndMessages) {
  const std::vector<uint8_t> good = encode_manifest_file(sample_manifest());
  ASSERT_TRUE(decode_manifest_file(good).ok());

  std::vector<uint8_t> bad_crc = good;
  // The last byte belongs to the payload, so the magic still matches and only the checksum fails.
  bad_crc.back() ^= 1;
  std::vector<uint8_t> bad_magic = good;
  bad_magic[3] = 'G';
  // Exactly 8 valid header bytes: passes the header, then fails to decode.
  std::vector<uint8_t> header_only = frame_payload(kManifestMagic, {});
  // Seven bytes is one short of the frame header, so that row fails as a header fault, with the
  // same text as a wrong magic.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 7),
       "corrupt index: bad manifest header (missing magic)"},
      {bad_magic, "corrupt index: bad manifest header (missing magic)"},
      {bad_crc, "corrupt index: manifest.bin checksum mismatch"},
      {header_only, "io error: unexpected end of file"},
  };
  for (const auto& [bytes, message] : cases) {
    Result<Manifest> m = decode_manifest_file(bytes);
    ASSERT_FALSE(m.ok()) << message;
    EXPECT_EQ(m.error().message(), message);
  }
}

TEST(CrcsFile, ChecksMessagesAndRepeatedNames) {
  // A recorded checksum of 0 is an ordinary value and must come back as an entry.
  const CrcMap crcs = {{"codes.bin", 0x01020304}, {"sparse.bin", 0}};
  std::vector<uint8_t> file = encode_crcs_file(crcs);
  Result<CrcMap> back = decode_crcs_file(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, crcs);

  const std::string magic_crc =
      "corrupt index: crcs.bin failed magic+CRC — refusing to open (would silently disable "
      "at-rest CRC verification); restore from backup or run repair";
  std::vector<uint8_t> flipped = file;
  // Lands in the entry count, which follows the 8-byte frame header. The checksum is tested first,
  // so the altered count is never used and the frame message appears.
  flipped[12] ^= 0x40;
  EXPECT_EQ(decode_crcs_file(flipped).error().message(), magic_crc);
  EXPECT_EQ(decode_crcs_file(std::vector<uint8_t>(file.begin(), file.begin() + 7)).error().message(),
            magic_crc);

  // A body that fails to decode, correctly framed: the count claims two entries, one follows.
  ByteWriter w;
  w.put_len(2);
  w.put_string("a.bin");
  w.put_u32(1);
  EXPECT_EQ(decode_crcs_file(frame_payload(kCrcsMagic, w.bytes())).error().message(),
            "corrupt index: crcs.bin body undeserializable (io error: unexpected end of file) — "
            "refusing to open (would silently disable at-rest CRC verification)");

  // A name repeated in the map keeps the later value.
  ByteWriter twice;
  twice.put_len(2);
  twice.put_string("a.bin");
  twice.put_u32(1);
  twice.put_string("a.bin");
  twice.put_u32(2);
  Result<CrcMap> later = decode_crcs_file(frame_payload(kCrcsMagic, twice.bytes()));
  ASSERT_TRUE(later.ok());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*later, (CrcMap{{"a.bin", 2}}));
}

TEST(SegmentHeaders, FilesOnDiskMissingShortAndPresent) {
  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  const Path dir = tmp.path();

  // Missing files: version 1, no recorded checksums, generation 0.
  EXPECT_EQ(*read_format_version(fs, dir), 1u);
  EXPECT_TRUE(read_crcs(fs, dir)->empty());
  EXPECT_EQ(*read_generation(fs, dir), 0u);
  // Unlike the other three files, manifest.bin has no default: its absence is returned as an
  // error.
  EXPECT_TRUE(read_manifest(fs, dir).error().is_not_found());

  ASSERT_TRUE(atomic_write(fs, dir / "format.bin", encode_format_file(2)).ok());
  CrcRecorder recorder{dir, {}};
  // Enters the checksum of codes.bin in the recorder; write_crcs has to come afterwards to save
  // it.
  ASSERT_TRUE(write_recorded(fs, recorder, "codes.bin", std::vector<uint8_t>{1, 2, 3}).ok());
  ASSERT_TRUE(write_crcs(fs, recorder).ok());
  ASSERT_TRUE(atomic_write(fs, dir / "manifest.bin", encode_manifest_file(sample_manifest())).ok());
  ASSERT_TRUE(write_generation_file(fs, dir, 0x0A0B0C0D0E0F1011ULL).ok());

  EXPECT_EQ(*read_format_version(fs, dir), 2u);
  EXPECT_EQ(*read_manifest(fs, dir), sample_manifest());
  EXPECT_EQ(*read_crcs(fs, dir), (CrcMap{{"codes.bin", crc32(std::vector<uint8_t>{1, 2, 3})}}));
  EXPECT_EQ(*read_generation(fs, dir), 0x0A0B0C0D0E0F1011ULL);

  // Generation: bytes after the first 8 are ignored; fewer than 8 read as 0.
  write_bytes(dir / "generation", std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 9, 9});
  EXPECT_EQ(*read_generation(fs, dir), 5u);
  // Seven bytes beginning with 5 give 0, not 5: a short file is never read in part.
  write_bytes(dir / "generation", std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(*read_generation(fs, dir), 0u);
  // One that exists but cannot be read is an error, never generation 0.
  std::filesystem::remove(dir / "generation");
  // A directory under the file's name makes the read fail with something other than "not found",
  // and does so even for a superuser, whom file permissions would not stop.
  std::filesystem::create_directory(dir / "generation");
  Result<uint64_t> generation_error = read_generation(fs, dir);
  ASSERT_FALSE(generation_error.ok());
  EXPECT_EQ(generation_error.error().message(), "generation file at " + dir.string() +
                                              " is unreadable (Is a directory (os error 21))");
  std::filesystem::remove(dir / "generation");

  // A format.bin that exists but cannot be read is not taken for a legacy segment.
  std::filesystem::remove(dir / "format.bin");
  std::filesystem::create_directory(dir / "format.bin");
  Result<uint32_t> unreadable = read_format_version(fs, dir);
  ASSERT_FALSE(unreadable.ok());
  // The OS code shows that the read error is handed back and not replaced by version 1.
  EXPECT_EQ(unreadable.error().os_code(), EISDIR);
}

}  // namespace
}  // namespace korvane::storage
