/*
 * Exercises flush against a small real segment on disk and checks both the handle's in-memory
 * state and what a later open of the directory finds. Handles work through a fault-injecting file
 * system, while checks and fresh opens use the real one, so injected failures hit only the code
 * under test. The change in the open counter tells the two checkpoint routes apart: no open means
 * in place on the handle's state, two mean a fresh view followed by a reopen of the handle. The
 * later tests damage the log, fail one operation, or crash at each operation in turn.
 */
#include "ivf_rabitq/index/maintenance/checkpoint.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/wal_format.h"
#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

platform::FileSystem& real_fs() { return platform::default_file_system(); }

metadata::JsonValue json(const std::string& text) {
  Result<metadata::JsonValue> parsed = metadata::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : metadata::JsonValue();
}

// A failed read gives an empty vector, so an emptiness check alone does not show that the file
// exists.
std::vector<uint8_t> file_bytes(const Path& path) {
  Result<std::vector<uint8_t>> bytes = real_fs().read_file(path);
  return bytes.ok() ? *bytes : std::vector<uint8_t>();
}

// A built 6-row segment whose rows carry {"color": ...}, and handles on it.
struct Fixture {
  // Members are destroyed in reverse order, so the fixture drops its handle first, then the file
  // system that handle uses, and the directory last.
  testing::TempDir tmp;
  Path dir;
  test::SegmentSpec spec = test::simple_spec(6);
  testing::FaultFileSystem fs{real_fs()};
  std::shared_ptr<IndexHandle> handle;

  Fixture() {
    dir = tmp.path() / "seg";
    for (size_t i = 0; i < 6; ++i) {
      spec.metadata.push_back(std::string("{\"color\":\"") + (i % 2 ? "red" : "green") + "\"}");
    }
    test::write_segment(dir, spec);
    EXPECT_TRUE(fs.track(tmp.path()).ok());
    handle = open_handle();
  }
  std::shared_ptr<IndexHandle> open_handle() {
    IndexHandle::Options options;
    options.dim = spec.dim;
    // The same empty set is passed in reopen_fresh, so a handle's state and a fresh open are built
    // with the same fields.
    options.skip_fields = std::set<std::string>{};
    Result<std::shared_ptr<IndexHandle>> created = IndexHandle::create(fs, dir, options);
    EXPECT_TRUE(created.ok()) << created.error().message();
    return created.ok() ? *created : nullptr;
  }
  // Sets every vector component to x. Adding an id that already exists is an upsert: the new row
  // takes a delta slot and the old one is tombstoned.
  Status add(IndexHandle& h, const std::string& id, float x, const std::string& meta = "null") {
    return index::add(h, id, std::vector<float>(spec.dim, x), json(meta), {});
  }
  // True needs both a successful call and a reported removal; an error and a false result look the
  // same here.
  bool del(IndexHandle& h, const std::string& id) {
    Result<bool> r = remove(h, id);
    return r.ok() && *r;
  }
  // Opens the directory without a handle, so it shows only what is on disk. It also raises
  // ivf_open_count by one, which tests comparing that counter must allow for.
  std::shared_ptr<IvfIndex> reopen_fresh() {
    Result<std::shared_ptr<IvfIndex>> fresh = open_index(real_fs(), dir, std::set<std::string>{});
    EXPECT_TRUE(fresh.ok()) << fresh.error().message();
    return fresh.ok() ? *fresh : nullptr;
  }
};

// Finding a slot is not enough, because a deleted row can still have one; it must also be absent
// from the tombstones.
bool is_live(const IvfIndex& state, const std::string& id) {
  std::optional<Slot> slot = lookup_slot(state, id);
  return slot.has_value() && !unlocked_tombstones(state).contains(*slot);
}

