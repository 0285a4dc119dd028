#include "ivf_rabitq/index/maintenance/sync.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/maintenance/compact.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/storage/wal_format.h"
#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

metadata::JsonValue json(const std::string& text) {
  Result<metadata::JsonValue> parsed = metadata::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : metadata::JsonValue();
}

// A built segment of 6 rows (dim 5) and a handle on it through a fault-injecting file system.
struct Fixture {
  testing::TempDir tmp;
  Path dir;
  test::SegmentSpec spec = test::simple_spec(6);
  testing::FaultFileSystem fs{platform::default_file_system()};
  std::shared_ptr<IndexHandle> handle;

  Fixture() {
    dir = tmp.path() / "seg";
    test::write_segment(dir, spec);
    handle = open_handle();
  }
  std::shared_ptr<IndexHandle> open_handle() {
    IndexHandle::Options options;
    options.dim = spec.dim;
    Result<std::shared_ptr<IndexHandle>> created = IndexHandle::create(fs, dir, options);
    EXPECT_TRUE(created.ok()) << created.error().message();
    return created.ok() ? *created : nullptr;
  }
  std::vector<float> vec(float x) const { return std::vector<float>(spec.dim, x); }
  Status add(const std::string& id, float x = 1.0f, const std::string& meta = "null") {
    return index::add(*handle, id, vec(x), json(meta), {});
  }
  bool del(const std::string& id) {
    Result<bool> r = remove(*handle, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  }
  std::shared_ptr<IvfIndex> state() { return handle->current_index(); }
  // Every op of wal.bin, in order.
  std::vector<storage::WalOp> logged() {
    std::vector<storage::WalOp> ops;
    Result<std::vector<uint8_t>> bytes = fs.read_file(dir / "wal.bin");
    if (!bytes.ok()) return ops;
    Result<storage::WalScan> scan =
        storage::scan_wal(*bytes, spec.dim, [&](const storage::WalOp& op) {
          ops.push_back(op);
          return Status();
        });
    EXPECT_TRUE(scan.ok() && !scan->damaged);
    return ops;
  }
  // Whether `id` has a live row in a fresh open of the directory.
  bool live_after_reopen(const std::string& id) {
    Result<std::shared_ptr<IvfIndex>> fresh = open_index(platform::default_file_system(), dir,
                                                         std::nullopt);
    EXPECT_TRUE(fresh.ok()) << fresh.error().message();
    if (!fresh.ok()) return false;
    std::optional<Slot> slot = lookup_slot(**fresh, id);
    return slot.has_value() && !unlocked_tombstones(**fresh).contains(*slot);
  }
};

TEST(WritePath, EachMutationIsLoggedCanonicallyBeforeItIsApplied) {
  Fixture f;
  ASSERT_TRUE(f.add("n1", 1.0f, R"({"b": 2, "a": [1, "x"]})").ok());
  ASSERT_TRUE(f.add("n2", 2.0f).ok());
  ASSERT_TRUE(f.add("n1", 3.0f, "{}").ok());  // upsert
  EXPECT_TRUE(f.del("n2"));
  EXPECT_FALSE(f.del("n2"));       // already dead: not logged
  EXPECT_FALSE(f.del("unknown"));  // unknown: not logged
  EXPECT_TRUE(f.del("id3"));       // a main row

  std::vector<storage::WalOp> ops = f.logged();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].metadata, R"({"a":[1,"x"],"b":2})");
  EXPECT_EQ(ops[1].metadata, "null");
  EXPECT_EQ(ops[1].vector, f.vec(2.0f));
  EXPECT_EQ(ops[2].id, "n1");
  EXPECT_EQ(ops[3].kind, storage::WalOp::Kind::kDelete);
  EXPECT_EQ(ops[3].id, "n2");
  EXPECT_EQ(ops[4].id, "id3");

  // Upsert: one more delta row and one more dead slot; the log replays to the same state.
  std::shared_ptr<IvfIndex> s = f.state();
  EXPECT_EQ(s->delta_count(), 3u);
  EXPECT_EQ(s->deleted_count(), 3u);  // the first n1, n2, id3
  EXPECT_EQ(s->applied_ops.load(), 3u);
  EXPECT_EQ(s->wal_len.load(), f.fs.read_file(f.dir / "wal.bin")->size());
  EXPECT_TRUE(f.live_after_reopen("n1"));
  EXPECT_FALSE(f.live_after_reopen("n2"));
  EXPECT_FALSE(f.live_after_reopen("id3"));
  EXPECT_TRUE(f.live_after_reopen("id4"));
}

