/*
 * Exercises build_index through a handle on a scratch directory, then checks the files on disk
 * against what the handle reports. The generation shows which route a build took: an in-place
 * first build writes 0, a staged rebuild writes the live generation plus 1. The listing of the
 * parent directory shows whether staging or previous-version directories were left beside seg.
 * BuildRequest holds spans rather than copies of its inputs, so the rows and texts stay alive in
 * the test until the build returns. The crash test wraps the real file system in a fault-injecting
 * one and reopens through the real one.
 */
#include "ivf_rabitq/index/maintenance/build_index.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/maintenance/test_handle.h"
#include "ivf_rabitq/index/test_rows.h"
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


TEST(BuildIndex, FirstBuildInPlaceThenEachRebuildThroughStagingRaisesTheGeneration) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, 6);
  std::vector<std::optional<std::string>> texts;
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Rows rows = make_rows(20 + round, 6, round + 1);
    auto failed = build_index(*handle, request_for(rows, texts), kNoSleep);
    ASSERT_FALSE(failed.has_value()) << failed->error.message();
    // Round 0 finds no index and writes generation 0 in place; rounds 1 and 2 each publish live +
    // 1, giving 1 and 2.
    EXPECT_EQ(*storage::read_generation(real_fs(), dir), round);
    EXPECT_EQ(handle->count(), 20 + round);
    // The handle must have moved to the version just written; a stale one would still report the
    // previous round's generation and row count.
    EXPECT_EQ(handle->loaded_generation(), round);
    EXPECT_EQ(list(tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
  }
}

TEST(BuildIndex, MetadataThatIsNotJsonFailsTheBuildAndLeavesTheLiveIndex) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, 6);
  std::vector<std::optional<std::string>> texts;
  Rows first = make_rows(10, 6, 1);
  ASSERT_FALSE(build_index(*handle, request_for(first, texts), kNoSleep).has_value());
  // Baseline for the byte comparison below, which would also catch a rewrite that kept the
  // generation and row count.
  const std::vector<uint8_t> manifest = read_bytes(dir / "manifest.bin");

  Rows second = make_rows(12, 6, 2);
  BuildRequest req = request_for(second, texts);
  // The request's span views these same elements, so edits made after request_for still reach the
  // build. Resizing texts here could leave that span dangling. The parser stops at the closing
  // brace, the 7th character, hence column 7 in the message.
  texts[4] = "{\"a\": }";
  texts[7] = "";
  auto failed = build_index(*handle, req, kNoSleep);
  ASSERT_TRUE(failed.has_value());
  // The metadata parse runs inside the build callback, so its error carries kBuild rather than a
  // step of its own.
  EXPECT_EQ(failed->step, BuildError::Step::kBuild);
  EXPECT_EQ(failed->error.message(),
            "build: metadata[4] is not valid JSON (expected value at line 1 column 7); pass "
            "\"{}\" or \"null\" explicitly");
  EXPECT_EQ(read_bytes(dir / "manifest.bin"), manifest);
  EXPECT_EQ(*storage::read_generation(real_fs(), dir), 0u);
  EXPECT_EQ(handle->count(), 10u);
}

TEST(BuildIndex, LockFileFailureIsReportedAsTheLockStep) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, 6);
  // A directory where the lock file should be: it cannot be opened for writing.
  ASSERT_TRUE(real_fs().remove_file(tmp.path() / "seg.lock").ok());
  ASSERT_TRUE(real_fs().create_dir(tmp.path() / "seg.lock").ok());
  Rows rows = make_rows(3, 6, 1);
  std::vector<std::optional<std::string>> texts;
  auto failed = build_index(*handle, request_for(rows, texts), kNoSleep);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->step, BuildError::Step::kLock);
  EXPECT_EQ(failed->error.message(), "Is a directory (os error 21)");
  // The lock is taken before anything is built, so a lock failure must not even create the index
  // directory.
  EXPECT_FALSE(real_fs().exists(dir));
}

