// IndexHandle: what one RabitqIndex object holds. A handle is a directory path plus at most
// one opened state (IvfIndex) shared by reference, the generation at which that state was
// opened, and the durability settings it copies into every state it installs. It reopens
// lazily when another handle or process raised the directory's generation, or after close.
//
// Lock order inside a handle (the directory's lock file is always taken first):
//   loaded_generation_mu_ -> reopen_mu_ -> durability_mu_ -> wal_sync_ms_mu_ -> index_mu_
// A mutation holds reopen_mu_ shared (and then only the state's own mutexes) while it
// appends and applies; it never waits for loaded_generation_mu_ while holding it.
// generation_check_mu_ is never held while another of these is taken. index_mu_ guards only
// the pointer swap: no disk work or computation happens under it. A state is released (and
// possibly torn down) outside every handle mutex.
//
// Every member function is thread-safe. The functions that may touch the disk (create,
// index_for_read, index_for_write, reopen, close_current and anything that releases a
// state) must run without the Python interpreter lock; the binding arranges that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "ivf_rabitq/base/mutex.h"
#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::index {

// The on-disk format version this build writes.
inline constexpr uint32_t kWrittenFormatVersion = 3;
// Main plus delta rows of one segment are at most this many (slots are u32, 0xFFFFFFFF is
// never a slot).
inline constexpr uint64_t kMaxSlots = 4294967294ull;
// How long a generation read on the read path stays fresh.
inline constexpr int64_t kGenerationCheckIntervalNs = 50'000'000;

// The message of every call that needs an index on a directory that holds none.
inline constexpr const char* kIndexNotBuilt = "index not built/opened";

// Process-wide number of attempts to open an index directory; never reset.
uint64_t ivf_open_count();
// Counts one attempt; called once at the start of every open.
void record_open_attempt();

// True when `current + adding` rows fit the slot space (at most kMaxSlots). The sum
// saturates instead of wrapping, so huge arguments answer false.
bool slot_space_ok(uint64_t current, uint64_t adding);

struct HandleStats {
  uint64_t main_count = 0;
  uint64_t delta_count = 0;
  uint64_t deleted_count = 0;
};

class IndexHandle {
 public:
  // Opens a state of a directory. open_index in production; tests substitute their own.
  using Opener = std::function<Result<std::shared_ptr<IvfIndex>>(
      platform::FileSystem&, const platform::Path&, const std::optional<std::set<std::string>>&)>;
  // Monotonic time in nanoseconds, used for the read-path generation throttle.
  using Clock = std::function<int64_t()>;

  struct Options {
    uint64_t dim = 0;  // at least 1: the binding refuses 0 before creating a handle
    uint64_t n_bits = 2;
    std::optional<std::set<std::string>> skip_fields;
    Opener opener;  // empty: open_index
    Clock clock;    // empty: std::chrono::steady_clock
  };

  // The constructor's disk work: takes the directory's exclusive lock (the lock file `path` +
  // ".lock" beside it, created when missing), recovers an interrupted directory swap, opens
  // the index when "manifest.bin" exists and reads its generation, then releases the lock.
  // A directory that does not exist yet is accepted when its parent exists.
  //
  // Errors: the lock file's open or lock error as it is (kIo / kNotFound); an open failure
  // with the open error's text as an I/O-kind error; kInvalidInput "dim mismatch: opened with
  // dim=D but the index at P was built with dim=S" when an opened index has another dim.
  [[nodiscard]] static Result<std::shared_ptr<IndexHandle>> create(platform::FileSystem& fs,
                                                                  platform::Path path,
                                                                  Options options);

  IndexHandle(const IndexHandle&) = delete;
  IndexHandle& operator=(const IndexHandle&) = delete;
  ~IndexHandle();

  platform::FileSystem& fs() const { return fs_; }
  const platform::Path& path() const { return path_; }
  uint64_t dim() const { return dim_; }
  uint64_t n_bits() const { return n_bits_; }
  const std::optional<std::set<std::string>>& skip_fields() const { return skip_fields_; }

  // A current state for searches and queries. The directory's generation is re-read at most
  // once per 50 ms; when it differs from the loaded one, or no state is held, the state is
  // reopened under a shared lock of the directory. Errors: kState kIndexNotBuilt when the
  // directory holds no index and the handle no state; the lock file's error; an open error
  // (as an I/O-kind error carrying its text).
  [[nodiscard]] Result<std::shared_ptr<IvfIndex>> index_for_read();
  // The same for writes and verification: the generation is read on every call.
  [[nodiscard]] Result<std::shared_ptr<IvfIndex>> index_for_write();
  // The state held right now, without any freshness check; null when none.
  std::shared_ptr<IvfIndex> current_index() const;

