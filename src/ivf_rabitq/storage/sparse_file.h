// sparse.bin, the main rows' sparse postings: a term directory then each term's (slot, weight)
// postings. Layout: docs/formats.md, "sparse.bin".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::storage {

// Term -> its postings, in the order the writer gathered them.
using PostingsByTerm = std::unordered_map<uint32_t, std::vector<SparsePosting>>;

// Where a term's postings sit in sparse.bin: posting indices [first, first + count).
struct SparseDirEntry {
  uint64_t first = 0;
  uint32_t count = 0;
  bool operator==(const SparseDirEntry&) const = default;
};
using SparseDirectory = std::unordered_map<uint32_t, SparseDirEntry>;

// The bytes of sparse.bin: terms ascending, each term's postings in the given order.
// `postings` must not hold empty lists of more than 2^32 - 1 postings per term.
std::vector<uint8_t> encode_sparse_file(const PostingsByTerm& postings);

// Validates a sparse.bin image and builds its directory; nullopt when it is malformed (shorter
// than 8 bytes, a directory that does not fit, counts whose sum overflows, or a size other
// than 8 + 8T + 8P). A term listed twice keeps the later entry. The directory holds one entry
// per 8 bytes of file at most, so hostile counts never size an allocation.
std::optional<SparseDirectory> validate_sparse_file(std::span<const uint8_t> file);

// The postings [first, first + count) of a validated image.
std::span<const SparsePosting> sparse_postings_at(std::span<const uint8_t> file,
                                                  const SparseDirEntry& entry);

// "sparse.bin at {dir} is malformed — ignoring (sparse search degraded)"; the caller logs it.
std::string sparse_malformed_message(const platform::Path& dir);

}  // namespace korvane::storage
