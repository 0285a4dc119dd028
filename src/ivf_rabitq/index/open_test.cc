/*
 * Exercises opening an index directory end to end. Each test writes a small segment to a temporary
 * directory, usually alters its files byte by byte, opens it and checks either the resulting state
 * or the exact error and standard error text. The byte helpers build damaged files and hand-made
 * logs, and where a layer behind a checksum is the target they frame the bad content again with a
 * valid one. Other tests write through a live state and compare a reopened one with it, so the
 * order is write, release the writer lock, then open. The last tests cover segments in older
 * layouts, the size limit of the checksum pass and the copying of manifest fields in both
 * directions.
 */
#include "ivf_rabitq/index/open.h"

#include <tbb/task_arena.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/index/verify_files.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/framed_file.h"
#include "ivf_rabitq/storage/roaring.h"
#include "ivf_rabitq/storage/wal_format.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;
using Bytes = std::vector<uint8_t>;

platform::FileSystem& fs() { return platform::default_file_system(); }

// A file that cannot be opened reads as an empty vector rather than an error, because the stream
// iterators meet the end at once. Callers that index into the result depend on the file being
// there.
Bytes read_bytes(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content and leaves crcs.bin alone, so changing a recorded file this way also
// makes its recorded checksum stale. An empty span leaves a file of zero bytes, which some cases
// need.
void write_bytes(const Path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Flips a single bit (0x40) and keeps the length, so size checks still pass and only a magic,
// checksum or content check can notice. The ASSERT returns from this helper alone; the calling
// test carries on with the file unchanged.
void flip_byte(const Path& path, size_t at) {
  Bytes b = read_bytes(path);
  ASSERT_LT(at, b.size()) << path;
  b[at] ^= 0x40;
  write_bytes(path, b);
}
// Requires n to be at most the file size, since the subtraction is unsigned and would wrap.
void truncate_by(const Path& path, size_t n) {
  Bytes b = read_bytes(path);
  b.resize(b.size() - n);
  write_bytes(path, b);
}
// Decodes the manifest, lets `edit` change fields and encodes it again with a fresh frame. The
// checksum of manifest.bin is therefore valid, and a refusal comes from the checks on the decoded
// values.
void rewrite_manifest(const Path& dir, const std::function<void(storage::Manifest&)>& edit) {
  Result<storage::Manifest> m = storage::read_manifest(fs(), dir);
  ASSERT_TRUE(m.ok());
  edit(*m);
  write_bytes(dir / "manifest.bin", storage::encode_manifest_file(*m));
}
// Overwrites eight bytes in place in the machine's byte order and requires at + 8 to lie within
// the file. In an offsets file entry i starts at byte 8 * i, so position 48 is entry 6, the last
// one of a segment with 6 rows.
void write_u64_at(const Path& path, size_t at, uint64_t value) {
  Bytes b = read_bytes(path);
  std::memcpy(b.data() + at, &value, 8);
  write_bytes(path, b);
}
// Joins framed records with nothing before, between or after them, which is the whole layout of
// wal.bin. The size of the result is thus the log length a full replay should report.
Bytes wal_of(const std::vector<storage::WalOp>& ops) {
  Bytes out;
  for (const storage::WalOp& op : ops) {
    Bytes rec = storage::frame_wal_record(op);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}
// The metadata stays raw text and the vector is taken as given, so tests can log records that are
// well framed but hold unparsable JSON or a wrong dimension.
storage::WalOp add_op(std::string id, std::vector<float> v, std::string meta = "null") {
  storage::WalOp op;
  op.kind = storage::WalOp::Kind::kAdd;
  op.id = std::move(id);
  op.vector = std::move(v);
  op.metadata = std::move(meta);
  return op;
}
storage::WalOp delete_op(std::string id) {
  storage::WalOp op;
  op.kind = storage::WalOp::Kind::kDelete;
  op.id = std::move(id);
  return op;
}
// Fills the directory into an expected message, since the temporary path is known only at run
// time. The 5 is the length of the placeholder, and the search repeats until none is left.
std::string replace_dir(std::string text, const Path& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

// A segment of 6 rows (dim 5, two clusters) with a numeric and a string column and sparse
// terms, every file recorded in crcs.bin.
test::SegmentSpec rich_spec() {
  // Rows 0, 2 and 4 are green and the others red, the price equals the row number, and row i has
  // the single sparse term i % 3. Term 0 therefore belongs to rows 0 and 3, which the sparse.bin
  // case relies on when it expects no postings.
  test::SegmentSpec spec = test::simple_spec(6);
  for (size_t i = 0; i < 6; ++i) {
    spec.metadata.push_back("{\"color\":\"" + std::string(i % 2 ? "red" : "green") +
                            "\",\"price\":" + std::to_string(i) + "}");
    spec.sparse.push_back({{static_cast<uint32_t>(i % 3), 0.5f}});
  }
  return spec;
}

// The outcome of one open together with what it printed. Both matter, because damage that is
// worked around still succeeds and shows only in the text.
struct Opened {
  Result<std::shared_ptr<IvfIndex>> state;
  std::string stderr_text;
};
// The capture has to end after the open returns, so the state is kept in a local first. GoogleTest
// allows one standard error capture at a time, so these calls cannot be nested.
Opened open_capturing(const Path& dir,
                      const std::optional<std::set<std::string>>& skip = std::nullopt) {
  ::testing::internal::CaptureStderr();
  Result<std::shared_ptr<IvfIndex>> state = open_index(fs(), dir, skip);
  return Opened{std::move(state), ::testing::internal::GetCapturedStderr()};
}

// Components rise by 0.1 from `base`: vec(10) is about 10, 10.1, 10.2, 10.3, 10.4. A `dim` other
// than 5 gives a vector that does not fit the usual segment.
std::vector<float> vec(float base, size_t dim = 5) {
  std::vector<float> v(dim);
  for (size_t j = 0; j < dim; ++j) v[j] = base + 0.1f * static_cast<float>(j);
  return v;
}

TEST(OpenIndex, OpensEveryLayoutVersion) {
  // Dimension 130 is included because the two rotators pad it differently, to 256 for version 1
  // and to 192 for the current one, so a rotator chosen for the wrong version would not fit the
  // codes.
  struct Case {
    uint32_t version;
    uint64_t dim;
  } cases[] = {{1, 5}, {2, 5}, {3, 5}, {3, 130}, {2, 130}, {1, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " dim " << c.dim);
    testing::TempDir tmp;
    test::SegmentSpec spec = test::simple_spec(6, c.dim);
    spec.format_version = c.version;
    spec.metadata.assign(6, "{\"tag\":true}");
    const Path dir = tmp.path() / "seg";
    test::WrittenSegment written = test::write_segment(dir, spec);

    Opened opened = open_capturing(dir);
    ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
    // An undamaged segment must open without a word in every layout; a message here would mean
    // that some file was rebuilt or ignored.
    EXPECT_EQ(opened.stderr_text, "");
    const IvfIndex& s = **opened.state;
    EXPECT_EQ(s.format_version, c.version);
    EXPECT_EQ(s.dim, c.dim);
    EXPECT_EQ(s.main_count, 6u);
    EXPECT_EQ(s.has_row_scales(), c.version >= 3);
    EXPECT_EQ(s.ids_files.has_value(), c.version >= 2);
    EXPECT_EQ(s.rotator->kind(),
              c.version >= 2 ? codec::RotatorKind::kCurrent : codec::RotatorKind::kLegacy);
    // Centroids are kept in rotated space, so each takes `pad` floats and not `dim`.
    EXPECT_EQ(s.rotated_centroids.size(), s.n_clusters * s.pad);
    EXPECT_FLOAT_EQ(s.quant_scale, written.quant_scale);
    EXPECT_TRUE(s.main_meta.texts.has_value());
    EXPECT_EQ(s.main_id_hash.from_file(), true);
    EXPECT_EQ(s.delta_count(), 0u);
    EXPECT_EQ(s.deleted_count(), 0u);
    EXPECT_EQ(s.wal_len.load(), 0u);
    // Typed keys from version 3: true is interned as U+0001 "true", before as "true".
    ASSERT_EQ(unlocked_columns(s).size(), 1u);
    // The hex escape ends before the t, which is not a hex digit, so the typed key is the byte 1
    // followed by the four letters.
    EXPECT_TRUE(unlocked_columns(s)[0].dict.contains(c.version >= 3 ? "\x01true" : "true"));
    for (size_t i = 0; i < spec.ids.size(); ++i) {
      // Rows need not be stored in the order of the spec, so the expected slot comes from the
      // writer's own mapping and not from i.
      EXPECT_EQ(lookup_slot(s, spec.ids[i]), written.slot_of_row[i]) << spec.ids[i];
    }
    EXPECT_EQ(lookup_slot(s, "absent"), std::nullopt);
  }
}

TEST(OpenIndex, RefusesDamageWithItsMessage) {
  // One kind of damage and the refusal it must cause. A message that ends in an opening bracket or
  // a space is compared as a prefix, because a value that varies follows it. `dim` selects the
  // segment the damage is applied to.
  struct Case {
    const char* name;
    std::function<void(const Path&)> damage;
    std::string message;  // "{dir}" stands for the directory
    uint64_t dim = 5;
  };
  // Structure checks come before the content checksums: shortening codes.bin by 8 bytes yields the
  // size message although its recorded CRC is wrong as well. The expected sizes follow from 6 rows
  // of dimension 5, for example 6 * 5 = 30 bytes for orig.bin and 6 * 8 = 48 for a column of
  // doubles.
  const Case cases[] = {
      {"format version 4",
       [](const Path& d) { write_bytes(d / "format.bin", storage::encode_format_file(4)); },
       "index at {dir} was written by a newer Korvane (on-disk format v4 > supported v3); "
       "upgrade Korvane to open it"},
      {"format.bin truncated", [](const Path& d) { truncate_by(d / "format.bin", 1); },
       "corrupt index: format.bin bad header (truncated/tampered version marker)"},
      {"format.bin checksum", [](const Path& d) { flip_byte(d / "format.bin", 8); },
       "corrupt index: format.bin checksum mismatch"},
      {"manifest magic", [](const Path& d) { flip_byte(d / "manifest.bin", 0); },
       "corrupt index: bad manifest header (missing magic)"},
      {"manifest checksum", [](const Path& d) { flip_byte(d / "manifest.bin", 20); },
       "corrupt index: manifest.bin checksum mismatch"},
      {"manifest undecodable",
       [](const Path& d) {
         Bytes m = read_bytes(d / "manifest.bin");
         // Skips the 8-byte frame header and keeps 32 bytes of the payload. Framing them again
         // gives a correct checksum, so the failure arises in the decoder and not in the frame
         // check.
         Bytes payload(m.begin() + 8, m.begin() + 40);  // cut inside the centroids
         write_bytes(d / "manifest.bin", storage::frame_payload(storage::kManifestMagic, payload));
       },
       "io error: unexpected end of file"},
      {"legacy rotator over current codes", [](const Path& d) { (void)fs().remove_file(d / "format.bin"); },
       "corrupt index: rotator pad 256 != manifest pad 192 (on-disk format version 1 does not "
       "match the codes)",
       130},
      {"codes.bin short", [](const Path& d) { truncate_by(d / "codes.bin", 8); },
       "corrupt index: codes.bin is 88 bytes, expected 96"},
      {"metas.bin missing", [](const Path& d) { (void)fs().remove_file(d / "metas.bin"); },
       "No such file or directory (os error 2)"},
      {"orig.bin long",
       [](const Path& d) {
         // One byte too many is refused just like one too few, since the size must match exactly.
         Bytes b = read_bytes(d / "orig.bin");
         b.push_back(0);
         write_bytes(d / "orig.bin", b);
       },
       "corrupt index: orig.bin is 31 bytes, expected 30"},
      {"origscale.bin short", [](const Path& d) { truncate_by(d / "origscale.bin", 8); },
       "corrupt index: origscale.bin is 40 bytes, expected 48"},
      {"ids_off.bin last offset", [](const Path& d) { write_u64_at(d / "ids_off.bin", 48, 99); },
       "corrupt index: ids_off.bin offsets inconsistent"},
      {"ids from the manifest, which holds none",
       [](const Path& d) { (void)fs().remove_file(d / "ids_off.bin"); },
       "corrupt index: manifest structure inconsistent (offsets/centroids/ids)"},
      {"offsets decrease",
       [](const Path& d) { rewrite_manifest(d, [](storage::Manifest& m) { m.offsets = {0, 4, 2, 6}; m.n_clusters = 3; m.centroids.resize(15); }); },
       "corrupt index: manifest structure inconsistent (offsets/centroids/ids)"},
      {"n_bits 9",
       [](const Path& d) { rewrite_manifest(d, [](storage::Manifest& m) { m.n_bits = 9; }); },
       "corrupt index: codes.bin is 96 bytes, expected 432"},
      {"numeric column short", [](const Path& d) { truncate_by(d / "num_0.bin", 8); },
       "corrupt index: num_0.bin is 40 bytes, expected 48"},
      {"string column missing", [](const Path& d) { (void)fs().remove_file(d / "str_0.bin"); },
       "No such file or directory (os error 2)"},
      {"deleted.bin checksum",
       [](const Path& d) {
         // The tombstones are encoded correctly first, so the flipped last byte is the only fault
         // and the checksum must be what reports it.
         storage::Tombstones t;
         t.add(1);
         Bytes b = storage::encode_deleted_file(t);
         b[b.size() - 1] ^= 1;
         write_bytes(d / "deleted.bin", b);
       },
       "corrupt index: deleted.bin failed magic+CRC (tombstone data corrupted) — refusing to "
       "open to avoid resurrecting deleted/superseded rows; restore from backup or run repair"},
      {"deleted.bin body",
       [](const Path& d) {
         // The frame is valid and only the three bytes inside make no sense, which separates the
         // decoding error from the checksum error of the case before.
         const Bytes junk = {1, 2, 3};
         write_bytes(d / "deleted.bin", storage::frame_payload(storage::kDeletedMagic, junk));
       },
       "corrupt index: deleted.bin body undeserializable ("},
      {"delta.bin checksum",
       [](const Path& d) {
         // An empty delta suffices here, because byte 4 lies in the header in front of the payload
         // and no row is ever decoded.
         Bytes b = storage::encode_delta_file(storage::Delta{}, 0, 0);
         b[4] ^= 1;
         write_bytes(d / "delta.bin", b);
       },
       "corrupt index: delta.bin failed magic+CRC (un-checkpointed adds corrupted) — refusing "
       "to open; restore from backup or run repair"},
      {"delta.bin body",
       [](const Path& d) {
         const Bytes junk = {1, 2, 3};
         write_bytes(d / "delta.bin", storage::frame_payload(storage::kDeltaMagic, junk));
       },
       "corrupt index: delta.bin body undeserializable (io error: unexpected end of file) — "
       "refusing to open to avoid losing un-checkpointed adds"},
      {"delta.bin of a segment with more clusters",
       [](const Path& d) {
         // One complete row for this segment's shape: two code words, four factors, five int8
         // values plus the scale byte, and one entry for each of the two columns. Everything fits
         // except the cluster number, so the refusal must come from the range check on `assign`.
         storage::Delta delta;
         delta.codes.assign(2, 0);
         delta.factors.assign(4, 0.0f);
         delta.int8_rows.assign(6, 128);
         delta.assign = {7};  // this segment has 2 clusters
         delta.ids = {"foreign"};
         delta.num_cols = {{1.0}};
         delta.str_cols = {{0}};
         write_bytes(d / "delta.bin", storage::encode_delta_file(delta, 1, 1));
       },
       "corrupt index: delta.bin is structurally inconsistent with the manifest (stale/foreign "
       "delta) — refusing to open"},
      {"ids_off.bin span out of range without idhash.bin",
       [](const Path& d) {
         (void)fs().remove_file(d / "idhash.bin");
         // Entry 2 of the offsets points far past the ids while the last entry stays right, so a
         // check of the end alone passes. With idhash.bin gone the id map must be rebuilt from
         // these spans, and that is where the bad one is met.
         write_u64_at(d / "ids_off.bin", 16, 1000);
       },
       "corrupt index: ids_off.bin offsets are out of range — refusing to open"},
      {"crcs.bin checksum", [](const Path& d) { flip_byte(d / "crcs.bin", 12); },
       "corrupt index: crcs.bin failed magic+CRC — refusing to open (would silently disable "
       "at-rest CRC verification); restore from backup or run repair"},
      {"crcs.bin body",
       [](const Path& d) {
         const Bytes junk = {9};
         write_bytes(d / "crcs.bin", storage::frame_payload(storage::kCrcsMagic, junk));
       },
       "corrupt index: crcs.bin body undeserializable (io error: unexpected end of file) — "
       "refusing to open (would silently disable at-rest CRC verification)"},
      // Hostile directories: a FIFO or device where a file belongs would block the open
      // forever under the lock; crcs.bin names reaching outside the segment.
      {"FIFO as codes.bin",
       [](const Path& d) {
         (void)fs().remove_file(d / "codes.bin");
         // Nothing ever opens the other end of this FIFO, so an ordinary blocking open for reading
         // would hang the test instead of failing it.
         ASSERT_EQ(::mkfifo((d / "codes.bin").c_str(), 0644), 0);
       },
       "corrupt index: codes.bin is not a regular file — refusing to open"},
      {"FIFO as wal.bin",
       [](const Path& d) { ASSERT_EQ(::mkfifo((d / "wal.bin").c_str(), 0644), 0); },
       "corrupt index: wal.bin is not a regular file — refusing to open"},
      {"crcs.bin names an absolute path",
       [](const Path& d) {
         write_bytes(d / "crcs.bin", storage::encode_crcs_file({{"/etc/hostname", 1}}));
       },
       "corrupt index: crcs.bin records a name that is not a plain file name — refusing to open"},
      {"crcs.bin names a parent path",
       [](const Path& d) {
         // The file itself is well formed and its checksum correct; the refusal is about the
         // recorded name, which would lead out of the segment directory.
         write_bytes(d / "crcs.bin", storage::encode_crcs_file({{"../seg2/codes.bin", 1}}));
       },
       "corrupt index: crcs.bin records a name that is not a plain file name — refusing to open"},
      {"wal.bin unreadable", [](const Path& d) { ASSERT_TRUE(fs().create_dir(d / "wal.bin").ok()); },
       "corrupt index: wal.bin at {dir} exists but is unreadable (Is a directory (os error 21)); "
       "refusing to open as an empty WAL (un-checkpointed writes would be lost)"},
      {"tombstone beyond the rows, empty log",
       [](const Path& d) {
         // Slots 0 to 5 are main rows, so slot 11 would be the sixth added row. With neither a
         // delta nor a log nothing creates it, and the tombstone has no row to refer to.
         storage::Tombstones t;
         t.add(6 + 5);
         write_bytes(d / "deleted.bin", storage::encode_deleted_file(t));
       },
       "corrupt index: deleted.bin tombstones rows the WAL replay does not recreate "
       "(stale/foreign tombstones, or a WAL damaged during a checkpoint) — refusing to open"},
      {"metas.bin bit rot", [](const Path& d) { flip_byte(d / "metas.bin", 3); },
       "corrupt index: metas.bin content CRC mismatch (got "},
      {"recorded origscale.bin removed",
       [](const Path& d) { (void)fs().remove_file(d / "origscale.bin"); },
       "corrupt index: recorded file origscale.bin is unreadable (No such file or directory (os "
       "error 2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const Path dir = tmp.path() / "seg";
    test::SegmentSpec spec = rich_spec();
    // The larger segment comes without metadata or sparse terms, which the case that uses it does
    // not need.
    if (c.dim != 5) spec = test::simple_spec(6, c.dim);
    test::write_segment(dir, spec);
    c.damage(dir);
    // Read just before the open so that the difference covers this attempt alone. A refused open
    // must count too, hence the check stands before the one on the result.
    const uint64_t before = ivf_open_count();
    Opened opened = open_capturing(dir);
    EXPECT_EQ(ivf_open_count(), before + 1);
    ASSERT_FALSE(opened.state.ok());
    const std::string want = replace_dir(c.message, dir);
    const std::string& got = opened.state.error().message();
    // For instance the metas.bin message stops after "(got ", because the checksum of the damaged
    // bytes is not spelled out in the table.
    if (want.back() == '(' || want.back() == ' ') {
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
    } else {
      EXPECT_EQ(got, want);
    }
    // Damage is invalid data; a failed file operation keeps the system's error kind.
    if (got.find("(os error") == std::string::npos) {
      // Messages with a system error number are left out, since those may carry kIo or kNotFound.
      // The rest, including the one that begins "io error:", must be classified as invalid data.
      EXPECT_EQ(opened.state.error().kind(), ErrorKind::kInvalidData);
    }
  }
}

TEST(OpenIndex, ChecksumMismatchNamesBothChecksums) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  Result<storage::CrcMap> crcs = storage::read_crcs(fs(), dir);
  ASSERT_TRUE(crcs.ok());
  flip_byte(dir / "codes.bin", 0);
  // Computed from the damaged file, so it is the "got" value of the message, while the map read
  // before the damage supplies the "want" value.
  Result<uint32_t> got = storage::file_crc(fs(), dir / "codes.bin");
  ASSERT_TRUE(got.ok());
  Opened opened = open_capturing(dir);
  ASSERT_FALSE(opened.state.ok());
  EXPECT_EQ(opened.state.error().message(),
            "corrupt index: codes.bin content CRC mismatch (got " + hex8(*got) + ", want " +
                hex8(crcs->at("codes.bin")) +
                ") — at-rest bit-rot; refusing to serve wrong results");
}

// The reopen after a publish skips the content checksums of the files its writer recorded;
// any other open (another directory, another thread, a CRC that is not the one crcs.bin
// holds, a file the writer did not record, or once the scope is gone) still reads them.
TEST(OpenIndex, TrustsJustWrittenFilesOnlyInScope) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  Result<storage::CrcMap> crcs = storage::read_crcs(fs(), dir);
  ASSERT_TRUE(crcs.ok());
  ASSERT_TRUE(crcs->contains("codes.bin"));
  // The bytes now disagree with crcs.bin. From here on a successful open proves that the checksum
  // of codes.bin was not compared, and a refused one that it was.
  flip_byte(dir / "codes.bin", 0);
  auto opens = [&] { return open_capturing(dir).state.ok(); };
  {
    const TrustJustWritten trust(dir, *crcs);
    EXPECT_TRUE(opens());
    // Starts as true so that the expectation below fails unless the thread really stored a
    // refusal. The join happens while `trust` is still alive, which shows that the scope belongs
    // to a thread and not to the process.
    bool other_thread_opened = true;
    std::thread([&] { other_thread_opened = open_index(fs(), dir, std::nullopt).ok(); }).join();
    EXPECT_FALSE(other_thread_opened);
  }
  EXPECT_FALSE(opens());

  storage::CrcMap other_crc = *crcs;
  // Only the map handed to the scope changes; crcs.bin on disk keeps its entry. The two then
  // differ, and a difference must lead to the file being read.
  other_crc["codes.bin"] ^= 1;
  storage::CrcMap not_written = *crcs;
  not_written.erase("codes.bin");
  struct Case {
    const char* name;
    Path dir;
    storage::CrcMap written;
  };
  for (const Case& c : {Case{"another directory", tmp.path() / "other", *crcs},
                        Case{"another CRC", dir, other_crc},
                        Case{"not written", dir, not_written}}) {
    const TrustJustWritten trust(c.dir, c.written);
    EXPECT_FALSE(opens()) << c.name;
  }
}

TEST(OpenIndex, WorksAroundRebuildableFiles) {
  // Damage the open must survive, the exact text it may print (empty when it must stay silent) and
  // a check that the intended fallback was taken.
  struct Case {
    const char* name;
    std::function<void(const Path&)> damage;
    std::string stderr_text;  // "{dir}" stands for the directory
    std::function<void(const IvfIndex&)> check;
  };
  // Looks up every main id, since a map rebuilt from the ids is only right if no row got lost on
  // the way.
  auto ids_found = [](const IvfIndex& s) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(lookup_slot(s, "id" + std::to_string(i)).has_value()) << i;
    }
  };
  const Case cases[] = {
      {"idhash.bin deleted", [](const Path& d) { (void)fs().remove_file(d / "idhash.bin"); }, "",
       [&](const IvfIndex& s) {
         EXPECT_FALSE(s.main_id_hash.from_file());
         ids_found(s);
       }},
      {"idhash.bin wrong length", [](const Path& d) { truncate_by(d / "idhash.bin", 1); },
       "Korvane: idhash.bin at {dir} wrong length — rebuilding id map from ids\n",
       [&](const IvfIndex& s) { ids_found(s); }},
      {"idhash.bin endpoints",
       [](const Path& d) {
         Bytes b = read_bytes(d / "idhash.bin");
         // Exchanging the first and last 12 bytes keeps the length correct, so the length check
         // passes and the comparison of the endpoints has to find the damage.
         std::swap_ranges(b.begin(), b.begin() + 12, b.end() - 12);  // last hash below first
         write_bytes(d / "idhash.bin", b);
       },
       "Korvane: idhash.bin at {dir} endpoints inconsistent — rebuilding id map from ids\n",
       [&](const IvfIndex& s) { ids_found(s); }},
      {"meta_off.bin endpoints", [](const Path& d) { write_u64_at(d / "meta_off.bin", 48, 5); },
       "Korvane: meta_off.bin at {dir} has inconsistent offsets — reconstructing metadata from "
       "columns\n",
       [](const IvfIndex& s) { EXPECT_FALSE(s.main_meta.texts.has_value()); }},
      {"meta_off.bin one entry short", [](const Path& d) { truncate_by(d / "meta_off.bin", 8); }, "",
       [](const IvfIndex& s) { EXPECT_FALSE(s.main_meta.texts.has_value()); }},
      {"meta.bin bit rot (not checked at open)", [](const Path& d) { flip_byte(d / "meta.bin", 2); },
       "", [](const IvfIndex& s) { EXPECT_TRUE(s.main_meta.texts.has_value()); }},
      {"sparse.bin one byte off", [](const Path& d) { truncate_by(d / "sparse.bin", 1); },
       "Korvane: sparse.bin at {dir} is malformed — ignoring (sparse search degraded)\n",
       [](const IvfIndex& s) {
         EXPECT_FALSE(s.main_postings.uses_file());
         // Term 0 belongs to two rows of this segment, so an empty list shows that the file was
         // dropped as a whole and not read in part.
         EXPECT_TRUE(s.main_postings.main_postings(0).empty());
       }},
      {"empty wal.bin, delta.bin and deleted.bin",
       [](const Path& d) {
         // Zero bytes count as nothing stored yet for these three files. They carry no frame to
         // check, and the open must neither refuse nor print anything.
         for (const char* name : {"wal.bin", "delta.bin", "deleted.bin"}) write_bytes(d / name, {});
       },
       "",
       [](const IvfIndex& s) {
         EXPECT_EQ(s.delta_count(), 0u);
         EXPECT_EQ(s.deleted_count(), 0u);
         EXPECT_EQ(s.wal_len.load(), 0u);
         EXPECT_TRUE(unlocked_delta_stamp(s).has_value());
         EXPECT_EQ(unlocked_delta_stamp(s)->length, 0u);
       }},
      {"no crcs.bin (legacy)", [](const Path& d) { (void)fs().remove_file(d / "crcs.bin"); }, "",
       [](const IvfIndex& s) { EXPECT_TRUE(s.recorded_crcs.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const Path dir = tmp.path() / "seg";
    test::write_segment(dir, rich_spec());
    c.damage(dir);
    Opened opened = open_capturing(dir);
    ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
    // The whole text is compared, so an extra or repeated message fails the case too.
    EXPECT_EQ(opened.stderr_text, replace_dir(c.stderr_text, dir));
    c.check(**opened.state);
  }
}

// Opens, applies adds and deletes as the write path does, and writes the state's delta and
// tombstones the way a checkpoint does.
void checkpoint_like(const Path& dir, const std::function<void(IvfIndex&)>& mutate,
                     const std::optional<std::set<std::string>>& skip = std::nullopt) {
  // `skip` decides whether the adds made by `mutate` may create metadata columns: with nullopt
  // they create none, with an empty set any field may become one.
  Result<std::shared_ptr<IvfIndex>> state = open_index(fs(), dir, skip);
  ASSERT_TRUE(state.ok()) << state.error().message();
  IvfIndex& s = **state;
  {
    // The apply operations need the writer lock. It is released before the files are encoded,
    // which is fine here because no other thread knows this state.
    MutexLock writer(s.writer_mu);
    mutate(s);
  }
  write_bytes(dir / "deleted.bin", storage::encode_deleted_file(unlocked_tombstones(s)));
  // The column counts passed are those of the main segment, so columns that adds created later are
  // left out of delta.bin and the next open has to derive them from the metadata texts.
  write_bytes(dir / "delta.bin",
              storage::encode_delta_file(unlocked_delta(s), s.main_meta.numbers.size(),
                                         s.main_meta.strings.size()));
}

// Passes the metadata twice, as canonical text to be stored and as the parsed value that fills the
// columns; both come from the same parse so they cannot disagree. The parse is checked with EXPECT
// because ASSERT needs a function returning void.
Status add(IvfIndex& s, const std::string& id, std::vector<float> v, const std::string& meta)
    KORVANE_REQUIRES(s.writer_mu) {
  Result<metadata::JsonValue> parsed = metadata::parse_json(meta);
  EXPECT_TRUE(parsed.ok());
  return apply_add(s, id, v, metadata::canonical_json(*parsed), *parsed, {});
}

TEST(OpenIndex, ReopensCheckpointedDeltaAndTombstones) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  checkpoint_like(
      dir,
      [](IvfIndex& s) {
        // Tells the thread-safety analysis that the lock is held, which it cannot see inside a
        // lambda called from elsewhere.
        s.writer_mu.assert_held();  // checkpoint_like holds it around the mutation
        ASSERT_TRUE(add(s, "new0", vec(10), "{\"color\":\"blue\",\"size\":3}").ok());
        ASSERT_TRUE(add(s, "id0", vec(-10), "{\"color\":\"red\"}").ok());  // upsert
        EXPECT_TRUE(apply_delete(s, "id1"));
      },
      std::set<std::string>{});  // adds may create columns ("size")

  Opened opened = open_capturing(dir, std::set<std::string>{});
  ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
  EXPECT_EQ(opened.stderr_text, "");
  const IvfIndex& s = **opened.state;
  EXPECT_EQ(s.delta_count(), 2u);
  // One tombstone is the main row of id0, replaced by its upsert, and the other is the main row of
  // id1. The six main rows take slots 0 to 5, so new0 gets 6 and the new id0 gets 7.
  EXPECT_EQ(s.deleted_count(), 2u);
  EXPECT_EQ(lookup_slot(s, "new0"), 6u);
  EXPECT_EQ(lookup_slot(s, "id0"), 7u);
  EXPECT_TRUE(unlocked_delta_stamp(s).has_value());
  // The file leaves out the "size" column created by an add; the kept texts bring it back.
  ASSERT_EQ(unlocked_columns(s).size(), 3u);
  EXPECT_EQ(unlocked_columns(s)[2].name, "size");
  // Numeric column 0 is price and column 1 is the restored size. Only new0 has a size, so its
  // entry is 3 and the row of id0 is filled with NaN, the mark for a missing number.
  ASSERT_EQ(unlocked_delta(s).num_cols.size(), 2u);
  EXPECT_EQ(unlocked_delta(s).num_cols[1][0], 3.0);
  EXPECT_TRUE(std::isnan(unlocked_delta(s).num_cols[1][1]));
  ASSERT_EQ(unlocked_delta(s).str_cols.size(), 1u);
  EXPECT_EQ(unlocked_delta(s).str_cols[0][0], unlocked_columns(s)[0].dict.at("blue"));
}

TEST(OpenIndex, UpgradesDeltaRowsWithoutScaleByte) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  storage::Delta delta;
  {
    Result<std::shared_ptr<IvfIndex>> state = open_index(fs(), dir, std::nullopt);
    ASSERT_TRUE(state.ok());
    // Declared after `state`, so the lock is released before the state that contains the mutex can
    // be destroyed.
    MutexLock writer((*state)->writer_mu);
    ASSERT_TRUE(add(**state, "a", vec(1), "null").ok());
    ASSERT_TRUE(add(**state, "b", vec(2), "null").ok());
    // A copy, because the state goes away at the end of the block and the rows are changed below.
    delta = unlocked_delta(**state);
  }
  const Bytes with_scale = delta.int8_rows;
  delta.int8_rows.clear();  // the older layout: dim bytes per row, no scale byte
  for (size_t r = 0; r < 2; ++r) {
    // With 6 bytes per row, bytes 0 to 4 and 6 to 10 are kept and the scale bytes 5 and 11
    // dropped, leaving 10 bytes for the two rows.
    delta.int8_rows.insert(delta.int8_rows.end(), with_scale.begin() + r * 6,
                           with_scale.begin() + r * 6 + 5);
  }
  write_bytes(dir / "delta.bin", storage::encode_delta_file(delta, 1, 1));
  Opened opened = open_capturing(dir);
  ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
  const Bytes& rows = (*opened.state)->delta.int8_rows;
  ASSERT_EQ(rows.size(), 12u);
  // The scale bytes are back in their places, 5 and 11, but as zero: the older layout never stored
  // them. The comparison of bytes 6 to 10 shows that the second row moved along with the
  // insertion.
  EXPECT_EQ(rows[5], 0);
  EXPECT_EQ(rows[11], 0);
  EXPECT_TRUE(std::equal(rows.begin() + 6, rows.begin() + 11, with_scale.begin() + 6));
}

TEST(OpenIndex, ReplaysTheLogThroughTheApplyOperations) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  // Slots follow the log: n1 gets 6, id0 gets 7, n2 gets 8 and the second n1 gets 9. The record
  // with four components takes no slot, so the rows after it are numbered as if it were not there.
  const Bytes wal = wal_of({
      add_op("n1", vec(10), "{\"color\": \"blue\"}"),
      add_op("id0", vec(-10)),          // upsert: tombstones the main row
      delete_op("id1"),
      add_op("n2", vec(3), "{"),        // metadata that does not parse is null
      add_op("bad", vec(3, 4)),         // wrong dimension: skipped as damage
      delete_op("zzz"),                 // unknown id: no-op
      add_op("n1", vec(11)),            // upsert of a delta row
  });
  write_bytes(dir / "wal.bin", wal);

  Opened opened = open_capturing(dir);
  ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
  const IvfIndex& s = **opened.state;
  EXPECT_EQ(opened.stderr_text,
            replace_dir("Korvane: wal.bin at {dir} had a corrupt/torn record mid-file — recovered "
                        "by resyncing past it (one op may be lost); a checkpoint will quarantine "
                        "the raw WAL and rewrite it clean\n",
                        dir));
  EXPECT_TRUE(s.wal_damaged.load());
  // The skipped record still counts towards the length, because the whole log was read through to
  // its end.
  EXPECT_EQ(s.wal_len.load(), wal.size());
  EXPECT_EQ(unlocked_delta(s).ids, (std::vector<std::string>{"n1", "id0", "n2", "n1"}));
  EXPECT_EQ(unlocked_delta(s).meta_texts,
            (std::vector<std::string>{"{\"color\":\"blue\"}", "null", "null", "null"}));
  // Counts the rows that went from live to dead. Deleting the unknown id and skipping the bad
  // record add nothing to it.
  EXPECT_EQ(s.applied_ops.load(), 3u);  // main id0, main id1, first n1
  EXPECT_EQ(s.deleted_count(), 3u);
  EXPECT_EQ(lookup_slot(s, "n1"), 9u);
  EXPECT_EQ(lookup_slot(s, "id0"), 7u);
  EXPECT_EQ(lookup_slot(s, "bad"), std::nullopt);
  ReaderLock lock(s.tombstones_mu);
  EXPECT_TRUE(s.tombstones.contains(6));  // the first n1
}

// The replay prepares runs of logged adds in parallel and applies them in log order. Its
// result must be the state the live writes built, byte for byte, on any number of threads:
// slots, ids, codes, int8 rows, metadata texts, columns interned in log order, tombstones
// and search results. The log spans several runs, so upserts and deletes meet rows added in
// earlier runs.
TEST(OpenIndex, ParallelReplayEqualsTheLiveWritesOnAnyThreadCount) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  const std::set<std::string> skip;  // adds may create columns, in the order they meet keys

  Result<std::shared_ptr<IvfIndex>> opened = open_index(fs(), dir, skip);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<IvfIndex> live = *opened;
  live->durability_interval.store(1u << 30);  // no flush per op: the test needs no durability
  // A fixed seed makes the log the same in every run, so a difference between thread counts can be
  // reproduced.
  std::mt19937_64 rng(11);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back("id" + std::to_string(i));  // main rows
  for (int i = 0; i < 2500; ++i) ids.push_back("k" + std::to_string(i));
  size_t deletes = 0, upserts = 0;
  for (int op = 0; op < 10000; ++op) {
    // 2506 ids shared by 10000 operations make ids return often, both soon after an add and much
    // later. That is what produces upserts and deletes of rows from earlier runs.
    const std::string& id = ids[rng() % ids.size()];
    if (rng() % 5 == 0) {
      Result<bool> deleted = remove_from_state(*live, id);
      ASSERT_TRUE(deleted.ok());
      deletes += *deleted;
      continue;
    }
    // Looked up before the add, because afterwards every id would be found.
    upserts += lookup_slot(*live, id).has_value();
    std::vector<float> v(5);
    // The cast to a signed type must precede the subtraction, or a draw below 1000 would wrap. The
    // values then lie between -20 and 20 in steps of 0.02.
    for (float& x : v) x = static_cast<float>(static_cast<int64_t>(rng() % 2001) - 1000) / 50.0f;
    // New string values, and from op 4000 on new fields, so dictionaries and the column list
    // grow while the log is replayed; some rows are not objects at all.
    std::string meta;
    switch (rng() % 4) {
      case 0: meta = "null"; break;
      case 1: meta = "[" + std::to_string(op) + ", \"x\"]"; break;
      default:
        // The range of colours widens with the log: at op 250 the remainder is taken by 3, giving
        // c0 to c2, and at the end by 100. New dictionary entries thus keep appearing, and their
        // numbers depend on the order of application.
        meta = "{\"color\": \"c" + std::to_string(rng() % (op / 100 + 1)) + "\", \"price\": " +
               std::to_string(op % 97) + ".5";
        // Integer division names the new fields f2 (from op 4000) to f6 (from op 9000), so columns
        // are created at several points of the log.
        if (op >= 4000) meta += ", \"f" + std::to_string(op / 1500) + "\": " + std::to_string(op);
        meta += "}";
    }
    Result<metadata::JsonValue> parsed = metadata::parse_json(meta);
    ASSERT_TRUE(parsed.ok()) << meta;
    std::vector<storage::SparseTerm> sparse;
    for (uint64_t t = rng() % 3; t > 0; --t) {
      sparse.push_back({static_cast<uint32_t>(rng() % 50), static_cast<float>(t) * 0.25f});
    }
    ASSERT_TRUE(add_to_state(*live, id, v, *parsed, sparse).ok());
  }
  // These bounds guard the test itself: without enough deletes that hit a row and enough upserts,
  // the comparison below would say little.
  ASSERT_GT(deletes, 500u);
  ASSERT_GT(upserts, 3000u);
  ASSERT_GT(live->wal_len.load(), 0u);

  auto delta_bytes = [](const IvfIndex& s) {
    const storage::Delta& delta = unlocked_delta(s);
    // Encodes all columns of the delta, not just those of the main segment as a checkpoint does,
    // so that columns created during the log take part in the comparison.
    return storage::encode_delta_file(delta, delta.num_cols.size(), delta.str_cols.size());
  };
  auto searches = [&](IvfIndex& s) {
    std::vector<std::vector<SearchHit>> out;
    Result<filter::FilterPtr> f = compile_filter(s, "{\"color\": {\"$in\": [\"c1\", \"c7\"]}}");
    EXPECT_TRUE(f.ok());
    for (float q : {-15.0f, -3.0f, 0.0f, 4.0f, 12.0f}) {
      DenseSearchOptions o;
      o.k = 20;
      // The segment has two clusters, so both are probed and no row is left out by the choice of
      // clusters.
      o.nprobe = 2;
      Result<std::vector<SearchHit>> hits = dense_search(s, vec(q), o);
      EXPECT_TRUE(hits.ok());
      out.push_back(hits.ok() ? *hits : std::vector<SearchHit>{});
      Result<std::vector<SearchHit>> filtered =
          exact_search(s, vec(q), 20, f.ok() ? f->get() : nullptr);
      EXPECT_TRUE(filtered.ok());
      out.push_back(filtered.ok() ? *filtered : std::vector<SearchHit>{});
    }
    return out;
  };
  const auto live_searches = searches(*live);
  // Results alternate between dense and filtered exact, so entry 1 is the filtered search for -15.
  // An empty list here would let the filtered comparisons pass without comparing a hit.
  ASSERT_FALSE(live_searches[1].empty());  // the filter matches rows

  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    // Running the open inside the arena limits its parallel work to that many threads. With 1
    // there is only the calling thread, which gives the sequential case.
    tbb::task_arena arena(threads);
    Result<std::shared_ptr<IvfIndex>> replayed =
        arena.execute([&] { return open_index(fs(), dir, skip); });
    ASSERT_TRUE(replayed.ok()) << replayed.error().message();
    IvfIndex& r = **replayed;
    EXPECT_EQ(r.wal_len.load(), live->wal_len.load());
    EXPECT_FALSE(r.wal_damaged.load());
    EXPECT_EQ(r.delta_count(), live->delta_count());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both encoded deltas.
    EXPECT_TRUE(delta_bytes(r) == delta_bytes(*live));
    EXPECT_EQ(unlocked_delta(r).meta_texts, unlocked_delta(*live).meta_texts);
    EXPECT_EQ(unlocked_columns(r), unlocked_columns(*live));
    EXPECT_TRUE(unlocked_tombstones(r) == unlocked_tombstones(*live));
    // Equal maps cover only ids that are live; the lookups below also ask for the deleted ones and
    // for the main rows, which must give the same answer in both states.
    EXPECT_EQ(unlocked_id_map(r), unlocked_id_map(*live));
    EXPECT_EQ(r.applied_ops.load(), live->applied_ops.load());
    for (const std::string& id : ids) ASSERT_EQ(lookup_slot(r, id), lookup_slot(*live, id)) << id;
    // Term numbers were drawn from 0 to 49, so this visits every posting list that the added rows
    // can have.
    for (uint32_t term = 0; term < 50; ++term) {
      ASSERT_EQ(r.delta_sparse.delta_postings(term), live->delta_sparse.delta_postings(term));
    }
    EXPECT_EQ(arena.execute([&] { return searches(r); }), live_searches);
  }
}

