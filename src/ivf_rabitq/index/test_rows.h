// Test helpers shared by the build and maintenance tests: a scratch directory (tmpfs when the
// machine has one) and seeded rows with mixed metadata and sparse terms.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::index::test {

using platform::Path;
using storage::SparseTerm;

inline platform::FileSystem& real_fs() { return platform::default_file_system(); }

// A scratch directory on tmpfs when the machine has one: the crash loops sync hundreds of
// files, which costs milliseconds each on a disk and nothing in memory.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = std::string(real_fs().exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                          "/korvane-test-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const Path& path() const { return path_; }

 private:
  Path path_;
};

inline std::vector<uint8_t> read_bytes(const Path& path) {
  auto bytes = real_fs().read_file(path);
  EXPECT_TRUE(bytes.ok()) << path << ": " << bytes.error().message();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

inline std::set<std::string> list(const Path& dir) {
  auto names = real_fs().list_dir(dir);
  if (!names.ok()) return {};
  return {names->begin(), names->end()};
}

// Seeded rows around a few centres, so clusters are uneven and input order is mixed.
struct Rows {
  uint64_t dim = 0;
  std::vector<float> vectors;
  std::vector<std::string> ids;
  std::vector<std::string> meta_texts;  // raw (non-canonical) JSON
  std::vector<std::vector<SparseTerm>> sparse;

  uint64_t n() const { return ids.size(); }
};

inline Rows make_rows(size_t n, size_t dim, uint64_t seed) {
  Rows r;
  r.dim = dim;
  uint64_t x = seed | 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto unit = [&] { return static_cast<float>(next() % 20001) / 10000.0f - 1.0f; };
  for (size_t i = 0; i < n; ++i) {
    const float centre = static_cast<float>(next() % 4) * 5.0f;
    for (size_t j = 0; j < dim; ++j) r.vectors.push_back(centre + unit());
    r.ids.push_back("row-" + std::to_string(i));
    // Mixed kinds: "k" is a number in some rows and a string in others; "skipme" is skipped.
    if (i % 5 == 0) {
      r.meta_texts.push_back("null");
    } else if (i % 3 == 0) {
      r.meta_texts.push_back("{ \"k\": \"s" + std::to_string(i % 4) + "\", \"b\": true }");
    } else {
      r.meta_texts.push_back("{\"skipme\": 1, \"k\": " + std::to_string(i) + "}");
    }
    std::vector<SparseTerm> terms;
    for (uint32_t t = 0; t < i % 3; ++t) {
      terms.push_back({static_cast<uint32_t>(next() % 7), static_cast<float>(i) + 0.5f});
    }
    r.sparse.push_back(terms);
  }
  return r;
}

}  // namespace korvane::index::test
