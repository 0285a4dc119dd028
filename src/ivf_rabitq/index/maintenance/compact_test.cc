// Compact, rebuild and merge on real segments: row content, slot order, and the crash-safety
// invariants of segment_writer.h (W1-W4) and publish_staged.h (P1-P4), each test naming the
// invariant it checks.
#include "ivf_rabitq/index/maintenance/compact.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/rabitq_code.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/maintenance/build_index.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/maintenance/merge.h"
#include "ivf_rabitq/index/maintenance/rebuild.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/segment_writer.h"
#include "ivf_rabitq/index/maintenance/test_handle.h"
#include "ivf_rabitq/index/test_rows.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/testing/fault_file_system.h"

namespace korvane::index {
namespace {

using platform::Path;
using test::kNoSleep;
using test::list;
using test::make_handle;
using test::make_rows;
using test::read_bytes;
using test::request_for;
using test::real_fs;
using test::Rows;
using test::ScratchDir;

// Main int8 rows are kDim bytes apart and delta int8 rows kDim + 1, the extra byte being the row's
// scale, so offsets into the two differ even though the dimension is the same.
constexpr uint64_t kDim = 6;

// A parse failure is recorded but does not end the test. The caller gets a default value, which
// lets this be used inside the argument list of add().
metadata::JsonValue json(const std::string& text) {
  Result<metadata::JsonValue> parsed = metadata::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : metadata::JsonValue();
}

// The default of 3 clusters is relied on by tests that loop over clusters 0 to 2 or expect 4
// offsets. The ASSERT returns only from this helper, so after a failed build the calling test
// still runs on.
void build(IndexHandle& handle, const Rows& rows, uint64_t n_clusters = 3) {
  std::vector<std::optional<std::string>> texts;
  auto failed = build_index(handle, request_for(rows, texts, n_clusters), kNoSleep);
  ASSERT_FALSE(failed.has_value()) << failed->error.message();
}

// Returns a copy, so a caller can keep the old manifest while the directory is rewritten. After a
// read failure the copy is a default manifest and the test is already marked failed.
storage::Manifest manifest_of(const Path& dir) {
  auto m = storage::read_manifest(real_fs(), dir);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? *m : storage::Manifest{};
}

std::vector<float> vec(float x) { return std::vector<float>(kDim, x); }

// Everything compact must carry over unchanged for one live row.
struct RowContent {
  // Raw bytes as stored: the code words, 16 bytes of factors and kDim int8 values. The scale of
  // the int8 row is not part of the comparison.
  std::vector<uint8_t> code, factors, int8;
  uint32_t cluster = 0;
  std::string text;
  std::vector<std::pair<uint32_t, float>> sparse;  // sorted
  // Member by member equality, so comparing two maps of rows compares every field of every row.
  // Sparse weights are compared as exact floats, with no tolerance, because compact copies them.
  bool operator==(const RowContent&) const = default;
};

// The live rows of a fresh open of `dir` by id, and the id of every slot in slot order.
struct Snapshot {
  // Keyed by id, so an id live in two slots would collapse to one entry here while slot_ids would
  // list it twice.
  std::map<std::string, RowContent> rows;
  std::vector<std::string> slot_ids;  // live rows, main slots then delta rows
  // main_count and delta_count are the state's own totals and still include tombstoned rows; only
  // `rows` and `slot_ids` are filtered to live ones.
  uint64_t main_count = 0, delta_count = 0, deleted = 0;
  uint32_t format_version = 0;
};

// Reads the directory through its own open, never through a test's handle, so it shows what is on
// disk, log replay included. The opened state is local to this call, which is why the unlocked
// accessors can be used.
Snapshot snapshot(const Path& dir) {
  Snapshot snap;
  auto opened = open_index(real_fs(), dir, std::nullopt);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  if (!opened.ok()) return snap;
  IvfIndex& s = **opened;
  snap.main_count = s.main_count;
  snap.delta_count = s.delta_count();
  snap.deleted = s.deleted_count();
  snap.format_version = s.format_version;
  // Size of one row's code in bytes, at 8 bytes a word. Main and delta codes are both addressed
  // with it through byte pointers.
  const size_t code_bytes = codec::code_words(s.n_bits, s.words_per_plane) * 8;
  // The main postings are stored by term, so they are inverted once up front. A term 9 listing
  // slots 2 and 5 adds an entry for 9 to both slots, and each row can then look up its own terms.
  std::map<uint64_t, std::vector<std::pair<uint32_t, float>>> sparse_of;
  s.main_postings.for_each_term([&](uint32_t term, std::span<const storage::SparsePosting> l) {
    for (const auto& p : l) sparse_of[p.slot].push_back({term, p.weight});
  });
  // Gives meta_text one view over main and delta rows, addressed by the same slot numbers as the
  // loop below. The reverse dictionaries are supplied only when main_meta carries no texts.
  metadata::MetaReadContext ctx;
  ctx.main = &s.main_meta;
  if (!s.main_meta.texts) ctx.reverse = s.main_reverse_dictionaries();
  ctx.delta_texts = unlocked_delta(s).meta_texts;
  ctx.delta_count = unlocked_delta(s).count();
  // Delta rows continue the main numbering: with 60 main rows, delta row 0 is slot 60. Tombstones
  // use the same numbering, so one check covers deleted main rows and superseded delta rows.
  for (uint64_t slot = 0; slot < s.main_count + unlocked_delta(s).count(); ++slot) {
    if (unlocked_tombstones(s).contains(static_cast<uint32_t>(slot))) continue;
    RowContent row;
    std::string id;
    if (slot < s.main_count) {
      const uint8_t* c = s.codes.data() + slot * code_bytes;
      row.code.assign(c, c + code_bytes);
      const uint8_t* f = s.metas.data() + slot * 16;
      row.factors.assign(f, f + 16);
      row.int8.assign(s.orig.data() + slot * kDim, s.orig.data() + (slot + 1) * kDim);
      // Main rows store no cluster number; it follows from the slot. Cluster c2 owns the half-open
      // range from offsets[c2] to offsets[c2 + 1], so an empty cluster matches no slot and each
      // slot matches one cluster.
      for (uint32_t c2 = 0; c2 < s.n_clusters; ++c2) {
        if (slot >= s.offsets[c2] && slot < s.offsets[c2 + 1]) row.cluster = c2;
      }
      id = std::string(s.main_id(slot).value_or(""));
      row.sparse = sparse_of[slot];
    } else {
      const size_t i = slot - s.main_count;
      const uint8_t* c =
          reinterpret_cast<const uint8_t*>(unlocked_delta(s).codes.data()) + i * code_bytes;
      row.code.assign(c, c + code_bytes);
      // The step of four is counted in factor elements because it is added before the cast. Done
      // after the cast it would move four bytes and mix the factors of neighbouring rows.
      const uint8_t* f = reinterpret_cast<const uint8_t*>(unlocked_delta(s).factors.data() + i * 4);
      row.factors.assign(f, f + 16);
      // The stride includes the trailing scale byte but only the first kDim bytes are copied,
      // which makes the result comparable with a main row.
      const uint8_t* b = unlocked_delta(s).int8_rows.data() + i * (kDim + 1);
      row.int8.assign(b, b + kDim);
      row.cluster = unlocked_delta(s).assign[i];
      id = unlocked_delta(s).ids[i];
      // The sparse list may be shorter than the delta. Rows past its end have no terms and keep an
      // empty vector.
      if (i < unlocked_delta(s).sparse.size()) {
        for (const auto& p : unlocked_delta(s).sparse[i]) row.sparse.push_back({p.term, p.weight});
      }
    }
    row.text = metadata::meta_text(ctx, slot);
    // Postings and delta lists may give the terms in different orders; sorting makes a row compare
    // equal before and after it moves from the delta to the main files.
    std::sort(row.sparse.begin(), row.sparse.end());
    snap.slot_ids.push_back(id);
    snap.rows[id] = std::move(row);
  }
  return snap;
}

// A built segment with checkpointed and logged deltas, deletes and an upsert.
struct Fixture {
  // Members are destroyed in reverse order, so the handle goes before the scratch directory it
  // works in.
  ScratchDir tmp;
  Path dir;
  std::shared_ptr<IndexHandle> handle;
  Fixture() {
    dir = tmp.path() / "seg";
    // Given skip fields (none), so fields that adds bring get columns of their own.
    handle = make_handle(real_fs(), dir, kDim, std::set<std::string>{});
    build(*handle, make_rows(60, kDim, 7));
    // Removes rows 0, 7, ..., 56, nine in all, leaving 51. The upsert of row-3 below does not
    // change that number and new-a and new-b add two, so the fixture ends with 53 live rows.
    for (int i = 0; i < 60; i += 7) EXPECT_TRUE(*remove(*handle, "row-" + std::to_string(i)));
    EXPECT_TRUE(add(*handle, "new-a", vec(1.0f), json("{\"k\": 3, \"fresh\": \"x\"}"),
                    std::vector<storage::SparseTerm>{{9, 0.5f}})
                    .ok());
    EXPECT_TRUE(flush(*handle).ok());  // new-a lives in delta.bin
    // From here on nothing is flushed, so an open has to replay the log on top of delta.bin to see
    // these rows. The array metadata belongs to a version of new-b that is replaced below and must
    // not reappear.
    EXPECT_TRUE(add(*handle, "new-b", vec(-3.0f), json("[1, 2]"), {}).ok());
    EXPECT_TRUE(add(*handle, "row-3", vec(12.0f), json("{\"k\": \"up\"}"), {}).ok());  // upsert
    // Replaces a row that is itself in the delta, while row-3 replaced one in the main files, so
    // both kinds of superseded row are present.
    EXPECT_TRUE(add(*handle, "new-b", vec(-2.0f), json("{\"k\": 1.5}"), {}).ok());     // again
  }
};

TEST(Compact, FoldsTheDeltaKeepsEveryRowByteForByteAndOrdersSlotsByCluster) {
  Fixture f;
  const Snapshot before = snapshot(f.dir);
  // Without delta rows and tombstones in the input, the equality checks below would pass for a
  // compact that did nothing.
  ASSERT_GT(before.delta_count, 0u);
  ASSERT_GT(before.deleted, 0u);
  const uint64_t generation = *read_generation(real_fs(), f.dir);

  auto failed = compact(*f.handle, kNoSleep);
  ASSERT_FALSE(failed.has_value()) << failed->error.message();

  const Snapshot after = snapshot(f.dir);
  // The cluster can be compared as a number because compact keeps the centroids and their order;
  // only the slots move.
  EXPECT_EQ(after.rows, before.rows);  // codes, factors, int8, cluster, text, sparse
  EXPECT_EQ(after.delta_count, 0u);
  EXPECT_EQ(after.deleted, 0u);
  // With no delta and no tombstones left, the main count has to equal the number of live ids
  // exactly.
  EXPECT_EQ(after.main_count, before.rows.size());
  EXPECT_EQ(*read_generation(real_fs(), f.dir), generation + 1);
  EXPECT_EQ(f.handle->count(), before.rows.size());
  // Within a cluster: main rows in old order, then delta rows in delta order.
  std::vector<std::string> expected;
  // Each pass keeps the relative order of slot_ids, which lists main rows before delta rows. Old
  // slots a, b, c in clusters 1, 0, 1 therefore become b, a, c.
  for (uint32_t c = 0; c < 3; ++c) {
    for (const std::string& id : before.slot_ids) {
      if (before.rows.at(id).cluster == c) expected.push_back(id);
    }
  }
  EXPECT_EQ(after.slot_ids, expected);
  // W3: a new version has no log.
  for (std::string_view name : kLogFiles) EXPECT_FALSE(real_fs().exists(f.dir / name)) << name;
  // The staging directory is a sibling of the segment, so a leftover would show up in this
  // listing.
  EXPECT_EQ(list(f.tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
  // W2: every recorded checksum is the file's.
  auto crcs = storage::read_crcs(real_fs(), f.dir);
  ASSERT_TRUE(crcs.ok());
  // An empty list would let the loop below pass without checking a single file.
  ASSERT_FALSE(crcs->empty());
  for (const auto& [name, crc] : *crcs) {
    EXPECT_EQ(*storage::file_crc(real_fs(), f.dir / name), crc) << name;
  }
  // A field that arrived with an add after the build is a column of its own.
  auto manifest = storage::read_manifest(real_fs(), f.dir);
  ASSERT_TRUE(manifest.ok());
  bool has_fresh = false;
  for (const auto& c : manifest->columns) has_fresh |= c.name == "fresh";
  EXPECT_TRUE(has_fresh);
}

// Invariant 4: the id table a compact writes is the one sorting every (hash, slot) record of
// the new ids gives, both when the old table is carried over and when one of its records
// no longer matches its id (then the ids are hashed again).
TEST(Compact, IdHashIsTheSortedTableOfTheNewIds) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged old table" : "old table");
    Fixture f;
    if (damaged) {
      // The first records' hashes lowered to 0: still in order, so the table is accepted,
      // but live rows among them no longer match their ids. crcs.bin follows, so this is
      // not bit-rot.
      std::vector<uint8_t> bytes = read_bytes(f.dir / "idhash.bin");
      ASSERT_GE(bytes.size(), 10 * storage::kIdHashRecordBytes);
      // Clears the first 8 bytes of each record, the hash, and leaves the slot in place. Ten
      // records are changed so that some belong to rows that are still live.
      for (size_t r = 0; r < 10; ++r) {
        std::memset(bytes.data() + r * storage::kIdHashRecordBytes, 0, 8);
      }
      ASSERT_TRUE(storage::atomic_write(real_fs(), f.dir / "idhash.bin", bytes).ok());
      auto crcs = storage::read_crcs(real_fs(), f.dir);
      ASSERT_TRUE(crcs.ok());
      (*crcs)["idhash.bin"] = storage::crc32(bytes);
      // Records the checksum of the changed table, so the checksums and the files agree again
      // before compact runs.
      ASSERT_TRUE(storage::atomic_write(real_fs(), f.dir / "crcs.bin",
                                        storage::encode_crcs_file(*crcs))
                      .ok());
    }
    auto failed = compact(*f.handle, kNoSleep);
    ASSERT_FALSE(failed.has_value()) << failed->error.message();
    const Snapshot after = snapshot(f.dir);
    // build_idhash takes an id's position in the list as its slot. That holds only when slot_ids
    // covers every slot, so a tombstone or delta row left behind has to stop the test here.
    ASSERT_EQ(after.main_count, after.slot_ids.size());
    EXPECT_EQ(read_bytes(f.dir / "idhash.bin"), storage::build_idhash(after.slot_ids).bytes);
  }
}

TEST(Compact, FoldsWhatAnotherHandleLoggedSinceThisHandleOpened) {
  // The compacting handle's own state misses the other handle's records (the generation is
  // unchanged, only the log grew), so it must not be what is compacted.
  Fixture f;
  // A second handle on the same directory. Its two operations reach f.handle only through the log
  // on disk.
  auto other = make_handle(real_fs(), f.dir, kDim, std::set<std::string>{});
  ASSERT_TRUE(add(*other, "from-other", vec(5.0f), json("{\"k\": 8}"), {}).ok());
  ASSERT_TRUE(*remove(*other, "new-a"));
  const Snapshot before = snapshot(f.dir);
  // Shows that a fresh open already sees both foreign operations, so a difference after the
  // compact comes from the compact and not from the log.
  ASSERT_TRUE(before.rows.contains("from-other"));
  ASSERT_FALSE(before.rows.contains("new-a"));
  ASSERT_FALSE(compact(*f.handle, kNoSleep).has_value());
  const Snapshot after = snapshot(f.dir);
  EXPECT_EQ(after.delta_count, 0u);
  EXPECT_EQ(after.rows, before.rows);
  // The compacting handle must have moved on to the new version; its earlier state knew neither
  // the added row nor the removal.
  EXPECT_EQ(f.handle->count(), before.rows.size());
}

TEST(Compact, WithNothingToFoldKeepsTheFilesAndRaisesTheGeneration) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, kDim);
  build(*handle, make_rows(40, kDim, 3));
  std::map<std::string, std::vector<uint8_t>> files;
  // A built segment already has its rows cluster by cluster, so the repack gives each row its old
  // slot and the files come out byte for byte the same. With crcs.bin in the list, the recorded
  // checksums have to match too.
  for (const char* name : {"codes.bin", "metas.bin", "orig.bin", "origscale.bin", "meta.bin",
                           "meta_off.bin", "ids.bin", "ids_off.bin", "idhash.bin", "sparse.bin",
                           "num_0.bin", "str_0.bin", "crcs.bin"}) {
    files[name] = read_bytes(dir / name);
  }
  ASSERT_FALSE(compact(*handle, kNoSleep).has_value());
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_bytes(dir / name), bytes) << name;
  // The build gave generation 0. The compact publishes a version even when no row changed, so
  // other handles can notice it.
  EXPECT_EQ(*read_generation(real_fs(), dir), 1u);
}

