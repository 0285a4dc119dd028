// sparse.bin (docs/formats.md, "sparse.bin").
#include "ivf_rabitq/storage/sparse_file.h"

#include <algorithm>
#include <cstring>

#include "ivf_rabitq/base/strings.h"

namespace korvane::storage {

// Sizes the buffer in a first pass, then fills it with two cursors, dir for the 8-byte entries and
// body for the postings. Two terms with 3 and 1 postings take 8 + 16 + 32 = 56 bytes.
std::vector<uint8_t> encode_sparse_file(const PostingsByTerm& postings) {
  std::vector<uint32_t> terms;
  terms.reserve(postings.size());
  size_t total = 0;
  for (const auto& [term, list] : postings) {
    terms.push_back(term);
    total += list.size();
  }
  // Map iteration order is unspecified; sorting makes the term order depend on the contents alone.
  std::sort(terms.begin(), terms.end());
  const uint64_t n_terms = terms.size();
  std::vector<uint8_t> out(8 + 8 * terms.size() + 8 * total);
  std::memcpy(out.data(), &n_terms, 8);
  uint8_t* dir = out.data() + 8;
  uint8_t* body = dir + 8 * terms.size();
  for (uint32_t term : terms) {
    const std::vector<SparsePosting>& list = postings.at(term);
    const uint32_t count = static_cast<uint32_t>(list.size());
    std::memcpy(dir, &term, 4);
    std::memcpy(dir + 4, &count, 4);
    dir += 8;
    // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
    if (!list.empty()) std::memcpy(body, list.data(), 8 * list.size());
    body += 8 * list.size();
  }
  return out;
}

std::optional<SparseDirectory> validate_sparse_file(std::span<const uint8_t> file) {
  const uint64_t size = file.size();
  if (size < 8) return std::nullopt;
  uint64_t n_terms;
  std::memcpy(&n_terms, file.data(), 8);
  // The first test keeps 8 + 8 * n_terms from wrapping; the second puts the whole directory inside
  // the file, so the loops below can read it unchecked.
  if (n_terms > (UINT64_MAX - 8) / 8 || 8 + 8 * n_terms > size) return std::nullopt;
  uint64_t n_postings = 0;
  for (uint64_t i = 0; i < n_terms; ++i) {
    uint32_t count;
    std::memcpy(&count, file.data() + 8 + 8 * i + 4, 4);
    if (n_postings > UINT64_MAX - count) return std::nullopt;
    n_postings += count;
  }
  const uint64_t body = size - 8 - 8 * n_terms;
  // Dividing first keeps 8 * n_postings from overflowing.
  if (n_postings > body / 8 || 8 * n_postings != body) return std::nullopt;

  SparseDirectory directory;
  directory.reserve(static_cast<size_t>(n_terms));
  uint64_t first = 0;
  for (uint64_t i = 0; i < n_terms; ++i) {
    uint32_t term, count;
    std::memcpy(&term, file.data() + 8 + 8 * i, 4);
    std::memcpy(&count, file.data() + 8 + 8 * i + 4, 4);
    // Advancing first even for a repeated term keeps later entries aligned with their postings.
    directory.insert_or_assign(term, SparseDirEntry{first, count});
    first += count;
  }
  return directory;
}

// Does no bounds checks: file must be the image that entry was validated from. The span borrows
// its bytes, so they must outlive it.
std::span<const SparsePosting> sparse_postings_at(std::span<const uint8_t> file,
                                                  const SparseDirEntry& entry) {
  const uint64_t n_terms = [&] {
    uint64_t t;
    std::memcpy(&t, file.data(), 8);
    return t;
  }();
  const uint8_t* body = file.data() + 8 + 8 * n_terms;
  // Postings start on an 8-byte boundary of the file, and mappings are page-aligned.
  return {reinterpret_cast<const SparsePosting*>(body + 8 * entry.first), entry.count};
}

std::string sparse_malformed_message(const platform::Path& dir) {
  return str_cat("sparse.bin at ", dir.string(), " is malformed — ignoring (sparse search degraded)");
}

}  // namespace korvane::storage
