/*
 * Drives IndexHandle against real temporary directories while the index contents are faked, so the
 * tests see only the handle's bookkeeping: when it opens, what it keeps and which error it
 * returns. The usual path is make_built_dir, which lays down a manifest and a generation number,
 * then make_handle, which creates a handle around a FakeOpener and sometimes a FakeClock. A test
 * then rewrites the generation file behind the handle's back and checks the opener's call count
 * and the identity of the returned state. The fakes are captured by pointer, so they are declared
 * before the handle and must outlive it. The last tests leave the handle aside for slot
 * arithmetic, the teardown of a state's log and the process-wide open counter.
 */
#include "ivf_rabitq/index/handle.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

platform::FileSystem& fs() { return platform::default_file_system(); }

// The ASSERT macros return from this helper only, so after a failed write the calling test is
// marked failed but keeps running.
void write_file(const Path& path, std::string_view bytes) {
  auto f = fs().open_writable(path, false);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE((*f)->append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).ok());
}

// Plays another process raising the generation: it writes the file directly and, unlike the
// overload taking a handle, resets no handle's cached read. The throttle tests depend on that.
void write_generation(const Path& dir, uint64_t generation) {
  std::string bytes(8, '\0');
  // Little-endian: byte i takes bits 8*i to 8*i+7, as the narrowing cast keeps the low eight.
  // Generation 258 becomes the bytes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(generation >> (8 * i));
  write_file(dir / "generation", bytes);
}

// A directory that looks built: the handle only tests for manifest.bin and reads generation.
Path make_built_dir(const Path& parent, uint64_t generation) {
  Path dir = parent / "seg";
  EXPECT_TRUE(fs().create_dir(dir).ok());
  write_file(dir / "manifest.bin", "m");
  write_generation(dir, generation);
  return dir;
}

// Stands in for the open of a real index: counts calls, hands out states of a given shape
// and fails on request.
struct FakeOpener {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  // Matches the default dim of make_handle, so a test gets a dim mismatch only by asking for
  // another handle dim.
  uint64_t dim = 8;
  uint64_t main_count = 10;
  // A plain field, so it must be set before threads that may open are started.
  std::chrono::milliseconds delay{0};
  std::optional<std::set<std::string>> last_skip_fields;

  IndexHandle::Opener make() {
    // The lambda holds a raw pointer to this object, so changing fail, delay or dim later affects
    // the next open of an existing handle.
    return [this](platform::FileSystem&, const Path& dir,
                  const std::optional<std::set<std::string>>& skip)
               -> Result<std::shared_ptr<IvfIndex>> {
      ++calls;
      // Needs no lock of its own within one handle: create opens before the handle is handed out,
      // and both reopen paths hold loaded_generation_mu_ around the opener.
      last_skip_fields = skip;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // kInvalidData is a kind that as_open_error passes through unchanged, so callers see this
      // very kind and text.
      if (fail) return Error::invalid_data("corrupt index: manifest.bin in " + dir.string());
      // Each successful call makes a new object, which lets tests tell a reopen from a cached
      // state by comparing pointers.
      auto state = std::make_shared<IvfIndex>();
      state->dir = dir;
      state->dim = dim;
      state->main_count = main_count;
      state->fit_count = main_count;
      state->quant_scale = 0.25f;
      state->format_version = 3;
      return state;
    };
  }
};

// Time moves only when a test moves it, so the edges of the 50 ms throttle can be hit to the
// nanosecond instead of by sleeping.
struct FakeClock {
  std::atomic<int64_t> now_ns{1'000'000'000};
  IndexHandle::Clock make() {
    return [this] { return now_ns.load(); };
  }
  void advance_ms(int64_t ms) { now_ns += ms * 1'000'000; }
};

// Without a clock the option stays empty and the handle falls back to the steady clock; tests that
// depend on the read throttle must pass one.
Result<std::shared_ptr<IndexHandle>> make_handle(const Path& dir, FakeOpener& opener,
                                                 FakeClock* clock = nullptr,
                                                 uint64_t dim = 8) {
  IndexHandle::Options options;
  options.dim = dim;
  options.skip_fields = std::set<std::string>{"body"};
  options.opener = opener.make();
  if (clock) options.clock = clock->make();
  return IndexHandle::create(fs(), dir, std::move(options));
}

// With no manifest.bin, create skips the opener and still succeeds with no state held. Both
// getters then find a null state, go on to reopen_if_stale, miss the manifest again and return
// kIndexNotBuilt, which is why the opener count stays 0 to the end.
TEST(IndexHandle, UnbuiltDirectoryGivesEmptyHandleAndLockFileBesideIt) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = tmp.path() / "not_yet";
  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  IndexHandle& h = **handle;