TEST(WritePath, AddAfterDeleteMakesTheIdLiveAgain) {
  Fixture f;
  EXPECT_TRUE(f.del("id1"));
  ASSERT_TRUE(f.add("id1", 7.0f).ok());
  std::shared_ptr<IvfIndex> s = f.state();
  std::optional<Slot> slot = lookup_slot(*s, "id1");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot, s->main_count);  // the new delta row
  EXPECT_FALSE(unlocked_tombstones(*s).contains(*slot));
  EXPECT_TRUE(f.live_after_reopen("id1"));
  EXPECT_TRUE(f.del("id1"));
  EXPECT_FALSE(f.live_after_reopen("id1"));
}

TEST(WritePath, RefusedAddsLogAndApplyNothing) {
  Fixture f;
  std::shared_ptr<IvfIndex> s = f.state();

  Status wrong_dim = index::add(*f.handle, "x", std::vector<float>(f.spec.dim + 1, 1.0f),
                                json("null"), {});
  ASSERT_FALSE(wrong_dim.ok());
  EXPECT_EQ(wrong_dim.error().message(), "add: vector length 6 != index dim 5");

  // Slot space: pretend the segment already holds n + d = 2^32 - 2 rows. One row less fits.
  const uint64_t real_main = s->main_count;
  s->main_count = kMaxSlots - 1;
  EXPECT_TRUE(f.add("fits").ok());
  Status full = f.add("one-too-many");
  s->main_count = real_main;
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(),
            "slot space exhausted: 4294967293 existing + 2 new rows exceed the u32 slot "
            "capacity");
  EXPECT_EQ(s->delta_count(), 1u);
  ASSERT_EQ(f.logged().size(), 1u);

  // A failed append (the first mutating operation of the next add is the append).
  f.fs.fail_at(f.fs.op_count() + 1);
  Status failed = f.add("lost");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EIO);
  EXPECT_EQ(s->delta_count(), 1u);
  EXPECT_FALSE(lookup_slot(*s, "lost").has_value());
  EXPECT_EQ(f.logged().size(), 1u);
}

TEST(WritePath, DurabilityModesDecideWhichMutationsFlush) {
  struct Case {
    const char* name;
    uint32_t interval;
    uint64_t wal_sync_ms;
    uint64_t syncs_for_10_adds;
  };
  const Case cases[] = {
      {"per op", 1, 0, 10},
      {"interval 0 counts as 1", 0, 0, 10},
      {"group of 4", 4, 0, 2},
      {"group larger than the run", 64, 0, 0},
      {"time mode, long interval", 1, 60000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.handle->set_durability(c.interval);
    f.handle->set_wal_sync_ms(c.wal_sync_ms);
    std::shared_ptr<IvfIndex> s = f.state();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.add("n" + std::to_string(i)).ok());
    EXPECT_EQ(s->wal_sync_count.load(), c.syncs_for_10_adds);
  }
}

