// Atomic writes through the file-system seam (docs/formats.md, "Atomic writes").
//
// Invariants:
//   1. The target path only ever changes by rename(2) of a complete, flushed temporary file,
//      so a crash at any step leaves either the old or the new content under the target.
//   2. The temporary file is never removed here: after a failure it is left for the recovery
//      sweep, which removes every "*writing.tmp" of a directory.
// Steps and what a crash after each leaves: create/write (old target, partial temp), flush
// (old target, complete temp), rename (new target for readers; a power loss may still bring
// the old one back), directory flush (new target, durable).
#include "ivf_rabitq/storage/atomic_write.h"

#include <vector>

#include "ivf_rabitq/storage/crc32.h"

namespace korvane::storage {

Path temp_path_for(const Path& target) {
  Path tmp = target;
  tmp.replace_extension("writing.tmp");
  return tmp;
}

Status atomic_write(FileSystem& fs, const Path& path, std::span<const uint8_t> bytes) {
  const Path tmp = temp_path_for(path);
  {
    KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> file,
                             fs.open_writable(tmp, /*append=*/false));
    KORVANE_RETURN_IF_ERROR(file->append(bytes));
    KORVANE_RETURN_IF_ERROR(file->sync());
    KORVANE_RETURN_IF_ERROR(file->close());
  }
  KORVANE_RETURN_IF_ERROR(fs.rename(tmp, path));
  // The rename is atomic for readers, but only a flush of the directory makes it survive a
  // power loss: until then the old name may come back. A caller that is told the write
  // succeeded relies on that, so a failed directory flush fails the write (the target then
  // already shows the new content to readers).
  return fs.sync_dir(path.has_parent_path() ? path.parent_path() : Path("."));
}

Status write_recorded(FileSystem& fs, CrcRecorder& recorder, std::string_view name,
                      std::span<const uint8_t> bytes) {
  recorder.crcs[std::string(name)] = crc32(bytes);
  return atomic_write(fs, recorder.dir / name, bytes);
}

Result<uint32_t> file_crc(FileSystem& fs, const Path& path, std::span<uint8_t> buffer) {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::ReadableFile> file, fs.open_readable(path));
  uint32_t crc = 0;
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(size_t got, file->read(buffer.data(), buffer.size()));
    if (got == 0) break;
    crc = crc32_extend(crc, buffer.data(), got);
  }
  return crc;
}

Result<uint32_t> file_crc(FileSystem& fs, const Path& path) {
  std::vector<uint8_t> buffer(kFileCrcChunkBytes);
  return file_crc(fs, path, buffer);
}

}  // namespace korvane::storage