  EXPECT_TRUE(fs().exists(tmp.path() / "not_yet.lock"));
  EXPECT_FALSE(fs().exists(dir));  // the directory itself is created by a build
  EXPECT_EQ(opener.calls, 0);
  EXPECT_EQ(h.count(), 0u);
  HandleStats stats = h.stats();
  EXPECT_EQ(stats.main_count + stats.delta_count + stats.deleted_count, 0u);
  EXPECT_EQ(h.fit_count(), 0u);
  EXPECT_EQ(h.quant_scale(), 0.0f);
  EXPECT_EQ(h.wal_sync_count(), 0u);
  EXPECT_EQ(h.loaded_generation(), 0u);
  using Getter = Result<std::shared_ptr<IvfIndex>> (IndexHandle::*)();
  for (Getter get : {&IndexHandle::index_for_read, &IndexHandle::index_for_write}) {
    auto state = (h.*get)();
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().kind(), ErrorKind::kState);
    EXPECT_EQ(state.error().message(), "index not built/opened");
  }
  EXPECT_EQ(opener.calls, 0);
}

// The lock file is created beside the index directory, so its parent has to exist. The failure
// comes from opening that file, before recovery or the opener run, and is passed on as it is.
TEST(IndexHandle, MissingParentFailsWithTheSystemError) {
  testing::TempDir tmp;
  FakeOpener opener;
  auto handle = make_handle(tmp.path() / "no_parent" / "seg", opener);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().message(), "No such file or directory (os error 2)");
}

TEST(IndexHandle, ConstructorOpensBuiltDirectoryAtItsGeneration) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = make_built_dir(tmp.path(), 7);
  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  IndexHandle& h = **handle;
  EXPECT_EQ(opener.calls, 1);
  EXPECT_EQ(opener.last_skip_fields, (std::set<std::string>{"body"}));
  EXPECT_EQ(h.loaded_generation(), 7u);
  EXPECT_EQ(h.count(), 10u);
  EXPECT_EQ(h.quant_scale(), 0.25f);
  // A current state is served without another open on either path.
  ASSERT_TRUE(h.index_for_read().ok());
  // The write path reads the file itself and finds 7, equal to the loaded generation, so it
  // returns the held state.
  ASSERT_TRUE(h.index_for_write().ok());
  EXPECT_EQ(opener.calls, 1);
}

TEST(IndexHandle, ConstructorErrors) {
  struct Case {
    const char* name;
    uint64_t handle_dim;
    bool open_fails;
    ErrorKind kind;
    std::string message_prefix;
  } cases[] = {
      {"dim mismatch", 16, false, ErrorKind::kInvalidInput,
       "dim mismatch: opened with dim=16 but the index at "},
      // An open error of any kind is reported as an I/O error carrying the open's text.
      {"open fails", 8, true, ErrorKind::kInvalidData, "corrupt index: manifest.bin in "},
  };
  // The first row lets the open succeed with dim 8 and fails on the later comparison with 16; the
  // second fails inside the opener, before dims are compared.
  for (const Case& c : cases) {
    testing::TempDir tmp;
    FakeOpener opener;
    opener.fail = c.open_fails;
    const Path dir = make_built_dir(tmp.path(), 0);
    auto handle = make_handle(dir, opener, nullptr, c.handle_dim);
    ASSERT_FALSE(handle.ok()) << c.name;
    EXPECT_EQ(handle.error().kind(), c.kind) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(handle.error().message().rfind(c.message_prefix, 0), 0u)
        << c.name << ": " << handle.error().message();
    if (c.kind == ErrorKind::kInvalidInput) {
      EXPECT_EQ(handle.error().message(),
                c.message_prefix + dir.string() + " was built with dim=8");
    }
  }
}

