// One asynchronous request: a detached worker posts the command and waits
// for it, while a poll thread of its own streams the new output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "execution/thread_cache.h"

namespace tarnwell {

// Where a request's events go. The Node-API side implements it over the
// request's thread-safe function; tests implement it in plain C++.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void SendOutput(std::string chunk) = 0;
  // The last call a request makes on its sink.
  virtual void SendDone(int return_code, std::string output,
                        std::string error) = 0;
};

struct PollState {
  // The poll loop runs on a thread of the thread cache; this tells the
  // worker when the loop has ended, its final flush queued.
  TaskCompletion thread;
  bool started = false;
  std::atomic<bool> running{false};
  std::string accumulated;  // the poll thread's alone while it runs
  std::shared_ptr<EventSink> tsfn;
  bool has_callback = false;
  uint64_t sequence = 0;  // the request's command number
  // Set by the worker before it stops the thread: the command's own output,
  // which the final flush compares against. Empty when shutdown released
  // the request before its command ran.
  std::optional<std::string> final_text;
  Mutex stop_mutex;
  std::condition_variable stop_cv;
};

struct ExecuteContext {
  std::string code;
  int echo = 0;
  int return_code = 0;
  std::string output;
  std::string error;
  PollState poll;
};

// Starts the request's worker on a thread of the thread cache, not joined by
// anyone but counted. When no thread can be had the request ends at once
// with the release return code.
void StartExecuteRequest(std::shared_ptr<ExecuteContext> context);

// Requests whose worker has not ended yet; the exit path waits for them
// (bounded) so no worker touches the module's globals as they are destroyed.
bool WaitForRequestsToEnd(std::chrono::milliseconds limit);

std::string FailureText(int return_code);

}  // namespace tarnwell
