// The segment writer; invariants and crash table: segment_writer.h.
#include "ivf_rabitq/index/segment_writer.h"

#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/metadata/metadata_files.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/crc32.h"

namespace korvane::index {

using platform::FileSystem;
using platform::Path;

Status create_dirs(FileSystem& fs, const Path& dir) {
  std::vector<Path> missing;
  for (Path p = dir; !p.empty() && !fs.exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Each new level is made durable in its parent: a file flushed inside a directory whose
  // own entry never reached the disk is lost with it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    KORVANE_RETURN_IF_ERROR(fs.create_dir(*it));
    const Path parent = it->parent_path();
    KORVANE_RETURN_IF_ERROR(fs.sync_dir(parent.empty() ? Path(".") : parent));
  }
  return Status();
}

struct FileSyncs::Job {
  std::unique_ptr<platform::WritableFile> file;
  Status status;
  std::thread thread;  // not joinable when the flush ran inline

  void run() {
    status = file->sync();
    Status closed = file->close();
    if (status.ok()) status = std::move(closed);
    file.reset();
  }
};

FileSyncs::~FileSyncs() { (void)wait(); }

void FileSyncs::add(std::unique_ptr<platform::WritableFile> file) {
  if (jobs_.size() - joined_ >= kMaxThreads) join_one();
  Job& job = *jobs_.emplace_back(std::make_unique<Job>());
  job.file = std::move(file);
  try {
    job.thread = std::thread([&job] { job.run(); });
  } catch (const std::system_error&) {
    job.run();
  }
}

void FileSyncs::join_one() {
  Job& job = *jobs_[joined_++];
  if (job.thread.joinable()) job.thread.join();
}

Status FileSyncs::wait() {
  while (joined_ < jobs_.size()) join_one();
  Status first;
  for (const std::unique_ptr<Job>& job : jobs_) {
    if (!job->status.ok()) {
      first = job->status;
      break;
    }
  }
  jobs_.clear();
  joined_ = 0;
  return first;
}

StreamedFile::StreamedFile(std::string name, std::unique_ptr<platform::WritableFile> file)
    : name_(std::move(name)), file_(std::move(file)) {
  buffer_.reserve(kStreamBufferBytes);
}

Status StreamedFile::drain() {
  if (buffer_.empty()) return Status();
  crc_ = storage::crc32_extend(crc_, buffer_.data(), buffer_.size());
  Status written = file_->append(buffer_);
  buffer_.clear();
  if (written.ok()) note_written();
  return written;
}

void StreamedFile::note_written() {
  // The device starts on each megabyte while the next ones are produced, instead of all of
  // them waiting for close()'s sync.
  if (size_ - hinted_ >= kWritebackBytes) {
    file_->start_writeback();
    hinted_ = size_;
  }
}

Status StreamedFile::append(std::span<const uint8_t> bytes) {
  size_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kStreamBufferBytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return Status();
  }
  KORVANE_RETURN_IF_ERROR(drain());
  if (bytes.size() >= kStreamBufferBytes) {
    crc_ = storage::crc32_extend(crc_, bytes.data(), bytes.size());
    KORVANE_RETURN_IF_ERROR(file_->append(bytes));
    note_written();
    return Status();
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return Status();
}

Status StreamedFile::close(FileSyncs& syncs) {
  KORVANE_RETURN_IF_ERROR(drain());
  file_->start_writeback();
  syncs.add(std::move(file_));
  return Status();
}

SegmentWriter::SegmentWriter(FileSystem& fs, Path dir)
    : fs_(fs), dir_(std::move(dir)), recorder_{dir_, {}} {}

Result<std::unique_ptr<StreamedFile>> SegmentWriter::open_stream(std::string name) {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> file,
                           fs_.open_writable(dir_ / name, /*append=*/false));
  return std::make_unique<StreamedFile>(std::move(name), std::move(file));
}

