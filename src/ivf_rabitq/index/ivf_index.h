// IvfIndex: one opened state of an index directory (open.h builds it), shared by reference
// between the handle that installed it and every call working on it. The last reference to go
// tears it down: the WAL file is flushed and closed, the mapped files are unmapped.
//
// Everything above "Mutable state" is fixed once open returns and is read without locks.
// The rest is guarded as annotated: KORVANE_GUARDED_BY on a field, KORVANE_REQUIRES on a
// function that needs a lock held, both checked by clang's -Wthread-safety (base/mutex.h).
//
// Lock order inside a state (the directory's lock file and the handle's mutexes come first):
//
//   writer_mu -> columns_mu -> id_map_mu -> delta_mu -> tombstones_mu -> delta_sparse's lock
//   writer_mu -> wal_mu          checkpoint_mu -> wal_mu
//
// A writer (add, upsert, delete, the log replay at open) holds writer_mu for the whole of one
// mutation. apply_add takes columns_mu and releases it before it takes id_map_mu; it then
// holds id_map_mu (exclusive) while it takes delta_mu, tombstones_mu and the delta sparse
// lock in that order. Readers take the reader-writer locks shared, in the same order, and
// usually one at a time. wal_mu, last_sync_mu, delta_stamp_mu, the filter cache's mutex and
// the lazily built reverse dictionaries are leaves: nothing else is taken while they are held.
// checkpoint_mu and writer_mu are never held together (a checkpoint runs under the directory's
// exclusive lock, which keeps every writer out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/mutex.h"
#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/codec/rotator.h"
#include "ivf_rabitq/filter/filter_cache.h"
#include "ivf_rabitq/index/code_blocks.h"
#include "ivf_rabitq/index/search_probe.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/sparse/postings.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/roaring.h"

namespace korvane::index {

using MonotonicTime = std::chrono::steady_clock::time_point;
using Slot = uint32_t;
inline constexpr Slot kNoSlot = 0xFFFFFFFFu;

// The failure latch's refusal: a flush of wal.bin failed, so the kernel may have dropped log
// pages that a later flush would not report; only a checkpoint written from memory makes the
// state's mutations durable again.
inline constexpr const char* kWalSyncLatched =
    "WAL fsync previously failed; call sync()/flush() to recover durability before confirming "
    "this op";

// The identity of one version of delta.bin, compared by a checkpoint to notice that someone
// else replaced the file. Absent (nullopt) when delta.bin does not exist.
struct DeltaStamp {
  uint64_t reserved = 0;  // always 0
  uint64_t length = 0;
  std::optional<int64_t> mtime_ns;
  bool operator==(const DeltaStamp&) const = default;
};

// The stamp of dir/delta.bin: nullopt when the file does not exist; any other failure to read
// its metadata is returned.
[[nodiscard]] Result<std::optional<DeltaStamp>> take_delta_stamp(platform::FileSystem& fs,
                                                                 const platform::Path& dir);

// The main rows' (id hash, slot) table, sorted by hash: idhash.bin when open accepted it,
// otherwise the same table rebuilt in memory from the main ids. Rebuilt tables put the newest
// slot first among equal hashes, so a (damaged) segment holding one id twice resolves it to
// its last row, as a hash map filled in slot order would.
class MainIdHash {
 public:
  MainIdHash() = default;
  // Wraps an accepted idhash.bin.
  explicit MainIdHash(storage::IdHashFile file) : file_(std::move(file)) {}
  // Hashes the ids of slots 0 .. n - 1; `id_of(slot)` gives a slot's id bytes.
  template <typename IdOf>
  static MainIdHash rebuild(uint64_t n, const IdOf& id_of) {
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    entries.reserve(n);
    for (uint64_t s = 0; s < n; ++s) {
      entries.emplace_back(fnv1a64(id_of(s)), static_cast<uint32_t>(s));
    }
    MainIdHash table;
    table.rebuild_from(std::move(entries));
    return table;
  }

