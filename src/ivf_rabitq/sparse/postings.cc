// Sparse postings of main and delta rows (docs/formats.md, "sparse.bin").
#include "ivf_rabitq/sparse/postings.h"

#include <cstring>
#include <mutex>

#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/storage/residency.h"

namespace korvane::sparse {

std::vector<uint8_t> write_sparse(const PostingsByTerm& postings) {
  return storage::encode_sparse_file(postings);
}

std::optional<SparseFile> open_sparse(platform::MappedFile file, const platform::Path& dir) {
  // The bytes are checked before the file is moved into the result, so a SparseFile returned from
  // here carries a directory that passed validation.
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

void MainPostings::for_each_term(
    const std::function<void(uint32_t, std::span<const SparsePosting>)>& fn) const {
  // Without a file there is one list per term in the map, so no duplicate check is needed on this
  // path.
  if (!file_) {
    for (const auto& [term, postings] : legacy_) fn(term, postings);
    return;
  }
  // The directory map lost the file's order; walk the validated file's directory itself and
  // keep each term's entry only where the map kept it (the later of two).
  const std::span<const uint8_t> bytes = file_->file.bytes();
  uint64_t terms = 0;
  std::memcpy(&terms, bytes.data(), 8);
  // Index of the current entry's first posting, counted over all terms: an entry holds only a term
  // and a count, so its start is the sum of the counts before it.
  uint64_t first = 0;
  for (uint64_t i = 0; i < terms; ++i) {
    uint32_t term = 0;
    uint32_t count = 0;
    // Entry i follows the 8-byte term count: the term at byte 8 + 8i, its posting count at 12 +
    // 8i.
    std::memcpy(&term, bytes.data() + 8 + 8 * i, 4);
    std::memcpy(&count, bytes.data() + 12 + 8 * i, 4);
    auto it = file_->directory.find(term);
    // With entries (5, 2), (7, 1), (5, 4) the starts are 0, 2 and 3; the map kept start 3, count 4
    // for term 5, so the first entry is passed over.
    if (it != file_->directory.end() && it->second.first == first && it->second.count == count) {
      fn(term, storage::sparse_postings_at(bytes, it->second));
    }
    // Passed-over entries advance the start too, or the later entries would no longer match the
    // map.
    first += count;
  }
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
  // Reached both when mapping failed and when open_sparse refused the file.
  return MainPostings(legacy);
}

void DeltaPostings::append_delta_sparse(uint32_t row, std::span<const SparseTerm> pairs) {
  std::unique_lock lock(mu_);
  for (const SparseTerm& pair : pairs) map_[pair.term].push_back({row, pair.weight});
}

void DeltaPostings::append_delta_rows(const storage::Delta& delta) {
  // One exclusive lock spans the whole delta, so readers see none of its rows or all of them. Rows
  // are numbered from 0 on each call, so a second call would add to the same row numbers.
  std::unique_lock lock(mu_);
  for (size_t r = 0; r < delta.sparse.size(); ++r) {
    for (const SparseTerm& pair : delta.sparse[r]) {
      map_[pair.term].push_back({static_cast<uint32_t>(r), pair.weight});
    }
  }
}

std::vector<SparsePosting> DeltaPostings::delta_postings(uint32_t term) const {
  // The list is copied under the lock, because a later append may reallocate it.
  std::shared_lock lock(mu_);
  auto it = map_.find(term);
  return it == map_.end() ? std::vector<SparsePosting>() : it->second;
}

void DeltaPostings::clear() {
  std::unique_lock lock(mu_);
  map_.clear();
}

}  // namespace korvane::sparse
