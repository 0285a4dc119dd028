// The handle's bookkeeping of its current state: construction under the exclusive lock, the
// read and write freshness checks, the reopen slow path, install and close.
#include "ivf_rabitq/index/handle.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/open.h"

namespace korvane::index {

namespace {

std::atomic<uint64_t> g_open_attempts{0};

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A failed open is a failure to reach the stored index, not a fault of the caller's request
// or of the handle's state: whatever kind the open used, it is reported as an I/O failure
// carrying the open's text.
Error as_open_error(Error error) {
  switch (error.kind()) {
    case ErrorKind::kInvalidInput:
    case ErrorKind::kState:
      return std::move(error).as_io();
    default:
      return error;
  }
}

}  // namespace

uint64_t ivf_open_count() { return g_open_attempts.load(std::memory_order_relaxed); }

void record_open_attempt() { g_open_attempts.fetch_add(1, std::memory_order_relaxed); }

bool slot_space_ok(uint64_t current, uint64_t adding) {
  if (adding > std::numeric_limits<uint64_t>::max() - current) return false;
  return current + adding <= kMaxSlots;
}

IndexHandle::IndexHandle(platform::FileSystem& fs, platform::Path path, Options options)
    : fs_(fs),
      path_(std::move(path)),
      dim_(options.dim),
      n_bits_(options.n_bits),
      skip_fields_(std::move(options.skip_fields)),
      opener_(options.opener ? std::move(options.opener) : Opener(open_index)),
      clock_(options.clock ? std::move(options.clock) : Clock(steady_now_ns)) {}

IndexHandle::~IndexHandle() = default;

Result<std::shared_ptr<IndexHandle>> IndexHandle::create(platform::FileSystem& fs,
                                                         platform::Path path, Options options) {
  std::shared_ptr<IndexHandle> handle(new IndexHandle(fs, std::move(path), std::move(options)));
  const platform::Path& dir = handle->path_;

  std::shared_ptr<IvfIndex> opened;
  uint64_t generation = 0;
  {
    // The exclusive lock keeps writers and maintenance of every process out while an
    // interrupted publish is finished or undone and the first state is opened.
    KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::LockFile> lock, open_lock_file(fs, dir));
    KORVANE_RETURN_IF_ERROR(lock->lock_exclusive());
    KORVANE_RETURN_IF_ERROR(recover_interrupted_swap(fs, dir));
    if (fs.exists(dir / "manifest.bin")) {
      Result<std::shared_ptr<IvfIndex>> state = handle->opener_(fs, dir, handle->skip_fields_);
      if (!state.ok()) return as_open_error(std::move(state).error());
      opened = std::move(state).value();
      KORVANE_ASSIGN_OR_RETURN(generation, read_generation(fs, dir));
    }
    (void)lock->unlock();  // closing the file below releases the lock in any case
  }

  if (opened && opened->dim != handle->dim_) {
    return Error::invalid_input(str_cat("dim mismatch: opened with dim=", handle->dim_,
                                        " but the index at ", dir.string(),
                                        " was built with dim=", opened->dim));
  }
  if (opened) {
    handle->install(std::move(opened));
    handle->set_loaded_generation(generation);
  }
  return handle;
}

std::shared_ptr<IvfIndex> IndexHandle::current_index() const {
  MutexLock lock(index_mu_);
  return index_;
}

Result<std::shared_ptr<IvfIndex>> IndexHandle::index_for_read() {
  return index_for(Freshness::kThrottled);
}

Result<std::shared_ptr<IvfIndex>> IndexHandle::index_for_write() {
  return index_for(Freshness::kAlways);
}

Result<IndexHandle::WriteAccess> IndexHandle::index_for_mutation() {
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<IvfIndex> state, index_for_write());
    std::shared_lock<SharedMutex> guard(reopen_mu_);
    // A reopen or close that ran between the freshness check and the guard replaced the
    // state: the mutation goes to whatever is installed now.
    if (current_index() == state) return WriteAccess{std::move(state), std::move(guard)};
  }
}

