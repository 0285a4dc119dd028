/*
 * Runs publish on real directories and checks what is left on both sides: the row count and
 * generation the handle serves, and the directory names and manifest bytes on disk. Each test
 * writes a small live version, opens a handle on it, and only then writes the staged one, because
 * opening a handle runs a recovery that clears staging. Versions differ in row count, so a count
 * alone tells which one is being served. Rename faults come from a file system wrapped around the
 * real one, and the pauses between attempts are recorded or skipped instead of waited for.
 */
#include "ivf_rabitq/index/maintenance/publish.h"

#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/build.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/maintenance/test_handle.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/index/test_rows.h"

namespace korvane::index {
namespace {

using platform::Path;

using test::real_fs;
using test::ScratchDir;

// Returns a set, so comparisons do not depend on listing order. A failed listing gives an empty
// set, which matches none of the expected ones.
std::set<std::string> list(const Path& dir) {
  auto names = real_fs().list_dir(dir);
  if (!names.ok()) return {};
  return {names->begin(), names->end()};
}

// An unreadable file gives an empty vector, so a missing manifest compares unequal to the saved
// bytes of a real one.
std::vector<uint8_t> read_bytes(const Path& path) {
  auto bytes = real_fs().read_file(path);
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// Fails the renames whose source is `from` the first `failures` times, with `errno_value`.
class RenameFailingFs final : public platform::FileSystem {
 public:
  RenameFailingFs(Path from, int failures, int errno_value)
      : from_(std::move(from)), failures_left_(failures), errno_(errno_value) {}
  int failed() const { return failed_; }

  Status rename(const Path& from, const Path& to) override {
    // Only the source path is compared: D as `from_` hits D -> D.old, and the staging path hits
    // D.compacting -> D. Once the failures are used up, the same rename goes through.
    if (from == from_ && failures_left_ > 0) {
      --failures_left_;
      ++failed_;
      // Returns before the real rename is called, so a refused attempt changes nothing on disk.
      return Error::from_errno(errno_);
    }
    return base().rename(from, to);
  }
  Result<std::unique_ptr<platform::ReadableFile>> open_readable(const Path& p) override {
    return base().open_readable(p);
  }
  Result<std::vector<uint8_t>> read_file(const Path& p) override { return base().read_file(p); }
  Result<std::unique_ptr<platform::WritableFile>> open_writable(const Path& p,
                                                                bool append) override {
    return base().open_writable(p, append);
  }
  Result<std::unique_ptr<platform::LockFile>> open_lock_file(const Path& p) override {
    return base().open_lock_file(p);
  }
  Result<platform::MappedFile> map_file(const Path& p, bool prefault) override {
    return base().map_file(p, prefault);
  }
  Result<platform::FileStat> stat(const Path& p) override { return base().stat(p); }
  bool exists(const Path& p) override { return base().exists(p); }
  Status remove_file(const Path& p) override { return base().remove_file(p); }
  Status remove_tree(const Path& p) override { return base().remove_tree(p); }
  Status create_dir(const Path& p) override { return base().create_dir(p); }
  Result<std::vector<std::string>> list_dir(const Path& p) override { return base().list_dir(p); }
  Status sync_dir(const Path& p) override { return base().sync_dir(p); }

 private:
  static platform::FileSystem& base() { return real_fs(); }
  Path from_;
  int failures_left_;
  int failed_ = 0;
  int errno_;
};

// Passes the same 4 that write_version uses as the dimension.
std::shared_ptr<IndexHandle> make_handle(platform::FileSystem& fs, const Path& dir) {
  return test::make_handle(fs, dir, 4);
}

// A complete segment of `n` rows (dim 4) in `dir` with the given generation.
void write_version(const Path& dir, size_t n, uint64_t generation) {
  std::vector<float> vectors;
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    // Row i holds 4i to 4i+3, so no two rows are equal; row 1 is 4, 5, 6, 7.
    for (int j = 0; j < 4; ++j) vectors.push_back(static_cast<float>(i * 4 + j));
    ids.push_back(std::to_string(i));
  }
  SegmentInputs in;
  in.vectors = vectors;
  in.n = n;
  in.dim = 4;
  in.ids = ids;
  ASSERT_TRUE(build_segment(real_fs(), dir, in).ok());
  // The inputs above carry no generation, so it is written separately once the segment is built.
  // Callers give the staged version a number one above the live one.
  ASSERT_TRUE(storage::write_generation_file(real_fs(), dir, generation).ok());
}

// Stands in for the real pause: ten failed attempts would otherwise wait 9 x 100 ms. The returned
// function points back at this object, which must outlive it.
struct SleepLog {
  std::vector<std::chrono::milliseconds> sleeps;
  RetrySleep sleeper() {
    return [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
  }
};

TEST(Publish, EachRenameIsTriedTenTimesWithPausesBetween) {
  struct Case {
    const char* name;
    bool fail_second_rename;  // else the first (D -> D.old)
    int failures;
    bool want_ok;
  } cases[] = {
      {"first rename succeeds at the last try", false, 9, true},
      {"first rename never succeeds", false, 10, false},
      {"second rename succeeds at the fourth try", true, 3, true},
      {"second rename never succeeds", true, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    const Path dir = tmp.path() / "seg";
    const Path staging = tmp.path() / "seg.compacting";
    write_version(dir, 5, 0);
    const std::vector<uint8_t> old_manifest = read_bytes(dir / "manifest.bin");
    // publish takes its file system from the handle, so the faults reach it this way, while
    // write_version goes straight to the real one and is not affected.
    RenameFailingFs fs(c.fail_second_rename ? staging : dir, c.failures, EACCES);
    auto handle = make_handle(fs, dir);  // (its recovery would clear a staging directory)
    ASSERT_EQ(handle->count(), 5u);
    write_version(staging, 9, 1);

    SleepLog log;
    std::optional<PublishError> failed = publish(*handle, staging, log.sleeper());
    // One attempt more than the failures, up to the limit, and one pause fewer than the attempts:
    // 3 failures give 4 attempts and 3 pauses; 9 and 10 failures both give 10 attempts and 9
    // pauses, as none follows the last try.
    const int attempts = std::min(c.failures + 1, kRenameAttempts);
    EXPECT_EQ(fs.failed(), std::min(c.failures, kRenameAttempts));
    EXPECT_EQ(log.sleeps, std::vector<std::chrono::milliseconds>(attempts - 1, kRenameRetryDelay));
    if (c.want_ok) {
      EXPECT_FALSE(failed.has_value());
      EXPECT_EQ(handle->count(), 9u);
      EXPECT_EQ(handle->loaded_generation(), 1u);
      EXPECT_EQ(list(tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
      continue;
    }
    ASSERT_TRUE(failed.has_value());
    // Both renames report kSwap, so the step does not tell which one failed; the directories
    // checked below do.
    EXPECT_EQ(failed->step, PublishError::Step::kSwap);
    EXPECT_EQ(failed->error.message(), "Permission denied (os error 13)");
    EXPECT_EQ(failed->error.os_code(), EACCES);
    EXPECT_EQ(handle->count(), 0u);  // closed before the swap, not reopened
    if (!c.fail_second_rename) {
      EXPECT_EQ(read_bytes(dir / "manifest.bin"), old_manifest);  // Live: untouched
    } else {
      EXPECT_FALSE(real_fs().exists(dir));  // Half-swapped
      EXPECT_EQ(read_bytes(tmp.path() / "seg.old" / "manifest.bin"), old_manifest);
    }
    // Either way the next constructor finds the old version.
    auto reopened = make_handle(real_fs(), dir);
    EXPECT_EQ(reopened->count(), 5u);
    // Recovery has also removed the staged version that the failed publish left behind.
    EXPECT_EQ(list(tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
  }
}

TEST(Publish, AVersionThatDoesNotOpenIsRolledBackIntoBroken) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  const Path staging = tmp.path() / "seg.compacting";
  write_version(dir, 5, 3);
  const std::vector<uint8_t> old_manifest = read_bytes(dir / "manifest.bin");
  auto handle = make_handle(real_fs(), dir);

  // Two failed publishes in a row: the second one's version replaces the first in D.broken.
  for (size_t n : {7, 8}) {
    SCOPED_TRACE(n);
    // Generation 4 serves both rounds, since each rollback puts the live version back at 3.
    write_version(staging, n, 4);
    std::vector<uint8_t> bad_manifest = read_bytes(staging / "manifest.bin");
    // Flipping one bit keeps the manifest's length, so it is the checksum that refuses it.
    bad_manifest.back() ^= 0x40;
    ASSERT_TRUE(storage::atomic_write(real_fs(), staging / "manifest.bin", bad_manifest).ok());

    std::optional<PublishError> failed = publish(*handle, staging, [](auto) {});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->step, PublishError::Step::kReload);
    // The caller gets the new version's open error, although the handle has since reopened on the
    // old one.
    EXPECT_EQ(failed->error.message(), "corrupt index: manifest.bin checksum mismatch");
    EXPECT_EQ(read_bytes(dir / "manifest.bin"), old_manifest);
    EXPECT_EQ(read_bytes(tmp.path() / "seg.broken" / "manifest.bin"), bad_manifest);
    // D.old is absent because the rollback renamed it back to D.
    EXPECT_EQ(list(tmp.path()), (std::set<std::string>{"seg", "seg.broken", "seg.lock"}));
    EXPECT_EQ(handle->count(), 5u);  // serving the previous version again
    EXPECT_EQ(handle->loaded_generation(), 3u);
  }
  // A constructor leaves the rolled-back state alone.
  auto reopened = make_handle(real_fs(), dir);
  EXPECT_EQ(reopened->count(), 5u);
  EXPECT_TRUE(real_fs().exists(tmp.path() / "seg.broken" / "manifest.bin"));
}

TEST(Publish, ClearsALeftoverPreviousVersionFirst) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  write_version(dir, 5, 0);
  auto handle = make_handle(real_fs(), dir);
  write_version(tmp.path() / "seg.compacting", 6, 1);
  // Left by some earlier failure: a non-empty D.old would make the first rename fail every
  // time.
  write_version(tmp.path() / "seg.old", 2, 0);
  EXPECT_FALSE(publish(*handle, tmp.path() / "seg.compacting", [](auto) {}).has_value());
  EXPECT_EQ(handle->count(), 6u);
  // Both the 2-row leftover and the 5-row version just replaced are gone.
  EXPECT_EQ(list(tmp.path()), (std::set<std::string>{"seg", "seg.lock"}));
}

// Nothing keeps the replaced state alive once the new version is live.
TEST(Publish, ReleasesTheReplacedState) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "seg";
  const Path staging = tmp.path() / "seg.compacting";
  write_version(dir, 5, 0);
  auto handle = make_handle(real_fs(), dir);
  ASSERT_TRUE(handle->index_for_read().ok());
  // A weak pointer watches the state without owning it; a shared one held here would itself keep
  // the state alive and defeat the check below.
  std::weak_ptr<IvfIndex> first = handle->current_index();
  ASSERT_FALSE(first.expired());
  write_version(staging, 6, 1);
  ASSERT_FALSE(publish(*handle, staging, [](auto) {}).has_value());
  // Its maps and files went before the directory was renamed (a directory with open files
  // cannot be renamed everywhere).
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(handle->count(), 6u);
}

}  // namespace
}  // namespace korvane::index
