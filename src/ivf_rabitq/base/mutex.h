// Mutex and SharedMutex: std::mutex and std::shared_mutex with lock annotations, and the
// scoped locks that go with them (MutexLock, WriterLock, ReaderLock). clang checks with
// -Wthread-safety that every field marked KORVANE_GUARDED_BY is touched only under its lock.
// Both types also satisfy the standard Lockable / SharedLockable requirements, so standard
// lock types still work with them (unchecked).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "ivf_rabitq/base/thread_annotations.h"

namespace korvane {

class KORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() KORVANE_RELEASE() { mu_.unlock(); }
  bool try_lock() KORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds this mutex (nothing is checked at run
  // time); for a lock taken where the analysis cannot see it.
  void assert_held() const KORVANE_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

class KORVANE_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() KORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() KORVANE_RELEASE() { mu_.unlock(); }
  bool try_lock() KORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() KORVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() KORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() KORVANE_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

  // As Mutex::assert_held, for a shared hold (or an exclusive one).
  void assert_held_shared() const KORVANE_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class KORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KORVANE_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class KORVANE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() KORVANE_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class KORVANE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KORVANE_ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.lock_shared();
  }
  ~ReaderLock() KORVANE_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace korvane
