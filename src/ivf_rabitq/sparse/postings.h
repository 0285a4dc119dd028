// The sparse postings of a segment: the main rows' postings (sparse.bin, or the legacy map
// inside the manifest) and the delta rows' inverted map. File layout: docs/formats.md,
// "sparse.bin".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/sparse/block_max_postings.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/storage/sparse_file.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::sparse {

using storage::PostingsByTerm;
using storage::SparsePosting;
using storage::SparseTerm;

// The bytes of sparse.bin for postings gathered by a writer (build, compact, rebuild, merge):
// terms ascending, each term's postings in the gathered order.
std::vector<uint8_t> write_sparse(const PostingsByTerm& postings);

// A validated, mapped sparse.bin with its term directory. Immutable.
struct SparseFile {
  platform::MappedFile file;
  storage::SparseDirectory directory;
};

// Validates a mapped sparse.bin. A malformed file yields nullopt after writing
// "Korvane: sparse.bin at {dir} is malformed — ignoring (sparse search degraded)" to standard
// error; the open goes on with the manifest's legacy postings.
std::optional<SparseFile> open_sparse(platform::MappedFile file, const platform::Path& dir);

// The main rows' postings: from sparse.bin, or from the manifest's legacy map when the file is
// absent or ignored. Immutable once built, so readers need no lock. Postings are returned as
// stored: a slot at or beyond the main row count may appear in a damaged file, and readers
// skip such postings.
class MainPostings {
 public:
  MainPostings() = default;
  explicit MainPostings(SparseFile file) : file_(std::move(file)) {}
  explicit MainPostings(storage::InlinePostings legacy) : legacy_(std::move(legacy)) {}

  // The (slot, weight) pairs of `term`, empty when the term is unknown. Valid while this
  // object lives.
  std::span<const SparsePosting> main_postings(uint32_t term) const;
  bool uses_file() const { return file_.has_value(); }
  // The slot-sorted, range-bounded form of each term's postings that the sparse top-k
  // reads, built on first use (block_max_postings.h). Shared by copies of this object.
  PreparedTermCache& prepared() const { return *prepared_; }
  // Calls fn(term, postings) once per term: sparse.bin's directory entries in file order (a
  // term listed twice only at the entry that the directory kept), or the manifest's map in
  // its own order. For reading every main row's pairs back in one pass.
  void for_each_term(
      const std::function<void(uint32_t, std::span<const SparsePosting>)>& fn) const;

 private:
  std::optional<SparseFile> file_;
  storage::InlinePostings legacy_;
  std::shared_ptr<PreparedTermCache> prepared_ = std::make_shared<PreparedTermCache>();
};

// Maps dir/sparse.bin (cold) and validates it; when it is absent, cannot be mapped or is
// malformed (logged as open_sparse does), falls back to `legacy`.
MainPostings load_main_postings(platform::FileSystem& fs, const platform::Path& dir,
                                const storage::InlinePostings& legacy);

// The delta rows' inverted map: term -> (delta row number, weight), delta row r standing for
// slot n + r. Thread-safe: writers take the lock exclusively, readers shared.
class DeltaPostings {
 public:
  // Appends each pair (t, w) of delta row `row`, in the given order, as (row, w) to t's list;
  // a term repeated within the row gets two entries.
  void append_delta_sparse(uint32_t row, std::span<const SparseTerm> pairs);
  // Appends every row of `delta` in delta order (the open of a state with delta rows).
  void append_delta_rows(const storage::Delta& delta);
  // A copy of the pairs of `term`, empty when unknown.
  std::vector<SparsePosting> delta_postings(uint32_t term) const;
  // Calls fn(const SparsePosting&) for each pair of `term` under the shared lock.
  template <typename Fn>
  void for_each_delta_posting(uint32_t term, Fn&& fn) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(term);
    if (it == map_.end()) return;
    for (const SparsePosting& p : it->second) fn(p);
  }
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::vector<SparsePosting>> map_;
};

}  // namespace korvane::sparse