TEST(OpenIndex, TornTailIsIgnoredSilently) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  const Bytes two = wal_of({add_op("a", vec(1)), add_op("b", vec(2))});
  Bytes wal = two;
  const Bytes third = wal_of({add_op("c", vec(3))});
  // Only the first 20 bytes of the third record are written, as when a crash interrupts an append.
  wal.insert(wal.end(), third.begin(), third.begin() + 20);
  write_bytes(dir / "wal.bin", wal);
  Opened opened = open_capturing(dir);
  ASSERT_TRUE(opened.state.ok());
  EXPECT_EQ(opened.stderr_text, "");
  // The length stops after the second record and leaves the torn bytes out. This differs from
  // damage in the middle, where valid records follow and the length covers the whole log.
  EXPECT_EQ((*opened.state)->wal_len.load(), two.size());
  EXPECT_FALSE((*opened.state)->wal_damaged.load());
  EXPECT_EQ(unlocked_delta(**opened.state).ids, (std::vector<std::string>{"a", "b"}));
}

TEST(OpenIndex, DamagedMiddleRecordIsSkipped) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  const size_t first = wal_of({add_op("a", vec(1))}).size();
  Bytes wal = wal_of({add_op("a", vec(1)), add_op("b", vec(2)), add_op("c", vec(3))});
  // `first` is the size of record a and so the offset at which record b starts. Its frame stays in
  // place while its content no longer matches, and the replay has to find record c behind it.
  wal[first + 14] ^= 0xFF;  // inside the second record's payload
  write_bytes(dir / "wal.bin", wal);
  Opened opened = open_capturing(dir);
  ASSERT_TRUE(opened.state.ok());
  EXPECT_NE(opened.stderr_text.find("had a corrupt/torn record mid-file"), std::string::npos);
  // One line break means one message, however many bytes were skipped.
  EXPECT_EQ(std::count(opened.stderr_text.begin(), opened.stderr_text.end(), '\n'), 1);
  EXPECT_TRUE((*opened.state)->wal_damaged.load());
  EXPECT_EQ(unlocked_delta(**opened.state).ids, (std::vector<std::string>{"a", "c"}));
}