TEST(WritePath, TimeModeFlushesOnceTheLastSyncIsOldEnough) {
  Fixture f;
  f.handle->set_wal_sync_ms(2000);
  std::shared_ptr<IvfIndex> s = f.state();
  ASSERT_TRUE(f.add("a").ok());
  EXPECT_EQ(s->wal_sync_count.load(), 0u);
  s->set_last_durable_sync(std::chrono::steady_clock::now() - std::chrono::milliseconds(2001));
  ASSERT_TRUE(f.add("b").ok());
  EXPECT_EQ(s->wal_sync_count.load(), 1u);
  ASSERT_TRUE(f.add("c").ok());  // the flush restarted the interval
  EXPECT_EQ(s->wal_sync_count.load(), 1u);
  // A clock that went backwards counts as no time passed.
  s->set_last_durable_sync(std::chrono::steady_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(f.add("d").ok());
  EXPECT_EQ(s->wal_sync_count.load(), 1u);
}

TEST(WritePath, DeletesCountAsSyncedOnlyOnceAFlushCoversThem) {
  Fixture f;
  f.handle->set_durability(2);
  std::shared_ptr<IvfIndex> s = f.state();
  EXPECT_TRUE(f.del("id0"));  // not a flush point
  EXPECT_EQ(s->applied_ops.load(), 1u);
  EXPECT_EQ(s->synced_ops.load(), 0u);
  EXPECT_TRUE(f.del("id1"));  // flushes
  EXPECT_EQ(s->synced_ops.load(), 2u);
}

TEST(WritePath, FailedFlushLatchesUntilACheckpoint) {
  Fixture f;
  f.handle->set_durability(2);
  std::shared_ptr<IvfIndex> s = f.state();
  ASSERT_TRUE(f.add("a").ok());  // open_writable, sync_dir (new file), append
  // "b" reaches the flush point: append, then the sync, which fails.
  f.fs.fail_at(f.fs.op_count() + 2);
  Status failed = f.add("b");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EIO);
  EXPECT_TRUE(s->wal_sync_failed.load());
  EXPECT_TRUE(lookup_slot(*s, "b").has_value());  // applied although the call failed
  EXPECT_EQ(unlocked_wal_file(*s), nullptr);                 // dropped; the next append reopens

  // The pending count stays at the flush point, so every later mutation is refused (after
  // being logged and applied).
  for (const char* id : {"c", "d"}) {
    Status latched = f.add(id);
    ASSERT_FALSE(latched.ok());
    EXPECT_EQ(latched.error().message(), kWalSyncLatched);
  }
  Result<bool> deleted = remove(*f.handle, "a");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), kWalSyncLatched);

  // sync() while latched runs a checkpoint and reloads: durable again.
  const uint64_t generation = *read_generation(f.fs, f.dir);
  ASSERT_TRUE(sync(*f.handle).ok());
  EXPECT_EQ(*read_generation(f.fs, f.dir), generation + 1);
  std::shared_ptr<IvfIndex> recovered = f.state();
  EXPECT_FALSE(recovered->wal_sync_failed.load());
  ASSERT_TRUE(f.add("f").ok());
  ASSERT_TRUE(f.add("g").ok());
  for (const char* id : {"b", "c", "d", "f", "g"}) EXPECT_TRUE(f.live_after_reopen(id)) << id;
  EXPECT_FALSE(f.live_after_reopen("a"));
}

