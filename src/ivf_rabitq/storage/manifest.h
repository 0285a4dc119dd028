// The segment's header files: format.bin (on-disk format version), manifest.bin (the
// Manifest record), crcs.bin (recorded data-file checksums) and generation. Layouts:
// docs/formats.md, sections "format.bin", "manifest.bin", "Manifest", "crcs.bin",
// "generation".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/column_def.h"
#include "ivf_rabitq/storage/record_codec.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::storage {

// The format version every build, rebuild and merge writes, and the newest one readable.
inline constexpr uint32_t kCurrentFormatVersion = 3;

// Term -> (slot, weight) pairs: the oldest layout of the main rows' sparse postings, kept
// inside the manifest. Written empty; read only when sparse.bin is absent or ignored.
using InlinePostings = std::unordered_map<uint32_t, std::vector<SparsePosting>>;

// The 16 fields of manifest.bin's record, in encoding order.
struct Manifest {
  uint64_t dim = 0;
  uint64_t pad = 0;
  uint64_t words_per_plane = 0;
  uint64_t n_bits = 0;
  uint64_t n_clusters = 0;
  uint64_t n = 0;  // main rows
  uint64_t seed = 0;
  float quant_scale = 0.0f;
  std::vector<float> centroids;    // n_clusters x dim, centroid-major, unrotated
  std::vector<uint32_t> offsets;   // n_clusters + 1 cluster start slots
  std::vector<std::string> ids;    // legacy ids; empty whenever ids.bin exists
  std::vector<ColumnDef> columns;  // typed metadata columns
  InlinePostings inline_sparse;
  std::vector<float> pca_mean;        // dim values, or empty
  std::vector<float> pca_components;  // 3 x dim values, component-major, or empty
  uint64_t fit_count = 0;

  bool operator==(const Manifest&) const = default;
};

// One ColumnDef: name (string), is_numeric (bool), dict (map of string to u32; a repeated
// key keeps the later code).
void put_column_def(ByteWriter& out, const ColumnDef& column);
[[nodiscard]] Status get_column_def(ByteReader& in, ColumnDef& column);

std::vector<uint8_t> encode_manifest(const Manifest& manifest);
// Decodes all 16 fields; bytes after the last field are ignored. Errors carry the record
// decoder's text alone (e.g. "io error: unexpected end of file").
[[nodiscard]] Result<Manifest> decode_manifest(std::span<const uint8_t> payload);

// The structural checks open applies once it knows where the ids come from: offsets of
// length k + 1 starting at 0, ending at n and never decreasing; k x dim centroids; the legacy
// id list empty when ids come from ids.bin, else n long; dim >= 1; k >= 1; 1 <= n_bits <= 8;
// words_per_plane x 64 == pad.
bool manifest_structure_ok(const Manifest& manifest, bool ids_from_files);
// "corrupt index: manifest structure inconsistent (offsets/centroids/ids)"
Error manifest_structure_error();

// --- format.bin -------------------------------------------------------------------------

// The 12 bytes of format.bin for `version`.
std::vector<uint8_t> encode_format_file(uint32_t version);
// Checks format.bin's bytes; `dir` only names the directory in the newer-version message.
// A stored 0 reads as 1.
[[nodiscard]] Result<uint32_t> decode_format_file(std::span<const uint8_t> file, const Path& dir);
// The on-disk format version of `dir`: 1 when format.bin is missing; any other read failure
// is returned as it is.
[[nodiscard]] Result<uint32_t> read_format_version(FileSystem& fs, const Path& dir);

// --- manifest.bin -----------------------------------------------------------------------

std::vector<uint8_t> encode_manifest_file(const Manifest& manifest);
[[nodiscard]] Result<Manifest> decode_manifest_file(std::span<const uint8_t> file);
// Reads and checks dir/manifest.bin; a read failure (including a missing file) is returned.
[[nodiscard]] Result<Manifest> read_manifest(FileSystem& fs, const Path& dir);

// --- crcs.bin ---------------------------------------------------------------------------

std::vector<uint8_t> encode_crcs_payload(const CrcMap& crcs);
std::vector<uint8_t> encode_crcs_file(const CrcMap& crcs);
// Decodes the map; a repeated name keeps the later value.
[[nodiscard]] Result<CrcMap> decode_crcs_payload(std::span<const uint8_t> payload);
[[nodiscard]] Result<CrcMap> decode_crcs_file(std::span<const uint8_t> file);
// The recorded checksums of `dir`: empty when crcs.bin is missing (a segment written before
// checksums existed); any other read failure is returned.
[[nodiscard]] Result<CrcMap> read_crcs(FileSystem& fs, const Path& dir);
// Writes recorder.crcs as recorder.dir/crcs.bin.
[[nodiscard]] Status write_crcs(FileSystem& fs, const CrcRecorder& recorder);

// --- generation -------------------------------------------------------------------------

// The u64 in dir/generation. A missing file, or one of fewer than 8 bytes, reads as 0; bytes
// after the first 8 are ignored. A file that exists but cannot be read is an error (kIo,
// "generation file at {dir} is unreadable ({os error})"): taking it for 0 would let a
// checkpoint write a generation other handles already hold, so they would never reopen.
[[nodiscard]] Result<uint64_t> read_generation(FileSystem& fs, const Path& dir);
// Replaces dir/generation atomically.
[[nodiscard]] Status write_generation_file(FileSystem& fs, const Path& dir, uint64_t generation);

}  // namespace korvane::storage
