// sparse.bin validation: a file either is refused or every directory entry's postings lie
// inside it (ASan checks each read).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ivf_rabitq/storage/sparse_file.h"

using namespace korvane::storage;

volatile uint32_t g_touched;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Mapped files are page-aligned; give the validator the same alignment.
  std::vector<uint64_t> aligned((size + 7) / 8);
  if (size != 0) std::memcpy(aligned.data(), data, size);
  std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(aligned.data()), size);
  auto dir = validate_sparse_file(file);
  if (!dir) return 0;
  // Entries never reach past the postings area: a term listed twice keeps one range, so the
  // ranges kept add up to at most the postings the file holds.
  uint64_t n_terms;
  std::memcpy(&n_terms, file.data(), 8);
  const uint64_t n_postings = (size - 8 - 8 * n_terms) / 8;
  uint64_t visited = 0;
  for (const auto& [term, entry] : *dir) {
    if (entry.first + entry.count > n_postings) std::abort();
    for (const SparsePosting& p : sparse_postings_at(file, entry)) {
      g_touched = p.slot;  // read every posting, so ASan sees any read outside the file
      ++visited;
    }
  }
  if (visited > n_postings || dir->size() > n_terms) std::abort();
  return 0;
}
