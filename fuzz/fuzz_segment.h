// A small valid segment for the directory-level fuzz targets: built once per process with the
// real build into a scratch directory, its files kept in memory, and copied into a working
// directory that each input then damages. Header-only; fuzz targets are single files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ivf_rabitq/index/build.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::fuzz {

inline constexpr uint64_t kDim = 6;
inline constexpr size_t kRows = 24;

struct Segment {
  std::filesystem::path scratch;  // holds "seg" (the working copy)
  std::map<std::string, std::vector<uint8_t>> files;
};

inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                                ("korvane-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  // Removed when the process ends normally (a crash keeps it for inspection).
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_root(), ignored);
    }
  } cleanup;
  (void)cleanup;
  return root;
}

// Builds the segment once: rows with ids, vectors in a few groups, metadata with numbers,
// strings and booleans (numeric and string columns), and sparse terms on some rows.
inline const Segment& segment() {
  static const Segment seg = [] {
    Segment out;
    out.scratch = scratch_root();
    const std::filesystem::path built = out.scratch / "built";
    std::filesystem::remove_all(built);
    std::vector<float> vectors;
    std::vector<std::string> ids;
    std::vector<metadata::JsonValue> values;
    std::vector<std::string> texts;
    std::vector<std::vector<storage::SparseTerm>> sparse;
    for (size_t i = 0; i < kRows; ++i) {
      ids.push_back("id" + std::to_string(i));
      for (uint64_t j = 0; j < kDim; ++j) {
        vectors.push_back(static_cast<float>((i % 3) * 4) + 0.1f * static_cast<float>(i + j));
      }
      const std::string text = "{\"n\":" + std::to_string(i) + ",\"s\":\"v" +
                               std::to_string(i % 4) + "\",\"b\":" +
                               (i % 2 ? "true" : "false") + "}";
      values.push_back(*metadata::parse_json(text));
      texts.push_back(metadata::canonical_json(values.back()));
      sparse.push_back({{static_cast<uint32_t>(i % 5), 0.5f}});
    }
    index::SegmentInputs in;
    in.vectors = vectors;
    in.n = kRows;
    in.dim = kDim;
    in.ids = ids;
    in.metadata = values;
    in.metadata_texts = texts;
    in.sparse = sparse;
    in.n_clusters = 3;
    platform::FileSystem& fs = platform::default_file_system();
    if (!index::build_segment(fs, built, in).ok()) std::abort();
    for (const auto& entry : std::filesystem::directory_iterator(built)) {
      out.files[entry.path().filename().string()] = *fs.read_file(entry.path());
    }
    return out;
  }();
  return seg;
}

// Writes `files` as a fresh working directory and returns its path.
inline std::filesystem::path write_working_copy(
    const std::map<std::string, std::vector<uint8_t>>& files) {
  const std::filesystem::path dir = segment().scratch / "seg";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  platform::FileSystem& fs = platform::default_file_system();
  for (const auto& [name, bytes] : files) {
    auto file = fs.open_writable(dir / name, /*append=*/false);
    if (!file.ok() || !(*file)->append(bytes).ok()) std::abort();
  }
  return dir;
}

}  // namespace korvane::fuzz
