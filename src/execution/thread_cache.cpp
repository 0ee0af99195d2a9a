#include "execution/thread_cache.h"

#include <system_error>
#include <thread>

namespace tarnwell {

namespace {

// Long enough to serve a burst of requests, short enough that a process
// that stopped sending commands soon has no thread of ours left.
constexpr auto kIdleLifetime = std::chrono::seconds(2);

}  // namespace

ThreadCache& ThreadCache::Instance() {
  static ThreadCache* cache = new ThreadCache();
  return *cache;
}

bool ThreadCache::Run(std::function<void()> task) {
  uint64_t id = 0;
  {
    MutexLock lock(mutex_);
    if (draining_) return false;
    id = ++next_task_id_;
    tasks_.emplace_back(id, std::move(task));
    // Every queued task has an idle thread to take it: no new thread.
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
      return true;
    }
    ++threads_;
  }
  try {
    std::thread([this] { ThreadBody(); }).detach();
    return true;
  } catch (const std::system_error&) {
    MutexLock lock(mutex_);
    --threads_;
    // A thread that came free meanwhile may have taken it; otherwise it is
    // withdrawn, so the caller knows it will not run.
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->first == id) {
        tasks_.erase(it);
        return false;
      }
    }
    return true;
  }
}

std::function<void()> ThreadCache::TakeTask() {
  MutexLock lock(mutex_);
  ++idle_;
  const auto deadline = std::chrono::steady_clock::now() + kIdleLifetime;
  while (tasks_.empty() && !draining_) {
    if (wake_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
  }
  --idle_;
  if (tasks_.empty()) {
    --threads_;
    ended_.notify_all();
    return nullptr;
  }
  std::function<void()> task = std::move(tasks_.front().second);
  tasks_.pop_front();
  return task;
}

void ThreadCache::ThreadBody() {
  while (std::function<void()> task = TakeTask()) task();
}

bool ThreadCache::Drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mutex_);
  draining_ = true;
  wake_.notify_all();
  while (threads_ != 0) {
    if (ended_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
      return threads_ == 0;
  }
  return true;
}

size_t ThreadCache::ThreadCount() {
  MutexLock lock(mutex_);
  return threads_;
}

size_t ThreadCache::IdleCount() {
  MutexLock lock(mutex_);
  return idle_;
}

void TaskCompletion::Finish() {
  MutexLock lock(mutex_);
  finished_ = true;
  cv_.notify_all();
}

void TaskCompletion::Wait() {
  MutexLock lock(mutex_);
  while (!finished_) cv_.wait(lock.native());
}

}  // namespace tarnwell