// After a failed log flush only the latched state's memory holds its mutations for sure.
// Nothing may replace that state quietly, and no call may report them durable unless a
// checkpoint of that very state wrote them.
TEST(WritePath, ALatchedStateIsNeverDroppedOrConfirmedBehindTheCallersBack) {
  for (bool other_checkpoints : {true, false}) {
    SCOPED_TRACE(other_checkpoints);
    Fixture f;
    std::shared_ptr<IndexHandle> other = f.open_handle();
    ASSERT_TRUE(f.add("a").ok());
    f.fs.fail_at(f.fs.op_count() + 2);  // the append of "b" works, its flush fails
    ASSERT_FALSE(f.add("b").ok());
    std::shared_ptr<IvfIndex> latched = f.state();
    ASSERT_TRUE(latched->wal_sync_failed.load());

    // Another handle appends, and maybe checkpoints (the generation moves).
    ASSERT_TRUE(index::add(*other, "x", f.vec(4.0f), json("null"), {}).ok());
    if (other_checkpoints) {
      ASSERT_TRUE(flush(*other).ok());
      // A write on the latched handle must not reopen and drop the latched state.
      Status refused = f.add("c");
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), kWalSyncLatched);
      EXPECT_EQ(f.state(), latched);
    }
    // Neither sync() nor flush() may now report success: the state cannot be checkpointed
    // in place, and a fresh open might miss its lost log pages.
    Status synced = other_checkpoints ? sync(*f.handle) : flush(*f.handle);
    ASSERT_FALSE(synced.ok());
    EXPECT_NE(synced.error().message().find("could not be confirmed durable"),
              std::string::npos)
        << synced.error().message();
    // Nor later: the latched state stays until the handle is closed; then it continues from
    // what is on disk. The state it opens replayed the same log from the page cache, so it
    // takes the latch over and confirms nothing before a checkpoint of its own.
    EXPECT_EQ(f.state(), latched);
    EXPECT_FALSE((other_checkpoints ? flush(*f.handle) : sync(*f.handle)).ok());
    latched.reset();
    f.handle->close();
    Status refused = f.add("d");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kWalSyncLatched);
    ASSERT_TRUE(sync(*f.handle).ok());
    EXPECT_FALSE(f.state()->wal_sync_failed.load());
    ASSERT_TRUE(f.add("e").ok());
    for (const char* id : {"a", "x", "d", "e"}) EXPECT_TRUE(f.live_after_reopen(id)) << id;
  }
}

// A state that goes while its last log flush failed (or while latched) passes the latch to
// the handle's next state: that state replays the same records from the page cache, and a
// flush of its own would report them durable although their pages are gone.
TEST(WritePath, ADroppedStateWhoseFlushFailedPassesTheLatchOn) {
  Fixture f;
  ASSERT_TRUE(f.fs.track(f.tmp.path()).ok());
  f.handle->set_durability(3);
  ASSERT_TRUE(f.add("a").ok());  // logged, not flushed yet
  // The state goes (a close, or the drop before a publish's swap) and its final flush fails.
  f.fs.fail_next_sync_of("wal.bin");
  ::testing::internal::CaptureStderr();
  f.handle->close();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("final WAL sync on drop failed"),
            std::string::npos);
  // The next state saw "a" in the page cache; confirming it needs a checkpoint.
  ASSERT_TRUE(f.add("b").ok());
  EXPECT_TRUE(f.state()->wal_sync_failed.load());
  ASSERT_TRUE(sync(*f.handle).ok());
  EXPECT_FALSE(f.state()->wal_sync_failed.load());
  f.handle.reset();
  ASSERT_TRUE(f.fs.power_loss().ok());
  for (const char* id : {"a", "b"}) EXPECT_TRUE(f.live_after_reopen(id)) << id;
}

