// Writers and mapped readers of the main-row data files (docs/formats.md: "codes.bin",
// "metas.bin", "orig.bin", "origscale.bin", "ids.bin and ids_off.bin", "idhash.bin").
#include "ivf_rabitq/storage/base_files.h"

#include <algorithm>
#include <cmath>

#include <tbb/parallel_sort.h>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"

namespace korvane::storage {

namespace {

// Sort record held in memory. Alignment typically pads it to 16 bytes, while a file record takes
// kIdHashRecordBytes (12), so records can't be copied to the file as a block.
struct HashSlot {
  uint64_t hash;
  uint32_t slot;
};

// Shared by both build_idhash overloads; id_at(s) must return a view of the id at slot s that
// stays valid for the whole call. Hashes and sorts every id, serialises the records, then looks
// for duplicates among neighbours. With n of 0 the image is empty and has_duplicate stays false.
template <typename IdAt>
IdHashBuild build_idhash_impl(size_t n, const IdAt& id_at) {
  std::vector<HashSlot> records(n);
  for (size_t s = 0; s < n; ++s) records[s] = {fnv1a64(id_at(s)), static_cast<uint32_t>(s)};
  // Sorting by (hash, slot) is a total order, so the file is the same for any thread count.
  auto by_hash_then_slot = [](const HashSlot& a, const HashSlot& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.slot < b.slot;
  };
  // Threads don't survive a fork, so a child process sorts on its own thread instead of relying on
  // TBB workers. Both branches use the same total order and give identical bytes.
  if (in_forked_child()) {
    std::sort(records.begin(), records.end(), by_hash_then_slot);
  } else {
    tbb::parallel_sort(records.begin(), records.end(), by_hash_then_slot);
  }

  IdHashBuild out;
  out.bytes.resize(n * kIdHashRecordBytes);
  for (size_t i = 0; i < n; ++i) {
    // The fields are copied one by one to leave out the struct padding: record 2 puts its hash at
    // byte 24 and its slot at byte 32.
    std::memcpy(out.bytes.data() + i * kIdHashRecordBytes, &records[i].hash, 8);
    std::memcpy(out.bytes.data() + i * kIdHashRecordBytes + 8, &records[i].slot, 4);
  }

  // Equal ids hash equally, so duplicates can only sit inside runs of equal hashes.
  std::vector<std::string_view> run_ids;
  // Each pass handles one run [i, j) of equal hashes, and the loop ends at the first duplicate
  // found. A run of one needs no string comparison.
  for (size_t i = 0; i < n && !out.has_duplicate;) {
    size_t j = i + 1;
    while (j < n && records[j].hash == records[i].hash) ++j;
    if (j - i == 2) {
      // Different ids can share a hash, so the ids themselves decide.
      out.has_duplicate = id_at(records[i].slot) == id_at(records[i + 1].slot);
    } else if (j - i > 2) {
      run_ids.clear();
      for (size_t k = i; k < j; ++k) run_ids.push_back(id_at(records[k].slot));
      // Sorting the views brings equal ids together, which avoids comparing every pair in a long
      // run.
      std::sort(run_ids.begin(), run_ids.end());
      out.has_duplicate = std::adjacent_find(run_ids.begin(), run_ids.end()) != run_ids.end();
    }
    i = j;
  }
  return out;
}

}  // namespace

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // The division tests for overflow before multiplying, and the zero test keeps it from dividing
  // by zero. For a = 2^33 and b = 2^31 the quotient is 2^31 - 1, below b, so the result saturates
  // instead of wrapping to 0.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

Error file_size_error(std::string_view name, uint64_t actual, uint64_t expected) {
  return Error::corrupt(name, str_cat("is ", actual, " bytes, expected ", expected));
}

Result<MappedFile> map_sized_file(FileSystem& fs, const Path& dir, std::string_view name,
                                  Residency residency, uint64_t expected_bytes) {
  KORVANE_ASSIGN_OR_RETURN(MappedFile file, map_segment_file(fs, dir / name, residency));
  // The match is exact, so a file with trailing bytes is rejected just like a truncated one.
  if (file.size() != expected_bytes) return file_size_error(name, file.size(), expected_bytes);
  return file;
}

// --- origscale.bin ----------------------------------------------------------------------

std::vector<uint8_t> encode_origscale(std::span<const OrigScale> rows) {
  std::vector<uint8_t> out(rows.size() * kOrigScaleBytes, 0);
  for (size_t s = 0; s < rows.size(); ++s) {
    std::memcpy(out.data() + s * kOrigScaleBytes, &rows[s].sum_sq, 4);
    out[s * kOrigScaleBytes + 4] = rows[s].scale_exp;  // bytes 5..7 stay zero
  }
  return out;
}

float origscale_scale(uint8_t scale_exp) {
  // Clamping to 2 keeps the exponent in -126..127, so the result is a normal, finite float: 0, 1
  // and 2 all give 2^-126, 128 gives 1.0 and 255 gives 2^127.
  const int e = std::max<int>(scale_exp, 2) - 128;
  return std::ldexp(1.0f, e);
}

// --- ids.bin and ids_off.bin ------------------------------------------------------------

EncodedIds encode_ids(std::span<const std::string> ids) {
  // The ids "ab", "" and "c" become the bytes "abc" with offsets 0, 2, 2, 3. Slot s spans offsets
  // s to s + 1, hence one offset more than there are ids; an empty input still writes a single
  // zero offset.
  EncodedIds out;
  size_t total = 0;
  for (const std::string& id : ids) total += id.size();
  out.ids_bin.reserve(total);
  out.ids_off_bin.resize((ids.size() + 1) * 8);
  uint64_t offset = 0;
  std::memcpy(out.ids_off_bin.data(), &offset, 8);
  for (size_t s = 0; s < ids.size(); ++s) {
    out.ids_bin.insert(out.ids_bin.end(), ids[s].begin(), ids[s].end());
    offset += ids[s].size();
    std::memcpy(out.ids_off_bin.data() + (s + 1) * 8, &offset, 8);
  }
  return out;
}

Result<std::optional<IdsFiles>> IdsFiles::from_maps(MappedFile ids, MappedFile off, uint64_t n) {
  // n + 1 would wrap to 0 for UINT64_MAX, and an empty offsets file would then pass the size test
  // and be read out of bounds below.
  if (n == UINT64_MAX || off.size() != saturating_mul(n + 1, 8)) {
    return std::optional<IdsFiles>();
  }
  IdsFiles files(std::move(ids), std::move(off), n);
  // Reads only the two end offsets, so the cost doesn't grow with n. Offsets such as 0, 5, 3, 8
  // pass here for an 8-byte ids.bin and are caught only by check_spans().
  if (files.offset(0) != 0 || files.offset(n) != files.ids_.size()) {
    return Error::corrupt("ids_off.bin", "offsets inconsistent");
  }
  return std::optional<IdsFiles>(std::move(files));
}

Result<std::optional<IdsFiles>> IdsFiles::open(FileSystem& fs, const Path& dir, uint64_t n) {
  // A file that cannot be mapped for any reason counts as absent.
  Result<MappedFile> ids = map_segment_file(fs, dir / "ids.bin", Residency::kCold);
  if (!ids.ok()) return std::optional<IdsFiles>();
  Result<MappedFile> off = map_segment_file(fs, dir / "ids_off.bin", Residency::kCold);
  if (!off.ok()) return std::optional<IdsFiles>();
  return from_maps(std::move(ids).value(), std::move(off).value(), n);
}

Status IdsFiles::check_spans() const {
  uint64_t previous = offset(0);
  for (uint64_t s = 1; s <= n_; ++s) {
    const uint64_t end = offset(s);
    // Equal neighbouring offsets are allowed, since they encode an empty id.
    if (end < previous || end > ids_.size()) {
      return Error::corrupt("ids_off.bin", "offsets are out of range — refusing to open");
    }
    previous = end;
  }
  return {};
}

// --- idhash.bin -------------------------------------------------------------------------

IdHashBuild build_idhash(std::span<const std::string> ids) {
  return build_idhash_impl(ids.size(), [&](size_t s) { return std::string_view(ids[s]); });
}

IdHashBuild build_idhash(std::span<const std::string_view> ids) {
  return build_idhash_impl(ids.size(), [&](size_t s) { return ids[s]; });
}

IdHashFile::Check IdHashFile::check(std::span<const uint8_t> file, uint64_t n) {
  // The length must be settled first, because every read below computes its position from n.
  if (file.size() != saturating_mul(n, kIdHashRecordBytes)) return Check::kWrongLength;
  // Without this return, n - 1 would wrap and the endpoint reads would fall outside an empty file.
  if (n == 0) return Check::kOk;
  uint64_t first_hash, last_hash;
  uint32_t first_slot, last_slot;
  const uint8_t* last = file.data() + (n - 1) * kIdHashRecordBytes;
  std::memcpy(&first_hash, file.data(), 8);
  std::memcpy(&first_slot, file.data() + 8, 4);
  std::memcpy(&last_hash, last, 8);
  std::memcpy(&last_slot, last + 8, 4);
  if (last_hash < first_hash || first_slot >= n || last_slot >= n) return Check::kEndpoints;
  // One pass over the records: ascending hashes, and slots forming a permutation of 0..n-1.
  std::vector<uint64_t> seen((n + 63) / 64, 0);
  uint64_t previous = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t hash;
    uint32_t slot;
    std::memcpy(&hash, file.data() + i * kIdHashRecordBytes, 8);
    std::memcpy(&slot, file.data() + i * kIdHashRecordBytes + 8, 4);
    // The slot bound has to be tested before the slot indexes the bitmap. Equal hashes are
    // accepted, and slot order within such a run isn't checked.
    if (hash < previous || slot >= n) return Check::kRecords;
    // One bit per slot: slot 70 is bit 6 of word 1. A bit already set means a repeated slot; n
    // records with distinct slots below n must cover each slot exactly once.
    const uint64_t bit = uint64_t{1} << (slot % 64);
    if (seen[slot / 64] & bit) return Check::kRecords;
    seen[slot / 64] |= bit;
    previous = hash;
  }
  return Check::kOk;
}