// Sets up a publish that stopped with the directory moved aside to seg.old and nothing yet in its
// place. Recovery must move it back before create looks for the manifest; in the other order the
// directory would look unbuilt and the opener would not be called.
TEST(IndexHandle, ConstructorRecoversInterruptedSwapBeforeOpening) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = tmp.path() / "seg";
  const Path old_dir = tmp.path() / "seg.old";
  ASSERT_TRUE(fs().create_dir(old_dir).ok());
  write_file(old_dir / "manifest.bin", "m");
  // Ends in ".writing.tmp", so recovery removes it; the next file's whole name is "writing.tmp",
  // without the leading dot, and must survive.
  write_file(old_dir / "codes.writing.tmp", "half");
  write_file(old_dir / "writing.tmp", "kept: not a temporary of an atomic write");
  ASSERT_TRUE(fs().create_dir(tmp.path() / "seg.compacting").ok());

  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_TRUE(fs().exists(dir / "manifest.bin"));
  EXPECT_FALSE(fs().exists(old_dir));
  EXPECT_FALSE(fs().exists(tmp.path() / "seg.compacting"));
  EXPECT_FALSE(fs().exists(dir / "codes.writing.tmp"));
  EXPECT_TRUE(fs().exists(dir / "writing.tmp"));
  EXPECT_EQ(opener.calls, 1);
}

TEST(IndexHandle, ReadPathRereadsGenerationAtMostEvery50ms) {
  testing::TempDir tmp;
  FakeOpener opener;
  FakeClock clock;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener, &clock);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  // create reads the generation without going through the throttle, so this call is the first to
  // fill the cache, stamped 1,000,000,000 ns.
  auto first = h.index_for_read();  // records a read of generation 0
  ASSERT_TRUE(first.ok());

  write_generation(dir, 1);
  // 49,000,000 ns have passed, below the limit of 50,000,000, so the cached 0 is used and the new
  // value 1 goes unnoticed.
  clock.advance_ms(49);
  auto cached = h.index_for_read();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->get(), first->get());
  EXPECT_EQ(opener.calls, 1);

  // Now is below the recorded stamp; the elapsed time is taken as 0, so the cache still holds and
  // the stamp is not moved.
  clock.now_ns -= 10'000'000'000;  // a clock that went backwards counts as no time passed
  ASSERT_TRUE(h.index_for_read().ok());
  EXPECT_EQ(opener.calls, 1);

  clock.now_ns += 10'000'000'000;
  // Elapsed is now exactly 50,000,000 ns. The check is a strict less-than, so the boundary itself
  // already causes a read, which finds 1 against the loaded 0 and reopens.
  clock.advance_ms(1);  // 50 ms after the recorded read
  auto fresh = h.index_for_read();
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ(opener.calls, 2);
  EXPECT_EQ(h.loaded_generation(), 1u);
  // The caller's reference outlives the replacement.
  EXPECT_EQ((*first)->main_count, 10u);
}

TEST(IndexHandle, WritePathRereadsGenerationEveryCall) {
  testing::TempDir tmp;
  FakeOpener opener;
  FakeClock clock;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener, &clock);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  // Fills the read cache with generation 0. With the clock frozen a further read would keep using
  // it, so the reopen below shows that the write path bypasses the cache.
  ASSERT_TRUE(h.index_for_read().ok());
  write_generation(dir, 5);
  ASSERT_TRUE(h.index_for_write().ok());  // no time has passed on the fake clock
  EXPECT_EQ(opener.calls, 2);
  EXPECT_EQ(h.loaded_generation(), 5u);
}

TEST(IndexHandle, FailedReopenLeavesHandleUnchanged) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  std::shared_ptr<IvfIndex> before = h.current_index();

  write_generation(dir, 3);
  opener.fail = true;
  // The file says 3 and 0 is loaded, so an open is tried. It fails before install and before the
  // loaded generation is updated, leaving both as they were.
  auto state = h.index_for_write();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message().rfind("corrupt index: ", 0), 0u);
  EXPECT_EQ(h.current_index(), before);
  EXPECT_EQ(h.loaded_generation(), 0u);

  opener.fail = false;  // the next call tries again
  // Because the loaded generation stayed 0, the mismatch with 3 is still there and triggers the
  // retry; recording 3 on failure would have hidden the stale state.
  ASSERT_TRUE(h.index_for_write().ok());
  EXPECT_EQ(h.loaded_generation(), 3u);
}