TEST(Compact, AfterDeletingEveryRowWritesAnEmptySegmentWithTheOldCentroids) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, kDim);
  Rows rows = make_rows(12, kDim, 5);
  build(*handle, rows);
  // Copied before the deletes and the compact, since the manifest it comes from is about to be
  // replaced.
  const auto centroids = manifest_of(dir).centroids;
  for (const std::string& id : rows.ids) ASSERT_TRUE(*remove(*handle, id));
  ASSERT_FALSE(compact(*handle, kNoSleep).has_value());
  auto manifest = storage::read_manifest(real_fs(), dir);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->n, 0u);
  EXPECT_EQ(manifest->centroids, centroids);
  // Three clusters need four offsets, the last being the end of the final cluster. All are 0 when
  // no row is left, and the cluster count is kept.
  EXPECT_EQ(manifest->offsets, std::vector<uint32_t>(4, 0));
  EXPECT_EQ(handle->count(), 0u);
  EXPECT_TRUE(read_bytes(dir / "codes.bin").empty());
}

TEST(Compact, ReQuantisesDeltaRowsEncodedAgainstTheSegmentScale) {
  // The one transformation of the repack: a delta row with scale byte 0 in a segment with
  // per-row scales gets its own scale (as a checkpoint of an older log layout leaves it).
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, kDim);
  build(*handle, make_rows(20, kDim, 8));
  ASSERT_TRUE(add(*handle, "old-style", vec(0.75f), json("null"), {}).ok());
  ASSERT_TRUE(flush(*handle).ok());
  // The handle is closed before delta.bin is edited by hand, so the one created later has to load
  // the edited file.
  handle.reset();
  const storage::Manifest manifest = manifest_of(dir);
  auto delta = storage::read_delta_file(real_fs(), dir);
  ASSERT_TRUE(delta.ok() && delta->has_value());
  storage::Delta d = **delta;
  ASSERT_EQ(d.count(), 1u);
  std::vector<float> x = {0.75f, -0.5f, 0.25f, 1.0f, -1.0f, 0.0f};
  uint8_t* row = d.int8_rows.data();
  // Encodes x against the manifest's scale, and the 0 written behind it marks the row as using
  // that scale and not one of its own.
  codec::quantize_int8_row(x, manifest.quant_scale, row);
  row[kDim] = 0;
  // The original floats are not available to compact, only these bytes, so the expected result has
  // to be derived from them and not from x.
  const std::vector<uint8_t> segment_bytes(row, row + kDim);
  const metadata::ColumnCounts counts = metadata::count_columns(manifest.columns);
  ASSERT_TRUE(storage::atomic_write(real_fs(), dir / "delta.bin",
                                    storage::encode_delta_file(d, counts.numeric, counts.strings))
                  .ok());

  handle = make_handle(real_fs(), dir, kDim);
  ASSERT_FALSE(compact(*handle, kNoSleep).has_value());
  auto opened = open_index(real_fs(), dir, std::nullopt);
  ASSERT_TRUE(opened.ok());
  IvfIndex& s = **opened;
  // The row leaves the delta for a place inside its cluster, so its new slot is looked up by id.
  const std::optional<Slot> slot = lookup_slot(s, "old-style");
  ASSERT_TRUE(slot.has_value());
  std::vector<float> decoded(kDim);
  for (size_t j = 0; j < kDim; ++j) {
    // Undoes the segment-wide encoding: byte 128 is 0, byte 255 is 127 / 127 = 1 times the scale,
    // and byte 1 is -1 times the scale. The floor of 1e-9 keeps the factor above zero for a
    // segment whose scale is 0.
    decoded[j] = ((static_cast<float>(segment_bytes[j]) - 128.0f) / 127.0f) *
                 std::max(manifest.quant_scale, 1e-9f);
  }
  std::vector<uint8_t> expected(kDim);
  // Passing nullopt makes the codec choose a scale for this row alone, as opposed to the fixed
  // scale given above.
  const codec::Int8Scale scale = codec::quantize_int8_row(decoded, std::nullopt, expected.data());
  // An exponent of 0 is the mark for the segment-wide scale, so the row's own scale must not look
  // like it.
  EXPECT_NE(scale.scale_exp, 0);
  EXPECT_EQ(std::vector<uint8_t>(s.orig.data() + *slot * kDim, s.orig.data() + (*slot + 1) * kDim),
            expected);
  // In the main files the scale is not stored behind the int8 bytes but in a separate record per
  // slot, so it is checked on its own.
  const storage::OrigScale record = storage::origscale_at(s.origscale->bytes(), *slot);
  EXPECT_EQ(record.scale_exp, scale.scale_exp);
  EXPECT_EQ(record.sum_sq, scale.sum_sq);
}

