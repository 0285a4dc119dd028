/*
 * Exercises sibling names, lock file placement, generation reads and crash recovery on real
 * temporary directories. Recovery tests build by hand the directories an interrupted publish can
 * leave, call recover_interrupted_swap or ensure_manifest, and check what remains of D, D.old,
 * D.compacting and D.broken. File contents hardly matter there, since recovery goes by names and
 * by whether manifest.bin exists. The last test joins the generation file to an IndexHandle whose
 * opener counts its calls.
 */
#include "ivf_rabitq/index/dir_lock.h"

#include <string>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

// Must replace an existing file: the generation test writes one path twice and expects the second
// content alone. A failed ASSERT ends this helper but not the calling test.
void write_file(const Path& path, std::string_view text) {
  auto f = platform::default_file_system().open_writable(path, false);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok());
}

TEST(DirLock, SiblingPaths) {
  struct Case {
    const char* dir;
    const char* suffix;
    const char* want;
  } cases[] = {
      {"/data/seg7", ".lock", "/data/seg7.lock"},
      {"/data/seg7/", ".old", "/data/seg7.old"},
      {"seg7", ".compacting", "./seg7.compacting"},
      {"a/b", ".broken", "a/b.broken"},
      {"/", ".lock", "./.lock"},
  };
  // "seg7" has no parent, so "." is used. "/" keeps its one slash when separators are stripped and
  // has no last component, which gives "./.lock".
  for (const Case& c : cases) {
    EXPECT_EQ(sibling_path(c.dir, c.suffix).native(), c.want) << c.dir;
  }
}

TEST(DirLock, GenerationReadsFirstEightBytesOrZero) {
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  EXPECT_EQ(*read_generation(fs, tmp.path()), 0u);  // missing
  write_file(tmp.path() / "generation", std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
  EXPECT_EQ(*read_generation(fs, tmp.path()), 0u);  // short
  write_file(tmp.path() / "generation", std::string("\x05\x00\x00\x00\x00\x00\x00\x01\xff", 9));
  // Little-endian: byte 0 gives the low 05 and byte 7 the high 01; the ninth byte, ff, is ignored.
  EXPECT_EQ(*read_generation(fs, tmp.path()), 0x0100000000000005ULL);
}

TEST(DirLock, LockFileLivesBesideTheDirectory) {
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  // D does not exist yet, so the lock goes beside its future place under the parent; opening it
  // must not create D.
  auto lock = open_lock_file(fs, tmp.path() / "seg");
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(fs.exists(tmp.path() / "seg.lock"));
  EXPECT_FALSE(fs.exists(tmp.path() / "seg"));
  auto bad = open_lock_file(fs, tmp.path() / "no_parent" / "seg");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
}

TEST(DirLock, RecoveryRestoresHalfSwappedDirectory) {
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  const Path d = tmp.path() / "seg";
  ASSERT_TRUE(fs.create_dir(d.native() + ".old").ok());
  write_file(d.native() + ".old/manifest.bin", "m");
  ASSERT_TRUE(fs.create_dir(d.native() + ".compacting").ok());
  write_file(d.native() + ".compacting/codes.bin", "c");
  // D has no manifest but D.old has one, so this runs recovery, which drops D.compacting without
  // looking inside and then renames D.old to D.
  EXPECT_TRUE(*ensure_manifest(fs, d));
  EXPECT_TRUE(fs.exists(d / "manifest.bin"));
  EXPECT_FALSE(fs.exists(d.native() + ".old"));
  EXPECT_FALSE(fs.exists(d.native() + ".compacting"));
}

// A D without manifest.bin that is in the way of a complete D.old does not hide it: D is set
// aside (kept as D.broken when it holds anything, removed when it holds nothing of an index)
// and the previous version comes back, said on standard error.
TEST(DirLock, RecoveryRestoresThePreviousVersionPastAnIncompleteDirectory) {
  for (bool junk : {true, false}) {
    SCOPED_TRACE(junk);
    testing::TempDir tmp;
    auto& fs = platform::default_file_system();
    const Path d = tmp.path() / "seg";
    ASSERT_TRUE(fs.create_dir(d.native() + ".old").ok());
    write_file(d.native() + ".old/manifest.bin", "m");
    ASSERT_TRUE(fs.create_dir(d).ok());
    // junk.txt is not a temporary name, so D is kept as D.broken. codes.writing.tmp ends in the
    // temporary suffix, so D counts as holding nothing and is removed.
    write_file(d / (junk ? "junk.txt" : "codes.writing.tmp"), "x");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recover_interrupted_swap(fs, d).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs.exists(d / "manifest.bin"));
    EXPECT_FALSE(fs.exists(d.native() + ".old"));
    EXPECT_EQ(fs.exists(d.native() + ".broken/junk.txt"), junk);
    const std::string aside =
        junk ? " (moved the incomplete " + d.string() + " to " + d.string() + ".broken)"
             : " (removed the incomplete " + d.string() + ", which held no index)";
    EXPECT_EQ(err, "Korvane: restored the previous version of " + d.string() + " from " +
                       d.string() + ".old" + aside + "\n");
  }
  // When D cannot be set aside, recovery fails with the system's error instead of leaving
  // the index unseen in D.old.
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  const Path d = tmp.path() / "seg";
  ASSERT_TRUE(fs.create_dir(d.native() + ".old").ok());
  write_file(d.native() + ".old/manifest.bin", "m");
  ASSERT_TRUE(fs.create_dir(d).ok());
  write_file(d / "junk.txt", "x");
  testing::FaultFileSystem faults(fs);
  // The setup went through fs, so counting starts with recovery's own calls. A counted call added
  // before that rename would move the failure, and this number must follow.
  faults.fail_at(3);  // remove D.compacting, remove D.broken, rename D -> D.broken
  Status failed = recover_interrupted_swap(faults, d);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
  // D.old is renamed only once D is out of the way, so this failure leaves it complete for a later
  // recovery.
  EXPECT_TRUE(fs.exists(d.native() + ".old/manifest.bin"));
}

