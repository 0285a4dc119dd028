// The tombstone set: slots marked dead, a compressed bitmap held by CRoaring in memory and
// written with its portable serializer, but read back by our own strict parser of the portable
// format (docs/formats.md, "Roaring portable bitmap" and "deleted.bin"). CRoaring's own
// deserializer accepts structurally invalid input that later crashes it, so file bytes never
// reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"

struct roaring_bitmap_s;

namespace korvane::storage {

using platform::FileSystem;
using platform::Path;

// A set of u32 slots. Not thread-safe: the index state guards it with a reader-writer lock.
// A moved-from set may only be assigned to or destroyed.
class Tombstones {
 public:
  Tombstones();
  Tombstones(const Tombstones& other);
  Tombstones& operator=(const Tombstones& other);
  Tombstones(Tombstones&&) noexcept = default;
  Tombstones& operator=(Tombstones&&) noexcept = default;
  ~Tombstones() = default;

  // True when `slot` was not yet in the set.
  bool add(uint32_t slot);
  // Adds lo..hi inclusive.
  void add_range_closed(uint32_t lo, uint32_t hi);
  void add_many(std::span<const uint32_t> slots);
  // True when `slot` was in the set.
  bool remove(uint32_t slot);
  // Removes lo..hi inclusive.
  void remove_range_closed(uint32_t lo, uint32_t hi);
  bool contains(uint32_t slot) const;
  uint64_t cardinality() const;
  bool empty() const;
  // The largest slot, or nullopt for an empty set.
  std::optional<uint32_t> maximum() const;
  bool is_subset_of(const Tombstones& other) const;
  // Every slot, ascending.
  std::vector<uint32_t> to_vector() const;
  // Converts runs of consecutive slots to run containers; smaller files, same contents.
  void run_optimize();

  // The portable serialization (no-run or run cookie, as CRoaring chooses).
  std::vector<uint8_t> serialize_portable() const;

  bool operator==(const Tombstones& other) const;

 private:
  struct Free {
    void operator()(roaring_bitmap_s* r) const;
  };
  std::unique_ptr<roaring_bitmap_s, Free> bitmap_;
};

// Parses a portable Roaring bitmap of 32-bit values, accepting only well-formed input: cookie
// 12346 (no runs) or 12347 (runs), at most 65536 containers, keys strictly increasing, array
// containers of at most 4096 strictly increasing values, bitset containers whose popcount
// equals the declared count, run containers sorted, non-overlapping, within 0..65535 and
// summing to the declared count, offsets (when present) matching the layout, and no byte
// before or after. Never allocates more than a constant factor of the input's size.
[[nodiscard]] Result<Tombstones> parse_roaring_portable(std::span<const uint8_t> bytes);

// deleted.bin: "KRDB", CRC-32 of the payload, the portable bitmap.
std::vector<uint8_t> encode_deleted_file(const Tombstones& tombstones);
// An empty file is an empty set.
[[nodiscard]] Result<Tombstones> decode_deleted_file(std::span<const uint8_t> file);
// Reads dir/deleted.bin: an empty set when it does not exist; other read failures returned.
[[nodiscard]] Result<Tombstones> read_deleted_file(FileSystem& fs, const Path& dir);

}  // namespace korvane::storage