TEST(Compact, UnbuiltDirectoryIsLeftAlone) {
  ScratchDir tmp;
  auto handle = make_handle(real_fs(), tmp.path() / "seg", kDim);
  EXPECT_FALSE(compact(*handle, kNoSleep).has_value());
  EXPECT_FALSE(rebuild(*handle, std::nullopt, kNoSleep).has_value());
  // Both calls return without an error and without creating the segment directory; the lock file
  // beside it is the one thing left.
  EXPECT_EQ(list(tmp.path()), (std::set<std::string>{"seg.lock"}));
}

// P2, P4: a failure at any file operation of compact or rebuild leaves the live version
// untouched, removes the staging directory and reports the error; W1 and the publish table:
// a crash at any operation (then a power loss) reopens as the old or the new version.
using Operation = std::function<std::optional<MaintenanceError>(IndexHandle&)>;

// First runs `op` without a fault to count its file operations, then repeats it once per operation
// on a fresh fixture with that operation failing. This relies on identical fixtures giving the
// same sequence of operations.
void fail_each_step(const Operation& op) {
  testing::FaultFileSystem fault(real_fs());
  uint64_t total = 0;
  {
    Fixture f;
    auto handle = make_handle(fault, f.dir, kDim);
    // The reset comes after the handle is opened, so operation 1 is the first one of `op` itself.
    // The loop below resets at the same point, or its numbers would not match this count.
    fault.reset();
    ASSERT_FALSE(op(*handle).has_value());
    total = fault.op_count();
  }
  std::set<uint64_t> outcomes;
  for (uint64_t at = 1; at <= total; ++at) {
    SCOPED_TRACE(at);
    Fixture f;
    const Snapshot before = snapshot(f.dir);
    const std::vector<uint8_t> manifest = read_bytes(f.dir / "manifest.bin");
    auto handle = make_handle(fault, f.dir, kDim);
    fault.reset();
    fault.fail_at(at);
    std::optional<MaintenanceError> failed = op(*handle);
    // An injected fault does not have to fail the call: an operation whose error is tolerated
    // still lets `op` finish, and then the new version is required.
    const bool completed = !failed.has_value();
    if (failed) {
      // Failing before or while the staged version is written: P2, P4.
      if (failed->step == MaintenanceError::Step::kBuild) {
        EXPECT_EQ(read_bytes(f.dir / "manifest.bin"), manifest);
        EXPECT_FALSE(real_fs().exists(sibling_path(f.dir, ".compacting")));
        EXPECT_FALSE(failed->error.message().empty());
      }
    }
    handle.reset();
    // Whatever happened, a fresh constructor serves one complete version.
    auto reopened = make_handle(real_fs(), f.dir, kDim);
    ASSERT_NE(reopened, nullptr);
    const uint64_t rows = reopened->count();
    // Compact and rebuild both keep every live row, so this count is right whichever version the
    // reopen finds.
    EXPECT_EQ(rows, before.rows.size());
    const Snapshot now = snapshot(f.dir);
    // The delta count tells the versions apart: above zero in the old one, zero in the new one.
    outcomes.insert(now.delta_count);
    if (completed) {
      EXPECT_EQ(now.delta_count, 0u);
    }
    EXPECT_EQ(list(f.tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
  }
  // Both outcomes have to occur. If one were missing, the failures would have covered only one
  // side of the swap.
  EXPECT_EQ(outcomes.size(), 2u);  // the old version (delta rows) and the new one
}

TEST(Compact, FailingEachFileOperationLeavesTheLiveVersion) {
  fail_each_step([](IndexHandle& h) { return compact(h, kNoSleep); });
}

TEST(Rebuild, FailingEachFileOperationLeavesTheLiveVersion) {
  fail_each_step([](IndexHandle& h) { return rebuild(h, std::nullopt, kNoSleep); });
}

TEST(Compact, CrashAtAnyOperationThenPowerLossOpensTheOldOrTheNewVersion) {
  testing::FaultFileSystem fault(real_fs());
  bool completed = false;
  std::set<uint64_t> generations;
  // The number of operations is not counted beforehand. The loop advances the crash point until
  // compact reports success, and the limit of 2000 turns a compact that never succeeds into a
  // failure instead of an endless loop.
  for (uint64_t at = 1; !completed; ++at) {
    SCOPED_TRACE(at);
    ASSERT_LT(at, 2000u);
    Fixture f;
    const Snapshot before = snapshot(f.dir);
    // Tracking begins after the fixture is written and before compact runs, so the power loss is
    // about compact's writes and not the setup's.
    ASSERT_TRUE(fault.track(f.tmp.path()).ok());
    auto handle = make_handle(fault, f.dir, kDim);
    fault.reset();
    fault.crash_at(at);
    completed = !compact(*handle, kNoSleep).has_value();
    // The handle is released before the power loss is applied, so the directory has no open user
    // from this test when its contents change.
    handle.reset();
    ASSERT_TRUE(fault.power_loss().ok());
    auto reopened = make_handle(real_fs(), f.dir, kDim);
    ASSERT_NE(reopened, nullptr);
    const Snapshot now = snapshot(f.dir);
    // Full row equality works for the old and the new version alike because compact changes no
    // row's content.
    EXPECT_EQ(now.rows, before.rows);  // no confirmed write lost, nothing resurrected
    // Since the rows are the same either way, the generation is what shows which version survived.
    generations.insert(*read_generation(real_fs(), f.dir));
    EXPECT_EQ(list(f.tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
  }
  EXPECT_EQ(generations.size(), 2u);
}

// A file system whose appends fail with ENOSPC once `quota` bytes were appended.
class FullDisk final : public platform::FileSystem {
 public:
  // The base is borrowed and must outlive this object. The quota is one total for all files opened
  // through it, not a limit per file.
  FullDisk(platform::FileSystem& base, uint64_t quota) : base_(base), left_(quota) {}
  Result<std::unique_ptr<platform::ReadableFile>> open_readable(const Path& p) override {
    return base_.open_readable(p);
  }
  Result<std::vector<uint8_t>> read_file(const Path& p) override { return base_.read_file(p); }
  Result<std::unique_ptr<platform::WritableFile>> open_writable(const Path& p,
                                                                bool append) override {
    KORVANE_ASSIGN_OR_RETURN(auto file, base_.open_writable(p, append));
    // Each writable file is wrapped, appending or not, and keeps a reference to left_, so the
    // FullDisk must outlive the files it hands out.
    return std::unique_ptr<platform::WritableFile>(new Limited(std::move(file), left_));
  }
  Result<std::unique_ptr<platform::LockFile>> open_lock_file(const Path& p) override {
    return base_.open_lock_file(p);
  }
  Result<platform::MappedFile> map_file(const Path& p, bool prefault) override {
    return base_.map_file(p, prefault);
  }
  Result<platform::FileStat> stat(const Path& p) override { return base_.stat(p); }
  bool exists(const Path& p) override { return base_.exists(p); }
  Status rename(const Path& a, const Path& b) override { return base_.rename(a, b); }
  Status remove_file(const Path& p) override { return base_.remove_file(p); }
  Status remove_tree(const Path& p) override { return base_.remove_tree(p); }
  Status create_dir(const Path& p) override { return base_.create_dir(p); }
  Result<std::vector<std::string>> list_dir(const Path& p) override { return base_.list_dir(p); }
  Status sync_dir(const Path& p) override { return base_.sync_dir(p); }

 private:
  class Limited final : public platform::WritableFile {
   public:
    Limited(std::unique_ptr<platform::WritableFile> f, uint64_t& left)
        : f_(std::move(f)), left_(left) {}
    Status append(std::span<const uint8_t> data) override {
      // An append either fits whole or writes nothing, and a refused one leaves the quota as it
      // was. With 100 bytes left, 120 fail, and a later 80 would still succeed and leave 20.
      if (data.size() > left_) return Error::from_errno(ENOSPC);
      left_ -= data.size();
      return f_->append(data);
    }
    Status sync() override { return f_->sync(); }
    Result<uint64_t> size() override { return f_->size(); }
    Status close() override { return f_->close(); }

   private:
    std::unique_ptr<platform::WritableFile> f_;
    // A reference, so bytes written to one file reduce what the others may write. Removing a file
    // gives nothing back.
    uint64_t& left_;
  };
  platform::FileSystem& base_;
  uint64_t left_;
};

TEST(Compact, DiskFullLeavesTheOldVersionLiveAndNoStaging) {
  // P4 with the error a full disk gives.
  Fixture f;
  const Snapshot before = snapshot(f.dir);
  // The fixture wrote through real_fs(), so the 1500 bytes are available to this handle alone. The
  // quota has to run out while the staged files are written, which the kBuild check below
  // confirms.
  FullDisk full(real_fs(), 1500);
  auto handle = make_handle(full, f.dir, kDim);
  auto failed = compact(*handle, kNoSleep);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->step, MaintenanceError::Step::kBuild);
  EXPECT_EQ(failed->error.os_code(), ENOSPC);
  EXPECT_EQ(failed->error.message(), "No space left on device (os error 28)");
  // Removing files needs no quota, so the cleanup of the staging directory works even on the full
  // disk.
  EXPECT_FALSE(real_fs().exists(sibling_path(f.dir, ".compacting")));
  EXPECT_EQ(snapshot(f.dir).rows, before.rows);
  EXPECT_EQ(snapshot(f.dir).delta_count, before.delta_count);
}

TEST(Rebuild, UsesTheSquareRootOfTheLiveCountAndKeepsIdsMetadataAndSparse) {
  Fixture f;
  const Snapshot before = snapshot(f.dir);
  ASSERT_FALSE(rebuild(*f.handle, std::nullopt, kNoSleep).has_value());
  auto manifest = storage::read_manifest(real_fs(), f.dir);
  ASSERT_TRUE(manifest.ok());
  const uint64_t live = before.rows.size();
  // The root is truncated, not rounded: 53 live rows give 7.28 and so 7 clusters.
  EXPECT_EQ(manifest->n_clusters, static_cast<uint64_t>(std::sqrt(static_cast<double>(live))));
  EXPECT_EQ(manifest->n, live);
  const Snapshot after = snapshot(f.dir);
  EXPECT_EQ(after.format_version, 3u);
  ASSERT_EQ(after.rows.size(), before.rows.size());
  for (const auto& [id, row] : before.rows) {
    ASSERT_TRUE(after.rows.contains(id)) << id;
    // Cluster, code, factors and int8 bytes are not compared, since a rebuild clusters and encodes
    // the rows anew.
    EXPECT_EQ(after.rows.at(id).sparse, row.sparse) << id;
    // Texts are canonical on both sides.
    EXPECT_EQ(after.rows.at(id).text, row.text) << id;
  }
  // The requested number is held between 1 and the live count: 0 becomes 1 and 1000 becomes 53.
  for (uint64_t requested : {0u, 1000u}) {
    ASSERT_FALSE(rebuild(*f.handle, requested, kNoSleep).has_value());
    EXPECT_EQ(manifest_of(f.dir).n_clusters,
              requested == 0 ? 1u : live);
  }
  EXPECT_EQ(*read_generation(real_fs(), f.dir), 4u);  // build 0, flush 1, three rebuilds
}

TEST(Rebuild, FieldsWithoutAColumnStayWithoutOneUnlessSkipFieldsAreGiven) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, kDim);
  Rows rows = make_rows(30, kDim, 2);
  // make_rows gives "skipme" in some rows; build it without a column.
  std::vector<std::optional<std::string>> texts(rows.meta_texts.begin(), rows.meta_texts.end());
  BuildRequest req;
  req.vectors = rows.vectors;
  req.n = rows.n();
  req.ids = rows.ids;
  req.metadata_texts = texts;
  req.n_clusters = 2;
  // Set in the build request only. The handle was created without skip fields, so the first
  // rebuild has to learn from the segment itself that this field has no column.
  req.skip_index = {"skipme"};
  ASSERT_FALSE(build_index(*handle, req, kNoSleep).has_value());
  auto names = [&] {
    std::set<std::string> out;
    // The manifest is held in a local because looping directly over manifest_of(dir).columns would
    // leave the loop reading a destroyed temporary.
    const storage::Manifest manifest = manifest_of(dir);
    for (const auto& c : manifest.columns) out.insert(c.name);
    return out;
  };
  ASSERT_FALSE(names().contains("skipme"));
  ASSERT_FALSE(rebuild(*handle, std::nullopt, kNoSleep).has_value());
  EXPECT_FALSE(names().contains("skipme"));
  // An empty set is not the same as no set: it states that no field is skipped, so this rebuild
  // gives skipme a column.
  auto explicit_handle = make_handle(real_fs(), dir, kDim, std::set<std::string>{});
  ASSERT_FALSE(rebuild(*explicit_handle, std::nullopt, kNoSleep).has_value());
  EXPECT_TRUE(names().contains("skipme"));
}

// ---- merge ---------------------------------------------------------------------------------

TEST(Merge, PathEquality) {
  EXPECT_TRUE(same_dir_path("a/./b", "a/b"));
  EXPECT_TRUE(same_dir_path("a//b/", "a/b"));
  EXPECT_TRUE(same_dir_path("/x/./y", "/x/y"));
  // Inner "." parts and doubled or trailing slashes are ignored, but a leading "./" counts as a
  // part of its own and ".." is not resolved, so these spellings compare as different.
  EXPECT_FALSE(same_dir_path("./a", "a"));
  EXPECT_FALSE(same_dir_path("a/../a/b", "a/b"));
  EXPECT_FALSE(same_dir_path("/a", "a"));
}

TEST(Merge, SampleSettingAndChunkBound) {
  EXPECT_EQ(parse_merge_sample(nullptr), 1000000u);
  EXPECT_EQ(parse_merge_sample("+3"), 3u);
  EXPECT_EQ(parse_merge_sample("1000"), 1000u);
  // Zero, surrounding spaces, a minus sign and a value beyond 64 bits all fall back to the
  // default; none is trimmed or clamped to a nearby number.
  for (const char* bad : {"", "0", " 500", "500 ", "abc", "-5", "99999999999999999999"}) {
    EXPECT_EQ(parse_merge_sample(bad), 1000000u) << bad;
  }
  // In the middle case 8280 times 2026 is 16,775,280, just under 2 to the 24th. The first case,
  // 248 times 16384, is only 4,063,232, so there the row ceiling and not the size decides.
  EXPECT_EQ(merge_chunk_rows(2, 2, 128), 16384u);     // r = 248
  EXPECT_EQ(merge_chunk_rows(8, 64, 4096), 2026u);    // r = 8280
  EXPECT_EQ(merge_chunk_rows(8, 64, 100000), 1024u);  // huge rows: the floor
}

TEST(Merge, SampleCapAndClusterCount) {
  // 10,000 rows at n_clusters 0 with the sample capped at 1,000: k = 100, m = 1000, k' = 100.
  ScratchDir tmp;
  const Path a = tmp.path() / "a";
  auto h = make_handle(real_fs(), a, kDim);
  Rows rows = make_rows(10000, kDim, 21);
  // Metadata and sparse terms have no part in the cluster count, so they are emptied for this
  // large input.
  rows.meta_texts.assign(rows.n(), "null");
  rows.sparse.clear();
  // The source has 50 clusters, so the 100 expected from the merge can only come from the row
  // count.
  build(*h, rows, 50);
  MergeRequest req;
  req.out = (tmp.path() / "out").string();
  req.dirs = {a.string()};
  req.merge_sample = 1000;
  auto merged = merge_segments(real_fs(), req);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(merged->rows, 10000u);
  const storage::Manifest m = manifest_of(tmp.path() / "out");
  EXPECT_EQ(m.n_clusters, 100u);
  EXPECT_EQ(m.fit_count, 10000u);  // rows written, not the sample size
  // A cap below the cluster count bounds k' by the sample.
  req.out = (tmp.path() / "out2").string();
  // The root of 10,000 asks for 100 clusters but only 40 rows are sampled, and 40 is what the
  // output gets.
  req.merge_sample = 40;
  ASSERT_TRUE(merge_segments(real_fs(), req).ok());
  EXPECT_EQ(manifest_of(tmp.path() / "out2").n_clusters, 40u);
}

struct MergeFixture {
  ScratchDir tmp;
  Path a, b, out;
  // Both handles are local and closed when the constructor returns, so the merge has only the
  // directories to work from.
  MergeFixture() {
    a = tmp.path() / "a";
    b = tmp.path() / "b";
    out = tmp.path() / "out";
    auto ha = make_handle(real_fs(), a, kDim);
    build(*ha, make_rows(40, kDim, 11));
    auto hb = make_handle(real_fs(), b, kDim);
    Rows rb = make_rows(30, kDim, 12);
    // Both inputs come with ids of the form row-i. Renaming b's leaves row-5 as the single id they
    // share.
    for (size_t i = 0; i < rb.n(); ++i) rb.ids[i] = "b-" + std::to_string(i);
    rb.ids[0] = "row-5";  // overrides a's row-5
    build(*hb, rb);
    // Neither this add nor the remove below is flushed, so the merge has to replay b's log to get
    // them right.
    EXPECT_TRUE(add(*hb, "delta-row", vec(2.0f), json("{\"k\": 9}"),
                    std::vector<storage::SparseTerm>{{4, 1.0f}})
                    .ok());
    EXPECT_TRUE(*remove(*hb, "b-3"));
  }
  // The order of dirs carries meaning: for an id in both, the later directory, b, supplies the
  // row.
  MergeRequest request() const {
    MergeRequest req;
    req.out = out.string();
    req.dirs = {a.string(), b.string()};
    req.n_clusters = 4;
    return req;
  }
};

TEST(Merge, LaterDirectoryWinsAtTheFirstPositionAndTombstonedIdsAreDropped) {
  MergeFixture f;
  const Snapshot sa = snapshot(f.a);
  const Snapshot sb = snapshot(f.b);
  MergeRequest req = f.request();
  // One id from each input and one found in neither; the unknown one is ignored and does not
  // appear in `dropped`.
  req.tombstones = {"row-7", "b-1", "nowhere"};
  auto merged = merge_segments(real_fs(), req);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(merged->dropped, (std::vector<std::string>{"row-7", "b-1"}));
  // 40 rows of a plus 30 live ones of b make 70. The shared row-5 counts once, giving 69, and the
  // two tombstoned ids leave 67.
  const uint64_t expected = 40 + (30 + 1 - 1) - 1 /*row-5 twice*/ - 2;
  EXPECT_EQ(merged->rows, expected);
  const Snapshot out = snapshot(f.out);
  EXPECT_EQ(out.rows.size(), expected);
  EXPECT_EQ(out.format_version, 3u);
  EXPECT_FALSE(out.rows.contains("row-7"));
  EXPECT_FALSE(out.rows.contains("b-3"));
  EXPECT_TRUE(out.rows.contains("delta-row"));
  // row-5 carries b's metadata and sparse terms.
  EXPECT_EQ(out.rows.at("row-5").text, sb.rows.at("row-5").text);
  EXPECT_EQ(out.rows.at("row-5").sparse, sb.rows.at("row-5").sparse);
  EXPECT_EQ(out.rows.at("row-9").text, sa.rows.at("row-9").text);
  EXPECT_EQ(out.rows.at("delta-row").sparse,
            (std::vector<std::pair<uint32_t, float>>{{4, 1.0f}}));
  auto manifest = storage::read_manifest(real_fs(), f.out);
  EXPECT_EQ(manifest->fit_count, expected);
  EXPECT_EQ(manifest->n_clusters, 4u);
  EXPECT_EQ(*read_generation(real_fs(), f.out), 0u);
  // Within a cluster, slots follow accumulation order: row-5 keeps a's position, so it
  // precedes every b row of its cluster.
  const uint32_t c5 = out.rows.at("row-5").cluster;
  // Walks the slots of row-5's cluster up to row-5 itself. What comes before it must start with
  // "row-", as a's ids do; an id starting with "b-" or "delta-row" there would mean row-5 had
  // moved to b's position.
  for (const std::string& id : out.slot_ids) {
    if (out.rows.at(id).cluster != c5) continue;
    if (id == "row-5") break;
    EXPECT_EQ(id.rfind("row-", 0), 0u) << id;
  }
}

TEST(Merge, DerivesTheColumnsABulkBuildDerives) {
  // The merge derives columns in two passes (kinds of every key, then values chunk by chunk);
  // the list, the kinds and the dictionaries' keys match a bulk build of the same rows.
  MergeFixture f;
  MergeRequest req = f.request();
  req.dirs = {f.a.string()};
  req.skip = {"skipme"};
  auto merged = merge_segments(real_fs(), req);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  const storage::Manifest built = manifest_of(f.a);
  const storage::Manifest out = manifest_of(f.out);
  // Equal sizes also keep the index j in range below, as it advances once for each built column
  // other than skipme.
  ASSERT_EQ(out.columns.size(), built.columns.size() - 1);  // without "skipme"
  size_t j = 0;
  for (const auto& column : built.columns) {
    if (column.name == "skipme") continue;
    EXPECT_EQ(out.columns[j].name, column.name);
    EXPECT_EQ(out.columns[j].is_numeric, column.is_numeric);
    // Only the dictionary keys are compared. The codes are left out because values collected chunk
    // by chunk may be numbered in another order.
    std::set<std::string> want, got;
    for (const auto& [key, code] : column.dict) want.insert(key);
    for (const auto& [key, code] : out.columns[j].dict) got.insert(key);
    EXPECT_EQ(got, want) << column.name;
    ++j;
  }
  // Every row keeps its metadata text.
  const Snapshot sa = snapshot(f.a);
  const Snapshot so = snapshot(f.out);
  // Skipping a field leaves out its column but not its text, so rows with skipme must still match
  // in full.
  for (const auto& [id, row] : sa.rows) EXPECT_EQ(so.rows.at(id).text, row.text) << id;
}

TEST(Merge, BadInputsAreRefused) {
  MergeFixture f;
  MergeRequest req = f.request();
  // Spelled "a/." to require a match by path equality and not by string, and it matches the second
  // input, behind one that does not exist.
  req.out = (f.tmp.path() / "a" / ".").string();
  req.dirs = {(f.tmp.path() / "missing").string(), f.a.string()};
  auto same = merge_segments(real_fs(), req);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message(), "merge: output dir must not be one of the input dirs");

  const Path wide = f.tmp.path() / "wide";
  {
    IndexHandle::Options options;
    options.dim = 9;
    auto h = *IndexHandle::create(real_fs(), wide, options);
    Rows r = make_rows(5, 9, 1);
    std::vector<std::optional<std::string>> texts(5);
    BuildRequest b;
    b.vectors = r.vectors;
    b.n = 5;
    b.ids = r.ids;
    b.metadata_texts = texts;
    b.n_clusters = 1;
    ASSERT_FALSE(build_index(*h, b, kNoSleep).has_value());
  }
  req = f.request();
  // The first directory sets the expected dimension, 6, and the second is reported against it.
  req.dirs = {f.a.string(), wide.string()};
  auto dims = merge_segments(real_fs(), req);
  ASSERT_FALSE(dims.ok());
  EXPECT_EQ(dims.error().message(),
            "merge: segment dim 9 != expected 6 (cannot merge segments of differing "
            "dimensionality)");
  // The dimensions are checked before anything is created at the output path.
  EXPECT_FALSE(real_fs().exists(f.out));

  // Nothing survives: (0, dropped) and no output directory.
  req = f.request();
  // A directory without an index counts as an input with no rows and not as an error.
  req.dirs = {(f.tmp.path() / "unbuilt").string()};
  auto empty = merge_segments(real_fs(), req);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_FALSE(real_fs().exists(f.out));
}

