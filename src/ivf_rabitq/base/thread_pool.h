// The two thread pools: the data-parallel pool (oneTBB's global arena, or whatever arena the
// calling thread runs in) for searches, builds and k-means, and the small maintenance pool of
// named threads for background merges and calibration.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ivf_rabitq/base/result.h"

namespace korvane {

// True in a child process forked after this library was loaded. Such a child must not enter
// TBB at all; every parallel helper here then runs its work on the calling thread.
bool in_forked_child();

// Calls fn(begin, end) on disjoint subranges that cover [0, n), in parallel on the arena of
// the calling thread: TBB's global arena normally, the maintenance arena inside a maintenance
// task, or a caller's own tbb::task_arena (tests run loops under arenas of 1, 2 and 4 threads).
// Subranges have at least `grain` indices where n allows. Which thread runs which subrange is
// not fixed, so callers write each result to its own index and combine sequentially; then
// results never depend on the number of threads.
//
// In a child process after fork() the loop runs on the calling thread alone: TBB's threads
// stayed in the parent, and a lock one of them held at the fork stays held in the child.
template <typename Fn>
void parallel_for(size_t n, size_t grain, Fn&& fn) {
  if (n == 0) return;
  if (in_forked_child()) {
    fn(size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, std::max<size_t>(grain, 1)),
                    [&fn](const tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); });
}

// Threads of the data-parallel pool the calling thread belongs to (the global pool's size when
// it belongs to none). At least 1; exactly 1 in a forked child.
size_t data_parallel_threads();

// KORVANE_MAINT_NICE: surrounding whitespace trimmed, a signed 32-bit decimal with an optional
// sign, clamped to 0..19. Unset (nullptr), empty or invalid: 0.
int parse_maint_nice(const char* value);
// KORVANE_MAINT_THREADS: trimmed, an unsigned 64-bit decimal with an optional "+". Unset,
// invalid or 0: max(min(N, 4), N / 4) for N = max(data_parallel, 1).
size_t parse_maint_threads(const char* value, size_t data_parallel);

// A fixed set of named std::threads that are the only members of one tbb::task_arena(N, N):
// the arena reserves every slot for them, so no TBB worker of the global pool ever joins, and
// parallel loops started inside a maintenance task stay on these threads.
class MaintenancePool {
 public:
  // Starts `threads` threads named "korvane-maint-{i}"; each runs a start hook with `nice`
  // (which leaves the priority unchanged). When a thread cannot start, the ones already
  // started are stopped and an error is returned. `fail_at_thread` pretends that thread index
  // cannot start (for tests of that path).
  static Result<std::unique_ptr<MaintenancePool>> create(size_t threads, int nice,
                                                         size_t fail_at_thread = SIZE_MAX);
  ~MaintenancePool();
  MaintenancePool(const MaintenancePool&) = delete;
  MaintenancePool& operator=(const MaintenancePool&) = delete;

  size_t thread_count() const { return names_.size(); }
  int nice() const { return nice_; }
  // The threads' names. The OS keeps at most 15 characters of a thread name, so from index
  // 10 on the visible name drops the last "-" ("korvane-maint10") and is cut to 15.
  const std::vector<std::string>& thread_names() const { return names_; }

  // Runs fn on one of the pool's threads and blocks until it returns. Runs fn directly when
  // the caller already is one of this pool's threads.
  void run(const std::function<void()>& fn);

 private:
  struct Member;
  MaintenancePool(size_t threads, int nice);
  void stop();
  void mark_entered();

  int nice_;
  std::vector<std::string> names_;
  tbb::task_arena arena_;
  std::vector<std::unique_ptr<Member>> members_;
  std::mutex mu_;
  std::condition_variable entered_cv_;
  size_t entered_ = 0;  // threads inside the arena; guarded by mu_
};

// The visible (at most 15 characters) name of maintenance thread i.
std::string maintenance_thread_os_name(size_t i);

// True on a thread of any MaintenancePool.
bool on_maintenance_thread();

// The process's maintenance pool, built on first use from KORVANE_MAINT_NICE and
// KORVANE_MAINT_THREADS (read then, never again) and kept for the life of the process.
// nullptr when it could not be built (not retried) and in a child process after fork(),
// whose copy of the pool has no threads. Thread-safe.
MaintenancePool* maintenance_pool();

// Runs fn on a maintenance thread and waits for it. Runs fn directly on the calling thread
// when that already is a maintenance thread or when there is no maintenance pool; its
// parallel loops then use the caller's pool.
void run_on_maintenance_pool(const std::function<void()>& fn);
// The same against an explicit pool (nullptr: no pool).
void run_on_maintenance_pool(MaintenancePool* pool, const std::function<void()>& fn);

}  // namespace korvane
