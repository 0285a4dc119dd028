/*
 * Exercises the POSIX file system and the fault-injecting wrapper against real files, with a fresh
 * temporary directory for each test. Two helpers carry most of the content checks: write_text runs
 * a complete open, append, sync and close sequence, and read_text turns the result back into a
 * string. The tests work through whole and positional reads, mappings, directories and locks, then
 * simulate failed operations and a power loss. The lock test and the fault test depend on their
 * exact order of calls.
 */
#include "ivf_rabitq/platform/file_system.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::platform {
namespace {

// The first failing step is returned and the rest are skipped; the file object's destructor then
// closes the descriptor. The fault test counts these operations, so adding or reordering one here
// changes which step its numbered failure hits.
Status write_text(FileSystem& fs, const Path& path, std::string_view text, bool append = false) {
  KORVANE_ASSIGN_OR_RETURN(auto file, fs.open_writable(path, append));
  KORVANE_RETURN_IF_ERROR(file->append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  KORVANE_RETURN_IF_ERROR(file->sync());
  return file->close();
}

// Any read error becomes "<error>", so a failed read shows up as a mismatch in the caller's
// comparison instead of a dereferenced failed result.
std::string read_text(FileSystem& fs, const Path& path) {
  auto bytes = fs.read_file(path);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<error>";
}

// The prefix read gives the first bytes of longer files, whole shorter files, and the same
// errors as a whole read; the seam's fallback (used by the fault-injecting file system) agrees.
TEST(FileSystem, ReadFilePrefix) {
  testing::TempDir tmp;
  FileSystem& posix = default_file_system();
  testing::FaultFileSystem faulty(posix);
  const Path a = tmp.path() / "a.bin";
  ASSERT_TRUE(write_text(posix, a, "0123456789").ok());
  // The cast gives both list elements the type FileSystem*; without it the braced list has no
  // single element type to deduce.
  for (FileSystem* fs : {&posix, static_cast<FileSystem*>(&faulty)}) {
    auto eight = fs->read_file_prefix(a, 8);
    ASSERT_TRUE(eight.ok());
    EXPECT_EQ(std::string(eight->begin(), eight->end()), "01234567");
    // Asking for 64 bytes of a ten-byte file is no error: the POSIX loop stops at end of file and
    // trims its buffer from 64 bytes to 10.
    auto all = fs->read_file_prefix(a, 64);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(std::string(all->begin(), all->end()), "0123456789");
    auto missing = fs->read_file_prefix(tmp.path() / "none", 8);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  }
}

TEST(FileSystem, WriteAppendReadRenameRemove) {
  testing::TempDir tmp;
  FileSystem& fs = default_file_system();
  const Path a = tmp.path() / "a.bin";
  ASSERT_TRUE(write_text(fs, a, "hello").ok());
  ASSERT_TRUE(write_text(fs, a, " world", /*append=*/true).ok());
  EXPECT_EQ(read_text(fs, a), "hello world");
  // "x" is shorter than "hello world", so leftover bytes would show if the open did not truncate.
  ASSERT_TRUE(write_text(fs, a, "x").ok());  // truncating open
  EXPECT_EQ(read_text(fs, a), "x");
  const Path b = tmp.path() / "b.bin";
  ASSERT_TRUE(fs.rename(a, b).ok());
  EXPECT_FALSE(fs.exists(a));
  EXPECT_EQ(read_text(fs, b), "x");
  auto missing = fs.read_file(a);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  ASSERT_TRUE(fs.remove_file(b).ok());
  EXPECT_FALSE(fs.exists(b));
}

TEST(FileSystem, MapsFilesAndEmptyFilesAsEmptySpans) {
  testing::TempDir tmp;
  FileSystem& fs = default_file_system();
  ASSERT_TRUE(write_text(fs, tmp.path() / "f", "abc").ok());
  ASSERT_TRUE(write_text(fs, tmp.path() / "e", "").ok());
  for (bool prefault : {false, true}) {
    auto m = fs.map_file(tmp.path() / "f", prefault);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), "abc");
  }
  auto e = fs.map_file(tmp.path() / "e", false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), 0u);
  EXPECT_TRUE(fs.map_file(tmp.path() / "missing", false).error().is_not_found());
}