TEST(Merge, IntoADirectoryHoldingASegmentLeavesNoStaleLogBehind) {
  // W1, W3: the old segment's manifest goes first, its log files before the new manifest.
  MergeFixture f;
  auto old = make_handle(real_fs(), f.out, kDim);
  build(*old, make_rows(10, kDim, 99));
  // The flush puts this row in delta.bin and the next add goes to wal.bin, so the old segment has
  // both kinds of leftover that a merge must clear.
  ASSERT_TRUE(add(*old, "stale", vec(5.0f), json("null"), {}).ok());
  ASSERT_TRUE(flush(*old).ok());
  ASSERT_TRUE(add(*old, "stale-logged", vec(5.0f), json("null"), {}).ok());
  old.reset();
  ASSERT_TRUE(real_fs().exists(f.out / "wal.bin"));
  ASSERT_TRUE(real_fs().exists(f.out / "delta.bin"));
  auto merged = merge_segments(real_fs(), f.request());
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  for (std::string_view name : kLogFiles) EXPECT_FALSE(real_fs().exists(f.out / name)) << name;
  const Snapshot out = snapshot(f.out);
  EXPECT_EQ(out.rows.size(), merged->rows);
  // Had either file survived, opening the merged segment would have brought the old rows back.
  EXPECT_FALSE(out.rows.contains("stale"));
  EXPECT_FALSE(out.rows.contains("stale-logged"));
}

