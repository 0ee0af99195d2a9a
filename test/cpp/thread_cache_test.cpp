#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "execution/thread_cache.h"

namespace tarnwell {
namespace {

// Counts down to zero from many threads; Wait blocks until it gets there.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void Arrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

TEST(ThreadCacheTest, ATaskAfterAnotherReusesTheParkedThread) {
  ThreadCache& cache = ThreadCache::Instance();
  std::thread::id first, second;
  TaskCompletion one, two;
  ASSERT_TRUE(cache.Run([&] { first = std::this_thread::get_id(); one.Finish(); }));
  one.Wait();
  // Once the thread has parked, the next task goes to it: no new thread.
  while (cache.IdleCount() != cache.ThreadCount()) std::this_thread::yield();
  const size_t threads = cache.ThreadCount();
  ASSERT_EQ(threads, 1u);
  ASSERT_TRUE(cache.Run([&] { second = std::this_thread::get_id(); two.Finish(); }));
  two.Wait();
  EXPECT_EQ(cache.ThreadCount(), threads);
  EXPECT_EQ(second, first);
  EXPECT_NE(second, std::this_thread::get_id());
}

TEST(ThreadCacheTest, TasksThatWaitForEachOtherAllGetAThread) {
  // Each task blocks until all have started: the cache must never queue a
  // task behind a busy thread, or this never finishes.
  constexpr int kTasks = 24;
  ThreadCache& cache = ThreadCache::Instance();
  Countdown started(kTasks);
  Countdown finished(kTasks);
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(cache.Run([&] {
      {
        std::lock_guard<std::mutex> lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }
      started.Arrive();
      started.Wait();
      finished.Arrive();
    }));
  }
  finished.Wait();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks));
}

}  // namespace
}  // namespace tarnwell
