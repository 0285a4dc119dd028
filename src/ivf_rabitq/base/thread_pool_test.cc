/*
 * Checks how the two environment values are parsed and what a MaintenancePool guarantees: tasks
 * and the loops they start stay on its named threads, and the submitter blocks until its task
 * returns. Small pools with an explicit thread count cover naming, nested submission and failed
 * starts. The last test uses the pool shared by the whole process, then forks to check that a
 * child finds no pool and does its work inline.
 */
#include "ivf_rabitq/base/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace korvane {
namespace {

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

// Overflow counts as invalid while a large valid number is clamped: "2147483647" still fits in 32
// bits and gives 19, but "2147483648" does not and gives 0.
TEST(MaintenanceConfig, NiceValueIsTrimmedParsedAndClamped) {
  const struct {
    const char* value;
    int want;
  } cases[] = {
      {nullptr, 0}, {"", 0},    {"  ", 0},      {"7", 7},        {" 7\t\n", 7},
      {"+3", 3},    {"-5", 0},  {"25", 19},     {"19", 19},      {"abc", 0},
      {"7x", 0},    {"+-5", 0}, {"2147483648", 0}, {"-2147483648", 0}, {"2147483647", 19},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_maint_nice(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// The fallback max(min(N, 4), N / 4) gives max(4, 2) = 4 for N = 8 and max(4, 8) = 8 for N = 32. A
// pool size of 0 is raised to N = 1 first, so the count is never 0.
TEST(MaintenanceConfig, ThreadCountFromVariableOrPoolSize) {
  const struct {
    const char* value;
    size_t data_parallel;
    size_t want;
  } cases[] = {
      {"+3", 2, 3},   {" 5 ", 2, 5},  {"0", 2, 2},     {"abc", 8, 4},
      {"-3", 2, 2},   {"3.0", 2, 2},  {"++3", 2, 2},   {"18446744073709551616", 16, 4},
      {nullptr, 1, 1}, {nullptr, 0, 1}, {nullptr, 2, 2}, {nullptr, 8, 4},
      {nullptr, 16, 4}, {nullptr, 32, 8}, {nullptr, 64, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_maint_threads(c.value, c.data_parallel), c.want)
        << (c.value ? c.value : "(unset)") << " N=" << c.data_parallel;
  }
}

TEST(MaintenancePool, NamedThreadsRunTasksAndKeepTheirParallelLoops) {
  auto created = MaintenancePool::create(3, 5);
  ASSERT_TRUE(created.ok());
  MaintenancePool& pool = **created;
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.nice(), 5);
  EXPECT_EQ(pool.thread_names(),
            (std::vector<std::string>{"korvane-maint-0", "korvane-maint-1", "korvane-maint-2"}));

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::string> loop_names;
  std::set<std::thread::id> loop_threads;
  std::thread::id task_thread, nested_thread;
  std::string task_name;
  bool done = false;
  pool.run([&] {
    task_thread = std::this_thread::get_id();
    task_name = current_thread_name();
    parallel_for(64, 1, [&](size_t, size_t) {
      // The pause keeps the first thread busy long enough for others to take subranges; without it
      // one thread could finish all 64 indices and the size check below would fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard<std::mutex> lock(mu);
      loop_names.insert(current_thread_name());
      loop_threads.insert(std::this_thread::get_id());
    });
    // Submitting from a pool thread runs inline instead of waiting on itself.
    pool.run([&] { nested_thread = std::this_thread::get_id(); });
    // This overload targets the process-wide pool, yet it must stay on this thread because a
    // thread of any maintenance pool counts.
    run_on_maintenance_pool([&] { EXPECT_EQ(std::this_thread::get_id(), task_thread); });
    done = true;
  });
  EXPECT_TRUE(done);  // the caller waited
  EXPECT_NE(task_thread, caller);
  EXPECT_EQ(nested_thread, task_thread);
  EXPECT_EQ(task_name.rfind("korvane-maint-", 0), 0u) << task_name;
  EXPECT_GT(loop_threads.size(), 1u);  // the loop spread over the pool...
  EXPECT_FALSE(loop_threads.count(caller));
  for (const std::string& n : loop_names) {
    EXPECT_EQ(n.rfind("korvane-maint-", 0), 0u) << n;  // ...and never left it
  }
  EXPECT_FALSE(on_maintenance_thread());
}

TEST(MaintenancePool, ThreadNamesFitTheOsLimit) {
  EXPECT_EQ(maintenance_thread_os_name(9), "korvane-maint-9");
  EXPECT_EQ(maintenance_thread_os_name(10), "korvane-maint10");
  // Cutting to 15 characters makes visible names ambiguous: thread 123 shows the same name as
  // thread 12.
  EXPECT_EQ(maintenance_thread_os_name(123), "korvane-maint12");
  auto created = MaintenancePool::create(11, 0);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ((*created)->thread_names()[10], "korvane-maint-10");
  std::atomic<int> ran{0};
  (*created)->run([&] { ran = 1; });
  EXPECT_EQ(ran.load(), 1);
}

TEST(MaintenancePool, AThreadThatCannotStartLeavesNoPoolAndWorkRunsOnTheCaller) {
  auto failed = MaintenancePool::create(4, 0, /*fail_at_thread=*/2);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("cannot start maintenance thread 2"), std::string::npos);
  std::thread::id ran_on;
  run_on_maintenance_pool(nullptr, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(MaintenancePool::create(0, 0).ok());
}

TEST(MaintenancePool, GlobalPoolFollowsTheEnvironmentAndIsAbsentAfterFork) {
  // The pool must exist before the fork, so that the child inherits a copy and has to refuse it.
  MaintenancePool* pool = maintenance_pool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, maintenance_pool());
  EXPECT_EQ(pool->thread_count(),
            parse_maint_threads(std::getenv("KORVANE_MAINT_THREADS"), data_parallel_threads()));
  std::string name;
  run_on_maintenance_pool([&] { name = current_thread_name(); });
  // The prefix has no trailing "-" because threads from index 10 on lose it.
  EXPECT_EQ(name.rfind("korvane-maint", 0), 0u) << name;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang would otherwise stall the suite
    // The child reports through its exit code, since a failed expectation there would not reach
    // the parent's test result.
    int code = maintenance_pool() == nullptr ? 0 : 1;
    pthread_t self = pthread_self();
    bool inline_run = false;
    run_on_maintenance_pool([&] { inline_run = pthread_equal(self, pthread_self()); });
    if (!inline_run) code = 2;
    int sum = 0;
    // Adding without a lock is fine here because the child makes one call, fn(0, 100), on this
    // thread.
    parallel_for(100, 10, [&](size_t b, size_t e) { sum += static_cast<int>(e - b); });
    if (sum != 100) code = 3;
    // _exit skips exit handlers and stdio flushing, so the child does not repeat output the parent
    // had buffered.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by the alarm ends by signal and fails here.
  ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(maintenance_pool(), pool);  // the parent keeps its pool
}

}  // namespace
}  // namespace korvane