TEST(Merge, FailingEachWriteLeavesNoManifestInOut) {
  // W1: until the last step `out` is no index, even when it held one before.
  MergeFixture f;
  testing::FaultFileSystem fault(real_fs());
  bool completed = false;
  // Each round fails the next file operation, until one merge succeeds. The limit of 500 keeps a
  // merge that never succeeds from looping forever.
  for (uint64_t at = 1; !completed; ++at) {
    SCOPED_TRACE(at);
    ASSERT_LT(at, 500u);
    (void)real_fs().remove_tree(f.out);
    fault.reset();
    fault.fail_at(at);
    auto merged = merge_segments(fault, f.request());
    completed = merged.ok();
    if (!completed) {
      // A manifest is what makes a directory an index, so a half-written output cannot be opened
      // as one.
      EXPECT_FALSE(real_fs().exists(f.out / "manifest.bin"));
    } else {
      // The round that succeeds must leave a complete segment, even if the injected fault hit an
      // operation whose failure is tolerated.
      EXPECT_TRUE(open_index(real_fs(), f.out, std::nullopt).ok());
    }
  }
}

TEST(SegmentWriter, RemovesAnOldManifestBeforeTouchingAnyDataFile) {
  // W1.
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, kDim);
  build(*handle, make_rows(8, kDim, 1));
  handle.reset();
  // Only create runs: no row is written and the writer is never finished. Both effects checked
  // below therefore belong to create, and an abandoned writer leaves a directory that is no index.
  auto writer = SegmentWriter::create(real_fs(), dir, RowFileLayout{});
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(real_fs().exists(dir / "manifest.bin"));
  EXPECT_TRUE(read_bytes(dir / "codes.bin").empty());  // truncated only after that
}

}  // namespace
}  // namespace korvane::index