TEST(Checkpoint, InPlacePersistsDeltaAndTombstonesWithoutOpening) {
  Fixture f;
  ASSERT_TRUE(f.add(*f.handle, "n1", 1.0f, R"({"color":"blue"})").ok());
  ASSERT_TRUE(f.add(*f.handle, "n2", 2.0f).ok());
  ASSERT_TRUE(f.add(*f.handle, "id0", 3.0f).ok());  // upsert of a main row
  ASSERT_TRUE(f.del(*f.handle, "n2"));
  // Holding the pointer keeps the old state allocated, so the identity check after the flush
  // cannot be fooled by a reused address.
  std::shared_ptr<IvfIndex> s = f.handle->current_index();
  const uint64_t generation = *read_generation(real_fs(), f.dir);
  const uint64_t opens = ivf_open_count();

  ASSERT_TRUE(flush(*f.handle).ok());

  EXPECT_EQ(ivf_open_count(), opens);
  EXPECT_EQ(f.handle->current_index(), s);
  EXPECT_EQ(*read_generation(real_fs(), f.dir), generation + 1);
  EXPECT_EQ(f.handle->loaded_generation(), generation + 1);
  EXPECT_TRUE(file_bytes(f.dir / "wal.bin").empty());
  EXPECT_EQ(s->wal_len.load(), 0u);
  EXPECT_EQ(unlocked_wal_file(*s), nullptr);
  EXPECT_EQ(s->synced_ops.load(), s->applied_ops.load());
  // If the stamp were stale, the next flush would take delta.bin for another writer's file and go
  // through a fresh open.
  EXPECT_EQ(unlocked_delta_stamp(*s), *take_delta_stamp(real_fs(), f.dir));

  Result<storage::Delta> delta = storage::decode_delta_file(file_bytes(f.dir / "delta.bin"));
  ASSERT_TRUE(delta.ok());
  // The deleted n2 is still written: a delete only adds a tombstone, and dropping the row would
  // shift the slots of the rows after it.
  EXPECT_EQ(delta->ids, (std::vector<std::string>{"n1", "n2", "id0"}));

  std::shared_ptr<IvfIndex> reopened = f.reopen_fresh();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->delta_count(), 3u);
  // The two tombstones are n2's delta slot and the main row that the upsert of id0 replaced.
  EXPECT_EQ(reopened->deleted_count(), 2u);
  EXPECT_TRUE(is_live(*reopened, "n1"));
  EXPECT_FALSE(is_live(*reopened, "n2"));
  // Delta slots follow the 6 main slots, and id0 was the third add (index 2), so its slot is 8.
  EXPECT_EQ(lookup_slot(*reopened, "id0"), std::optional<Slot>(6 + 2));

  // Appends after the checkpoint go to the new, empty log and replay over the new files.
  ASSERT_TRUE(f.add(*f.handle, "n3", 4.0f).ok());
  reopened = f.reopen_fresh();
  EXPECT_TRUE(is_live(*reopened, "n3"));
  EXPECT_EQ(reopened->delta_count(), 4u);

  // A second checkpoint with nothing new still rewrites everything and raises the generation.
  ASSERT_TRUE(flush(*f.handle).ok());
  ASSERT_TRUE(flush(*f.handle).ok());
  EXPECT_EQ(*read_generation(real_fs(), f.dir), generation + 3);
  EXPECT_EQ(ivf_open_count(), opens + 2);  // only the two fresh opens of this test
}

TEST(Checkpoint, AnotherWritersAppendsTakeTheFreshViewAndAreKept) {
  Fixture f;
  std::shared_ptr<IndexHandle> other = f.open_handle();
  ASSERT_TRUE(f.add(*f.handle, "mine", 1.0f).ok());
  ASSERT_TRUE(f.add(*other, "theirs", 2.0f).ok());
  ASSERT_TRUE(f.del(*other, "id1"));
  std::shared_ptr<IvfIndex> before = f.handle->current_index();
  const uint64_t opens = ivf_open_count();

  ASSERT_TRUE(flush(*f.handle).ok());

  // The first handle's wal_len does not cover the other writer's records, so its own state cannot
  // be checkpointed without losing them.
  EXPECT_EQ(ivf_open_count(), opens + 2);  // the fresh view, then the handle's reopen
  std::shared_ptr<IvfIndex> after = f.handle->current_index();
  EXPECT_NE(after, before);
  EXPECT_EQ(f.handle->loaded_generation(), *read_generation(real_fs(), f.dir));
  std::shared_ptr<IvfIndex> reopened = f.reopen_fresh();
  for (IvfIndex* s : {after.get(), reopened.get()}) {
    EXPECT_TRUE(is_live(*s, "mine"));
    EXPECT_TRUE(is_live(*s, "theirs"));
    EXPECT_FALSE(is_live(*s, "id1"));
  }
  // The other handle reopens at its next write and keeps appending to the new log.
  ASSERT_TRUE(f.add(*other, "later", 3.0f).ok());
  EXPECT_TRUE(is_live(*f.reopen_fresh(), "later"));
}