TEST(BuildIndex, BuildsOverAHalfSwappedDirectoryThroughStaging) {
  // A crash between the renames of an earlier publish left only seg.old complete. The build
  // settles that first, so it replaces the old version through staging with a higher
  // generation instead of writing a generation-0 index beside the leftover.
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  auto handle = make_handle(real_fs(), dir, 6);
  std::vector<std::optional<std::string>> texts;
  Rows first = make_rows(10, 6, 1);
  ASSERT_FALSE(build_index(*handle, request_for(first, texts), kNoSleep).has_value());
  // A generation above 0 makes the result telling: settling seg.old first gives 4 + 1 = 5, while
  // an in-place build would give 0.
  ASSERT_TRUE(write_generation(*handle, 4).ok());
  ASSERT_TRUE(real_fs().rename(dir, tmp.path() / "seg.old").ok());

  Rows second = make_rows(12, 6, 2);
  ASSERT_FALSE(build_index(*handle, request_for(second, texts), kNoSleep).has_value());
  EXPECT_EQ(*storage::read_generation(real_fs(), dir), 5u);
  EXPECT_EQ(handle->count(), 12u);
  EXPECT_EQ(list(tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
}

TEST(BuildIndex, CrashAtAnyOperationLeavesTheOldOrTheNewVersion) {
  // Invariant 2: build over an existing index, with the process dying at each file
  // operation in turn (staging writes, generation, both renames, removals), then a power
  // loss of unsynced data. The next constructor must open the old or the new version.
  ScratchDir tmp;
  Rows old_rows = make_rows(30, 6, 1);
  Rows new_rows = make_rows(45, 6, 2);
  std::vector<std::optional<std::string>> texts;
  testing::FaultFileSystem fault(real_fs());
  bool completed = false;
  std::set<uint64_t> outcomes;
  for (uint64_t crash_at = 1; !completed; ++crash_at) {
    SCOPED_TRACE(crash_at);
    // Bounds the loop in case the build never gets past its crash point.
    ASSERT_LT(crash_at, 500u);
    // A separate directory per crash point keeps one run's leftovers out of the next.
    const Path dir = tmp.path() / std::to_string(crash_at) / "seg";
    ASSERT_TRUE(real_fs().create_dir(dir.parent_path()).ok());
    {
      auto setup = make_handle(real_fs(), dir, 6);
      ASSERT_FALSE(build_index(*setup, request_for(old_rows, texts), kNoSleep).has_value());
    }
    auto handle = make_handle(fault, dir, 6);
    ASSERT_TRUE(fault.track(dir.parent_path()).ok());
    fault.reset();
    // Armed only once the handle is open, so the crash point counts operations of the build and
    // not of the open.
    fault.crash_at(crash_at);
    completed = !build_index(*handle, request_for(new_rows, texts), kNoSleep).has_value();
    handle.reset();
    ASSERT_TRUE(fault.power_loss().ok());

    auto reopened = make_handle(real_fs(), dir, 6);
    ASSERT_NE(reopened, nullptr);
    const uint64_t rows = reopened->count();
    EXPECT_TRUE(rows == 30 || rows == 45) << rows;
    // Row count and generation must belong together: 30 rows with 0, 45 with 1. Any other pair
    // would be a mix of the two versions.
    EXPECT_EQ(*storage::read_generation(real_fs(), dir), rows == 30 ? 0u : 1u);
    if (completed) {
      // A build that reported success must survive the power loss, so the old version is no longer
      // acceptable here.
      EXPECT_EQ(rows, 45u);
    }
    outcomes.insert(rows);
    // Recovery left no staging or previous-version directory behind.
    EXPECT_EQ(list(dir.parent_path()), (std::set<std::string>{"seg", "seg.lock"}));
  }
  // The completed run supplies 45; 30 requires at least one crash that kept the old version, which
  // proves that faults really hit the build.
  EXPECT_EQ(outcomes, (std::set<uint64_t>{30, 45}));
}

}  // namespace
}  // namespace korvane::index