TEST(IndexHandle, StaleStateServesWhileManifestIsMissing) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  std::shared_ptr<IvfIndex> before = h.current_index();
  // Half-swapped by a crashed publish: no manifest in D, generation moved.
  ASSERT_TRUE(fs().remove_file(dir / "manifest.bin").ok());
  write_generation(dir, 9);
  // 9 differs from the loaded 0, so the call reaches reopen_if_stale, which finds no manifest and
  // returns the held state without opening. Even the write path accepts a stale state here.
  auto state = h.index_for_write();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->get(), before.get());
  EXPECT_EQ(opener.calls, 1);

  h.close();  // with no state held, the same directory now reads as unbuilt
  auto none = h.index_for_read();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "index not built/opened");
}

TEST(IndexHandle, CloseEmptiesTheHandleAndNextReadReopens) {
  testing::TempDir tmp;
  FakeOpener opener;
  FakeClock clock;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener, &clock);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  ASSERT_TRUE(h.index_for_read().ok());
  // close does not touch the loaded generation, so file and handle still agree on 0. The reopen
  // below happens only because index_for and reopen_if_stale also require a non-null state before
  // they skip the open.
  h.close();
  EXPECT_EQ(h.current_index(), nullptr);
  EXPECT_EQ(h.count(), 0u);
  auto reopened = h.index_for_read();  // same generation, same instant: reopens because empty
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(opener.calls, 2);
  EXPECT_EQ(h.count(), 10u);
}

TEST(IndexHandle, ConcurrentCallersShareOneReopen) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  write_generation(dir, 1);
  // Keeps the first reopen busy long enough for other threads to queue on loaded_generation_mu_.
  // Once they get it, they find generation 1 loaded and take the installed state.
  opener.delay = std::chrono::milliseconds(30);

  std::vector<std::thread> threads;
  // Threads write to separate elements of a vector that is not resized, and the joins come before
  // the reads. A failed call leaves null, which the final comparison catches.
  std::vector<IvfIndex*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto state = h.index_for_write();
      if (state.ok()) seen[i] = state->get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opener.calls, 2);  // the constructor's open and exactly one reopen
  for (IvfIndex* s : seen) EXPECT_EQ(s, h.current_index().get());
}

TEST(IndexHandle, DurabilitySettingsReachHeldAndInstalledStates) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  std::shared_ptr<IvfIndex> state = h.current_index();
  EXPECT_EQ(state->durability_interval.load(), 1u);

  h.set_durability(0);  // 0 behaves as 1
  EXPECT_EQ(h.durability_interval(), 1u);
  h.set_durability(10);
  h.set_wal_sync_ms(250);
  EXPECT_EQ(state->durability_interval.load(), 10u);
  EXPECT_EQ(state->wal_sync_ms.load(), 250u);

  // Settings survive a reopen: the new state gets the handle's values.
  ASSERT_TRUE(h.reopen().ok());
  std::shared_ptr<IvfIndex> reopened = h.current_index();
  ASSERT_NE(reopened, state);
  EXPECT_EQ(reopened->durability_interval.load(), 10u);
  EXPECT_EQ(reopened->wal_sync_ms.load(), 250u);
}

TEST(IndexHandle, CountIsLiveRowsAndNeverNegative) {
  testing::TempDir tmp;
  FakeOpener opener;
  const Path dir = make_built_dir(tmp.path(), 0);
  auto handle = make_handle(dir, opener);
  ASSERT_TRUE(handle.ok());
  IndexHandle& h = **handle;
  std::shared_ptr<IvfIndex> state = h.current_index();
  unlocked_delta(*state).ids.assign(4, "x");
  for (uint32_t slot : {0u, 1u, 2u}) unlocked_tombstones(*state).add(slot);
  // 10 main rows plus 4 delta rows minus 3 deleted slots.
  EXPECT_EQ(h.count(), 11u);
  HandleStats stats = h.stats();
  EXPECT_EQ(stats.main_count, 10u);
  EXPECT_EQ(stats.delta_count, 4u);
  EXPECT_EQ(stats.deleted_count, 3u);
  // The closed range covers 20 slots, more than the 14 rows present. An unsigned 14 - 20 would
  // wrap to a huge number, so count answers 0 once deletions reach the total.
  unlocked_tombstones(*state).add_range_closed(0, 19);
  EXPECT_EQ(h.count(), 0u);
}