Result<std::unique_ptr<SegmentWriter>> SegmentWriter::create(FileSystem& fs, const Path& dir,
                                                             const RowFileLayout& layout) {
  KORVANE_RETURN_IF_ERROR(create_dirs(fs, dir));
  // Invariant 1: from here on the directory is not an index until finish().
  const Path manifest = dir / "manifest.bin";
  if (fs.exists(manifest)) {
    Status removed = fs.remove_file(manifest);
    if (!removed.ok() && !removed.error().is_not_found()) return std::move(removed).error();
    KORVANE_RETURN_IF_ERROR(fs.sync_dir(dir));
  }
  std::unique_ptr<SegmentWriter> w(new SegmentWriter(fs, dir));
  KORVANE_ASSIGN_OR_RETURN(w->codes_, w->open_stream("codes.bin"));
  KORVANE_ASSIGN_OR_RETURN(w->metas_, w->open_stream("metas.bin"));
  KORVANE_ASSIGN_OR_RETURN(w->orig_, w->open_stream("orig.bin"));
  if (layout.row_scales) {
    KORVANE_ASSIGN_OR_RETURN(w->origscale_, w->open_stream("origscale.bin"));
  }
  for (size_t k = 0; k < layout.numeric_columns; ++k) {
    KORVANE_ASSIGN_OR_RETURN(
        w->numbers_.emplace_back(),
        w->open_stream(metadata::numeric_column_file_name(static_cast<uint32_t>(k))));
  }
  for (size_t j = 0; j < layout.string_columns; ++j) {
    KORVANE_ASSIGN_OR_RETURN(
        w->strings_.emplace_back(),
        w->open_stream(metadata::string_column_file_name(static_cast<uint32_t>(j))));
  }
  KORVANE_ASSIGN_OR_RETURN(w->meta_, w->open_stream(std::string(metadata::kMetaTextsFile)));
  return w;
}

Status SegmentWriter::close_rows() {
  auto close_one = [&](std::unique_ptr<StreamedFile>& file) -> Status {
    if (!file) return Status();
    KORVANE_RETURN_IF_ERROR(file->close(syncs_));
    recorder_.crcs[file->name()] = file->crc();
    file.reset();
    return Status();
  };
  KORVANE_RETURN_IF_ERROR(close_one(codes_));
  KORVANE_RETURN_IF_ERROR(close_one(metas_));
  KORVANE_RETURN_IF_ERROR(close_one(orig_));
  KORVANE_RETURN_IF_ERROR(close_one(origscale_));
  for (auto& file : numbers_) KORVANE_RETURN_IF_ERROR(close_one(file));
  for (auto& file : strings_) KORVANE_RETURN_IF_ERROR(close_one(file));
  KORVANE_RETURN_IF_ERROR(close_one(meta_));
  numbers_.clear();
  strings_.clear();
  return Status();
}

Status SegmentWriter::write_whole(std::string_view name, std::span<const uint8_t> bytes) {
  recorder_.crcs[std::string(name)] = storage::crc32(bytes);
  return write_file(name, bytes);
}

Status SegmentWriter::write_file(std::string_view name, std::span<const uint8_t> bytes) {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> file,
                           fs_.open_writable(dir_ / name, /*append=*/false));
  KORVANE_RETURN_IF_ERROR(file->append(bytes));
  file->start_writeback();
  syncs_.add(std::move(file));
  return Status();
}

Status SegmentWriter::write_meta_offsets(std::span<const uint64_t> offsets) {
  return write_meta_offsets_bytes(
      {reinterpret_cast<const uint8_t*>(offsets.data()), offsets.size_bytes()});
}

Status SegmentWriter::write_meta_offsets_bytes(std::span<const uint8_t> bytes) {
  return write_whole(metadata::kMetaOffsetsFile, bytes);
}

