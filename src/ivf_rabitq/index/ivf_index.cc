// Teardown of an index state, the delta.bin stamp, the main id hash table and main ids.
#include "ivf_rabitq/index/ivf_index.h"

#include <algorithm>
#include <cstring>

#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/storage/record_codec.h"

namespace korvane::index {

IvfIndex::~IvfIndex() {
  std::lock_guard lock(wal_mu);
  bool lost = wal_sync_failed.load();
  if (wal_file) {
    // A group-commit or time-mode tail may still sit in the page cache: this is its last
    // chance to reach stable storage. Failing here cannot be reported to any caller.
    Status synced = wal_file->sync();
    if (!synced.ok()) {
      lost = true;
      log_warning(str_cat("final WAL sync on drop failed at ", dir.string(), " (",
                          synced.error().message(),
                          "); a group-commit tail may be lost — call sync()/close() explicitly "
                          "for a durability point"));
    }
    (void)wal_file->close();
    wal_file.reset();
  }
  // The records stay readable in the page cache, so the handle's next state replays them;
  // it must not confirm them with a flush that no longer covers them.
  if (lost && dropped_latch) dropped_latch->store(true);
}

Result<std::optional<DeltaStamp>> take_delta_stamp(platform::FileSystem& fs,
                                                   const platform::Path& dir) {
  Result<platform::FileStat> stat = fs.stat(dir / "delta.bin");
  if (!stat.ok()) {
    if (stat.error().is_not_found()) return std::optional<DeltaStamp>();
    return std::move(stat).error();
  }
  DeltaStamp stamp;
  stamp.length = stat->size_bytes;
  stamp.mtime_ns = stat->mtime_ns;
  return std::optional<DeltaStamp>(stamp);
}

void MainIdHash::rebuild_from(std::vector<std::pair<uint64_t, uint32_t>> entries) {
  // Equal hashes: newest slot first, so the last row of a repeated id wins.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  hashes_.resize(entries.size());
  slots_.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    hashes_[i] = entries[i].first;
    slots_[i] = entries[i].second;
  }
}

std::pair<uint64_t, uint64_t> MainIdHash::equal_range(uint64_t hash) const {
  if (file_) return file_->equal_range(hash);
  auto [lo, hi] = std::equal_range(hashes_.begin(), hashes_.end(), hash);
  return {static_cast<uint64_t>(lo - hashes_.begin()), static_cast<uint64_t>(hi - hashes_.begin())};
}

void IvfIndex::drop_resident_pages() const {
  codes.drop_resident_pages();
  metas.drop_resident_pages();
  orig.drop_resident_pages();
  if (origscale) origscale->drop_resident_pages();
  if (ids_files) ids_files->drop_resident_pages();
  main_id_hash.drop_resident_pages();
  for (const platform::MappedFile& file : column_files) file.drop_resident_pages();
  meta_file.drop_resident_pages();
  meta_off_file.drop_resident_pages();
}

std::optional<std::string_view> IvfIndex::main_id(uint64_t slot) const {
  if (slot >= main_count) return std::nullopt;
  if (!ids_files) {
    if (slot >= legacy_ids.size()) return std::nullopt;
    return std::string_view(legacy_ids[slot]);
  }
  const uint64_t begin = ids_files->offset(slot);
  const uint64_t end = ids_files->offset(slot + 1);
  if (begin > end) return std::nullopt;
  // IdsFiles::id() reads a span running past ids.bin as empty; tell that apart from an
  // empty id by checking the range here.
  std::string_view id = ids_files->id(slot);
  if (id.size() != end - begin) return std::nullopt;
  if (storage::find_utf8_fault(id).has_value()) return std::nullopt;
  return id;
}

const MainIdDirectory& IvfIndex::main_id_directory() const {
  std::call_once(directory_once_, [this] {
    const uint64_t n = main_id_hash.size();
    MainIdDirectory& d = directory_;
    // About four records per prefix, at most 2^20 prefixes.
    unsigned bits = 0;
    while (bits < 20 && (uint64_t{4} << bits) < n) ++bits;
    d.bits = n == 0 ? 0 : bits;
    d.starts.assign((size_t{1} << d.bits) + 1, static_cast<uint32_t>(n));
    if (d.bits == 0) return;
    // starts[b] is the first record whose prefix is at least b. A damaged table out of order
    // still gives a non-decreasing directory; its lookups may then miss, as a binary search
    // over it would.
    uint64_t next = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t prefix = main_id_hash.hash_at(i) >> (64 - d.bits);
      while (next <= prefix) d.starts[next++] = static_cast<uint32_t>(i);
    }
  });
  return directory_;
}

const std::vector<metadata::ReverseDictionary>& IvfIndex::main_reverse_dictionaries() const {
  std::call_once(reverse_once_, [this] { reverse_ = metadata::reverse_dictionaries(main_meta.columns); });
  return reverse_;
}

}  // namespace korvane::index
