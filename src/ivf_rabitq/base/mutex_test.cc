#include "ivf_rabitq/base/mutex.h"

#include <thread>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Whether another thread could take `mu` right now with `try_take` (then releasing it with
// `release`); a thread must not try to lock what it already holds.
template <typename Mu, typename TryTake, typename Release>
bool free_in_another_thread(Mu& mu, TryTake try_take, Release release) {
  bool got = false;
  std::thread([&] {
    if ((mu.*try_take)()) {
      got = true;
      (mu.*release)();
    }
  }).join();
  return got;
}
bool free_for_writer(SharedMutex& mu) {
  return free_in_another_thread(mu, &SharedMutex::try_lock, &SharedMutex::unlock);
}
bool free_for_reader(SharedMutex& mu) {
  return free_in_another_thread(mu, &SharedMutex::try_lock_shared, &SharedMutex::unlock_shared);
}
bool free_mutex(Mutex& mu) { return free_in_another_thread(mu, &Mutex::try_lock, &Mutex::unlock); }

// The scoped locks hold what they name for their scope and release it at its end; a reader
// lock shares, a writer lock excludes.
TEST(Mutex, ScopedLocksHoldAndRelease) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(free_mutex(mu));
  }
  EXPECT_TRUE(free_mutex(mu));

  SharedMutex shared;
  {
    ReaderLock reader(shared);
    EXPECT_TRUE(free_for_reader(shared));
    EXPECT_FALSE(free_for_writer(shared));
  }
  {
    WriterLock writer(shared);
    EXPECT_FALSE(free_for_reader(shared));
    EXPECT_FALSE(free_for_writer(shared));
  }
  EXPECT_TRUE(free_for_writer(shared));
}

}  // namespace
}  // namespace korvane
