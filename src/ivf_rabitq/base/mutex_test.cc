#include "ivf_rabitq/base/mutex.h"

#include <thread>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Whether another thread could take `mu` exclusively / shared right now (a thread must not
// try to lock what it already holds).
bool free_for_writer(SharedMutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}
bool free_for_reader(SharedMutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock_shared()) {
      got = true;
      mu.unlock_shared();
    }
  }).join();
  return got;
}
bool free_mutex(Mutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}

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
