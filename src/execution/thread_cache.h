// Parked threads that run requests' workers and poll loops, so that a
// request pays a wake-up instead of two thread starts. A thread that has had
// nothing to run for a while ends, so an idle process goes back to its own
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "common/mutex.h"

namespace tarnwell {

class ThreadCache {
 public:
  // Never destroyed: parked threads may still wait on it while the process's
  // static destructors run.
  static ThreadCache& Instance();

  // Runs `task` on a parked thread, or on a new one. False when no thread
  // could be started for it; the task has then not run and never will.
  bool Run(std::function<void()> task) TW_EXCLUDES(mutex_);
  // For the exit path: ends every parked thread; waits at most `limit`.
  bool Drain(std::chrono::milliseconds limit) TW_EXCLUDES(mutex_);
  size_t ThreadCount() TW_EXCLUDES(mutex_);
  size_t IdleCount() TW_EXCLUDES(mutex_);

 private:
  ThreadCache() = default;
  void ThreadBody();
  // The next task, or an empty function when the thread is to end.
  std::function<void()> TakeTask() TW_EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::pair<uint64_t, std::function<void()>>> tasks_ TW_GUARDED_BY(mutex_);
  uint64_t next_task_id_ TW_GUARDED_BY(mutex_) = 0;
  size_t idle_ TW_GUARDED_BY(mutex_) = 0;
  size_t threads_ TW_GUARDED_BY(mutex_) = 0;
  bool draining_ TW_GUARDED_BY(mutex_) = false;
};

// Waits for one task that ran on the cache: the poll loop's "join".
class TaskCompletion {
 public:
  void Finish() TW_EXCLUDES(mutex_);
  void Wait() TW_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool finished_ TW_GUARDED_BY(mutex_) = false;
};

}  // namespace tarnwell