// Positional reads leave the sequential position alone and come up short only at the end;
// a mapping whose resident pages were dropped still reads the file's bytes.
TEST(FileSystem, ReadAtAndDroppedMappings) {
  testing::TempDir tmp;
  FileSystem& fs = default_file_system();
  // 12305 bytes: three 4096-byte blocks and a 17-byte tail. The 26-letter pattern does not divide
  // 4096 evenly (remainder 14), so data shifted by one block would not compare equal.
  std::string text(3 * 4096 + 17, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_text(fs, tmp.path() / "f", text).ok());
  auto file = fs.open_readable(tmp.path() / "f");
  ASSERT_TRUE(file.ok());
  char buf[32];
  // Bytes 4095 to 4104 straddle the first block boundary.
  auto got = (*file)->read_at(4095, buf, 10);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), text.substr(4095, 10));
  // Only 4 of the 10 bytes exist; the pread loop gets them, then sees 0 and returns 4.
  got = (*file)->read_at(text.size() - 4, buf, 10);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), text.substr(text.size() - 4));
  // An offset beyond the end is a successful read of 0 bytes, not an error.
  got = (*file)->read_at(text.size() + 100, buf, 10);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  got = (*file)->read(buf, 5);  // still at the start
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), text.substr(0, 5));

  auto m = fs.map_file(tmp.path() / "f", /*prefault=*/true);
  ASSERT_TRUE(m.ok());
  m->drop_resident_pages();
  EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), text);
  m->drop_resident_pages();
  MappedFile empty;
  empty.drop_resident_pages();  // nothing mapped: no effect
  EXPECT_EQ(m->size(), text.size());
}

TEST(FileSystem, DirectoriesListAndRemoveTree) {
  testing::TempDir tmp;
  FileSystem& fs = default_file_system();
  const Path d = tmp.path() / "d";
  ASSERT_TRUE(fs.create_dir(d).ok());
  ASSERT_TRUE(fs.create_dir(d).ok());  // existing directory is fine
  ASSERT_TRUE(fs.create_dir(d / "sub").ok());
  ASSERT_TRUE(write_text(fs, d / "sub" / "x", "1").ok());
  ASSERT_TRUE(write_text(fs, d / "y", "2").ok());
  auto names = fs.list_dir(d);
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"sub", "y"}));
  EXPECT_TRUE(fs.sync_dir(d).ok());
  // Removal is depth first: x goes before sub, and sub and y go before d, since a directory must
  // be empty to be removed.
  ASSERT_TRUE(fs.remove_tree(d).ok());
  EXPECT_FALSE(fs.exists(d));
  EXPECT_TRUE(fs.remove_tree(d).ok());  // already gone
  // Renaming a directory onto a non-empty directory fails rather than merging.
  ASSERT_TRUE(fs.create_dir(tmp.path() / "p").ok());
  ASSERT_TRUE(fs.create_dir(tmp.path() / "q").ok());
  ASSERT_TRUE(write_text(fs, tmp.path() / "q" / "z", "3").ok());
  EXPECT_FALSE(fs.rename(tmp.path() / "p", tmp.path() / "q").ok());
}

TEST(FileSystem, LocksArePerOpening) {
  testing::TempDir tmp;
  FileSystem& fs = default_file_system();
  const Path lock_path = tmp.path() / "d.lock";
  auto a = fs.open_lock_file(lock_path);
  auto b = fs.open_lock_file(lock_path);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE((*a)->lock_shared().ok());
  ASSERT_TRUE((*b)->lock_shared().ok());  // two shared openings in one process coexist
  ASSERT_TRUE((*a)->unlock().ok());
  ASSERT_TRUE((*b)->unlock().ok());
  // Both shared locks must be gone by now. Locking blocks until granted, so one still held by b
  // would hang the test rather than fail it.
  ASSERT_TRUE((*a)->lock_exclusive().ok());
  // Reaches through the Result to the unique_ptr and destroys the lock file while its exclusive
  // lock is still held.
  a->reset();  // closing the opening releases its lock
  auto c = fs.open_lock_file(lock_path);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->lock_exclusive().ok());
}

TEST(FaultFileSystem, FailsTheNthOperationAndDropsUnsyncedWrites) {
  testing::TempDir tmp;
  testing::FaultFileSystem fs(default_file_system());
  ASSERT_TRUE(fs.track(tmp.path()).ok());
  const Path p = tmp.path() / "w";
  // open(1) append(2) sync(3) close: fail the sync.
  fs.fail_at(3);
  EXPECT_FALSE(write_text(fs, p, "abc").ok());
  fs.reset();
  ASSERT_TRUE(write_text(fs, p, "abc").ok());
  ASSERT_TRUE(fs.sync_dir(tmp.path()).ok());  // the new name survives a power loss
  {
    // The scope closes the file without a sync, leaving "def" written but not durable.
    auto f = fs.open_writable(p, /*append=*/true);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->append({reinterpret_cast<const uint8_t*>("def"), 3}).ok());
  }
  // Unsynced bytes are already visible to readers; only the power loss below takes them away.
  EXPECT_EQ(read_text(fs, p), "abcdef");
  ASSERT_TRUE(fs.power_loss().ok());
  EXPECT_EQ(read_text(fs, p), "abc");
  // crash_at: every operation from the N-th on fails.
  fs.reset();
  fs.crash_at(1);
  EXPECT_FALSE(fs.create_dir(tmp.path() / "x").ok());
  // A second operation fails as well, where fail_at targets a single one.
  EXPECT_FALSE(fs.rename(p, tmp.path() / "y").ok());
  EXPECT_TRUE(fs.exists(p));
}

}  // namespace
}  // namespace korvane::platform