TEST(OpenIndex, TombstonesBeyondTheRowsAreAcceptedWhenTheLogRecreatesThem) {
  // A checkpoint that wrote deleted.bin but crashed before delta.bin: the tombstone of a
  // logged row is on disk, the row only in the log.
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  storage::Tombstones t;
  t.add(2);
  // Slot 11 is the sixth row after the 6 main rows, the one that w5 gets when the log adds w0 to
  // w5 to slots 6 to 11.
  t.add(6 + 5);
  write_bytes(dir / "deleted.bin", storage::encode_deleted_file(t));
  std::vector<storage::WalOp> ops;
  for (int i = 0; i < 6; ++i) ops.push_back(add_op(str_cat("w", i), vec(float(i))));
  ops.push_back(delete_op("w5"));
  write_bytes(dir / "wal.bin", wal_of(ops));
  Opened opened = open_capturing(dir);
  ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
  const IvfIndex& s = **opened.state;
  // Slot 11 is named both by the file and by the logged delete but counts once; slot 2 comes from
  // the file alone.
  EXPECT_EQ(s.deleted_count(), 2u);
  ReaderLock lock(s.tombstones_mu);
  EXPECT_TRUE(s.tombstones.contains(2));
  EXPECT_TRUE(s.tombstones.contains(11));

  // The same tombstones with a log that recreates the row but not its deletion.
  ops.pop_back();
  // Slot 11 exists again after the replay, but nothing in the log deletes it. Its tombstone
  // therefore does not belong to this log, and accepting it would hide a row that was added.
  write_bytes(dir / "wal.bin", wal_of(ops));
  Opened refused = open_capturing(dir);
  ASSERT_FALSE(refused.state.ok());
  EXPECT_TRUE(refused.state.error().message().starts_with(
      "corrupt index: deleted.bin tombstones rows the WAL replay does not recreate"));
}

