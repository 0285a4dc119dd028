// The flat data files of a segment's main rows, indexed by slot: codes.bin, metas.bin,
// orig.bin, origscale.bin, ids.bin with ids_off.bin, and idhash.bin. Writers produce their
// bytes (written through write_recorded); readers map them and check them as open requires.
// Layouts: docs/formats.md, sections named after each file.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/residency.h"

namespace korvane::storage {

using platform::FileSystem;
using platform::MappedFile;
using platform::Path;

inline constexpr size_t kRowFactorsBytes = 16;  // metas.bin: four f32 per row
inline constexpr size_t kOrigScaleBytes = 8;    // origscale.bin record
inline constexpr size_t kIdHashRecordBytes = 12;

// a * b, or UINT64_MAX when the product does not fit (no real file has that size).
uint64_t saturating_mul(uint64_t a, uint64_t b);

// Expected sizes of the per-row files for n main rows.
inline uint64_t codes_file_bytes(uint64_t n, uint64_t n_bits, uint64_t words_per_plane) {
  return saturating_mul(saturating_mul(saturating_mul(n, n_bits), words_per_plane), 8);
}
inline uint64_t metas_file_bytes(uint64_t n) { return saturating_mul(n, kRowFactorsBytes); }
inline uint64_t orig_file_bytes(uint64_t n, uint64_t dim) { return saturating_mul(n, dim); }
inline uint64_t origscale_file_bytes(uint64_t n) { return saturating_mul(n, kOrigScaleBytes); }

// "corrupt index: {name} is {actual} bytes, expected {expected}"
Error file_size_error(std::string_view name, uint64_t actual, uint64_t expected);

// Maps dir/name with its residency class and checks that it holds exactly `expected_bytes`.
// Map failures (including a missing file) are returned as they are.
[[nodiscard]] Result<MappedFile> map_sized_file(FileSystem& fs, const Path& dir,
                                                std::string_view name, Residency residency,
                                                uint64_t expected_bytes);

// --- origscale.bin ----------------------------------------------------------------------

// One row's re-rank scale record.
struct OrigScale {
  uint32_t sum_sq = 0;     // sum over the row of (b - 128)^2
  uint8_t scale_exp = 0;   // E + 128; the row scale is 2^(max(scale_exp, 2) - 128)
  bool operator==(const OrigScale&) const = default;
};

std::vector<uint8_t> encode_origscale(std::span<const OrigScale> rows);
// Record `slot` of a checked origscale.bin image (slot < size / 8).
inline OrigScale origscale_at(std::span<const uint8_t> file, uint64_t slot) {
  OrigScale r;
  std::memcpy(&r.sum_sq, file.data() + slot * kOrigScaleBytes, 4);
  r.scale_exp = file[slot * kOrigScaleBytes + 4];
  return r;
}
// 2^(max(scale_exp, 2) - 128) as a float (subnormal or zero for the smallest exponents).
float origscale_scale(uint8_t scale_exp);

// --- ids.bin and ids_off.bin ------------------------------------------------------------

struct EncodedIds {
  std::vector<uint8_t> ids_bin;      // the ids' bytes back to back
  std::vector<uint8_t> ids_off_bin;  // n + 1 u64 offsets
};
EncodedIds encode_ids(std::span<const std::string> ids);

// The mapped ids of a segment's main rows.
class IdsFiles {
 public:
  // Maps ids.bin and ids_off.bin (cold). Returns nullopt when either cannot be mapped or
  // ids_off.bin is not exactly (n + 1) x 8 bytes: the ids then come from the manifest. With the
  // right size, the first offset must be 0 and the last the size of ids.bin, else
  // "corrupt index: ids_off.bin offsets inconsistent".
  [[nodiscard]] static Result<std::optional<IdsFiles>> open(FileSystem& fs, const Path& dir,
                                                            uint64_t n);
  // Wraps already-mapped files, applying the same checks.
  [[nodiscard]] static Result<std::optional<IdsFiles>> from_maps(MappedFile ids, MappedFile off,
                                                                 uint64_t n);

  uint64_t count() const { return n_; }
  uint64_t offset(uint64_t i) const {
    uint64_t v;
    std::memcpy(&v, off_.data() + 8 * i, 8);
    return v;
  }
  // Id of `slot` (< count()). An inner span that runs backwards or past ids.bin reads as the
  // empty id rather than outside the map; check_spans() rejects such files up front.
  std::string_view id(uint64_t slot) const {
    const uint64_t begin = offset(slot);
    const uint64_t end = offset(slot + 1);
    if (begin > end || end > ids_.size()) return {};
    return {reinterpret_cast<const char*>(ids_.data()) + begin, static_cast<size_t>(end - begin)};
  }
  // Every span runs forwards and ends inside ids.bin, else
  // "corrupt index: ids_off.bin offsets are out of range — refusing to open".
  [[nodiscard]] Status check_spans() const;
  // Drops the pages a scan of the ids made resident (see MappedFile::drop_resident_pages).
  void drop_resident_pages() const {
    ids_.drop_resident_pages();
    off_.drop_resident_pages();
  }

 private:
  IdsFiles(MappedFile ids, MappedFile off, uint64_t n)
      : ids_(std::move(ids)), off_(std::move(off)), n_(n) {}
  MappedFile ids_;
  MappedFile off_;
  uint64_t n_;
};

// --- idhash.bin -------------------------------------------------------------------------

struct IdHashBuild {
  std::vector<uint8_t> bytes;  // the idhash.bin image: (hash, slot) records sorted by hash
  bool has_duplicate = false;  // some id occurs twice
};
IdHashBuild build_idhash(std::span<const std::string> ids);
IdHashBuild build_idhash(std::span<const std::string_view> ids);

// The persisted id hash table of a segment's main rows.
class IdHashFile {
 public:
  enum class Check { kOk, kWrongLength, kEndpoints, kRecords };
  // Size 12 x n (both may be 0); with n > 0 the last hash is not below the first and the first
  // and last slots are below n (kEndpoints otherwise); and every record is in hash order and
  // names a distinct slot below n (kRecords otherwise): a damaged record in the middle would
  // make the binary search miss live ids.
  static Check check(std::span<const uint8_t> file, uint64_t n);

  // Maps dir/idhash.bin (cold). nullopt when it cannot be mapped, or when it fails check(): then
  // writes "Korvane: idhash.bin at {dir} wrong length — rebuilding id map from ids",
  // "... endpoints inconsistent — ..." or "... records out of order or out of range — ..." to
  // standard error. The caller rebuilds the id map.
  static std::optional<IdHashFile> open(FileSystem& fs, const Path& dir, uint64_t n);
  // Wraps an already-mapped file that passed check().
  explicit IdHashFile(MappedFile file) : file_(std::move(file)) {}
  void drop_resident_pages() const { file_.drop_resident_pages(); }

  uint64_t size() const { return file_.size() / kIdHashRecordBytes; }
  uint64_t hash_at(uint64_t i) const {
    uint64_t h;
    std::memcpy(&h, file_.data() + i * kIdHashRecordBytes, 8);
    return h;
  }
  // May be >= n in a damaged file whose endpoints passed; callers check before use.
  uint32_t slot_at(uint64_t i) const {
    uint32_t s;
    std::memcpy(&s, file_.data() + i * kIdHashRecordBytes + 8, 4);
    return s;
  }
  // The records [first, last) whose hash equals `hash` (binary search; empty when none).
  std::pair<uint64_t, uint64_t> equal_range(uint64_t hash) const;

 private:
  MappedFile file_;
};

}  // namespace korvane::storage
