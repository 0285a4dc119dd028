// SegmentWriter: the one writer of a segment directory's files, fed by bulk build, compact,
// rebuild (through build_segment) and merge. Rows are streamed into the per-row data files
// through buffered writers; the remaining files follow in a fixed order with manifest.bin
// last, so a directory is an index only once everything it names is on disk.
//
// Invariants:
//  1. A directory holds manifest.bin only when every file of its version is complete and
//     durable: create() removes a manifest.bin that a previous version left in the directory
//     (and syncs the directory) before any data file is touched, and finish() writes
//     manifest.bin last, after every other file has been flushed to stable storage and the
//     directory itself synced. Until then the directory is not an index, so the data files
//     are written under their own names (no temporary and rename each) and their flushes
//     run on background threads (FileSyncs) while the next files are produced; finish()
//     waits for every one of them and fails, writing no manifest, when any failed.
//  2. Every data file's CRC-32 is the CRC of exactly the bytes handed to it: streamed files
//     accumulate it as their bytes pass the buffer and record it when the file is flushed;
//     whole files record it as they are written (write_recorded).
//  3. A new version never inherits a log: wal.bin, delta.bin, deleted.bin and
//     wal.corrupt.bin of whatever the directory held are removed before crcs.bin and
//     manifest.bin are written; a removal that fails fails the write.
//  4. The files are written in one fixed order (below), whatever the caller, so crash
//     behaviour is the same for build, compact, rebuild and merge.
//
// Order, and what a crash right after each step leaves in the directory:
//   1. create dir, remove old manifest.bin   no manifest: not an index (staging is discarded
//                                            by recovery; a merge's `out` does not open)
//   2. stream codes.bin, metas.bin, orig.bin, origscale.bin, num_<k>.bin, str_<j>.bin,
//      meta.bin; close_rows() writes out their buffers in that order
//      and hands them to the background flushes                         same
//   3. meta_off.bin, ids.bin, ids_off.bin, idhash.bin, sparse.bin      same
//   4. remove wal.bin, delta.bin, deleted.bin, wal.corrupt.bin          same
//   5. crcs.bin, format.bin, generation (a temporary, renamed after step 6's wait)   same
//   6. wait for every file's flush; sync the directory, then its parent same
//   7. manifest.bin (temporary, flush, rename, directory sync)          a complete version
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index {

// Files of a previous state of a directory that a fresh version must not inherit.
inline constexpr std::string_view kLogFiles[] = {"wal.bin", "delta.bin", "deleted.bin",
                                                 "wal.corrupt.bin"};

// Buffer of each streamed file: large enough that writes cost few system calls per
// megabyte, small enough that a writer with many column files stays a few megabytes.
inline constexpr size_t kStreamBufferBytes = 256 * 1024;
// Written bytes between two writeback hints of a streamed file.
inline constexpr uint64_t kWritebackBytes = 1 << 20;

// Flushes finished files to stable storage on background threads and closes them. The
// device's waits then overlap the work that produces the next files, and flushes issued
// together share the file system's journal commits instead of queueing one behind another.
// wait() joins them all and reports the first failure in hand-over order; the destructor
// waits too, so no flush outlives the writer. A thread that cannot start flushes inline.
class FileSyncs {
 public:
  FileSyncs() = default;
  FileSyncs(const FileSyncs&) = delete;
  FileSyncs& operator=(const FileSyncs&) = delete;
  ~FileSyncs();

  // Flushes (fdatasync) and closes `file` in the background.
  void add(std::unique_ptr<platform::WritableFile> file);
  // Blocks until every flush handed over has returned; the first failure, else OK.
  [[nodiscard]] Status wait();

 private:
  // Flushes running at once; the rest queue behind the oldest.
  static constexpr size_t kMaxThreads = 8;
  struct Job;
  void join_one();

  std::vector<std::unique_ptr<Job>> jobs_;  // in hand-over order
  size_t joined_ = 0;                       // jobs_[0, joined_) have returned
};

// A file written front to back through a fixed buffer, its CRC-32 accumulated over each
// buffer as it is written (one pass over bytes that are hot in cache, never per value).
class StreamedFile {
 public:
  StreamedFile(std::string name, std::unique_ptr<platform::WritableFile> file);
  const std::string& name() const { return name_; }
  // Appends `bytes`; large appends bypass the buffer. Returns the write error.
  [[nodiscard]] Status append(std::span<const uint8_t> bytes);
  template <typename T>
  [[nodiscard]] Status append_value(const T& value) {
    return append({reinterpret_cast<const uint8_t*>(&value), sizeof(T)});
  }
  uint64_t size() const { return size_; }
  // The CRC of the bytes written so far; complete (over every appended byte) after close().
  uint32_t crc() const { return crc_; }
  // Writes what is buffered and hands the file to `syncs`, which flushes it to stable
  // storage and closes it.
  [[nodiscard]] Status close(FileSyncs& syncs);

 private:
  Status drain();
  void note_written();

  std::string name_;
  std::unique_ptr<platform::WritableFile> file_;
  std::vector<uint8_t> buffer_;
  uint64_t size_ = 0;    // bytes appended (buffered or written)
  uint64_t hinted_ = 0;  // size_ at the last writeback hint
  uint32_t crc_ = 0;
};

// Which per-row files a version has.
struct RowFileLayout {
  bool row_scales = true;      // origscale.bin
  size_t numeric_columns = 0;  // num_0.bin ..
  size_t string_columns = 0;   // str_0.bin ..
};

class SegmentWriter {
 public:
  // Creates `dir` and its missing parents, removes a manifest.bin left there (step 1) and
  // opens the streamed files of `layout` (created or truncated).
  [[nodiscard]] static Result<std::unique_ptr<SegmentWriter>> create(platform::FileSystem& fs,
                                                                     const platform::Path& dir,
                                                                     const RowFileLayout& layout);

  const platform::Path& dir() const { return dir_; }

  // The streamed files; valid until close_rows().
  StreamedFile& codes() { return *codes_; }
  StreamedFile& metas() { return *metas_; }
  StreamedFile& orig() { return *orig_; }
  StreamedFile& origscale() { return *origscale_; }  // only with layout.row_scales
  StreamedFile& numeric_column(size_t k) { return *numbers_[k]; }
  StreamedFile& string_column(size_t j) { return *strings_[j]; }
  StreamedFile& meta() { return *meta_; }

  // Step 2: writes out every streamed file's buffer in the fixed order, recording each CRC,
  // and hands the files to the background flushes.
  [[nodiscard]] Status close_rows();

  // Step 3, each written whole with its CRC recorded and flushed in the background; call in
  // this order.
  [[nodiscard]] Status write_meta_offsets(std::span<const uint64_t> offsets);
  [[nodiscard]] Status write_meta_offsets_bytes(std::span<const uint8_t> bytes);
  // ids.bin and ids_off.bin from the ids in slot order.
  [[nodiscard]] Status write_ids(std::span<const std::string> ids);
  [[nodiscard]] Status write_ids(std::span<const std::string_view> ids);
  [[nodiscard]] Status write_idhash(std::span<const uint8_t> bytes);
  [[nodiscard]] Status write_sparse(std::span<const uint8_t> bytes);

  // Steps 4 to 7: removes the log files, writes crcs.bin, format.bin (`format_version`) and
  // generation, waits for every flush, syncs the directory and its parent, and writes
  // manifest.bin last.
  [[nodiscard]] Status finish(uint32_t format_version, uint64_t generation,
                              const storage::Manifest& manifest);

  // Removes every data file written so far (the writer is not used afterwards).
  void abandon();

  const storage::CrcMap& recorded() const { return recorder_.crcs; }

 private:
  SegmentWriter(platform::FileSystem& fs, platform::Path dir);
  Result<std::unique_ptr<StreamedFile>> open_stream(std::string name);
  // Writes `bytes` as dir/name, records its CRC and hands it to the background flushes.
  Status write_whole(std::string_view name, std::span<const uint8_t> bytes);
  // The same without recording a CRC.
  Status write_file(std::string_view name, std::span<const uint8_t> bytes);

  platform::FileSystem& fs_;
  platform::Path dir_;
  storage::CrcRecorder recorder_;
  FileSyncs syncs_;
  std::unique_ptr<StreamedFile> codes_, metas_, orig_, origscale_, meta_;
  std::vector<std::unique_ptr<StreamedFile>> numbers_, strings_;
};

// Creates `dir` and every missing parent, each flushed into its parent directory.
[[nodiscard]] Status create_dirs(platform::FileSystem& fs, const platform::Path& dir);

}  // namespace korvane::index