TEST(OpenIndex, OpenWritesNothing) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  // The log has a record, so the replay really runs and could leave traces if it wrote anything.
  write_bytes(dir / "wal.bin", wal_of({add_op("a", vec(1))}));
  Result<std::vector<std::string>> before = fs().list_dir(dir);
  ASSERT_TRUE(before.ok());
  const Bytes wal_before = read_bytes(dir / "wal.bin");
  {
    Result<std::shared_ptr<IvfIndex>> state = open_index(fs(), dir, std::nullopt);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(unlocked_wal_file(**state), nullptr);
  }
  Result<std::vector<std::string>> after = fs().list_dir(dir);
  // Sorted first so that the comparison does not depend on the order in which the directory is
  // listed.
  std::sort(before->begin(), before->end());
  std::sort(after->begin(), after->end());
  EXPECT_EQ(*before, *after);
  EXPECT_EQ(read_bytes(dir / "wal.bin"), wal_before);
}

// The environment variable takes precedence. Without it the path goes three levels up from the
// directory of this source file, and it is only found if __FILE__ still leads to the source tree
// from the working directory.
Path golden_segment(const char* name) {
  if (const char* env = std::getenv("KORVANE_TEST_DATA")) return Path(env) / "segments" / name;
  return Path(__FILE__).parent_path() / "../../../tests/data/segments" / name;
}