  bool from_file() const { return file_.has_value(); }
  uint64_t size() const { return file_ ? file_->size() : hashes_.size(); }
  uint64_t hash_at(uint64_t i) const { return file_ ? file_->hash_at(i) : hashes_[i]; }
  // May be >= main_count in a damaged idhash.bin; callers check.
  uint32_t slot_at(uint64_t i) const { return file_ ? file_->slot_at(i) : slots_[i]; }
  // The records [first, last) whose hash equals `hash`, in table order.
  std::pair<uint64_t, uint64_t> equal_range(uint64_t hash) const;
  void drop_resident_pages() const {
    if (file_) file_->drop_resident_pages();
  }

 private:
  void rebuild_from(std::vector<std::pair<uint64_t, uint32_t>> entries);

  std::optional<storage::IdHashFile> file_;
  std::vector<uint64_t> hashes_;  // rebuilt table, ascending
  std::vector<uint32_t> slots_;
};

// Where the main (hash, slot) table's records of each hash prefix begin: the records whose
// hashes start with the `bits`-bit prefix b are [starts[b], starts[b + 1]). Lets a batch of
// id lookups go straight to a record's neighbourhood, one independent load per id, instead of
// a chain of binary-search probes.
struct MainIdDirectory {
  unsigned bits = 0;             // 0 for an empty table
  std::vector<uint32_t> starts;  // 2^bits + 1 entries, non-decreasing
  // The records whose hash shares `hash`'s prefix (the whole table when bits is 0).
  std::pair<uint64_t, uint64_t> bucket(uint64_t hash) const {
    if (bits == 0) return {0, starts.empty() ? 0 : starts.back()};
    const uint64_t b = hash >> (64 - bits);
    return {starts[b], starts[b + 1]};
  }
};

struct IvfIndex {
  IvfIndex() = default;
  IvfIndex(const IvfIndex&) = delete;
  IvfIndex& operator=(const IvfIndex&) = delete;
  // Teardown: flushes an open WAL file (a failure is reported on standard error and
  // otherwise ignored), then closes it; the members unmap the files. May block on the disk:
  // the handle releases states without the interpreter lock.
  ~IvfIndex();

  // --- Identity ---------------------------------------------------------------------------
  platform::Path dir;                      // the directory this state was opened from
  platform::FileSystem* fs = nullptr;      // the file system it was opened through
  uint32_t format_version = 0;             // on-disk format version (1, 2 or 3)

  // --- Manifest values --------------------------------------------------------------------
  uint64_t dim = 0;              // dimension stored in the manifest
  uint64_t pad = 0;              // rotated length, a multiple of 64
  uint64_t words_per_plane = 0;  // pad / 64
  uint64_t n_bits = 0;           // bits per code element, 1..8
  uint64_t n_clusters = 0;       // k
  uint64_t main_count = 0;       // n: rows in the main files, slots 0 .. n - 1
  uint64_t seed = 0;             // build seed (rotation signs)
  float quant_scale = 0.0f;      // segment-wide int8 scale
  uint64_t fit_count = 0;        // vectors at the last k-means fit
  std::vector<uint32_t> offsets;           // k + 1 cluster start slots
  std::vector<std::string> legacy_ids;     // main ids kept in the manifest; empty with ids.bin
  std::vector<float> pca_mean;             // empty when the index has no PCA basis
  std::vector<float> pca_components;       // 3 x dim values, three components back to back

  // --- Encoding ---------------------------------------------------------------------------
  std::optional<codec::Rotator> rotator;   // always set by open
  std::vector<float> rotated_centroids;    // k x pad floats; the unrotated ones are not kept
  // Byte copies of rotated_centroids for the probe list's first pass, built by the first
  // search that wants them (search_probe.h).
  mutable ProbeCodesCache probe_codes;
  // The main codes in the block layout, for a kernel table that scans blocks; set up by the
  // first search and filled cluster by cluster (code_blocks.h).
  mutable CodeBlocksCache code_blocks;

