#include "execution/request.h"

#include <chrono>
#include <utility>

#include "execution/chunking.h"
#include "execution/output.h"
#include "session/session.h"

namespace tarnwell {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

Mutex g_requests_mutex;
size_t g_active_requests TW_GUARDED_BY(g_requests_mutex) = 0;

// Never destroyed: a detached worker may still be inside its last notify
// when the process's static destructors run.
std::condition_variable& RequestsEnded() {
  static auto* ended = new std::condition_variable();
  return *ended;
}

void Deliver(PollState* poll, std::string chunk, bool final_flush) {
  if (!final_flush) chunk.resize(CompleteUtf8Prefix(chunk));
  if (chunk.empty()) return;
  poll->accumulated += chunk;
  if (poll->has_callback) poll->tsfn->SendOutput(std::move(chunk));
}

void FinalFlush(PollState* poll) {
  if (poll->final_text)
    Deliver(poll, ComputeIncrementalChunk(poll->accumulated, *poll->final_text),
            true);
}

// Started once the command has run for one poll interval (the worker waits
// that long itself), so it samples at once and then once per interval.
void PollThreadLoop(PollState* poll) {
  while (poll->running.load()) {
    // Not g_cmd_buffer_cleared: that turns false whenever any later command
    // is posted, which would stop this command's stream while others wait.
    // The sample itself checks that the buffer holds this command's output.
    std::string chunk;
    if (SampleNewOutputOf(poll->sequence, poll->accumulated, &chunk))
      Deliver(poll, std::move(chunk), false);
    // A timed wait, not a sleep: the worker's stop wakes it at once, so a
    // request's completion follows its command's end without a tick's lag.
    MutexLock lock(poll->stop_mutex);
    poll->stop_cv.wait_for(lock.native(), kPollInterval,
                           [poll] { return !poll->running.load(); });
  }
  FinalFlush(poll);
}

void StopPollThread(PollState* poll) {
  {
    MutexLock lock(poll->stop_mutex);
    poll->running.store(false);
  }
  poll->stop_cv.notify_one();
  poll->thread.Wait();
}

void FinishRequest(ExecuteContext* context) {
  if (!context->poll.has_callback) return;
  context->poll.tsfn->SendDone(context->return_code, context->output,
                               context->error);
}

void EndRequestCount() {
  {
    MutexLock lock(g_requests_mutex);
    --g_active_requests;
  }
  RequestsEnded().notify_all();
}

void RunExecuteWorker(std::shared_ptr<ExecuteContext> context) {
  PollState* poll = &context->poll;
  std::shared_ptr<CommandTicket> ticket =
      PostCommand(context->code, context->echo);
  if (ticket != nullptr) {
    poll->sequence = ticket->number;
    bool ran = false;
    // No sample is due before one interval has passed, so a command that
    // ends within it needs no poll thread: its output goes out in one final
    // flush from here.
    if (WaitForCommandUntil(ticket, std::chrono::steady_clock::now() + kPollInterval,
                            &context->return_code, &context->output, &ran)) {
      if (ran) poll->final_text = context->output;
      FinalFlush(poll);
    } else {
      poll->running.store(true);
      // The loop holds its own reference: the record outlives its last touch.
      poll->started = ThreadCache::Instance().Run([context] {
        PollThreadLoop(&context->poll);
        context->poll.thread.Finish();
      });
      // Without a poll thread the output still arrives, whole, in the
      // completion event.
      if (!poll->started) poll->running.store(false);
      context->return_code = WaitForCommand(ticket, &context->output, &ran);
      if (ran) poll->final_text = context->output;
      if (poll->started) StopPollThread(poll);
      else FinalFlush(poll);
    }
  } else {
    context->return_code = kReleasedReturnCode;
  }
  context->error = FailureText(context->return_code);
  FinishRequest(context.get());
  context.reset();
  EndRequestCount();
}

}  // namespace

std::string FailureText(int return_code) {
  if (return_code == 0) return std::string();
  return "StataSO_Execute failed with return code: " +
         std::to_string(return_code);
}

void StartExecuteRequest(std::shared_ptr<ExecuteContext> context) {
  {
    MutexLock lock(g_requests_mutex);
    ++g_active_requests;
  }
  // Moved into the worker, which drops it before it stops being counted.
  if (!ThreadCache::Instance().Run(
          [context]() mutable { RunExecuteWorker(std::move(context)); })) {
    context->return_code = kReleasedReturnCode;
    context->error = FailureText(context->return_code);
    FinishRequest(context.get());
    EndRequestCount();
  }
}

bool WaitForRequestsToEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(g_requests_mutex);
  while (g_active_requests != 0) {
    if (RequestsEnded().wait_until(lock.native(), deadline) ==
        std::cv_status::timeout)
      return g_active_requests == 0;
  }
  return true;
}

}  // namespace tarnwell