// Segments as older versions wrote them (tests/data/segments/make_segments.py encodes them
// independently of the C++ writers).
TEST(OpenIndex, OpensGoldenSegmentsOfOlderVersions) {
  {
    // Version 1: legacy rotation, ids and sparse postings in the manifest, no meta.bin, a
    // delta in the older int8 layout, a tombstone, and a log that re-adds the tombstoned id
    // and deletes another.
    Opened opened = open_capturing(golden_segment("v1"));
    ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
    EXPECT_EQ(opened.stderr_text, "");
    const IvfIndex& s = **opened.state;
    EXPECT_EQ(s.format_version, 1u);
    EXPECT_EQ(s.rotator->kind(), codec::RotatorKind::kLegacy);
    EXPECT_FALSE(s.has_row_scales());
    EXPECT_FALSE(s.main_meta.texts.has_value());
    EXPECT_TRUE(s.recorded_crcs.empty());
    EXPECT_EQ(s.main_count, 8u);
    // The eight main rows take slots 0 to 7, so india follows at 8 and the echo added again by the
    // log at 9.
    EXPECT_EQ(unlocked_delta(s).ids, (std::vector<std::string>{"india", "echo"}));
    EXPECT_EQ(unlocked_delta(s).int8_rows.size(), 2 * (s.dim + 1));
    EXPECT_EQ(unlocked_delta(s).int8_rows[s.dim], 0);  // scale byte inserted by the upgrade
    EXPECT_EQ(s.deleted_count(), 2u);        // echo's main row and bravo
    EXPECT_EQ(s.applied_ops.load(), 1u);     // echo's main row was already dead
    EXPECT_EQ(lookup_slot(s, "echo"), 9u);
    EXPECT_EQ(lookup_slot(s, "india"), 8u);
    EXPECT_EQ(s.main_postings.main_postings(3).size(), 3u);  // inline postings
    EXPECT_EQ(unlocked_delta(s).meta_texts[1], "{\"price\":3.5}");
    EXPECT_TRUE(unlocked_columns(s)[0].dict.contains("true"));  // untyped keys
  }
  {
    Opened opened = open_capturing(golden_segment("v2"));
    ASSERT_TRUE(opened.state.ok()) << opened.state.error().message();
    EXPECT_EQ(opened.stderr_text, "");
    const IvfIndex& s = **opened.state;
    EXPECT_EQ(s.format_version, 2u);
    EXPECT_EQ(s.rotator->kind(), codec::RotatorKind::kCurrent);
    EXPECT_FALSE(s.has_row_scales());
    EXPECT_TRUE(s.main_meta.texts.has_value());
    EXPECT_TRUE(s.main_id_hash.from_file());
    EXPECT_TRUE(s.main_postings.uses_file());
    EXPECT_EQ(s.recorded_crcs.size(), 11u);
    for (const char* id : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"}) {
      EXPECT_TRUE(lookup_slot(s, id).has_value()) << id;
    }
    // Checks the recorded files directly as well, since the open itself leaves some of them, such
    // as meta.bin, out of its checksum pass.
    EXPECT_TRUE(verify_recorded_files(fs(), s.dir, s.recorded_crcs).ok);
  }
}