  // --- Mapped main files ------------------------------------------------------------------
  platform::MappedFile codes;              // hot: n x n_bits x words_per_plane u64 words
  platform::MappedFile metas;              // hot: n x RowFactors
  platform::MappedFile orig;               // warm: n x dim int8 bytes
  std::optional<platform::MappedFile> origscale;  // warm: n x 8; absent = segment-wide scale
  std::optional<storage::IdsFiles> ids_files;     // absent = ids from legacy_ids
  MainIdHash main_id_hash;
  std::vector<platform::MappedFile> column_files;  // cold, one per column of the main list
  platform::MappedFile meta_file;                  // cold; empty unless main_meta.texts
  platform::MappedFile meta_off_file;
  metadata::MainMetadata main_meta;        // main column list and views over the maps above
  sparse::MainPostings main_postings;
  storage::CrcMap recorded_crcs;           // file name -> CRC-32; empty for legacy segments

  bool has_row_scales() const { return origscale.has_value(); }
  // Drops the pages of the main files' maps from this process's resident set; they are read
  // in again when touched. For long scans (maintenance) that must not hold a whole segment.
  void drop_resident_pages() const;
  bool typed_keys() const { return format_version >= 3; }
  // Rows main + delta may not exceed (slots are u32 and 0xFFFFFFFF is never one).
  static constexpr uint64_t kMaxRows = 4294967294ull;

  // The id bytes of a main slot (< main_count): from the manifest's list, or ids.bin between
  // the slot's offsets. nullopt when the offsets run backwards or past the end of ids.bin,
  // or the bytes are not valid UTF-8.
  std::optional<std::string_view> main_id(uint64_t slot) const;

  // --- Mutable state ----------------------------------------------------------------------

  // Serialises log append, apply and durability step of one mutation.
  Mutex writer_mu;
  // Mutations since the last count-mode flush.
  uint32_t pending_count KORVANE_GUARDED_BY(writer_mu) = 0;

  // The extended column list: the main list, plus keys and columns that delta rows brought.
  mutable SharedMutex columns_mu;
  std::vector<metadata::ColumnDef> columns KORVANE_GUARDED_BY(columns_mu);
  // `columns` by name. The list only grows while a state is open; an add that finds the
  // lookup behind (after open, which fills the list) brings it up to date under columns_mu
  // held exclusively.
  metadata::ColumnLookup column_lookup KORVANE_GUARDED_BY(columns_mu);
  // Fields that delta rows never create columns for; nullopt: delta rows create none at all.
  std::optional<metadata::FieldSet> skip_fields;

  // Id hash -> newest slot, for the rows main_id_hash does not cover (the delta rows).
  mutable SharedMutex id_map_mu;
  std::unordered_map<uint64_t, Slot> id_map KORVANE_GUARDED_BY(id_map_mu);

  // The delta rows (slots main_count ..), their column values for the extended list
  // included (delta.num_cols / delta.str_cols).
  mutable SharedMutex delta_mu;
  storage::Delta delta KORVANE_GUARDED_BY(delta_mu);

  mutable SharedMutex tombstones_mu;
  storage::Tombstones tombstones KORVANE_GUARDED_BY(tombstones_mu);

  sparse::DeltaPostings delta_sparse;  // the delta rows' inverted map; has its own lock

  // The delta for a reader that holds delta_mu: a reference the lock analysis checks once,
  // here, rather than at every use of a local alias.
  const storage::Delta& locked_delta() const KORVANE_REQUIRES_SHARED(delta_mu) { return delta; }

  // The delta as its writer sees it: only writers change the delta, and each holds writer_mu
  // for the whole mutation, so a writer may read it without delta_mu.
  const storage::Delta& delta_for_writer() const
      KORVANE_REQUIRES(writer_mu) KORVANE_NO_THREAD_SAFETY_ANALYSIS {
    return delta;
  }

  uint64_t delta_count() const KORVANE_EXCLUDES(delta_mu) {
    ReaderLock lock(delta_mu);
    return delta.count();
  }
  uint64_t deleted_count() const KORVANE_EXCLUDES(tombstones_mu) {
    ReaderLock lock(tombstones_mu);
    return tombstones.cardinality();
  }

  // Compiled filters of this state by filter text; thread-safe (its mutex is a leaf).
  filter::FilterCache filter_cache;
  // Called by an add that interned a new dictionary key or appended a column, still holding
  // columns_mu exclusively: compiled filters of the old list hold stale codes and ordinals.
  void invalidate_compiled_filters() { filter_cache.invalidate(); }