  // A state for one mutation: index_for_write's state, together with a guard under which no
  // reopen of this handle opens or installs a new state. The state is the one installed when
  // the guard was taken, so a mutation applied under the guard is either in the state a
  // later reopen replaces it with (the open replays it from the log) or applied to the state
  // that stays installed. Without it, a write that raced a reopen was logged but missing
  // from the installed state until the next reopen. Errors: index_for_write's.
  // The guard is a lock kept in a struct, which the lock analysis does not follow; nothing
  // is read under it, it only keeps reopens out.
  struct WriteAccess {
    std::shared_ptr<IvfIndex> state;
    std::shared_lock<SharedMutex> guard;
  };
  [[nodiscard]] Result<WriteAccess> index_for_mutation();

  // Copies the handle's durability settings into `state` (an interval of 0 counts as 1),
  // resets its last durable sync time, installs it and returns the previous state, which the
  // caller releases. `state` may be null (the handle becomes empty). A latch that a dropped
  // state of this handle passed on is taken over by `state`.
  std::shared_ptr<IvfIndex> install(std::shared_ptr<IvfIndex> state);
  // Opens the directory afresh and installs the result with the generation read after it.
  // On failure the handle is unchanged and the open error is returned (as an I/O-kind
  // error). Requires the caller to hold the directory's lock (shared or exclusive).
  [[nodiscard]] Status reopen();
  // Drops the held state (the handle becomes empty).
  void close_current();
  // close_current, then forgets the cached generation so the next read re-reads it.
  void close();
  // Forgets the cached generation of the read path.
  void invalidate_generation_check();

  uint64_t loaded_generation() const;
  // The generation a checkpoint or publish of this handle writes: one above both the file's
  // and the loaded one, so the generation never goes backwards (a lost or rolled-back file
  // must not let it come back to a value other handles hold). The file's read error.
  [[nodiscard]] Result<uint64_t> next_generation() const;
  // Used by a checkpoint of this handle, which knows the generation it wrote.
  void set_loaded_generation(uint64_t generation);

  // Accessors over the held state (zeros when none); they never open or reopen.
  uint64_t count() const;
  HandleStats stats() const;
  uint64_t fit_count() const;
  float quant_scale() const;
  uint64_t wal_sync_count() const;

  // Stores max(interval, 1), in the held state too.
  void set_durability(uint32_t interval);
  uint32_t durability_interval() const;
  // Stores `ms`; a held state also restarts its time-based interval now.
  void set_wal_sync_ms(uint64_t ms);
  uint64_t wal_sync_ms() const;

 private:
  IndexHandle(platform::FileSystem& fs, platform::Path path, Options options);

  enum class Freshness { kThrottled, kAlways };
  Result<std::shared_ptr<IvfIndex>> index_for(Freshness freshness);
  Result<uint64_t> throttled_generation();
  Result<std::shared_ptr<IvfIndex>> reopen_if_stale();
  Result<std::shared_ptr<IvfIndex>> open_state();

  platform::FileSystem& fs_;
  const platform::Path path_;
  const uint64_t dim_;
  const uint64_t n_bits_;
  const std::optional<std::set<std::string>> skip_fields_;
  const Opener opener_;
  const Clock clock_;

  mutable Mutex loaded_generation_mu_;
  uint64_t loaded_generation_ KORVANE_GUARDED_BY(loaded_generation_mu_) = 0;

  mutable Mutex durability_mu_;
  uint32_t durability_interval_ KORVANE_GUARDED_BY(durability_mu_) = 1;

  mutable Mutex wal_sync_ms_mu_;
  uint64_t wal_sync_ms_ KORVANE_GUARDED_BY(wal_sync_ms_mu_) = 0;

  mutable Mutex index_mu_;
  std::shared_ptr<IvfIndex> index_ KORVANE_GUARDED_BY(index_mu_);

  // Shared by mutations for as long as they use their state (index_for_mutation); exclusive
  // around every open and install of a reopen. Taken after loaded_generation_mu_.
  SharedMutex reopen_mu_;

  // Raised by a state of this handle that went while its log may have lost pages; the next
  // state the handle serves takes the latch over (IvfIndex::latched).
  const std::shared_ptr<std::atomic<bool>> dropped_latch_ =
      std::make_shared<std::atomic<bool>>(false);

  mutable Mutex generation_check_mu_;
  // When the generation file was last read; empty: never.
  std::optional<int64_t> generation_read_ns_ KORVANE_GUARDED_BY(generation_check_mu_);
  uint64_t cached_generation_ KORVANE_GUARDED_BY(generation_check_mu_) = 0;
};

// Replaces the handle's D/generation atomically with `generation` and, on success, forgets
// the handle's cached read-path generation so its next freshness check reads the file again.
// Returns the write's OS error. Requires the exclusive lock.
[[nodiscard]] Status write_generation(IndexHandle& handle, uint64_t generation);

}  // namespace korvane::index