TEST(VerifyAtOpen, SkipsFilesAboveTheLimit) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, rich_spec());
  Result<storage::CrcMap> crcs = storage::read_crcs(fs(), dir);
  ASSERT_TRUE(crcs.ok());
  flip_byte(dir / "metas.bin", 0);  // 96 bytes
  // The limit is inclusive: at 95 the damaged file of 96 bytes is passed over, at 96 it is read
  // and refused.
  EXPECT_TRUE(verify_at_open(fs(), dir, *crcs, 95).ok());
  EXPECT_FALSE(verify_at_open(fs(), dir, *crcs, 96).ok());
  // With a limit of 0 only empty files are read; a wrong checksum of one is still caught.
  storage::CrcMap empty_file{{"num_9.bin", 0x12345678}};
  write_bytes(dir / "num_9.bin", {});
  Status status = verify_at_open(fs(), dir, empty_file, 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "corrupt index: num_9.bin content CRC mismatch (got 00000000, want 12345678) — "
            "at-rest bit-rot; refusing to serve wrong results");
  // Files that open does not read for searches are never checked here.
  storage::CrcMap other{{"meta.bin", 1}, {"sparse.bin", 1}, {"idhash.bin", 1}};
  // The recorded value 1 would not match, and the limit excludes no size, so success can only come
  // from these names not being checked.
  EXPECT_TRUE(verify_at_open(fs(), dir, other, UINT64_MAX).ok());
}

}  // namespace
}  // namespace korvane::index

