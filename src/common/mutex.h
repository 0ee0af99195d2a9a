// Annotated wrappers over std::mutex. Locking is noexcept: a platform mutex
// that cannot be taken ends the process (std::terminate), because no caller
// of the module could recover a half-updated mailbox or capture state.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace tarnwell {

class TW_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() noexcept TW_ACQUIRE() { mutex_.lock(); }
  void Unlock() noexcept TW_RELEASE() { mutex_.unlock(); }
  std::mutex& native() noexcept { return mutex_; }

 private:
  std::mutex mutex_;
};

// Scoped lock that can also be waited on with a std::condition_variable.
class TW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) noexcept TW_ACQUIRE(mutex)
      : lock_(mutex.native()) {}
  ~MutexLock() TW_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The wait releases and re-takes the mutex inside the standard library;
  // to the analysis the capability is held throughout, which is what every
  // caller relies on when it re-tests its condition.
  std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarnwell
