/*
 * Checks where main postings come from and how delta postings accumulate. The first test loads one
 * temporary directory four times, rewriting sparse.bin between loads, and tells the file from the
 * legacy map by giving them different contents. The second fills one DeltaPostings from a whole
 * delta and then from a single row, and reads it back by copy and by callback.
 */
#include "ivf_rabitq/sparse/postings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::sparse {
namespace {

using platform::default_file_system;

std::vector<SparsePosting> to_vector(std::span<const SparsePosting> s) { return {s.begin(), s.end()}; }

void write_bytes(const platform::Path& path, std::span<const uint8_t> bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next load maps it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(MainPostings, FromFileThenLegacyFallbackWhenAbsentOrMalformed) {
  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  // Term 3 is in both sources with different postings and term 8 only in the file, so each lookup
  // shows which source answered.
  const storage::InlinePostings legacy = {{3, {{9, 0.5f}}}};
  const PostingsByTerm written = {{3, {{0, 1.0f}, {2, 2.0f}}}, {8, {{1, -1.0f}}}};

  // Absent: the manifest's map answers.
  MainPostings absent = load_main_postings(fs, tmp.path(), legacy);
  EXPECT_FALSE(absent.uses_file());
  EXPECT_EQ(to_vector(absent.main_postings(3)), legacy.at(3));
  EXPECT_TRUE(absent.main_postings(8).empty());

  // Present and valid: the file answers, the legacy map is not consulted.
  write_bytes(tmp.path() / "sparse.bin", write_sparse(written));
  MainPostings file = load_main_postings(fs, tmp.path(), legacy);
  EXPECT_TRUE(file.uses_file());
  EXPECT_EQ(to_vector(file.main_postings(3)), written.at(3));
  EXPECT_EQ(to_vector(file.main_postings(8)), written.at(8));
  EXPECT_TRUE(file.main_postings(4).empty());

  // One byte off: ignored with the message, and the open goes on with the legacy postings.
  std::vector<uint8_t> bytes = write_sparse(written);
  // The content is otherwise valid, so only the length can cause the refusal.
  bytes.pop_back();
  write_bytes(tmp.path() / "sparse.bin", bytes);
  ::testing::internal::CaptureStderr();
  MainPostings malformed = load_main_postings(fs, tmp.path(), legacy);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane: sparse.bin at " + tmp.path().string() +
                " is malformed — ignoring (sparse search degraded)\n");
  EXPECT_FALSE(malformed.uses_file());
  EXPECT_EQ(to_vector(malformed.main_postings(3)), legacy.at(3));

  // T = 0 and nothing else: valid, no main postings.
  write_bytes(tmp.path() / "sparse.bin", write_sparse({}));
  MainPostings empty = load_main_postings(fs, tmp.path(), legacy);
  EXPECT_TRUE(empty.uses_file());
  // The legacy map does hold term 3, so an empty answer shows that a valid file without terms does
  // not trigger the fallback.
  EXPECT_TRUE(empty.main_postings(3).empty());
}

TEST(DeltaPostings, RowsInDeltaOrderWithRepeatedTerms) {
  storage::Delta delta;
  delta.ids = {"a", "b"};
  // Row 0 names term 5 twice, which must stay two entries rather than one summed weight.
  delta.sparse = {{{5, 1.0f}, {5, 2.0f}, {6, 3.0f}}, {{5, 4.0f}}};
  DeltaPostings postings;
  postings.append_delta_rows(delta);
  // Row 2 continues the numbering after the delta's rows 0 and 1.
  postings.append_delta_sparse(2, std::vector<SparseTerm>{{6, 5.0f}});
  EXPECT_EQ(postings.delta_postings(5),
            (std::vector<SparsePosting>{{0, 1.0f}, {0, 2.0f}, {1, 4.0f}}));
  EXPECT_EQ(postings.delta_postings(6), (std::vector<SparsePosting>{{0, 3.0f}, {2, 5.0f}}));
  EXPECT_TRUE(postings.delta_postings(7).empty());
  float sum = 0;
  postings.for_each_delta_posting(5, [&](const SparsePosting& p) { sum += p.weight; });
  // 1 + 2 + 4 is exact in floats, so plain equality is enough.
  EXPECT_EQ(sum, 7.0f);
  postings.clear();
  EXPECT_TRUE(postings.delta_postings(5).empty());
}

}  // namespace
}  // namespace korvane::sparse
