// Every wait in the C++ suites ends by a deadline: an event that is lost
// (a dropped completion, a gate never touched) fails the suite at once
// instead of leaving it to hang until a CI job is killed.
#pragma once

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

namespace tarnwell::testing {

// Far past what a loaded machine needs for any one step of a test.
constexpr std::chrono::seconds kWaitDeadline{60};

// Ends the test binary: a thread of the test may be blocked on the event
// that never came, so unwinding (a future's destructor joins) could hang.
[[noreturn]] inline void MissedDeadline(const char* what) {
  std::fprintf(stderr, "FAILED: %s did not happen within %lld s\n", what,
               static_cast<long long>(kWaitDeadline.count()));
  std::fflush(stderr);
  std::abort();
}

// Yields until `condition()` holds.
template <typename Condition>
void AwaitWithin(const char* what, Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) MissedDeadline(what);
    std::this_thread::yield();
  }
}

template <typename T>
T GetWithin(std::future<T>& future, const char* what) {
  if (future.wait_for(kWaitDeadline) != std::future_status::ready) MissedDeadline(what);
  return future.get();
}

// A condition variable's wait for `ready()` under `lock`.
template <typename Lock, typename Ready>
void WaitWithin(std::condition_variable& cv, Lock& lock, const char* what, Ready&& ready) {
  if (!cv.wait_for(lock, kWaitDeadline, ready)) MissedDeadline(what);
}

}  // namespace tarnwell::testing
