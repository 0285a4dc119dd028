// Tombstones over CRoaring, and the strict portable-format reader (docs/formats.md,
// "Roaring portable bitmap" and "deleted.bin").
#include "ivf_rabitq/storage/roaring.h"

#include <roaring/roaring.h>

#include <bit>
#include <cstring>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/storage/framed_file.h"

namespace korvane::storage {

namespace {

// This cookie fills the whole u32 and a separate u32 container count follows it. The run cookie is
// matched on its low 16 bits only, as the high 16 hold the container count minus one.
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
// A container covers the slots sharing one 16-bit key, so there can be no more than 2^16 of them.
constexpr uint32_t kMaxContainers = 65536;
// At 4096 values an array takes 2 * 4096 = 8192 bytes, as much as a bitset, so larger containers
// without runs are stored as bitsets.
constexpr uint32_t kMaxArrayValues = 4096;
constexpr size_t kBitsetBytes = 8192;
// With the run cookie, bitmaps of fewer containers than this carry no offset header.
constexpr uint32_t kNoOffsetThreshold = 4;

Error bitmap_error(std::string_view detail) {
  return Error::invalid_data(str_cat("invalid portable bitmap: ", detail));
}

// A bounds-checked little-endian cursor over the bitmap bytes.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  // Compares with what is left instead of adding to pos_, so a large n cannot overflow the check.
  bool has(size_t n) const { return remaining() >= n; }
  // Does no bounds check: callers must ask has(n) first. The same holds for u16() and u32(), which
  // read through it. The returned pointer aims into the input and is valid only as long as that
  // is.
  const uint8_t* take(size_t n) {
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint16_t u16() {
    uint16_t v;
    std::memcpy(&v, take(2), 2);
    return v;
  }
  uint32_t u32() {
    uint32_t v;
    std::memcpy(&v, take(4), 4);
    return v;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads from a block already taken from the cursor. memcpy is used because the fields may be
// unaligned.
uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

// Defined here because the header only forward-declares the CRoaring struct.
void Tombstones::Free::operator()(roaring_bitmap_s* r) const { roaring_bitmap_free(r); }

Tombstones::Tombstones() : bitmap_(roaring_bitmap_create()) {}
Tombstones::Tombstones(const Tombstones& other) : bitmap_(roaring_bitmap_copy(other.bitmap_.get())) {}
Tombstones& Tombstones::operator=(const Tombstones& other) {
  // The copy is made before reset() frees the old bitmap.
  if (this != &other) bitmap_.reset(roaring_bitmap_copy(other.bitmap_.get()));
  return *this;
}

bool Tombstones::add(uint32_t slot) { return roaring_bitmap_add_checked(bitmap_.get(), slot); }
void Tombstones::add_range_closed(uint32_t lo, uint32_t hi) {
  // A reversed range counts as empty and changes nothing.
  if (lo <= hi) roaring_bitmap_add_range_closed(bitmap_.get(), lo, hi);
}
void Tombstones::add_many(std::span<const uint32_t> slots) {
  if (!slots.empty()) roaring_bitmap_add_many(bitmap_.get(), slots.size(), slots.data());
}
bool Tombstones::remove(uint32_t slot) {
  return roaring_bitmap_remove_checked(bitmap_.get(), slot);
}
void Tombstones::remove_range_closed(uint32_t lo, uint32_t hi) {
  if (lo <= hi) roaring_bitmap_remove_range_closed(bitmap_.get(), lo, hi);
}
bool Tombstones::contains(uint32_t slot) const {
  return roaring_bitmap_contains(bitmap_.get(), slot);
}
uint64_t Tombstones::cardinality() const { return roaring_bitmap_get_cardinality(bitmap_.get()); }
bool Tombstones::empty() const { return roaring_bitmap_is_empty(bitmap_.get()); }
std::optional<uint32_t> Tombstones::maximum() const {
  // Ruled out first so that an empty set cannot be mistaken for one whose largest slot is 0.
  if (empty()) return std::nullopt;
  return roaring_bitmap_maximum(bitmap_.get());
}
bool Tombstones::is_subset_of(const Tombstones& other) const {
  return roaring_bitmap_is_subset(bitmap_.get(), other.bitmap_.get());
}
std::vector<uint32_t> Tombstones::to_vector() const {
  // CRoaring fills the caller's buffer without being told its size, so it must be sized to the
  // cardinality beforehand.
  std::vector<uint32_t> out(static_cast<size_t>(cardinality()));
  if (!out.empty()) roaring_bitmap_to_uint32_array(bitmap_.get(), out.data());
  return out;
}
void Tombstones::run_optimize() { roaring_bitmap_run_optimize(bitmap_.get()); }

std::vector<uint8_t> Tombstones::serialize_portable() const {
  std::vector<uint8_t> out(roaring_bitmap_portable_size_in_bytes(bitmap_.get()));
  const size_t written =
      roaring_bitmap_portable_serialize(bitmap_.get(), reinterpret_cast<char*>(out.data()));
  out.resize(written);
  return out;
}

// Compares the slots held, not how they are stored, so run_optimize() does not affect equality.
bool Tombstones::operator==(const Tombstones& other) const {
  return roaring_bitmap_equals(bitmap_.get(), other.bitmap_.get());
}

// Walks the input once, front to back: cookie and count, run flags, container headers, offsets,
// then the containers' data. Every block is checked with has() before it is taken, and a
// container's values enter `result` only after they pass their checks. On an error the partly
// filled result is dropped. A count of zero is valid after the no-run cookie and yields an empty
// set.
Result<Tombstones> parse_roaring_portable(std::span<const uint8_t> bytes) {
  Cursor in(bytes);
  if (!in.has(4)) return bitmap_error("truncated cookie");
  const uint32_t cookie = in.u32();
  uint32_t n_containers = 0;
  bool has_run_flags = false;
  if (cookie == kCookieNoRuns) {
    if (!in.has(4)) return bitmap_error("truncated container count");
    n_containers = in.u32();
    if (n_containers > kMaxContainers) {
      return bitmap_error(str_cat(n_containers, " containers (at most 65536)"));
    }
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    has_run_flags = true;
    // For example, cookie 12347 + (2 << 16) = 143419 means 3 containers. The largest possible
    // result is 65536, so no further limit check is needed on this branch.
    n_containers = (cookie >> 16) + 1;
  } else {
    return bitmap_error(str_cat("unknown cookie ", cookie));
  }

  const uint8_t* run_flags = nullptr;
  if (has_run_flags) {
    // One bit per container, rounded up to whole bytes: 9 containers need 2 bytes.
    const size_t flag_bytes = (n_containers + 7) / 8;
    if (!in.has(flag_bytes)) return bitmap_error("truncated run flags");
    run_flags = in.take(flag_bytes);
  }
  // Flags are stored lowest bit first, so container 10 is bit 2 of byte 1. Without a flag block no
  // container is a run.
  auto is_run = [&](uint32_t i) {
    return run_flags != nullptr && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
  };

  // Descriptive header: (key, cardinality - 1) per container.
  if (!in.has(size_t{4} * n_containers)) return bitmap_error("truncated container headers");
  const uint8_t* headers = in.take(size_t{4} * n_containers);
  const bool has_offsets = !has_run_flags || n_containers >= kNoOffsetThreshold;
  const uint8_t* offsets = nullptr;
  if (has_offsets) {
    if (!in.has(size_t{4} * n_containers)) return bitmap_error("truncated offset header");
    offsets = in.take(size_t{4} * n_containers);
  }

  Tombstones result;
  std::vector<uint32_t> values;  // one container's values at a time: at most 65536
  // Starts at -1 in a signed type so that key 0 is accepted for the first container.
  int64_t previous_key = -1;
  for (uint32_t i = 0; i < n_containers; ++i) {
    const uint16_t key = load_u16(headers + 4 * i);
    // Stored minus one so that a full container of 65536 values fits in 16 bits.
    const uint32_t cardinality = uint32_t{load_u16(headers + 4 * i + 2)} + 1;
    if (static_cast<int64_t>(key) <= previous_key) {
      return bitmap_error(str_cat("container keys not strictly increasing at container ", i));
    }
    previous_key = key;
    if (offsets != nullptr) {
      uint32_t offset;
      std::memcpy(&offset, offsets + 4 * i, 4);
      // Offsets count from the start of the bitmap and must equal the cursor position, which rules
      // out gaps, overlaps and reordering. A no-run bitmap with one container has its data at 4 +
      // 4 + 4 + 4 = 16.
      if (offset != in.offset()) {
        return bitmap_error(str_cat("offset of container ", i, " is ", offset, ", expected ",
                                    in.offset()));
      }
    }
    // The key supplies the upper half of each slot: key 2 covers slots 131072 to 196607.
    const uint32_t high = uint32_t{key} << 16;
    values.clear();
    // The run flag is tested before the cardinality, because a run container may hold any number
    // of values.
    if (is_run(i)) {
      if (!in.has(2)) return bitmap_error(str_cat("truncated run container ", i));
      const uint32_t n_runs = in.u16();
      if (!in.has(size_t{4} * n_runs)) return bitmap_error(str_cat("truncated run container ", i));
      const uint8_t* runs = in.take(size_t{4} * n_runs);
      uint32_t total = 0;
      int64_t previous_end = -1;
      for (uint32_t r = 0; r < n_runs; ++r) {
        const uint32_t start = load_u16(runs + 4 * r);
        const uint32_t length = load_u16(runs + 4 * r + 2);  // the run holds length + 1 values
        // The sum is taken in 32 bits, so it cannot wrap: start 65530 with length 6 gives 65536
        // and is rejected.
        if (start + length > 0xFFFF) {
          return bitmap_error(str_cat("run ", r, " of container ", i, " passes 65535"));
        }
        // A run may begin right after the previous one, as 5..9 after 0..4, but may not share a
        // value with it.
        if (static_cast<int64_t>(start) <= previous_end) {
          return bitmap_error(str_cat("runs of container ", i, " unsorted or overlapping"));
        }
        previous_end = start + length;
        total += length + 1;
      }
      if (total != cardinality) {
        return bitmap_error(str_cat("run container ", i, " holds ", total,
                                    " values, header declares ", cardinality));
      }
      // A second pass adds the runs only once all of them and their total have been checked.
      for (uint32_t r = 0; r < n_runs; ++r) {
        const uint32_t start = load_u16(runs + 4 * r);
        const uint32_t length = load_u16(runs + 4 * r + 2);
        result.add_range_closed(high | start, high | (start + length));
      }
    } else if (cardinality > kMaxArrayValues) {
      if (!in.has(kBitsetBytes)) return bitmap_error(str_cat("truncated bitset container ", i));
      const uint8_t* bits = in.take(kBitsetBytes);
      uint32_t popcount = 0;
      for (size_t w = 0; w < kBitsetBytes / 8; ++w) {
        uint64_t word;
        std::memcpy(&word, bits + 8 * w, 8);
        popcount += static_cast<uint32_t>(std::popcount(word));
        while (word != 0) {
          // Bit 3 of word 2 is value 64 * 2 + 3 = 131 within the container.
          values.push_back(high | static_cast<uint32_t>(64 * w + std::countr_zero(word)));
          // Clears the lowest set bit, so the loop runs once per value and yields them in
          // ascending order.
          word &= word - 1;
        }
      }
      if (popcount != cardinality) {
        return bitmap_error(str_cat("bitset container ", i, " holds ", popcount,
                                    " values, header declares ", cardinality));
      }
      result.add_many(values);
    } else {
      if (!in.has(size_t{2} * cardinality)) {
        return bitmap_error(str_cat("truncated array container ", i));
      }
      const uint8_t* array = in.take(size_t{2} * cardinality);
      int64_t previous = -1;
      // The cardinality is at least 1 and at most 4096 here; strictly ascending values also
      // exclude duplicates, so the declared count is the true one.
      for (uint32_t v = 0; v < cardinality; ++v) {
        const uint16_t low = load_u16(array + 2 * v);
        if (static_cast<int64_t>(low) <= previous) {
          return bitmap_error(str_cat("array container ", i, " not strictly increasing"));
        }
        previous = low;
        values.push_back(high | low);
      }
      result.add_many(values);
    }
  }
  if (in.remaining() != 0) {
    return bitmap_error(str_cat(in.remaining(), " bytes after the last container"));
  }
  return result;
}

std::vector<uint8_t> encode_deleted_file(const Tombstones& tombstones) {
  return frame_payload(kDeletedMagic, tombstones.serialize_portable());
}

Result<Tombstones> decode_deleted_file(std::span<const uint8_t> file) {
  // Returned before the frame check, which would otherwise have to find a magic and a checksum in
  // zero bytes.
  if (file.empty()) return Tombstones();
  Unframed framed = unframe_payload(file, kDeletedMagic);
  if (framed.fault != FrameFault::kNone) {
    return Error::corrupt(
        "deleted.bin",
        "failed magic+CRC (tombstone data corrupted) — refusing to open to avoid resurrecting "
        "deleted/superseded rows; restore from backup or run repair");
  }
  // A matching checksum proves only that the payload is as written, not that it is a well-formed
  // bitmap, so the strict parse still follows. Its error is wrapped to name the file.
  Result<Tombstones> tombstones = parse_roaring_portable(framed.payload);
  if (!tombstones.ok()) {
    return Error::corrupt("deleted.bin",
                          str_cat("body undeserializable (", tombstones.error().message(),
                                  ") — refusing to open to avoid resurrecting deleted rows"));
  }
  return tombstones;
}

Result<Tombstones> read_deleted_file(FileSystem& fs, const Path& dir) {
  Result<std::vector<uint8_t>> file = fs.read_file(dir / "deleted.bin");
  if (!file.ok()) {
    // Only a missing file means that nothing was deleted. Treating other failures the same way
    // would bring deleted rows back.
    if (file.error().is_not_found()) return Tombstones();
    return std::move(file).error();
  }
  return decode_deleted_file(*file);
}

}  // namespace korvane::storage