Result<uint64_t> IndexHandle::throttled_generation() {
  const int64_t now = clock_();
  {
    MutexLock lock(generation_check_mu_);
    if (generation_read_ns_.has_value()) {
      // A clock that went backwards counts as no time passed.
      const int64_t elapsed = now >= *generation_read_ns_ ? now - *generation_read_ns_ : 0;
      if (elapsed < kGenerationCheckIntervalNs) return cached_generation_;
    }
  }
  // The file is read outside the mutex; concurrent readers may both read it, which is
  // harmless, and the later one records its value.
  KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(fs_, path_));
  MutexLock lock(generation_check_mu_);
  generation_read_ns_ = now;
  cached_generation_ = generation;
  return generation;
}

Result<std::shared_ptr<IvfIndex>> IndexHandle::index_for(Freshness freshness) {
  KORVANE_ASSIGN_OR_RETURN(const uint64_t generation,
                           freshness == Freshness::kThrottled ? throttled_generation()
                                                              : read_generation(fs_, path_));
  {
    MutexLock lock(loaded_generation_mu_);
    std::shared_ptr<IvfIndex> state = current_index();
    if (state && generation == loaded_generation_) return state;
    // A latched state holds mutations whose log pages may be lost: replacing it would drop
    // them silently and let a later sync() report success. Reads go on serving it; writes
    // wait for sync()/flush(), which checkpoint it (or say that they cannot).
    if (state && state->latched()) {
      if (freshness == Freshness::kAlways) return Error::state(kWalSyncLatched);
      return state;
    }
  }
  return reopen_if_stale();
}

Result<std::shared_ptr<IvfIndex>> IndexHandle::reopen_if_stale() {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::LockFile> lock, open_lock_file(fs_, path_));
  KORVANE_RETURN_IF_ERROR(lock->lock_shared());
  if (!fs_.exists(path_ / "manifest.bin")) {
    // Unbuilt, or half-swapped by a crashed publish that only a constructor or maintenance
    // call recovers: keep serving whatever state is held, even a stale one.
    lock.reset();
    if (std::shared_ptr<IvfIndex> state = current_index()) return state;
    return Error::state(kIndexNotBuilt);
  }
  KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(fs_, path_));
  std::shared_ptr<IvfIndex> previous;
  std::shared_ptr<IvfIndex> installed;
  {
    // Held across the open, so at most one reopen per handle runs at a time; threads that
    // waited here find the fresh state below instead of opening again.
    MutexLock guard(loaded_generation_mu_);
    if (generation == loaded_generation_) {
      if (std::shared_ptr<IvfIndex> state = current_index()) return state;
    }
    // No mutation of this handle is between its append and its apply while the log is read.
    WriterLock writes(reopen_mu_);
    Result<std::shared_ptr<IvfIndex>> opened = opener_(fs_, path_, skip_fields_);
    if (!opened.ok()) return as_open_error(std::move(opened).error());
    installed = std::move(opened).value();
    previous = install(installed);
    loaded_generation_ = generation;
  }
  lock.reset();
  previous.reset();  // a replaced state is torn down outside every handle mutex
  return installed;
}

std::shared_ptr<IvfIndex> IndexHandle::install(std::shared_ptr<IvfIndex> state) {
  // The durability mutexes stay held through the swap, so a concurrent set_durability or
  // set_wal_sync_ms either reaches the new state itself or is copied into it here.
  MutexLock durability_lock(durability_mu_);
  MutexLock wal_lock(wal_sync_ms_mu_);
  if (state) {
    state->dropped_latch = dropped_latch_;
    (void)state->latched();
    state->durability_interval.store(std::max<uint32_t>(durability_interval_, 1));
    state->wal_sync_ms.store(wal_sync_ms_);
    state->set_last_durable_sync(std::chrono::steady_clock::now());
  }
  MutexLock index_lock(index_mu_);
  std::swap(index_, state);
  return state;
}