// Compact and rebuild read the directory, whose log may miss a latched state's records: the
// latched state is checkpointed first, and when that cannot be done the operation fails
// instead of dropping the state.
TEST(WritePath, MaintenanceOnALatchedHandleCheckpointsItFirst) {
  for (const bool other_appends : {false, true}) {
    SCOPED_TRACE(other_appends);
    Fixture f;
    ASSERT_TRUE(f.fs.track(f.tmp.path()).ok());
    std::shared_ptr<IndexHandle> other = f.open_handle();
    ASSERT_TRUE(f.add("a").ok());
    f.fs.fail_at(f.fs.op_count() + 2);  // the append of "b" works, its flush fails
    ASSERT_FALSE(f.add("b").ok());
    std::shared_ptr<IvfIndex> latched = f.state();
    ASSERT_TRUE(latched->wal_sync_failed.load());
    if (other_appends) {
      ASSERT_TRUE(index::add(*other, "x", f.vec(4.0f), json("null"), {}).ok());
    }
    const uint64_t generation = *read_generation(f.fs, f.dir);
    std::optional<MaintenanceError> compacted = compact(*f.handle, [](auto) {});
    if (other_appends) {
      ASSERT_TRUE(compacted.has_value());
      EXPECT_NE(compacted->error.message().find("could not be confirmed durable"),
                std::string::npos)
          << compacted->error.message();
      EXPECT_EQ(f.state(), latched);  // kept: nothing was published
      EXPECT_EQ(*read_generation(f.fs, f.dir), generation);
      continue;
    }
    ASSERT_FALSE(compacted.has_value()) << compacted->error.message();
    // The checkpoint, then the publish.
    EXPECT_EQ(*read_generation(f.fs, f.dir), generation + 2);
    latched.reset();
    EXPECT_FALSE(f.state()->wal_sync_failed.load());
    ASSERT_TRUE(f.add("c").ok());
    f.handle.reset();
    other.reset();
    ASSERT_TRUE(f.fs.power_loss().ok());
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(f.live_after_reopen(id)) << id;
  }
}

// The real file system, except that an armed open of wal.bin for appending waits for a
// signal: it holds a write between its freshness check and its append.
class PausingFileSystem final : public platform::FileSystem {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, paused = false, go = false;

  Result<std::unique_ptr<platform::WritableFile>> open_writable(const Path& path,
                                                                bool append) override {
    std::unique_lock lock(mu);
    if (armed && append && path.filename() == "wal.bin") {
      armed = false;
      paused = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    return base().open_writable(path, append);
  }
  Result<std::unique_ptr<platform::ReadableFile>> open_readable(const Path& p) override {
    return base().open_readable(p);
  }
  Result<std::vector<uint8_t>> read_file(const Path& p) override { return base().read_file(p); }
  Result<std::unique_ptr<platform::LockFile>> open_lock_file(const Path& p) override {
    return base().open_lock_file(p);
  }
  Result<platform::MappedFile> map_file(const Path& p, bool prefault) override {
    return base().map_file(p, prefault);
  }
  Result<platform::FileStat> stat(const Path& p) override { return base().stat(p); }
  bool exists(const Path& p) override { return base().exists(p); }
  Status rename(const Path& from, const Path& to) override { return base().rename(from, to); }
  Status remove_file(const Path& p) override { return base().remove_file(p); }
  Status remove_tree(const Path& p) override { return base().remove_tree(p); }
  Status create_dir(const Path& p) override { return base().create_dir(p); }
  Result<std::vector<std::string>> list_dir(const Path& p) override {
    return base().list_dir(p);
  }
  Status sync_dir(const Path& p) override { return base().sync_dir(p); }

 private:
  static platform::FileSystem& base() { return platform::default_file_system(); }
};

// A write on a handle that passed its freshness check while the same handle reopens (under
// the shared lock, as a reader's freshness check or a maintenance call does) must end up in
// the state installed afterwards: either the reopen waits until the write is applied and
// then replays it from the log, or the write goes to the new state. Applied to the state
// being replaced, it was logged but missing from what the handle served (a read missed it,
// a delete of it answered false) until the next reopen.
TEST(WritePath, AWriteRacingAReopenIsInTheInstalledState) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  const test::SegmentSpec spec = test::simple_spec(6);
  test::write_segment(dir, spec);
  PausingFileSystem fs;
  std::atomic<bool> log_read{false};
  IndexHandle::Options options;
  options.dim = spec.dim;
  options.opener = [&](platform::FileSystem& f, const Path& path,
                       const std::optional<std::set<std::string>>& skip) {
    Result<std::shared_ptr<IvfIndex>> opened = open_index(f, path, skip);
    log_read.store(true);
    return opened;
  };
  Result<std::shared_ptr<IndexHandle>> created = IndexHandle::create(fs, dir, options);
  ASSERT_TRUE(created.ok()) << created.error().message();
  IndexHandle& handle = **created;
  const std::vector<float> v(spec.dim, 1.0f);
  log_read.store(false);

