#include "ivf_rabitq/storage/atomic_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::storage {
namespace {

using platform::default_file_system;

std::vector<uint8_t> slurp(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AtomicWrite, TemporaryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/manifest.bin", "/d/manifest.writing.tmp"},
      {"/d/num_0.bin", "/d/num_0.writing.tmp"},
      {"/d/generation", "/d/generation.writing.tmp"},
      {"/d/wal.corrupt.bin", "/d/wal.corrupt.writing.tmp"},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(temp_path_for(target), Path(tmp));
}

// Invariant 1: whichever operation fails, the target holds the complete old or the complete
// new content, and a failed write leaves the old one.
TEST(AtomicWrite, FailingAnyOperationLeavesOldOrNewContent) {
  korvane::testing::TempDir tmp;
  korvane::testing::FaultFileSystem fs(default_file_system());
  const Path target = tmp.path() / "codes.bin";
  const std::vector<uint8_t> old_bytes(1000, 0x11), new_bytes(3000, 0x22);

  ASSERT_TRUE(atomic_write(fs, target, old_bytes).ok());
  fs.reset();
  ASSERT_TRUE(atomic_write(fs, target, new_bytes).ok());
  const uint64_t n_ops = fs.op_count();
  ASSERT_GE(n_ops, 4u);  // create, write, flush, rename (and the best-effort directory flush)

  for (uint64_t n = 1; n <= n_ops; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(atomic_write(default_file_system(), target, old_bytes).ok());
    fs.reset();
    fs.fail_at(n);
    Status status = atomic_write(fs, target, new_bytes);
    const std::vector<uint8_t> now = slurp(target);
    if (n == n_ops) {
      // The directory flush failed: readers see the new file, but the write is not durable
      // and says so.
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(now, new_bytes);
    } else {
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(now, old_bytes);
    }
  }
  // After a simulated power loss at any step, the unsynced temporary data may vanish but the
  // target is never partial.
  for (uint64_t n = 1; n <= n_ops; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(atomic_write(default_file_system(), target, old_bytes).ok());
    ASSERT_TRUE(fs.track(target.parent_path()).ok());
    fs.reset();
    fs.crash_at(n);
    const bool done = atomic_write(fs, target, new_bytes).ok();
    ASSERT_TRUE(fs.power_loss().ok());
    const std::vector<uint8_t> now = slurp(target);
    // A write reported done survives; one cut short leaves the old content (its rename
    // never reached the disk without the directory flush).
    EXPECT_EQ(now, done ? new_bytes : old_bytes);
  }
}

TEST(AtomicWrite, RecorderAndStreamingChecksum) {
  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  CrcRecorder recorder{tmp.path(), {}};
  std::vector<uint8_t> big(3 * kFileCrcChunkBytes + 17);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  ASSERT_TRUE(write_recorded(fs, recorder, "orig.bin", std::vector<uint8_t>{1}).ok());
  ASSERT_TRUE(write_recorded(fs, recorder, "orig.bin", big).ok());  // replaces the entry
  ASSERT_TRUE(write_recorded(fs, recorder, "empty.bin", {}).ok());
  EXPECT_EQ(recorder.crcs, (CrcMap{{"orig.bin", crc32(big)}, {"empty.bin", 0}}));

  std::vector<uint8_t> small_buffer(100);  // any buffer size streams the same checksum
  EXPECT_EQ(*file_crc(fs, tmp.path() / "orig.bin"), crc32(big));
  EXPECT_EQ(*file_crc(fs, tmp.path() / "orig.bin", small_buffer), crc32(big));
  EXPECT_EQ(*file_crc(fs, tmp.path() / "empty.bin"), 0u);
  Result<uint32_t> missing = file_crc(fs, tmp.path() / "absent.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane::storage
