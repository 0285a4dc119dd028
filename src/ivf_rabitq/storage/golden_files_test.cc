// Golden files written by tests/data/make_golden.py, an independent encoder of every format:
// each good file decodes to the values it was built from (and, where encoding is
// deterministic, our encoder reproduces it byte for byte); each damaged copy gives its error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/storage/roaring.h"
#include "ivf_rabitq/storage/sparse_file.h"
#include "ivf_rabitq/storage/wal_format.h"

namespace korvane::storage {
namespace {

std::filesystem::path data_dir() {
  // The variable names the data directory itself; nothing is appended to it.
  if (const char* env = std::getenv("KORVANE_TEST_DATA")) return env;
  return std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "data";
}

std::vector<uint8_t> load(const std::string& name) {
  std::ifstream in(data_dir() / name, std::ios::binary);
  // A missing file is recorded as a failure but does not stop the test, which goes on with empty
  // bytes, so later mismatches in the same test may only be a consequence.
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sizes agree with each other: 2 clusters x dim 3 give 6 centroid values, and the offsets 0,
// 1, 3 give the clusters one and two rows, ending at n = 3. The ids stay unset, as this version
// does not keep them in the manifest.
Manifest golden_manifest_v3() {
  Manifest m;
  m.dim = 3;
  m.pad = 64;
  m.words_per_plane = 1;
  m.n_bits = 2;
  m.n_clusters = 2;
  m.n = 3;
  m.seed = 42;
  m.quant_scale = 1.5f;
  m.centroids = {1, 2, 3, -4, 5.5f, 6};
  m.offsets = {0, 1, 3};
  m.columns = {ColumnDef{"color", false, {{"red", 0}}}, ColumnDef{"price", true, {}}};
  m.fit_count = 3;
  return m;
}

Delta golden_delta() {
  Delta d;
  d.codes = {1, 2, 3, 4};
  d.factors = {1, 2, 3, 4, 5, 6, 7, 8};
  // Both scale bytes are 0, which is what upgrade_int8_rows() inserts, so the upgraded legacy file
  // can be compared with this same record.
  d.int8_rows = {10, 11, 12, 0, 20, 21, 22, 0};
  d.assign = {1, 0};
  d.ids = {"d0", "d1"};
  // No NaN here, unlike a row without a number, so whole records can be compared with ==.
  d.num_cols = {{1.5, 2.5}};
  d.str_cols = {{0, kMissingCode}};
  d.meta_texts = {R"({"price":1.5})", "null"};
  d.sparse = {{{3, 1.0f}}, {}};
  return d;
}

TEST(GoldenFiles, FormatVersions) {
  // The files for v0 and v1 both decode to version 1; from v2 on the number is returned as it
  // stands.
  const std::pair<const char*, uint32_t> good[] = {{"format/format_v0.bin", 1},
                                                   {"format/format_v1.bin", 1},
                                                   {"format/format_v2.bin", 2},
                                                   {"format/format_v3.bin", 3}};
  for (const auto& [name, version] : good) {
    Result<uint32_t> v = decode_format_file(load(name), "/seg");
    ASSERT_TRUE(v.ok()) << name;
    EXPECT_EQ(*v, version) << name;
  }
  EXPECT_EQ(encode_format_file(3), load("format/format_v3.bin"));
  const std::string bad_header =
      "corrupt index: format.bin bad header (truncated/tampered version marker)";
  // A whole file is 12 bytes, the 8-byte header and a 4-byte payload, so the copies of 13 and 11
  // bytes are one too long and one too short. Both are refused as a bad header. The newer version
  // gets its own message, which carries the path passed to the decoder.
  const std::pair<const char*, std::string> damaged[] = {
      {"format/format_v4.bin",
       "index at /seg was written by a newer Korvane (on-disk format v4 > supported v3); "
       "upgrade Korvane to open it"},
      {"format/damaged_13_bytes.bin", bad_header},
      {"format/damaged_11_bytes.bin", bad_header},
      {"format/damaged_bad_magic.bin", bad_header},
      {"format/damaged_bad_crc.bin", "corrupt index: format.bin checksum mismatch"},
  };
  for (const auto& [name, message] : damaged) {
    EXPECT_EQ(decode_format_file(load(name), "/seg").error().message(), message) << name;
  }
}

TEST(GoldenFiles, Manifests) {
  Result<Manifest> v3 = decode_manifest_file(load("manifest/manifest_v3.bin"));
  ASSERT_TRUE(v3.ok()) << v3.error().message();
  EXPECT_EQ(*v3, golden_manifest_v3());
  // The flag tells the check where the ids live: outside the manifest for v3, inside it for the
  // legacy file below.
  EXPECT_TRUE(manifest_structure_ok(*v3, /*ids_from_files=*/true));
  EXPECT_EQ(encode_manifest_file(golden_manifest_v3()), load("manifest/manifest_v3.bin"));

  // The legacy form carries ids, sparse postings and the PCA arrays inline. It is only decoded
  // here, as the encoder is compared with the v3 file alone.
  Result<Manifest> v1 = decode_manifest_file(load("manifest/manifest_v1_legacy.bin"));
  ASSERT_TRUE(v1.ok()) << v1.error().message();
  EXPECT_EQ(v1->ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(v1->inline_sparse.at(7), (std::vector<SparsePosting>{{0, 0.5f}, {2, 1.25f}}));
  EXPECT_EQ(v1->pca_mean, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // Three components of three values each, matching the three means above.
  EXPECT_EQ(v1->pca_components.size(), 9u);
  EXPECT_TRUE(manifest_structure_ok(*v1, /*ids_from_files=*/false));

  // Frame faults are worded for the manifest, while faults in the body come through as the plain
  // decoder text. A huge count ends in the same error as a truncated file.
  const std::pair<const char*, const char*> damaged[] = {
      {"manifest/damaged_short_header.bin", "corrupt index: bad manifest header (missing magic)"},
      {"manifest/damaged_bad_magic.bin", "corrupt index: bad manifest header (missing magic)"},
      {"manifest/damaged_bad_crc.bin", "corrupt index: manifest.bin checksum mismatch"},
      {"manifest/damaged_header_only.bin", "io error: unexpected end of file"},
      {"manifest/damaged_truncated.bin", "io error: unexpected end of file"},
      {"manifest/damaged_huge_count.bin", "io error: unexpected end of file"},
      {"manifest/damaged_bool_byte.bin", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"manifest/damaged_utf8.bin",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& [name, message] : damaged) {
    Result<Manifest> m = decode_manifest_file(load(name));
    ASSERT_FALSE(m.ok()) << name;
    EXPECT_EQ(m.error().message(), message) << name;
  }
}

TEST(GoldenFiles, CrcsAndGeneration) {
  // Equality with this map covers names and values; the same map must also encode to the golden
  // bytes.
  const CrcMap want = {{"codes.bin", 0xDEADBEEF}, {"sparse.bin", 7}};
  EXPECT_EQ(*decode_crcs_file(load("crcs/crcs.bin")), want);
  EXPECT_EQ(encode_crcs_file(want), load("crcs/crcs.bin"));
  EXPECT_EQ(decode_crcs_file(load("crcs/damaged_bad_crc.bin")).error().message(),
            "corrupt index: crcs.bin failed magic+CRC — refusing to open (would silently disable "
            "at-rest CRC verification); restore from backup or run repair");
  EXPECT_EQ(decode_crcs_file(load("crcs/damaged_body.bin")).error().message(),
            "corrupt index: crcs.bin body undeserializable (io error: unexpected end of file) — "
            "refusing to open (would silently disable at-rest CRC verification)");
  EXPECT_EQ(*read_generation(platform::default_file_system(), data_dir() / "generation"),
            0x0102030405060708ULL);
}

TEST(GoldenFiles, WriteAheadLogs) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // of the ops handed to the sink
    bool damaged;
    int64_t wal_len;  // -1: the whole file
  };
  // A torn tail is not damage: the scan hands over the two complete records and reports 101 as the
  // length of the usable log. In the other two damaged logs the middle operation is lost, yet the
  // scan goes on to "b", sets the flag and counts the whole file.
  const Case cases[] = {
      {"wal/wal.bin", {"a", "a", "b"}, false, -1},
      {"wal/damaged_torn_tail.bin", {"a", "a"}, false, 101},
      {"wal/damaged_mid_record.bin", {"a", "b"}, true, -1},
      {"wal/damaged_wrong_dim.bin", {"a", "b"}, true, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> log = load(c.name);
    std::vector<WalOp> ops;
    // The 3 is the dimension the vectors must have, which the wrong_dim log violates. The sink
    // keeps copies of the operations and returns a default Status, which lets the scan carry on.
    Result<WalScan> scan = scan_wal(log, 3, [&](const WalOp& op) {
      ops.push_back(op);
      return Status();
    });
    ASSERT_TRUE(scan.ok()) << c.name;
    std::vector<std::string> ids;
    for (const WalOp& op : ops) ids.push_back(op.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(scan->damaged, c.damaged) << c.name;
    EXPECT_EQ(scan->wal_len, c.wal_len < 0 ? log.size() : static_cast<uint64_t>(c.wal_len))
        << c.name;
  }
  // Our encoder writes the same bytes.
  WalOp add{WalOp::Kind::kAdd, "a", {1, 2, 3}, R"({"x":1})", {{5, 0.5f}}};
  // A delete carries just its id; vector, metadata text and sparse pairs stay empty.
  WalOp del{WalOp::Kind::kDelete, "a", {}, "", {}};
  WalOp add_b{WalOp::Kind::kAdd, "b", {4, 5, 6}, "null", {}};
  std::vector<uint8_t> ours;
  // The order is part of the expected bytes: add "a", delete "a", add "b", the same ids as in the
  // first case above.
  for (const WalOp* op : {&add, &del, &add_b}) {
    std::vector<uint8_t> record = frame_wal_record(*op);
    ours.insert(ours.end(), record.begin(), record.end());
  }
  EXPECT_EQ(ours, load("wal/wal.bin"));
}

TEST(GoldenFiles, Deltas) {
  EXPECT_EQ(encode_delta_file(golden_delta(), 1, 1), load("delta/delta.bin"));
  EXPECT_EQ(*decode_delta_file(load("delta/delta.bin")), golden_delta());
  EXPECT_EQ(decode_delta_file(load("delta/delta_empty.bin"))->count(), 0u);
  Result<Delta> legacy = decode_delta_file(load("delta/delta_legacy_int8.bin"));
  ASSERT_TRUE(legacy.ok());
  // Decoding leaves the older rows as they are, so the upgrade has to run before the structure
  // check, which refuses rows without a scale byte.
  upgrade_int8_rows(*legacy, 3);
  EXPECT_EQ(*legacy, golden_delta());
  // These are the values of golden_manifest_v3(): dim 3, 2 bits, 1 word per plane, 2 clusters and
  // 3 main rows, then one column of each kind.
  EXPECT_TRUE(delta_structure_ok(*legacy, DeltaShape{3, 2, 1, 2, 3, 1, 1}));

  const std::string magic_crc =
      "corrupt index: delta.bin failed magic+CRC (un-checkpointed adds corrupted) — refusing to "
      "open; restore from backup or run repair";
  // A wrong checksum and a wrong magic give one message; the truncated body passes the frame check
  // and fails later, in decoding.
  const std::pair<const char*, std::string> damaged[] = {
      {"delta/damaged_bad_crc.bin", magic_crc},
      {"delta/damaged_bad_magic.bin", magic_crc},
      {"delta/damaged_truncated_body.bin",
       "corrupt index: delta.bin body undeserializable (io error: unexpected end of file) — "
       "refusing to open to avoid losing un-checkpointed adds"},
  };
  for (const auto& [name, message] : damaged) {
    EXPECT_EQ(decode_delta_file(load(name)).error().message(), message) << name;
  }
}

TEST(GoldenFiles, Tombstones) {
  Tombstones norun;
  // 70000 is above 65535, so it falls into a second roaring container, as 65536 + 4464, and the
  // file has to hold two.
  norun.add_many(std::vector<uint32_t>{1, 2, 70000});
  EXPECT_EQ(*decode_deleted_file(load("deleted/deleted_norun.bin")), norun);
  EXPECT_EQ(encode_deleted_file(norun), load("deleted/deleted_norun.bin"));
  Tombstones run;
  // Both ends are included, so the set holds 11 rows. This file is only decoded; its bytes are not
  // compared with the encoder's output.
  run.add_range_closed(10, 20);
  EXPECT_EQ(*decode_deleted_file(load("deleted/deleted_run.bin")), run);
  // An empty set is a valid result, not an error.
  EXPECT_TRUE(decode_deleted_file(load("deleted/deleted_empty.bin"))->empty());

  EXPECT_EQ(decode_deleted_file(load("deleted/damaged_bad_crc.bin")).error().message(),
            "corrupt index: deleted.bin failed magic+CRC (tombstone data corrupted) — refusing to "
            "open to avoid resurrecting deleted/superseded rows; restore from backup or run repair");
  // Only the inner reason differs between these bodies; the loop wraps it in the shared
  // deleted.bin text. Bytes left after the last container are refused, not ignored.
  const std::pair<const char*, const char*> damaged[] = {
      {"deleted/damaged_unsorted_array.bin", "array container 0 not strictly increasing"},
      {"deleted/damaged_trailing_byte.bin", "1 bytes after the last container"},
  };
  for (const auto& [name, reason] : damaged) {
    EXPECT_EQ(decode_deleted_file(load(name)).error().message(),
              std::string("corrupt index: deleted.bin body undeserializable (invalid portable "
                          "bitmap: ") + reason +
                  ") — refusing to open to avoid resurrecting deleted rows")
        << name;
  }
}

TEST(GoldenFiles, SparseAndRowFiles) {
  // Term 3 has two postings and term 9 has one, and the directory check below relies on these
  // counts.
  const PostingsByTerm postings = {{3, {{0, 0.5f}, {2, 1.5f}}}, {9, {{1, -2.0f}}}};
  std::vector<uint8_t> sparse = load("sparse/sparse.bin");
  EXPECT_EQ(encode_sparse_file(postings), sparse);
  std::optional<SparseDirectory> dir = validate_sparse_file(sparse);
  ASSERT_TRUE(dir.has_value());
  // Two postings of term 3 come before those of term 9, which has a single one, hence 2 and 1.
  EXPECT_EQ(dir->at(9), (SparseDirEntry{2, 1}));
  // A file without terms gives a directory that is present but empty; nullopt is kept for files
  // that fail validation, as in the next two checks.
  EXPECT_TRUE(validate_sparse_file(load("sparse/sparse_no_terms.bin"))->empty());
  EXPECT_FALSE(validate_sparse_file(load("sparse/damaged_one_byte_short.bin")).has_value());
  EXPECT_FALSE(validate_sparse_file(load("sparse/damaged_directory_overflow.bin")).has_value());

  // Lengths of 1, 2 and 0 show that an empty id is kept as a row of its own. All three id files
  // are built from this one list.
  const std::vector<std::string> ids = {"a", "bb", ""};
  EncodedIds enc = encode_ids(ids);
  EXPECT_EQ(enc.ids_bin, load("ids/ids.bin"));
  EXPECT_EQ(enc.ids_off_bin, load("ids/ids_off.bin"));
  EXPECT_EQ(build_idhash(ids).bytes, load("ids/idhash.bin"));
  EXPECT_EQ(encode_origscale(std::vector<OrigScale>{{123456, 130}, {0, 1}}),
            load("origscale/origscale.bin"));
}

}  // namespace
}  // namespace korvane::storage