  // The writer stops right before its append (the state's first, which opens the log).
  {
    std::lock_guard lock(fs.mu);
    fs.armed = true;
  }
  Status added = Error::state("not run");
  std::thread writer([&] { added = index::add(handle, "b", v, json("null"), {}); });
  {
    std::unique_lock lock(fs.mu);
    fs.cv.wait(lock, [&] { return fs.paused; });
  }
  std::thread reopener([&] {
    std::unique_ptr<platform::LockFile> lock = std::move(open_lock_file(fs, dir)).value();
    ASSERT_TRUE(lock->lock_shared().ok());
    ASSERT_TRUE(handle.reopen().ok());
  });
  // Give the reopen every chance to read the log before the write's append.
  for (int i = 0; i < 50 && !log_read.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lock(fs.mu);
    fs.go = true;
  }
  fs.cv.notify_all();
  writer.join();
  reopener.join();
  ASSERT_TRUE(added.ok()) << added.error().message();

  std::shared_ptr<IvfIndex> installed = handle.current_index();
  std::optional<Slot> b = lookup_slot(*installed, "b");
  EXPECT_TRUE(b.has_value() && !unlocked_tombstones(*installed).contains(*b));
  Result<bool> deleted = remove(handle, "b");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_TRUE(*deleted);
}

TEST(WritePath, SyncFlushesTheLogWithoutCountingAndFollowsOtherHandles) {
  Fixture f;
  f.handle->set_durability(100);
  std::shared_ptr<IvfIndex> s = f.state();
  EXPECT_TRUE(f.del("id2"));
  EXPECT_EQ(s->synced_ops.load(), 0u);
  const uint64_t ops_before = f.fs.op_count();
  ASSERT_TRUE(sync(*f.handle).ok());
  EXPECT_EQ(f.fs.op_count(), ops_before + 1);  // one flush of the log, nothing else
  EXPECT_EQ(s->synced_ops.load(), 1u);
  EXPECT_EQ(unlocked_pending_count(*s), 0u);
  EXPECT_EQ(s->wal_sync_count.load(), 0u);

  // Another handle checkpoints: this handle's sync reloads the new version.
  std::shared_ptr<IndexHandle> other = f.open_handle();
  ASSERT_TRUE(index::add(*other, "from-other", f.vec(4.0f), json("null"), {}).ok());
  ASSERT_TRUE(flush(*other).ok());
  const uint64_t opens = ivf_open_count();
  ASSERT_TRUE(sync(*f.handle).ok());
  EXPECT_EQ(ivf_open_count(), opens + 1);
  EXPECT_NE(f.state(), s);
  EXPECT_TRUE(lookup_slot(*f.state(), "from-other").has_value());
  EXPECT_EQ(f.handle->loaded_generation(), *read_generation(f.fs, f.dir));
}

TEST(WritePath, AccessFailuresCarryTheAccessOrigin) {
  testing::TempDir tmp;
  IndexHandle::Options options;
  options.dim = 3;
  std::shared_ptr<IndexHandle> handle =
      *IndexHandle::create(platform::default_file_system(), tmp.path() / "empty", options);
  Status added = add(*handle, "a", std::vector<float>(3, 1.0f), json("null"), {});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "index not built/opened");
  EXPECT_EQ(added.error().kind(), ErrorKind::kState);
  EXPECT_EQ(added.error().origin(), ErrorOrigin::kAccess);
  Result<bool> removed = remove(*handle, "a");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "index not built/opened");
  EXPECT_EQ(removed.error().origin(), ErrorOrigin::kAccess);
  // sync with no state: its own failure, not an access one.
  Status synced = sync(*handle);
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().message(), "index not built/opened");
  EXPECT_EQ(synced.error().origin(), ErrorOrigin::kOperation);
}

}  // namespace
}  // namespace korvane::index