Status IndexHandle::reopen() {
  invalidate_generation_check();
  std::shared_ptr<IvfIndex> previous;
  {
    MutexLock guard(loaded_generation_mu_);
    // No mutation of this handle is between its append and its apply while the log is read.
    WriterLock writes(reopen_mu_);
    Result<std::shared_ptr<IvfIndex>> opened = opener_(fs_, path_, skip_fields_);
    if (!opened.ok()) return as_open_error(std::move(opened).error());
    // Read before installing: a generation that cannot be read leaves the handle unchanged.
    KORVANE_ASSIGN_OR_RETURN(const uint64_t generation, read_generation(fs_, path_));
    previous = install(std::move(opened).value());
    loaded_generation_ = generation;
  }
  previous.reset();
  return Status();
}

void IndexHandle::close_current() {
  std::shared_ptr<IvfIndex> previous;
  {
    MutexLock lock(index_mu_);
    previous = std::move(index_);
    index_.reset();
  }
  previous.reset();
}

void IndexHandle::close() {
  close_current();
  invalidate_generation_check();
}

void IndexHandle::invalidate_generation_check() {
  MutexLock lock(generation_check_mu_);
  generation_read_ns_.reset();
}

Result<uint64_t> IndexHandle::next_generation() const {
  KORVANE_ASSIGN_OR_RETURN(const uint64_t on_disk, read_generation(fs_, path_));
  return std::max(on_disk, loaded_generation()) + 1;
}

uint64_t IndexHandle::loaded_generation() const {
  MutexLock lock(loaded_generation_mu_);
  return loaded_generation_;
}

void IndexHandle::set_loaded_generation(uint64_t generation) {
  MutexLock lock(loaded_generation_mu_);
  loaded_generation_ = generation;
}

uint64_t IndexHandle::count() const {
  std::shared_ptr<IvfIndex> state = current_index();
  if (!state) return 0;
  const uint64_t main = state->main_count;
  const uint64_t delta = state->delta_count();
  const uint64_t deleted = state->deleted_count();
  const uint64_t total = delta > std::numeric_limits<uint64_t>::max() - main
                             ? std::numeric_limits<uint64_t>::max()
                             : main + delta;
  return deleted >= total ? 0 : total - deleted;
}

HandleStats IndexHandle::stats() const {
  std::shared_ptr<IvfIndex> state = current_index();
  if (!state) return HandleStats{};
  return HandleStats{state->main_count, state->delta_count(), state->deleted_count()};
}

uint64_t IndexHandle::fit_count() const {
  std::shared_ptr<IvfIndex> state = current_index();
  return state ? state->fit_count : 0;
}

float IndexHandle::quant_scale() const {
  std::shared_ptr<IvfIndex> state = current_index();
  return state ? state->quant_scale : 0.0f;
}

uint64_t IndexHandle::wal_sync_count() const {
  std::shared_ptr<IvfIndex> state = current_index();
  return state ? state->wal_sync_count.load() : 0;
}

void IndexHandle::set_durability(uint32_t interval) {
  std::shared_ptr<IvfIndex> state;  // released after the mutex, should it be the last reference
  MutexLock lock(durability_mu_);
  durability_interval_ = std::max<uint32_t>(interval, 1);
  state = current_index();
  if (state) state->durability_interval.store(durability_interval_);
}

uint32_t IndexHandle::durability_interval() const {
  MutexLock lock(durability_mu_);
  return durability_interval_;
}

void IndexHandle::set_wal_sync_ms(uint64_t ms) {
  std::shared_ptr<IvfIndex> state;  // released after the mutex, should it be the last reference
  MutexLock lock(wal_sync_ms_mu_);
  wal_sync_ms_ = ms;
  state = current_index();
  if (state) {
    state->wal_sync_ms.store(ms);
    state->set_last_durable_sync(std::chrono::steady_clock::now());
  }
}

uint64_t IndexHandle::wal_sync_ms() const {
  MutexLock lock(wal_sync_ms_mu_);
  return wal_sync_ms_;
}

Status write_generation(IndexHandle& handle, uint64_t generation) {
  KORVANE_RETURN_IF_ERROR(storage::write_generation_file(handle.fs(), handle.path(), generation));
  handle.invalidate_generation_check();
  return Status();
}

}  // namespace korvane::index
