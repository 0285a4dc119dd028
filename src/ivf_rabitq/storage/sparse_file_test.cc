/*
 * Checks the sparse.bin encoder against the validator and the posting lookup, then feeds the
 * validator images the encoder would not write. Those come from raw_sparse, which lets the stated
 * term count disagree with the directory. Malformed cases cover sizes one byte off as well as
 * counts chosen to overflow.
 */
#include "ivf_rabitq/storage/sparse_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvane::storage {
namespace {

// n_terms is written as given and need not equal dir.size(). Each posting gets its own index as
// slot and a zero weight.
std::vector<uint8_t> raw_sparse(uint64_t n_terms, const std::vector<std::pair<uint32_t, uint32_t>>& dir,
                                size_t n_postings) {
  std::vector<uint8_t> out(8 + 8 * dir.size() + 8 * n_postings, 0);
  std::memcpy(out.data(), &n_terms, 8);
  for (size_t i = 0; i < dir.size(); ++i) {
    std::memcpy(out.data() + 8 + 8 * i, &dir[i].first, 4);
    std::memcpy(out.data() + 12 + 8 * i, &dir[i].second, 4);
  }
  for (size_t p = 0; p < n_postings; ++p) {
    const uint32_t slot = static_cast<uint32_t>(p);
    std::memcpy(out.data() + 8 + 8 * dir.size() + 8 * p, &slot, 4);
  }
  return out;
}

TEST(SparseFile, WritesTermsAscendingAndReadsBack) {
  const PostingsByTerm postings = {
      {900, {{4, 0.5f}}}, {7, {{0, 1.0f}, {0, 2.0f}, {3, -1.0f}}}, {12, {}}};
  std::vector<uint8_t> file = encode_sparse_file(postings);
  // Term 12 has no postings but still takes a directory entry.
  ASSERT_EQ(file.size(), 8u + 3 * 8 + 4 * 8);
  uint32_t terms[3];
  for (int i = 0; i < 3; ++i) std::memcpy(&terms[i], file.data() + 8 + 8 * i, 4);
  EXPECT_EQ(terms[0], 7u);
  EXPECT_EQ(terms[1], 12u);
  EXPECT_EQ(terms[2], 900u);

  std::optional<SparseDirectory> dir = validate_sparse_file(file);
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(dir->size(), 3u);
  for (const auto& [term, list] : postings) {
    std::span<const SparsePosting> got = sparse_postings_at(file, dir->at(term));
    EXPECT_EQ(std::vector<SparsePosting>(got.begin(), got.end()), list) << term;
  }

  std::vector<uint8_t> empty = encode_sparse_file({});
  EXPECT_EQ(empty, std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(validate_sparse_file(empty)->empty());
}

TEST(SparseFile, RepeatedTermKeepsTheLaterEntry) {
  // The first entry owns posting 0, so the surviving one starts at 1 and covers 1 and 2.
  std::vector<uint8_t> file = raw_sparse(2, {{5, 1}, {5, 2}}, 3);
  std::optional<SparseDirectory> dir = validate_sparse_file(file);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->at(5), (SparseDirEntry{1, 2}));
}

TEST(SparseFile, MalformedImages) {
  std::vector<uint8_t> good = raw_sparse(2, {{1, 2}, {3, 1}}, 3);
  ASSERT_TRUE(validate_sparse_file(good).has_value());
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // With T = 2^61, 8T wraps to 0 and the 8-byte image would seem to fit if the range were not
  // tested first. Three claimed terms need 32 bytes, but that image has 24.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"one byte long", longer},
      {"shorter than 8 bytes", std::vector<uint8_t>(7, 0)},
      {"directory past the end", raw_sparse(3, {{1, 0}, {2, 0}}, 0)},
      {"8T overflows", raw_sparse(uint64_t{1} << 61, {}, 0)},
      {"T = 2^64 - 1", raw_sparse(UINT64_MAX, {}, 0)},
      {"counts claim more postings", raw_sparse(1, {{1, 0xFFFFFFFF}}, 1)},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(validate_sparse_file(bytes).has_value()) << name;
  }
  EXPECT_EQ(sparse_malformed_message("/d/s1"),
            "sparse.bin at /d/s1 is malformed — ignoring (sparse search degraded)");
}

}  // namespace
}  // namespace korvane::storage
