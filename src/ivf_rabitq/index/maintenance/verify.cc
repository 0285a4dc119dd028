// Checksum verification of recorded data files: verify_integrity and open's bounded check.
#include "ivf_rabitq/index/maintenance/verify.h"

#include <memory>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/dir_lock.h"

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

Result<IntegrityReport> verify_integrity(IndexHandle& handle) {
  platform::FileSystem& fs = handle.fs();
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::LockFile> lock,
                           open_lock_file(fs, handle.path()));
  // Shared: writers may go on, but no checkpoint, compact or rebuild replaces the files
  // while they are read.
  KORVANE_RETURN_IF_ERROR(lock->lock_shared());
  KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<IvfIndex> state, handle.index_for_write());
  return verify_recorded_files(fs, state->dir, state->recorded_crcs);
}

bool verified_at_open(std::string_view name) {
  return name == "ids.bin" || name == "orig.bin" || name == "codes.bin" ||
         name == "metas.bin" || name == "ids_off.bin" || name == "origscale.bin" ||
         name.starts_with("num_") || name.starts_with("str_");
}

Status verify_at_open(platform::FileSystem& fs, const platform::Path& dir,
                      const storage::CrcMap& recorded, uint64_t max_bytes) {
  std::vector<uint8_t> buffer;
  for (const auto& [name, want] : recorded) {
    if (!verified_at_open(name)) continue;
    const platform::Path path = dir / name;
    Result<platform::FileStat> stat = fs.stat(path);
    if (!stat.ok()) {
      return Error::invalid_data(str_cat("corrupt index: recorded file ", name,
                                         " is unreadable (", stat.error().message(), ")"));
    }
    // Larger files are left to verify_integrity, so that opening big segments stays cheap.
    if (stat->size_bytes > max_bytes) continue;
    if (buffer.empty()) buffer.resize(storage::kFileCrcChunkBytes);
    Result<uint32_t> got = storage::file_crc(fs, path, buffer);
    if (!got.ok()) {
      return Error::invalid_data(
          str_cat("corrupt index: ", name, " unreadable (", got.error().message(), ")"));
    }
    if (*got != want) {
      return Error::invalid_data(str_cat("corrupt index: ", name, " content CRC mismatch (got ",
                                         hex8(*got), ", want ", hex8(want),
                                         ") — at-rest bit-rot; refusing to serve wrong results"));
    }
  }
  return Status();
}

}  // namespace korvane::index