// Every path naming the directory locks the same file, beside its canonical location.
TEST(DirLock, LockFileFollowsTheCanonicalDirectory) {
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  // The temporary path may itself run through a symlink, and lock_file_path returns the resolved
  // location, so the expectation is resolved too.
  const Path real = std::filesystem::canonical(tmp.path());
  const Path d = tmp.path() / "seg";
  ASSERT_TRUE(fs.create_dir(d).ok());
  ASSERT_TRUE(fs.create_dir(tmp.path() / "sub").ok());
  std::filesystem::create_directory_symlink(d, tmp.path() / "sub" / "link");
  const Path want = real / "seg.lock";
  // Without resolving, the symlink would lock sub/link.lock and so exclude no one who holds
  // seg.lock.
  for (const Path& name : {d, Path(d.native() + "/"), d / ".", tmp.path() / "sub" / ".." / "seg",
                           tmp.path() / "sub" / "link"}) {
    EXPECT_EQ(lock_file_path(name), want) << name;
  }
  // Not built yet: its own name under the parent's canonical location.
  EXPECT_EQ(lock_file_path(tmp.path() / "sub" / ".." / "new"), real / "new.lock");
}

TEST(DirLock, RecoveryDropsOldCopyAndTempFilesOfACompleteDirectory) {
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  const Path d = tmp.path() / "seg";
  ASSERT_TRUE(fs.create_dir(d).ok());
  write_file(d / "manifest.bin", "new");
  write_file(d / "codes.writing.tmp", "partial");
  // Exactly the 12-character suffix, which still counts as a temporary name; "writing.tmp" below
  // has 11 characters, too short to match, and is kept.
  write_file(d / ".writing.tmp", "partial");
  write_file(d / "writing.tmp", "kept: not a temporary of ours");
  ASSERT_TRUE(fs.create_dir(d.native() + ".old").ok());
  write_file(d.native() + ".old/manifest.bin", "old");
  ASSERT_TRUE(recover_interrupted_swap(fs, d).ok());
  EXPECT_FALSE(fs.exists(d.native() + ".old"));
  EXPECT_FALSE(fs.exists(d / "codes.writing.tmp"));
  EXPECT_FALSE(fs.exists(d / ".writing.tmp"));
  EXPECT_TRUE(fs.exists(d / "writing.tmp"));
  auto m = fs.read_file(d / "manifest.bin");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::string(m->begin(), m->end()), "new");
}

TEST(DirLock, EnsureManifestOnUnbuiltDirectory) {
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  const Path d = tmp.path() / "seg";
  EXPECT_FALSE(*ensure_manifest(fs, d));
  // An incomplete D.old (no manifest) is not restored, and stays until a full recovery.
  ASSERT_TRUE(fs.create_dir(d.native() + ".old").ok());
  EXPECT_FALSE(*ensure_manifest(fs, d));
  // Neither side has a manifest, so D.old is dropped. Listing the missing D then fails, which
  // recovery takes as nothing left to clean and reports success.
  ASSERT_TRUE(recover_interrupted_swap(fs, d).ok());
  EXPECT_FALSE(fs.exists(d.native() + ".old"));
}

TEST(DirLock, WriteGenerationMakesTheNextReadPathCheckReadTheFile) {
  testing::TempDir tmp;
  auto& fs = platform::default_file_system();
  const Path d = tmp.path() / "seg";
  ASSERT_TRUE(fs.create_dir(d).ok());
  write_file(d / "manifest.bin", "m");
  // Declared before handle because the opener holds a reference to it.
  int opens = 0;
  IndexHandle::Options options;
  options.dim = 2;
  options.clock = [] { return int64_t{1000}; };  // time stands still: reads stay cached
  options.opener = [&opens](platform::FileSystem&, const Path& dir,
                            const std::optional<std::set<std::string>>&)
      -> Result<std::shared_ptr<IvfIndex>> {
    ++opens;
    auto state = std::make_shared<IvfIndex>();
    state->dir = dir;
    state->dim = 2;
    return state;
  };
  auto handle = IndexHandle::create(fs, d, std::move(options));
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE((*handle)->index_for_read().ok());  // caches generation 0
  ASSERT_EQ(opens, 1);

  // The clock has not moved, so the cached state would otherwise go on being served; the second
  // open shows that write_generation itself made the next read look at the file.
  ASSERT_TRUE(write_generation(**handle, 7).ok());
  EXPECT_EQ(*read_generation(fs, d), 7u);
  ASSERT_TRUE((*handle)->index_for_read().ok());
  EXPECT_EQ(opens, 2);
  EXPECT_EQ((*handle)->loaded_generation(), 7u);

  // A write that fails leaves the cache alone (no reopen without a new generation).
  ASSERT_TRUE(fs.remove_file(d / "generation").ok());
  // A directory in the file's place makes the next write fail.
  ASSERT_TRUE(fs.create_dir(d / "generation").ok());
  EXPECT_FALSE(write_generation(**handle, 8).ok());
  ASSERT_TRUE((*handle)->index_for_read().ok());
  EXPECT_EQ(opens, 2);
}

}  // namespace
}  // namespace korvane::index
