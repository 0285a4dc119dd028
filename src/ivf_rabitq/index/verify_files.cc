// Checksum verification of recorded data files: the full re-read and open's bounded check.
#include "ivf_rabitq/index/verify_files.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/storage/crc32.h"

namespace korvane::index {

IntegrityReport verify_recorded_files(platform::FileSystem& fs, const platform::Path& dir,
                                      const storage::CrcMap& recorded) {
  IntegrityReport report;
  if (recorded.empty()) {
    report.messages.emplace_back(kNoRecordedChecksums);
    return report;
  }
  // One buffer for every file: memory use does not grow with file sizes.
  std::vector<uint8_t> buffer(storage::kFileCrcChunkBytes, 0);
  for (const auto& [name, want] : recorded) {  // CrcMap is ordered by name bytes
    Result<uint32_t> got = storage::file_crc(fs, dir / name, buffer);
    if (!got.ok()) {
      report.messages.push_back(str_cat(name, ": unreadable (", got.error().message(), ")"));
    } else if (*got != want) {
      report.messages.push_back(
          str_cat(name, ": checksum mismatch (got ", hex8(*got), ", want ", hex8(want), ")"));
    }
  }
  report.ok = report.messages.empty();
  return report;
}

bool verified_at_open(std::string_view name) {
  return name == "ids.bin" || name == "orig.bin" || name == "codes.bin" ||
         name == "metas.bin" || name == "ids_off.bin" || name == "origscale.bin" ||
         name.starts_with("num_") || name.starts_with("str_");
}

Status verify_at_open(platform::FileSystem& fs, const platform::Path& dir,
                      const storage::CrcMap& recorded, uint64_t max_bytes) {
  // The files are mapped rather than read: the pages are in the page cache already on a warm
  // open (the state maps most of these files too), so a map costs no copy. The checksums are
  // computed over fixed-size chunks in parallel and combined in order, then the files are
  // judged in name order, so the first failure reported does not depend on the threads.
  struct Checked {
    std::string_view name;
    uint32_t want = 0;
    platform::MappedFile map;
    std::vector<uint32_t> chunk_crcs;
  };
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<Checked> files;
  struct Chunk {
    size_t file;
    size_t index;
  };
  std::vector<Chunk> chunks;
  for (const auto& [name, want] : recorded) {
    if (!verified_at_open(name)) continue;
    const platform::Path path = dir / name;
    Result<platform::FileStat> stat = fs.stat(path);
    if (!stat.ok()) {
      return Error::corrupt(
          {}, str_cat("recorded file ", name, " is unreadable (", stat.error().message(), ")"));
    }
    // Larger files are left to verify_integrity, so that opening big segments stays cheap.
    if (stat->size_bytes > max_bytes) continue;
    Result<platform::MappedFile> map = fs.map_file(path, /*prefault=*/false);
    if (!map.ok()) {
      return Error::corrupt(name, str_cat("unreadable (", map.error().message(), ")"));
    }
    Checked& file = files.emplace_back();
    file.name = name;
    file.want = want;
    file.map = std::move(*map);
    const size_t n_chunks = (file.map.size() + kChunk - 1) / kChunk;
    file.chunk_crcs.assign(n_chunks, 0);
    for (size_t c = 0; c < n_chunks; ++c) chunks.push_back({files.size() - 1, c});
  }
  parallel_for(chunks.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Checked& file = files[chunks[i].file];
      const size_t offset = chunks[i].index * kChunk;
      const size_t len = std::min(kChunk, file.map.size() - offset);
      file.chunk_crcs[chunks[i].index] = storage::crc32(file.map.bytes().subspan(offset, len));
    }
  });
  for (const Checked& file : files) {
    uint32_t got = 0;
    for (size_t c = 0; c < file.chunk_crcs.size(); ++c) {
      const size_t offset = c * kChunk;
      got = storage::crc32_combine(got, file.chunk_crcs[c],
                                   std::min(kChunk, file.map.size() - offset));
    }
    if (got != file.want) {
      return Error::corrupt(file.name,
                            str_cat("content CRC mismatch (got ", hex8(got), ", want ",
                                    hex8(file.want),
                                    ") — at-rest bit-rot; refusing to serve wrong results"));
    }
  }
  return Status();
}

}  // namespace korvane::index