Status SegmentWriter::write_ids(std::span<const std::string> ids) {
  storage::EncodedIds encoded = storage::encode_ids(ids);
  KORVANE_RETURN_IF_ERROR(write_whole("ids.bin", encoded.ids_bin));
  return write_whole("ids_off.bin", encoded.ids_off_bin);
}

Status SegmentWriter::write_ids(std::span<const std::string_view> ids) {
  // The layout of storage::encode_ids: the bytes back to back, then n + 1 u64 offsets.
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets(ids.size() + 1, 0);
  size_t total = 0;
  for (std::string_view id : ids) total += id.size();
  bytes.reserve(total);
  for (size_t s = 0; s < ids.size(); ++s) {
    bytes.insert(bytes.end(), ids[s].begin(), ids[s].end());
    offsets[s + 1] = bytes.size();
  }
  KORVANE_RETURN_IF_ERROR(write_whole("ids.bin", bytes));
  return write_whole(
      "ids_off.bin",
      {reinterpret_cast<const uint8_t*>(offsets.data()), offsets.size() * sizeof(uint64_t)});
}

Status SegmentWriter::write_idhash(std::span<const uint8_t> bytes) {
  return write_whole("idhash.bin", bytes);
}

Status SegmentWriter::write_sparse(std::span<const uint8_t> bytes) {
  return write_whole("sparse.bin", bytes);
}

Status SegmentWriter::finish(uint32_t format_version, uint64_t generation,
                             const storage::Manifest& manifest) {
  // Invariant 3: a log left in the directory would be replayed over the new rows.
  for (std::string_view name : kLogFiles) {
    const Path path = dir_ / name;
    if (!fs_.exists(path)) continue;
    Status removed = fs_.remove_file(path);
    if (!removed.ok() && !removed.error().is_not_found()) return removed;
  }
  // These three carry no checksum of their own.
  KORVANE_RETURN_IF_ERROR(write_file("crcs.bin", storage::encode_crcs_file(recorder_.crcs)));
  KORVANE_RETURN_IF_ERROR(write_file("format.bin", storage::encode_format_file(format_version)));
  uint8_t generation_bytes[8];
  std::memcpy(generation_bytes, &generation, 8);
  // Handles in other processes read the generation without the exclusive lock (a merge's
  // `out` may be in use), so it changes by a rename, never by rewriting the file in place: a
  // reader sees the old number or the new one, never a short file read as 0.
  const Path generation_tmp = storage::temp_path_for(dir_ / "generation");
  KORVANE_RETURN_IF_ERROR(write_file(generation_tmp.filename().string(), generation_bytes));
  // Every file's data, then the directory's entries (the files' names, the removals above),
  // then the directory's own entry in its parent must be durable before manifest.bin, which
  // stays the last step: a failure leaves no index behind.
  KORVANE_RETURN_IF_ERROR(syncs_.wait());
  KORVANE_RETURN_IF_ERROR(fs_.rename(generation_tmp, dir_ / "generation"));
  KORVANE_RETURN_IF_ERROR(fs_.sync_dir(dir_));
  KORVANE_RETURN_IF_ERROR(sync_parent_dir(fs_, dir_));
  Status written = storage::atomic_write(fs_, dir_ / "manifest.bin",
                                         storage::encode_manifest_file(manifest));
  // A manifest whose directory flush failed is visible but may vanish at a power loss; the
  // caller is told the write failed, so the directory must not look like an index either.
  if (!written.ok()) (void)fs_.remove_file(dir_ / "manifest.bin");
  return written;
}

void SegmentWriter::abandon() {
  (void)syncs_.wait();
  codes_.reset();
  metas_.reset();
  orig_.reset();
  origscale_.reset();
  meta_.reset();
  numbers_.clear();
  strings_.clear();
  for (const auto& [name, crc] : recorder_.crcs) (void)fs_.remove_file(dir_ / name);
  recorder_.crcs.clear();
}

}  // namespace korvane::index
