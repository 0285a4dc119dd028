// Sparse postings of main and delta rows (docs/formats.md, "sparse.bin").
#include "ivf_rabitq/sparse/postings.h"

#include <mutex>

#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/storage/residency.h"

namespace korvane::sparse {

std::vector<uint8_t> write_sparse(const PostingsByTerm& postings) {
  return storage::encode_sparse_file(postings);
}

std::optional<SparseFile> open_sparse(platform::MappedFile file, const platform::Path& dir) {
  std::optional<storage::SparseDirectory> directory = storage::validate_sparse_file(file.bytes());
  if (!directory) {
    log_warning(storage::sparse_malformed_message(dir));
    return std::nullopt;
  }
  return SparseFile{std::move(file), std::move(*directory)};
}

std::span<const SparsePosting> MainPostings::main_postings(uint32_t term) const {
  if (file_) {
    auto it = file_->directory.find(term);
    if (it == file_->directory.end()) return {};
    return storage::sparse_postings_at(file_->file.bytes(), it->second);
  }
  auto it = legacy_.find(term);
  if (it == legacy_.end()) return {};
  return it->second;
}

MainPostings load_main_postings(platform::FileSystem& fs, const platform::Path& dir,
                                const storage::InlinePostings& legacy) {
  Result<platform::MappedFile> file =
      storage::map_segment_file(fs, dir / "sparse.bin", storage::Residency::kCold);
  if (file.ok()) {
    if (std::optional<SparseFile> sparse = open_sparse(std::move(file).value(), dir)) {
      return MainPostings(std::move(*sparse));
    }
  }
  return MainPostings(legacy);
}

void DeltaPostings::append_delta_sparse(uint32_t row, std::span<const SparseTerm> pairs) {
  std::unique_lock lock(mu_);
  for (const SparseTerm& pair : pairs) map_[pair.term].push_back({row, pair.weight});
}

void DeltaPostings::append_delta_rows(const storage::Delta& delta) {
  std::unique_lock lock(mu_);
  for (size_t r = 0; r < delta.sparse.size(); ++r) {
    for (const SparseTerm& pair : delta.sparse[r]) {
      map_[pair.term].push_back({static_cast<uint32_t>(r), pair.weight});
    }
  }
}

std::vector<SparsePosting> DeltaPostings::delta_postings(uint32_t term) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(term);
  return it == map_.end() ? std::vector<SparsePosting>() : it->second;
}

void DeltaPostings::clear() {
  std::unique_lock lock(mu_);
  map_.clear();
}

}  // namespace korvane::sparse
