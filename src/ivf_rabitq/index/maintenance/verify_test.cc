/*
 * Writes small segments, damages or removes their files and checks what verification reports. The
 * first two tests pass a CRC map straight to verify_recorded_files, while the last goes through a
 * handle, which has to find the current version itself. Damage to a file comes back as a report
 * with ok false and a message, whereas a state that cannot be loaded comes back as an error.
 * Damage accumulates within a test, so the order of its steps matters.
 */
#include "ivf_rabitq/index/maintenance/verify.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

platform::FileSystem& fs() { return platform::default_file_system(); }

// Flips a single bit and keeps the file size, so only the content check can notice. The offset
// must lie inside an existing file, otherwise nothing is written.
void flip_byte(const Path& path, size_t at) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  // The read moved the position on by one, and a file stream needs a seek between reading and
  // writing.
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x10));
}

uint32_t crc_of(const Path& path) {
  Result<uint32_t> crc = storage::file_crc(fs(), path);
  EXPECT_TRUE(crc.ok());
  return crc.ok() ? *crc : 0;
}

test::SegmentSpec spec_with_metadata() {
  test::SegmentSpec spec = test::simple_spec(6);
  for (size_t i = 0; i < 6; ++i) spec.metadata.push_back("{\"n\":" + std::to_string(i) + "}");
  spec.sparse.assign(6, {{3, 1.0f}});
  return spec;
}

TEST(VerifyRecordedFiles, ReportsEachDamagedFileInNameOrder) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::write_segment(dir, spec_with_metadata());
  // The checksums are read while the files are intact and serve as the reference for all three
  // checks.
  Result<storage::CrcMap> recorded = storage::read_crcs(fs(), dir);
  ASSERT_TRUE(recorded.ok());

  IntegrityReport clean = verify_recorded_files(fs(), dir, *recorded);
  EXPECT_TRUE(clean.ok);
  EXPECT_TRUE(clean.messages.empty());

  flip_byte(dir / "meta.bin", 1);
  IntegrityReport one = verify_recorded_files(fs(), dir, *recorded);
  EXPECT_FALSE(one.ok);
  EXPECT_EQ(one.messages, (std::vector<std::string>{
                              "meta.bin: checksum mismatch (got " + hex8(crc_of(dir / "meta.bin")) +
                              ", want " + hex8(recorded->at("meta.bin")) + ")"}));

  // meta.bin is still damaged from the step above, so three files now fail. They were damaged in
  // the order meta, sparse, codes, but the messages must come sorted by name.
  ASSERT_TRUE(fs().remove_file(dir / "sparse.bin").ok());
  flip_byte(dir / "codes.bin", 0);
  IntegrityReport three = verify_recorded_files(fs(), dir, *recorded);
  EXPECT_FALSE(three.ok);
  ASSERT_EQ(three.messages.size(), 3u);
  EXPECT_TRUE(three.messages[0].starts_with("codes.bin: checksum mismatch (got "));
  EXPECT_TRUE(three.messages[1].starts_with("meta.bin: checksum mismatch (got "));
  EXPECT_EQ(three.messages[2], "sparse.bin: unreadable (No such file or directory (os error 2))");
}

TEST(VerifyRecordedFiles, LegacySegmentAnswersOkWithANote) {
  testing::TempDir tmp;
  // An empty map leaves nothing to compare, so ok stays true although a message is present.
  IntegrityReport report = verify_recorded_files(fs(), tmp.path(), {});
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.messages, (std::vector<std::string>{
                                 "no per-file checksums recorded (legacy index; run "
                                 "vacuum/rebuild to enable)"}));
}

TEST(VerifyIntegrity, ChecksTheHandlesCurrentVersion) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  IndexHandle::Options options;
  options.dim = 5;
  auto handle = IndexHandle::create(fs(), dir, options);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  // The handle can be created before the directory holds an index; only the verification fails.
  Result<IntegrityReport> unbuilt = verify_integrity(**handle);
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error().kind(), ErrorKind::kState);
  EXPECT_EQ(unbuilt.error().message(), "index not built/opened");

  // The same handle must pick up the segment written after its creation.
  test::write_segment(dir, spec_with_metadata());
  flip_byte(dir / "idhash.bin", 0);  // not checked at open, so the reopen succeeds
  Result<IntegrityReport> report = verify_integrity(**handle);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_FALSE(report->ok);
  ASSERT_EQ(report->messages.size(), 1u);
  EXPECT_TRUE(report->messages[0].starts_with("idhash.bin: checksum mismatch"));

  // Damage that open refuses surfaces as the reopen's error, not as a message.
  flip_byte(dir / "codes.bin", 0);
  // Changing the generation makes the loaded state stale and forces a reopen. With the old state
  // kept, the damaged codes.bin would only add a message to the report.
  Status raised = storage::write_generation_file(fs(), dir, 1);
  ASSERT_TRUE(raised.ok());
  Result<IntegrityReport> refused = verify_integrity(**handle);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with(
      "corrupt index: codes.bin content CRC mismatch (got "));
}

}  // namespace
}  // namespace korvane::index