TEST(Checkpoint, ReplacedDeltaFileTakesTheFreshView) {
  Fixture f;
  std::shared_ptr<IndexHandle> other = f.open_handle();
  ASSERT_TRUE(f.add(*other, "theirs", 2.0f).ok());
  ASSERT_TRUE(flush(*other).ok());
  // Make the first handle believe it is current: same generation, same log length (empty),
  // but a delta.bin it never read.
  f.handle->set_loaded_generation(*read_generation(real_fs(), f.dir));
  const uint64_t opens = ivf_open_count();
  ASSERT_TRUE(flush(*f.handle).ok());
  EXPECT_EQ(ivf_open_count(), opens + 2);
  EXPECT_TRUE(is_live(*f.reopen_fresh(), "theirs"));
  EXPECT_TRUE(is_live(*f.handle->current_index(), "theirs"));
}

// A lost generation file reads as 0; the next checkpoint must still go above what handles
// hold, or they would never reopen.
TEST(Checkpoint, TheGenerationNeverGoesBackwards) {
  Fixture f;
  ASSERT_TRUE(flush(*f.handle).ok());
  ASSERT_TRUE(flush(*f.handle).ok());
  const uint64_t held = f.handle->loaded_generation();
  ASSERT_GE(held, 2u);
  ASSERT_TRUE(real_fs().remove_file(f.dir / "generation").ok());
  ASSERT_TRUE(flush(*f.handle).ok());
  // Counting from the lost file alone would give 0 + 1 = 1, below the generation already held;
  // with 2 held, the result must be 3.
  EXPECT_EQ(*read_generation(real_fs(), f.dir), held + 1);
  // One that cannot be read fails the checkpoint instead of counting as 0.
  ASSERT_TRUE(real_fs().remove_file(f.dir / "generation").ok());
  // A directory under that name makes the read fail with something other than "not found", which
  // is what separates this case from the lost file above.
  ASSERT_TRUE(real_fs().create_dir(f.dir / "generation").ok());
  Status failed = flush(*f.handle);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("generation file at"), std::string::npos);
}

TEST(Checkpoint, UnbuiltDirectoryIsLeftUntouched) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "none";
  IndexHandle::Options options;
  options.dim = 4;
  std::shared_ptr<IndexHandle> handle = *IndexHandle::create(real_fs(), dir, options);
  ASSERT_TRUE(flush(*handle).ok());
  EXPECT_FALSE(real_fs().exists(dir));
  std::vector<std::string> names = *real_fs().list_dir(tmp.path());
  // The lock file sits beside the index directory, not in it, so taking the lock does not create
  // the directory.
  EXPECT_EQ(names, (std::vector<std::string>{"none.lock"}));
}

