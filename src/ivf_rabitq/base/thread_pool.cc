#include "ivf_rabitq/base/thread_pool.h"

#include <pthread.h>
#include <tbb/task_group.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include "ivf_rabitq/base/strings.h"

namespace korvane {

namespace {

thread_local const MaintenancePool* t_pool = nullptr;

// Set in a child process after fork(): the pool's threads exist only in the parent.
std::atomic<bool> g_forked_child{false};

void mark_forked_child() { g_forked_child.store(true, std::memory_order_relaxed); }

// Registered while the library initialises, so that any child forked later, even one forked
// before the pool's first use, never starts TBB arenas from a copied runtime state.
const bool kAtforkRegistered = [] {
  return pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;
}();

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A hook each maintenance thread runs at start with the configured nice value. The threads
// keep normal priority: lowering it is left for later and would go here.
void maintenance_start_hook(int /*nice*/) {}

}  // namespace

bool in_forked_child() {
  (void)kAtforkRegistered;
  return g_forked_child.load(std::memory_order_relaxed);
}

size_t data_parallel_threads() {
  if (in_forked_child()) return 1;
  const int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<size_t>(n);
}

int parse_maint_nice(const char* value) {
  if (value == nullptr) return 0;
  std::string_view s = trim(value);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return 0;  // "+-5", "+"
  }
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return std::clamp<int32_t>(v, 0, 19);
}

size_t parse_maint_threads(const char* value, size_t data_parallel) {
  if (value != nullptr) {
    std::string_view s = trim(value);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    uint64_t v = 0;
    if (!s.empty() && s.front() != '-' && s.front() != '+') {
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size() && v != 0) return static_cast<size_t>(v);
    }
  }
  const size_t n = std::max<size_t>(data_parallel, 1);
  return std::max(std::min<size_t>(n, 4), n / 4);
}

std::string maintenance_thread_os_name(size_t i) {
  std::string name = str_cat("korvane-maint-", i);
  if (name.size() > 15) name = str_cat("korvane-maint", i);
  if (name.size() > 15) name.resize(15);
  return name;
}

// One pool thread. It sits inside the arena waiting on `group`, which holds a deferred task
// (`keep_alive`) that nobody runs until shutdown; while waiting, the thread takes tasks that
// callers submit to the arena.
struct MaintenancePool::Member {
  tbb::task_group group;
  tbb::task_handle keep_alive;
  std::thread thread;
};

MaintenancePool::MaintenancePool(size_t threads, int nice)
    : nice_(nice),
      // Every slot reserved for external threads (ours): TBB lends no worker to this arena.
      arena_(static_cast<int>(threads), static_cast<unsigned>(threads)) {
  for (size_t i = 0; i < threads; ++i) names_.push_back(str_cat("korvane-maint-", i));
}

Result<std::unique_ptr<MaintenancePool>> MaintenancePool::create(size_t threads, int nice,
                                                                 size_t fail_at_thread) {
  if (threads == 0 || threads > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error::invalid_input(str_cat("maintenance pool size ", threads, " is out of range"));
  }
  std::unique_ptr<MaintenancePool> pool(new MaintenancePool(threads, nice));
  pool->arena_.initialize();
  for (size_t i = 0; i < threads; ++i) {
    auto member = std::make_unique<Member>();
    member->keep_alive = member->group.defer([] {});
    Member* m = member.get();
    MaintenancePool* self = pool.get();
    const std::string os_name = maintenance_thread_os_name(i);
    try {
      if (i == fail_at_thread) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      member->thread = std::thread([self, m, os_name, nice] {
        pthread_setname_np(pthread_self(), os_name.c_str());
        t_pool = self;
        maintenance_start_hook(nice);
        self->arena_.execute([self, m] {
          self->mark_entered();
          m->group.wait();
        });
      });
    } catch (const std::system_error& e) {
      // Release the deferred task of the member that never started, then stop the others.
      member->group.run(std::move(member->keep_alive));
      member->group.wait();
      pool->stop();
      return Error::from_errno(e.code().value(), str_cat("cannot start maintenance thread ", i));
    }
    pool->members_.push_back(std::move(member));
  }
  // Until every thread holds its slot, a caller's execute() could take a free slot and run
  // the task itself; wait for all of them before handing the pool out.
  std::unique_lock<std::mutex> lock(pool->mu_);
  pool->entered_cv_.wait(lock, [&] { return pool->entered_ == threads; });
  return pool;
}

void MaintenancePool::mark_entered() {
  std::lock_guard<std::mutex> lock(mu_);
  ++entered_;
  entered_cv_.notify_all();
}

void MaintenancePool::stop() {
  for (auto& m : members_) m->group.run(std::move(m->keep_alive));
  for (auto& m : members_) {
    if (m->thread.joinable()) m->thread.join();
  }
  members_.clear();
}

MaintenancePool::~MaintenancePool() { stop(); }

void MaintenancePool::run(const std::function<void()>& fn) {
  if (t_pool == this) {
    fn();
    return;
  }
  // No slot is free for the caller, so the arena queues fn for one of its threads and the
  // caller blocks until fn has finished.
  arena_.execute(fn);
}

bool on_maintenance_thread() { return t_pool != nullptr; }

MaintenancePool* maintenance_pool() {
  (void)kAtforkRegistered;
  if (g_forked_child.load(std::memory_order_relaxed)) return nullptr;
  static MaintenancePool* const pool = []() -> MaintenancePool* {
    const int nice = parse_maint_nice(std::getenv("KORVANE_MAINT_NICE"));
    const size_t threads =
        parse_maint_threads(std::getenv("KORVANE_MAINT_THREADS"), data_parallel_threads());
    auto built = MaintenancePool::create(threads, nice);
    // Kept for the life of the process (never destroyed: its threads may still be waiting
    // when static destructors run). A failure leaves the pool absent for good, silently.
    return built.ok() ? std::move(built).value().release() : nullptr;
  }();
  if (g_forked_child.load(std::memory_order_relaxed)) return nullptr;
  return pool;
}

void run_on_maintenance_pool(MaintenancePool* pool, const std::function<void()>& fn) {
  if (pool == nullptr || on_maintenance_thread()) {
    fn();
    return;
  }
  pool->run(fn);
}

void run_on_maintenance_pool(const std::function<void()>& fn) {
  if (on_maintenance_thread()) {
    fn();
    return;
  }
  run_on_maintenance_pool(maintenance_pool(), fn);
}

}  // namespace korvane