// The first two rows straddle the limit: 4294967290 + 4 is exactly kMaxSlots, and one more is
// refused. The last two would overflow 64 bits, so they are refused by comparing adding with the
// room left, before any sum is formed.
TEST(IndexHandle, SlotSpaceGuard) {
  struct Case {
    uint64_t current, adding;
    bool ok;
  } cases[] = {
      {4294967290u, 4, true},
      {4294967290u, 5, false},
      {0, kMaxSlots, true},
      {UINT64_MAX, 1, false},  // saturates instead of wrapping to 0
      {1, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slot_space_ok(c.current, c.adding), c.ok) << c.current << " + " << c.adding;
  }
}

// The last reference to a state flushes its log file: a group-commit tail gets its last
// chance at stable storage, and a failure is reported on standard error, never raised.
TEST(IvfIndexTeardown, FlushesTheLogFileAndReportsAFailedFlush) {
  for (bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails);
    testing::TempDir tmp;
    testing::FaultFileSystem faults(fs());
    auto state = std::make_shared<IvfIndex>();
    state->dir = tmp.path() / "seg";
    ASSERT_TRUE(fs().create_dir(state->dir).ok());
    // Creates the empty log first, so that the append and its flush are the part of the log that
    // goes through the fault layer.
    ASSERT_TRUE(fs().open_writable(state->dir / "wal.bin", false).ok());
    ASSERT_TRUE(faults.track(tmp.path()).ok());
    auto wal = faults.open_writable(state->dir / "wal.bin", true);
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE((*wal)->append({reinterpret_cast<const uint8_t*>("tail"), 4}).ok());
    unlocked_wal_file(*state) = std::move(*wal);
    // Arms the very next file operation. Nothing else uses the fault layer before the state is
    // dropped, so the failure hits the teardown's sync; a file operation added in between would
    // take it instead.
    if (sync_fails) faults.fail_at(faults.op_count() + 1);

    std::shared_ptr<IvfIndex> caller = state;  // a running call outlives the handle's reference
    state.reset();
    // Dropping one of two references must not tear the state down, so the log file is still open
    // for the call that holds the other.
    EXPECT_NE(unlocked_wal_file(*caller), nullptr);
    ::testing::internal::CaptureStderr();
    // The last reference goes here, so the destructor runs within this statement and its message
    // falls inside the capture.
    caller.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(faults.power_loss().ok());  // what a power loss would keep
    // Read through the real file system after the simulated power loss: the 4 bytes of "tail"
    // remain only if the teardown's sync succeeded.
    const uint64_t kept = fs().stat(tmp.path() / "seg" / "wal.bin")->size_bytes;
    if (sync_fails) {
      EXPECT_EQ(err, "Korvane: final WAL sync on drop failed at " + (tmp.path() / "seg").string() +
                         " (Input/output error (os error 5)); a group-commit tail may be lost — "
                         "call sync()/close() explicitly for a durability point\n");
      EXPECT_EQ(kept, 0u);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(kept, 4u);
    }
  }
}

TEST(IndexHandle, EveryOpenAttemptCounts) {
  testing::TempDir tmp;
  // The counter belongs to the process and is not reset, so only the difference from this value
  // can be checked.
  const uint64_t before = ivf_open_count();
  // Calls the real open_index directly, since FakeOpener keeps its own count and does not touch
  // the process-wide one. The attempt is counted although the open fails.
  auto state = open_index(fs(), tmp.path(), std::nullopt);
  ASSERT_FALSE(state.ok());  // no manifest.bin: the read error as the system gives it
  EXPECT_EQ(state.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(ivf_open_count(), before + 1);
}

}  // namespace
}  // namespace korvane::index