TEST(Checkpoint, DamagedLogIsQuarantinedOnce) {
  Fixture f;
  ASSERT_TRUE(f.add(*f.handle, "a", 1.0f).ok());
  ASSERT_TRUE(f.add(*f.handle, "b", 2.0f).ok());
  ASSERT_TRUE(f.add(*f.handle, "c", 3.0f).ok());
  f.handle->close();
  // Flip one payload byte of the second record.
  std::vector<uint8_t> log = file_bytes(f.dir / "wal.bin");
  // The three adds differ only in a one-character id and the vector values, so their records have
  // equal length and a third of the log is where the second begins.
  const size_t record = log.size() / 3;
  // Skipping the header leaves the record's framing intact, so replay can still step over it to
  // the third; XOR with 0xFF is certain to change the byte.
  log[record + storage::kWalHeaderBytes + 2] ^= 0xFF;
  {
    // The inner scope closes the stream, so the bytes are on file before the next open reads them.
    std::ofstream out(f.dir / "wal.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
  }
  ::testing::internal::CaptureStderr();
  std::shared_ptr<IndexHandle> handle = f.open_handle();
  ASSERT_TRUE(handle->current_index()->wal_damaged.load());
  ASSERT_TRUE(flush(*handle).ok());
  const std::string first = ::testing::internal::GetCapturedStderr();
  const std::string line = "Korvane: quarantined a damaged wal.bin to " +
                           (f.dir / "wal.corrupt.bin").string() +
                           " before checkpoint (forensics)\n";
  EXPECT_NE(first.find(line), std::string::npos) << first;
  EXPECT_EQ(file_bytes(f.dir / "wal.corrupt.bin"), log);
  EXPECT_FALSE(handle->current_index()->wal_damaged.load());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(flush(*handle).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::shared_ptr<IvfIndex> reopened = f.reopen_fresh();
  EXPECT_TRUE(is_live(*reopened, "a"));
  // The damaged add was never replayed, so b has no slot at all rather than a tombstoned one.
  EXPECT_FALSE(lookup_slot(*reopened, "b").has_value());
  EXPECT_TRUE(is_live(*reopened, "c"));
  EXPECT_FALSE(reopened->wal_damaged.load());
}

TEST(Checkpoint, ColumnsFirstSeenInAddsAreLeftOutOfDeltaFile) {
  Fixture f;
  ASSERT_TRUE(f.add(*f.handle, "n1", 1.0f, R"({"color":"blue","price":3.5,"tag":"x"})").ok());
  std::shared_ptr<IvfIndex> s = f.handle->current_index();
  EXPECT_GT(unlocked_columns(*s).size(), s->main_meta.columns.size());
  ASSERT_TRUE(flush(*f.handle).ok());
  Result<storage::Delta> delta = storage::decode_delta_file(file_bytes(f.dir / "delta.bin"));
  ASSERT_TRUE(delta.ok());
  // Only the columns of the main files get arrays in delta.bin; the values of price and tag
  // survive in the row's metadata text.
  EXPECT_EQ(delta->num_cols.size(), s->main_meta.numbers.size());
  EXPECT_EQ(delta->str_cols.size(), s->main_meta.strings.size());
  EXPECT_EQ(delta->meta_texts,
            (std::vector<std::string>{R"({"color":"blue","price":3.5,"tag":"x"})"}));
  // The in-memory delta keeps its arrays, and the next open rebuilds them from the texts.
  EXPECT_GT(unlocked_delta(*s).num_cols.size() + unlocked_delta(*s).str_cols.size(),
            delta->num_cols.size() + delta->str_cols.size());
  std::shared_ptr<IvfIndex> reopened = f.reopen_fresh();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(unlocked_columns(*reopened).size(), unlocked_columns(*s).size());
}

TEST(Checkpoint, FailedLogFlushLatchesAndWritesNothing) {
  Fixture f;
  f.handle->set_durability(1000);
  ASSERT_TRUE(f.del(*f.handle, "id2"));  // a tombstone not yet covered by any flush
  std::shared_ptr<IvfIndex> s = f.handle->current_index();
  const uint64_t generation = *read_generation(real_fs(), f.dir);
  // Counting from the current total makes the very next operation fail, whatever the setup used.
  f.fs.fail_at(f.fs.op_count() + 1);  // the checkpoint's first operation: the log flush
  Status failed = flush(*f.handle);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EIO);
  EXPECT_TRUE(s->wal_sync_failed.load());
  EXPECT_FALSE(real_fs().exists(f.dir / "deleted.bin"));
  EXPECT_EQ(*read_generation(real_fs(), f.dir), generation);
  // The next flush recovers.
  ASSERT_TRUE(flush(*f.handle).ok());
  // The latch clears on the same state object that set it.
  EXPECT_FALSE(s->wal_sync_failed.load());
  EXPECT_FALSE(is_live(*f.reopen_fresh(), "id2"));
}

// Crash at every mutating operation of a checkpoint, losing whatever was not synced: the
// directory must reopen with every confirmed write, and never with a deleted row.
TEST(Checkpoint, CrashAtEveryStepKeepsEveryConfirmedWrite) {
  // The loop needs no upper bound: once crash_at exceeds the number of operations in a checkpoint,
  // the flush succeeds and the loop ends.
  for (uint64_t crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    Fixture f;
    ASSERT_TRUE(f.add(*f.handle, "n1", 1.0f, R"({"color":"blue","extra":1})").ok());
    ASSERT_TRUE(f.add(*f.handle, "n2", 2.0f).ok());
    ASSERT_TRUE(f.del(*f.handle, "n1"));
    ASSERT_TRUE(f.add(*f.handle, "id3", 3.0f).ok());  // upsert
    ASSERT_TRUE(f.del(*f.handle, "id4"));
    ASSERT_TRUE(f.add(*f.handle, "n1", 5.0f).ok());   // back again
    const uint64_t start = f.fs.op_count();
    f.fs.crash_at(start + crash_at);
    Status flushed = flush(*f.handle);
    const bool finished = flushed.ok();
    f.handle.reset();
    ASSERT_TRUE(f.fs.power_loss().ok());
    ::testing::internal::CaptureStderr();
    std::shared_ptr<IvfIndex> s = f.reopen_fresh();
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    for (const char* id : {"n1", "n2", "id3", "id0", "id1"}) EXPECT_TRUE(is_live(*s, id)) << id;
    EXPECT_FALSE(is_live(*s, "id4"));
    // The live rows are id0, id1, id2, id3, id5, n1 and n2. The total also catches a row live in
    // two slots, such as both versions of id3, which lookups by id would miss.
    EXPECT_EQ(s->main_count + s->delta_count() - s->deleted_count(), 7u);
    // Leaving only here means the completed checkpoint is also verified after a power loss.
    if (finished) break;
  }
}

}  // namespace
}  // namespace korvane::index
