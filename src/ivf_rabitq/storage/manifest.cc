// format.bin, manifest.bin, crcs.bin and generation (docs/formats.md: "format.bin",
// "manifest.bin", "Manifest", "ColumnDef", "crcs.bin", "generation").
#include "ivf_rabitq/storage/manifest.h"

#include <cstring>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/framed_file.h"

namespace korvane::storage {

namespace {

// An 8-byte frame header (magic and checksum) followed by the 4-byte version.
constexpr size_t kFormatFileBytes = 12;

}  // namespace

// The entry count goes out before the entries because nothing marks the end of the dictionary.
// get_column_def reads the same fields in the same order, so the two must change together.
void put_column_def(ByteWriter& out, const ColumnDef& column) {
  out.put_string(column.name);
  out.put_bool(column.is_numeric);
  out.put_len(column.dict.size());
  for (const auto& [key, code] : column.dict) {
    out.put_string(key);
    out.put_u32(code);
  }
}

// Decodes into the caller's object as it goes, so after an error the column may be partly filled
// and must not be used.
Status get_column_def(ByteReader& in, ColumnDef& column) {
  KORVANE_RETURN_IF_ERROR(in.get_string(column.name));
  KORVANE_ASSIGN_OR_RETURN(column.is_numeric, in.get_bool());
  KORVANE_ASSIGN_OR_RETURN(uint64_t count, in.get_len());
  // The caller may pass a column that was used before; its old entries must not mix with the
  // decoded ones.
  column.dict.clear();
  ByteReader::reserve_for(column.dict, count, 48);
  std::string key;
  // The first failed read ends the decode, so a count that outruns the input gives an error and
  // not a shorter dictionary.
  for (uint64_t i = 0; i < count; ++i) {
    KORVANE_RETURN_IF_ERROR(in.get_string(key));
    KORVANE_ASSIGN_OR_RETURN(uint32_t code, in.get_u32());
    column.dict.insert_or_assign(key, code);  // a repeated key keeps the later value
  }
  return {};
}

// The record carries no field tags: position alone says which field a value belongs to. A change
// in order or type here needs the same change in decode_manifest.
std::vector<uint8_t> encode_manifest(const Manifest& m) {
  // Only a size estimate, at 4 bytes for each centroid value and offset: 6 centroid values and 3
  // offsets give 64 + 36 = 100. Ids, columns and postings are not counted.
  ByteWriter out(64 + 4 * (m.centroids.size() + m.offsets.size()));
  out.put_u64(m.dim);
  out.put_u64(m.pad);
  out.put_u64(m.words_per_plane);
  out.put_u64(m.n_bits);
  out.put_u64(m.n_clusters);
  out.put_u64(m.n);
  out.put_u64(m.seed);
  out.put_f32(m.quant_scale);
  out.put_seq(m.centroids);
  out.put_seq(m.offsets);
  out.put_len(m.ids.size());
  for (const std::string& id : m.ids) out.put_string(id);
  out.put_len(m.columns.size());
  for (const ColumnDef& column : m.columns) put_column_def(out, column);
  out.put_len(m.inline_sparse.size());
  // An unordered_map has no fixed iteration order, so equal manifests can encode to different
  // bytes. Compare decoded manifests, not their encodings.
  for (const auto& [term, postings] : m.inline_sparse) {
    out.put_u32(term);
    out.put_seq(postings);
  }
  out.put_seq(m.pca_mean);
  out.put_seq(m.pca_components);
  out.put_u64(m.fit_count);
  return std::move(out).take();
}

// Reads the fields strictly in sequence and stops at the first error. It does not compare fields
// with each other; manifest_structure_ok does that once the source of the ids is known.
Result<Manifest> decode_manifest(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  Manifest m;
  KORVANE_ASSIGN_OR_RETURN(m.dim, in.get_u64());
  KORVANE_ASSIGN_OR_RETURN(m.pad, in.get_u64());
  KORVANE_ASSIGN_OR_RETURN(m.words_per_plane, in.get_u64());
  KORVANE_ASSIGN_OR_RETURN(m.n_bits, in.get_u64());
  KORVANE_ASSIGN_OR_RETURN(m.n_clusters, in.get_u64());
  KORVANE_ASSIGN_OR_RETURN(m.n, in.get_u64());
  KORVANE_ASSIGN_OR_RETURN(m.seed, in.get_u64());
  KORVANE_ASSIGN_OR_RETURN(m.quant_scale, in.get_f32());
  KORVANE_RETURN_IF_ERROR(in.get_seq(m.centroids));
  KORVANE_RETURN_IF_ERROR(in.get_seq(m.offsets));

  KORVANE_ASSIGN_OR_RETURN(uint64_t n_ids, in.get_len());
  ByteReader::reserve_for(m.ids, n_ids, sizeof(std::string));
  for (uint64_t i = 0; i < n_ids; ++i) {
    // The element is appended first and filled in place. If the read fails, the half-built
    // manifest is dropped with it.
    KORVANE_RETURN_IF_ERROR(in.get_string(m.ids.emplace_back()));
  }

  KORVANE_ASSIGN_OR_RETURN(uint64_t n_columns, in.get_len());
  ByteReader::reserve_for(m.columns, n_columns, sizeof(ColumnDef));
  for (uint64_t i = 0; i < n_columns; ++i) {
    KORVANE_RETURN_IF_ERROR(get_column_def(in, m.columns.emplace_back()));
  }

  KORVANE_ASSIGN_OR_RETURN(uint64_t n_terms, in.get_len());
  ByteReader::reserve_for(m.inline_sparse, n_terms, 48);
  std::vector<SparsePosting> postings;
  for (uint64_t i = 0; i < n_terms; ++i) {
    KORVANE_ASSIGN_OR_RETURN(uint32_t term, in.get_u32());
    KORVANE_RETURN_IF_ERROR(in.get_seq(postings));
    // A repeated term keeps the later postings.
    m.inline_sparse.insert_or_assign(term, std::move(postings));
    // The vector was just moved from, so its contents are unspecified until clear() makes it empty
    // for the next term.
    postings.clear();
  }

  KORVANE_RETURN_IF_ERROR(in.get_seq(m.pca_mean));
  KORVANE_RETURN_IF_ERROR(in.get_seq(m.pca_components));
  KORVANE_ASSIGN_OR_RETURN(m.fit_count, in.get_u64());
  return m;
}

// The order of the checks matters: k is known to be non-zero before it is used as a divisor, and
// the length of offsets is known before its first and last entries are read.
bool manifest_structure_ok(const Manifest& m, bool ids_from_files) {
  const uint64_t k = m.n_clusters;
  if (m.dim == 0 || k == 0) return false;
  if (m.n_bits < 1 || m.n_bits > 8) return false;
  // words_per_plane * 64 == pad, without letting the product wrap.
  if (m.words_per_plane > UINT64_MAX / 64 || m.words_per_plane * 64 != m.pad) return false;
  // With k at UINT64_MAX, k + 1 would wrap to 0 and match an empty list. Past this line offsets
  // has at least two entries, so front() and back() are valid.
  if (k == UINT64_MAX || m.offsets.size() != k + 1) return false;
  // Dividing first keeps the product from wrapping. With k = 2 the limit is 2^63 - 1; a dim of
  // 2^63 would otherwise multiply to 0 and match an empty centroid list.
  if (m.dim > UINT64_MAX / k || m.centroids.size() != k * m.dim) return false;
  if (ids_from_files ? !m.ids.empty() : m.ids.size() != m.n) return false;
  if (m.offsets.front() != 0 || m.offsets.back() != m.n) return false;
  // With the ends fixed at 0 and n, rising order keeps every offset within the rows. Equal
  // neighbours are allowed and mean an empty cluster; {0, 1, 3} gives cluster 0 one slot and
  // cluster 1 two.
  for (size_t c = 0; c + 1 < m.offsets.size(); ++c) {
    if (m.offsets[c + 1] < m.offsets[c]) return false;
  }
  return true;
}

Error manifest_structure_error() {
  return Error::corrupt({}, "manifest structure inconsistent (offsets/centroids/ids)");
}

// --- format.bin -------------------------------------------------------------------------

std::vector<uint8_t> encode_format_file(uint32_t version) {
  uint8_t payload[4];
  // Stored in the machine's own byte order; decode_format_file copies it back the same way.
  std::memcpy(payload, &version, 4);
  return frame_payload(kFormatMagic, payload);
}

Result<uint32_t> decode_format_file(std::span<const uint8_t> file, const Path& dir) {
  // The length must match exactly, so a longer file fails too. This also guarantees the four
  // payload bytes that are copied out below.
  if (file.size() != kFormatFileBytes) {
    return Error::corrupt("format.bin", "bad header (truncated/tampered version marker)");
  }
  Unframed framed = unframe_payload(file, kFormatMagic);
  if (framed.fault == FrameFault::kHeader) {
    return Error::corrupt("format.bin", "bad header (truncated/tampered version marker)");
  }
  if (framed.fault == FrameFault::kChecksum) {
    return Error::corrupt("format.bin", "checksum mismatch");
  }
  uint32_t version;
  std::memcpy(&version, framed.payload.data(), 4);
  // Tested after the checksum, so a damaged version number is reported as corruption and not as an
  // index from a newer release.
  if (version > kCurrentFormatVersion) {
    return Error::invalid_data(str_cat("index at ", dir.string(),
                                       " was written by a newer Korvane (on-disk format v",
                                       version, " > supported v", kCurrentFormatVersion,
                                       "); upgrade Korvane to open it"));
  }
  return version == 0 ? 1u : version;
}

Result<uint32_t> read_format_version(FileSystem& fs, const Path& dir) {
  Result<std::vector<uint8_t>> file = fs.read_file(dir / "format.bin");
  if (!file.ok()) {
    if (file.error().is_not_found()) return 1u;
    return std::move(file).error();
  }
  return decode_format_file(*file, dir);
}

// --- manifest.bin -----------------------------------------------------------------------

std::vector<uint8_t> encode_manifest_file(const Manifest& manifest) {
  return frame_payload(kManifestMagic, encode_manifest(manifest));
}

Result<Manifest> decode_manifest_file(std::span<const uint8_t> file) {
  Unframed framed = unframe_payload(file, kManifestMagic);
  if (framed.fault == FrameFault::kHeader) {
    return Error::corrupt({}, "bad manifest header (missing magic)");
  }
  if (framed.fault == FrameFault::kChecksum) {
    return Error::corrupt("manifest.bin", "checksum mismatch");
  }
  // Errors from the record itself pass through without the file's name: a file holding just a
  // valid frame header gives "io error: unexpected end of file".
  return decode_manifest(framed.payload);
}

Result<Manifest> read_manifest(FileSystem& fs, const Path& dir) {
  KORVANE_ASSIGN_OR_RETURN(std::vector<uint8_t> file, fs.read_file(dir / "manifest.bin"));
  // The manifest owns its strings and vectors, so it stays valid after the file buffer is released
  // here.
  return decode_manifest_file(file);
}

// --- crcs.bin ---------------------------------------------------------------------------

std::vector<uint8_t> encode_crcs_payload(const CrcMap& crcs) {
  ByteWriter out;
  out.put_len(crcs.size());
  for (const auto& [name, crc] : crcs) {
    out.put_string(name);
    out.put_u32(crc);
  }
  return std::move(out).take();
}

std::vector<uint8_t> encode_crcs_file(const CrcMap& crcs) {
  return frame_payload(kCrcsMagic, encode_crcs_payload(crcs));
}

Result<CrcMap> decode_crcs_payload(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  KORVANE_ASSIGN_OR_RETURN(uint64_t count, in.get_len());
  CrcMap crcs;
  std::string name;
  for (uint64_t i = 0; i < count; ++i) {
    KORVANE_RETURN_IF_ERROR(in.get_string(name));
    KORVANE_ASSIGN_OR_RETURN(uint32_t crc, in.get_u32());
    crcs.insert_or_assign(name, crc);
  }
  return crcs;
}

Result<CrcMap> decode_crcs_file(std::span<const uint8_t> file) {
  Unframed framed = unframe_payload(file, kCrcsMagic);
  // A bad magic and a bad checksum share one message here, unlike in the format.bin and
  // manifest.bin decoders.
  if (framed.fault != FrameFault::kNone) {
    return Error::corrupt("crcs.bin",
                          "failed magic+CRC — refusing to open (would silently disable at-rest "
                          "CRC verification); restore from backup or run repair");
  }
  // The result is kept instead of returned by macro, so that a decode error can be wrapped in text
  // that names crcs.bin and says why opening stops.
  Result<CrcMap> crcs = decode_crcs_payload(framed.payload);
  if (!crcs.ok()) {
    return Error::corrupt("crcs.bin",
                          str_cat("body undeserializable (", crcs.error().message(),
                                  ") — refusing to open (would silently disable at-rest CRC "
                                  "verification)"));
  }
  return crcs;
}

Result<CrcMap> read_crcs(FileSystem& fs, const Path& dir) {
  Result<std::vector<uint8_t>> file = fs.read_file(dir / "crcs.bin");
  if (!file.ok()) {
    if (file.error().is_not_found()) return CrcMap{};
    return std::move(file).error();
  }
  return decode_crcs_file(*file);
}

// Writes the map as it stands now, so call it after the data files have been recorded; later
// entries need another call. atomic_write is not given the recorder, so crcs.bin does not list
// itself.
Status write_crcs(FileSystem& fs, const CrcRecorder& recorder) {
  return atomic_write(fs, recorder.dir / "crcs.bin", encode_crcs_file(recorder.crcs));
}

// --- generation -------------------------------------------------------------------------

Result<uint64_t> read_generation(FileSystem& fs, const Path& dir) {
  // Read on every write and on the throttled read path: three system calls.
  Result<std::vector<uint8_t>> file = fs.read_file_prefix(dir / "generation", 8);
  if (!file.ok()) {
    if (file.error().is_not_found()) return uint64_t{0};
    // The text is reworded to name the directory, but the OS code is carried over so that callers
    // can still tell causes apart.
    return Error::io(str_cat("generation file at ", dir.string(), " is unreadable (",
                             file.error().message(), ")"),
                     file.error().os_code());
  }
  // Must come before the copy, which reads eight bytes regardless of the file's length.
  if (file->size() < 8) return uint64_t{0};
  uint64_t generation;
  std::memcpy(&generation, file->data(), 8);
  return generation;
}

// Eight raw bytes in machine order, with no magic or checksum around them, which is why
// read_generation can copy the value straight out of a short prefix read.
Status write_generation_file(FileSystem& fs, const Path& dir, uint64_t generation) {
  uint8_t bytes[8];
  std::memcpy(bytes, &generation, 8);
  return atomic_write(fs, dir / "generation", bytes);
}

}  // namespace korvane::storage