std::optional<IdHashFile> IdHashFile::open(FileSystem& fs, const Path& dir, uint64_t n) {
  Result<MappedFile> file = map_segment_file(fs, dir / "idhash.bin", Residency::kCold);
  // A file that can't be mapped is passed over without a warning; only one that maps but fails
  // check() is logged.
  if (!file.ok()) return std::nullopt;
  switch (check(file->bytes(), n)) {
    case Check::kOk:
      return IdHashFile(std::move(file).value());
    case Check::kWrongLength:
      log_warning(str_cat("idhash.bin at ", dir.string(),
                          " wrong length — rebuilding id map from ids"));
      return std::nullopt;
    case Check::kEndpoints:
      log_warning(str_cat("idhash.bin at ", dir.string(),
                          " endpoints inconsistent — rebuilding id map from ids"));
      return std::nullopt;
    case Check::kRecords:
      log_warning(str_cat("idhash.bin at ", dir.string(),
                          " records out of order or out of range — rebuilding id map from ids"));
      return std::nullopt;
  }
  return std::nullopt;
}

std::pair<uint64_t, uint64_t> IdHashFile::equal_range(uint64_t hash) const {
  // Records before lo have a smaller hash and records from hi onwards don't, which holds only if
  // the hashes ascend. For hashes 3, 5, 5, 9, looking up 5 returns {1, 3} and looking up 6 returns
  // the empty range {3, 3}.
  uint64_t lo = 0, hi = size();
  while (lo < hi) {  // first record with hash_at >= hash
    const uint64_t mid = lo + (hi - lo) / 2;
    if (hash_at(mid) < hash) lo = mid + 1; else hi = mid;
  }
  // The end is found by stepping forward, so the cost grows with the number of records sharing the
  // hash.
  uint64_t end = lo;
  while (end < size() && hash_at(end) == hash) ++end;
  return {lo, end};
}

}  // namespace korvane::storage
