// Atomic single-file replacement, the recorder of data-file checksums, and streaming file
// checksums. Every file of a segment is written through atomic_write (docs/formats.md,
// "Atomic writes").
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::storage {

using platform::FileSystem;
using platform::Path;

// File name -> CRC-32 of the file's whole content; the body of crcs.bin.
using CrcMap = std::map<std::string, uint32_t>;

inline constexpr size_t kFileCrcChunkBytes = 64 * 1024;

// The temporary sibling a write goes through: the extension replaced by "writing.tmp"
// (manifest.bin -> manifest.writing.tmp), or ".writing.tmp" appended to a name without one
// (generation -> generation.writing.tmp).
Path temp_path_for(const Path& target);

// Writes `bytes` to the temporary sibling, flushes it to stable storage, closes it, renames it
// over `path` and flushes the directory. A failure while creating, writing, flushing or
// renaming returns that OS error; `path` then keeps its old content and the temporary file is
// left behind for recovery to remove. A failure of the directory flush is returned too: readers
// then see the new content, but a power loss may bring the old one back. Readers see the old
// or the new file, never a mix.
[[nodiscard]] Status atomic_write(FileSystem& fs, const Path& path, std::span<const uint8_t> bytes);

// The checksums of the data files one writing operation produces; written out as crcs.bin
// after the last data file. Belongs to a single operation; not thread-safe.
struct CrcRecorder {
  Path dir;
  CrcMap crcs;
};

// Records crc32(bytes) under `name` (replacing an earlier entry) and atomic_writes
// recorder.dir / name. The entry is recorded before the write, as the file's intended content.
[[nodiscard]] Status write_recorded(FileSystem& fs, CrcRecorder& recorder, std::string_view name,
                                    std::span<const uint8_t> bytes);

// CRC-32 of the whole file, streamed through `buffer` (one buffer can serve many files, so
// checking needs no memory proportional to file size). Returns the open or read error.
[[nodiscard]] Result<uint32_t> file_crc(FileSystem& fs, const Path& path,
                                        std::span<uint8_t> buffer);
// The same with its own 64 KiB buffer.
[[nodiscard]] Result<uint32_t> file_crc(FileSystem& fs, const Path& path);

}  // namespace korvane::storage