namespace korvane::index {
namespace {

// The manifest fields a state keeps come back unchanged from the state, except the ones a
// new version derives from its rows (n, offsets, legacy ids) and what the state does not
// keep as stored (centroids, columns, inline postings).
TEST(OpenIndex, ManifestFieldsRoundTripThroughTheState) {
  // Sizes agree with each other: 2 clusters of dimension 5 need 10 centroid values, the offsets
  // end at the 7 rows, and there are 7 ids. Every field the state keeps has a value other than its
  // default, because one left at its default would pass even if it were not copied. A new field
  // needs a value here too.
  storage::Manifest m;
  m.dim = 5;
  m.pad = 64;
  m.words_per_plane = 1;
  m.n_bits = 3;
  m.n_clusters = 2;
  m.n = 7;
  m.seed = 99;
  m.quant_scale = 2.5f;
  m.centroids = std::vector<float>(10, 1.0f);
  m.offsets = {0, 3, 7};
  m.ids = {"a", "b", "c", "d", "e", "f", "g"};
  m.pca_mean = std::vector<float>(5, 0.5f);
  m.pca_components = std::vector<float>(15, 0.25f);
  m.fit_count = 6;
  // Copied before the call, which moves the fields out of `m` and leaves it unfit for comparison.
  const storage::Manifest original = m;

  IvfIndex state;
  take_manifest_fields(m, state);
  EXPECT_EQ(state.main_count, 7u);
  EXPECT_EQ(state.offsets, original.offsets);
  EXPECT_EQ(state.legacy_ids, original.ids);

  storage::Manifest back = manifest_fields_of(state);
  EXPECT_EQ(back.n, 0u);
  EXPECT_TRUE(back.offsets.empty());
  EXPECT_TRUE(back.ids.empty());
  // Puts back just the parts the state does not return. Comparing the whole manifest afterwards
  // then shows any other field lost in either direction.
  back.n = original.n;
  back.offsets = original.offsets;
  back.ids = original.ids;
  back.centroids = original.centroids;
  EXPECT_EQ(back, original);
}

}  // namespace
}  // namespace korvane::index