  // Reverse dictionaries of the main column list, built on first use (reconstructing main
  // rows' metadata from their columns). Thread-safe.
  const std::vector<metadata::ReverseDictionary>& main_reverse_dictionaries() const;

  // The directory of main_id_hash, built on first use (one pass over the table; one to two
  // bytes per main row). Thread-safe.
  const MainIdDirectory& main_id_directory() const;

  // --- Write-ahead log --------------------------------------------------------------------
  Mutex wal_mu;
  // Opened by the first append.
  std::unique_ptr<platform::WritableFile> wal_file KORVANE_GUARDED_BY(wal_mu);
  // The WAL file was (re)opened and its directory entry is not known to be durable yet.
  bool wal_dir_sync_pending KORVANE_GUARDED_BY(wal_mu) = false;
  std::atomic<uint64_t> wal_len{0};      // bytes of wal.bin replayed at open or appended since
  std::atomic<bool> wal_damaged{false};  // the replay skipped a damaged record

  // --- Durability -------------------------------------------------------------------------
  std::atomic<uint64_t> applied_ops{0};  // slots newly tombstoned by deletes and upserts
  std::atomic<uint64_t> synced_ops{0};   // applied_ops covered by the last WAL flush; only raised
  std::atomic<bool> wal_sync_failed{false};
  // Shared by every state one handle installs (null for states no handle holds). A state
  // that goes while its log may have lost pages (its last flush failed, or it was latched and
  // never checkpointed) raises it, and the next state of the handle takes the latch over: that
  // state replayed the same log from the page cache, so a flush of its own would report the
  // lost records durable.
  std::shared_ptr<std::atomic<bool>> dropped_latch;

  // Whether the latch is set, taking over a latch that a dropped state of the same handle
  // passed on.
  bool latched() {
    if (wal_sync_failed.load()) return true;
    if (dropped_latch && dropped_latch->load() && dropped_latch->exchange(false)) {
      wal_sync_failed.store(true);
      return true;
    }
    return false;
  }
  std::atomic<uint32_t> durability_interval{1};  // WAL flush every this many mutations, >= 1
  std::atomic<uint64_t> wal_sync_ms{0};          // time-based flush interval; 0 = count mode
  Mutex last_sync_mu;
  MonotonicTime last_durable_sync KORVANE_GUARDED_BY(last_sync_mu){
      std::chrono::steady_clock::now()};
  std::atomic<uint64_t> wal_sync_count{0};  // flushes by the per-mutation durability step

  void set_last_durable_sync(MonotonicTime now) KORVANE_EXCLUDES(last_sync_mu) {
    MutexLock lock(last_sync_mu);
    last_durable_sync = now;
  }

  // --- Checkpoint -------------------------------------------------------------------------
  Mutex checkpoint_mu;  // held for the whole of one checkpoint of this state
  Mutex delta_stamp_mu;
  std::optional<DeltaStamp> delta_stamp KORVANE_GUARDED_BY(delta_stamp_mu);

 private:
  mutable std::once_flag reverse_once_;
  mutable std::vector<metadata::ReverseDictionary> reverse_;
  mutable std::once_flag directory_once_;
  mutable MainIdDirectory directory_;
};

// The reader locks of a lookup by id (id map, delta, tombstones), taken shared in the
// state's order and held for the scope: queries by id and the cross-source batches.
class KORVANE_SCOPED_CAPABILITY IdLookupLocks {
 public:
  explicit IdLookupLocks(const IvfIndex& state)
      KORVANE_ACQUIRE_SHARED(state.id_map_mu, state.delta_mu, state.tombstones_mu)
      : id_map_(state.id_map_mu), delta_(state.delta_mu), tombstones_(state.tombstones_mu) {}
  ~IdLookupLocks() KORVANE_RELEASE() {}
  IdLookupLocks(const IdLookupLocks&) = delete;
  IdLookupLocks& operator=(const IdLookupLocks&) = delete;

 private:
  ReaderLock id_map_;
  ReaderLock delta_;
  ReaderLock tombstones_;
};

}  // namespace korvane::index
