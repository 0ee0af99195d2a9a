// The engine session: the dedicated engine thread, the command queue every
// engine command passes through, and the session lifecycle, as one object.
//
// The queue is first in, first out. A poster puts its ticket in the queue on
// its own thread before it returns or blocks, so commands run in the order
// the calls reached the module. The engine thread takes tickets in order,
// runs each, stores the result on the ticket and wakes that ticket's waiter
// only. Every ticket carries the session it was posted to; stopping a
// session completes its queued tickets with kReleasedReturnCode, and none of
// them can run in a later session.
//
// The queue knows nothing of output streaming: it tells its observer that a
// command with a sink begins and ends, and the execution layer does the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "engine/engine_api.h"

namespace tarnwell {

// What the shutdown, exit and refusal paths report to a poster.
constexpr int kReleasedReturnCode = -1;
extern const char* const kCancelledText;

// The completion's error text for a return code: "" for 0.
std::string FailureText(int return_code);

// Where an asynchronous ticket's events go. The Node-API side implements it
// over the environment's thread-safe function; tests in plain C++.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void SendOutput(std::string chunk) = 0;
  // The last call made on a ticket's sink, exactly once.
  virtual void SendDone(int return_code, std::string output, std::string error) = 0;
};

enum class TicketState { kQueued, kRunning, kDone };

// One command in the queue. The fields after `session` belong to the session
// the ticket was posted to and are read and written only under its mutex
// (Session's functions that hold it; the analysis cannot name another
// object's member, so they carry no annotation).
struct CommandTicket {
  // Fixed before the ticket is queued.
  std::string code;
  int echo = 0;
  std::shared_ptr<EventSink> sink;  // null: nothing is sent
  const void* owner = nullptr;      // the environment that posted it
  uint64_t number = 0;
  uint64_t session = 0;

  TicketState state = TicketState::kQueued;
  int return_code = 0;
  std::string output;
  // The engine ran this command (false: released or cancelled before it ran).
  bool ran = false;
  bool cancel_requested = false;
  // The ticket's own wake-up, waited on with the session's mutex: a finished
  // command wakes its caller only. Notified after the lock is let go, by a
  // thread that holds the ticket.
  std::condition_variable wake;
  // The queue's links while queued, and its reference to the ticket: the
  // queue is intrusive, so queuing allocates nothing beyond the ticket.
  CommandTicket* previous = nullptr;
  CommandTicket* next = nullptr;
  std::shared_ptr<CommandTicket> queued_self;
  // Read by the streamer without the queue lock: a cancel of the running
  // command is repeated each tick until the command ends.
  std::atomic<bool> break_wanted{false};
  // Lock-free mirror of state == kDone for the waiter's brief spin; the
  // decision is re-made under the session's mutex.
  std::atomic<bool> done_hint{false};
};

// Told about every command that has a sink, on the engine thread and with no
// session lock held. The execution layer streams output through it.
class CommandObserver {
 public:
  virtual ~CommandObserver() = default;
  // Before the command runs.
  virtual void Begin(const std::shared_ptr<CommandTicket>& ticket) = 0;
  // After it returned with `output`, before its completion is sent: every
  // output event of the command is sent by the time this returns.
  virtual void End(const std::shared_ptr<CommandTicket>& ticket, std::string_view output) = 0;
};

enum class StartStatus { kStarted, kLoadFailed, kMainFailed, kAlreadyRunning };
struct StartOutcome {
  StartStatus status;
  std::string message;  // empty on success
};

enum class CancelOutcome { kRemoved, kBroken, kFinished };

class Session {
 public:
  // `observer` (may be null) outlives the session.
  explicit Session(EngineLibrary& library, CommandObserver* observer = nullptr)
      : library_(library), observer_(observer) {}
  // Stops a session that still runs. The process's session is never
  // destroyed: an engine call that ignores a break may outlive exit.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the library, starts the engine thread and waits for StataSO_Main.
  // `owner` identifies the JavaScript environment that starts the session,
  // so that its teardown can stop it. `system_directory`, when given, goes
  // into SYSDIR_STATA before the load.
  StartOutcome Start(const std::string& library_path, bool full_start,
                     const std::string& program_name, const std::string* system_directory,
                     const void* owner) TW_EXCLUDES(lifecycle_mutex_, mutex_);
  // Stops a running session: queued tickets complete with -1, the running
  // command finishes and keeps its result. Does nothing when none runs.
  void Stop() TW_EXCLUDES(lifecycle_mutex_, mutex_);
  // Environment teardown: cancels the environment's tickets, and stops the
  // session when `owner` started it, breaking the running command and
  // waiting at most `limit` for the engine thread.
  void StopOwnedBy(const void* owner, std::chrono::milliseconds limit)
      TW_EXCLUDES(lifecycle_mutex_, mutex_);
  // Process exit: breaks the running command, releases every waiter, and
  // waits at most `limit` for the engine thread to end; an engine call that
  // ignores the break is left behind and the process goes on exiting.
  void StopForExit(std::chrono::milliseconds limit) TW_EXCLUDES(lifecycle_mutex_, mutex_);
  bool IsRunning() TW_EXCLUDES(lifecycle_mutex_);
  // Whether the engine thread of the last session has ended, waiting at
  // most `limit`; a start is refused until it has.
  bool WaitForEngineThreadEnd(std::chrono::milliseconds limit) TW_EXCLUDES(mutex_);
  bool IsInitialized() const { return initialized_.load(); }
  // A session runs and every entry point is resolved.
  bool IsEngineReady() const { return initialized_.load() && library_.Resolved(); }

  // Queues a command; null when no session takes commands (the caller
  // reports kReleasedReturnCode).
  std::shared_ptr<CommandTicket> Post(std::string code, int echo,
                                      std::shared_ptr<EventSink> sink = nullptr,
                                      const void* owner = nullptr) TW_EXCLUDES(mutex_);
  // Post for an asynchronous request: never null. When no session takes
  // commands the ticket is already done and its completion sent.
  std::shared_ptr<CommandTicket> PostRequest(std::string code, int echo,
                                             std::shared_ptr<EventSink> sink,
                                             const void* owner) TW_EXCLUDES(mutex_);
  // Blocks until the ticket is done or the session released it. Returns the
  // return code and moves the output into `output`.
  int Wait(const std::shared_ptr<CommandTicket>& ticket, std::string* output,
           bool* ran = nullptr) TW_EXCLUDES(mutex_);
  // The same, asking `abandon()` every `poll` whether the caller is going
  // away, in which case the ticket is cancelled and the wait ends.
  template <typename Abandon>
  int WaitOrAbandon(const std::shared_ptr<CommandTicket>& ticket, std::string* output,
                    std::chrono::milliseconds poll, Abandon&& abandon) TW_EXCLUDES(mutex_);
  // One slice of WaitOrAbandon: true, with the result taken, once the ticket
  // is done or the process exits; false when `slice` ran out.
  bool WaitSlice(const std::shared_ptr<CommandTicket>& ticket, std::chrono::milliseconds slice,
                 std::string* output, int* return_code) TW_EXCLUDES(mutex_);
  int TakeResult(const std::shared_ptr<CommandTicket>& ticket, std::string* output,
                 bool* ran) TW_EXCLUDES(mutex_);
  // Queued: removed, completed with -1 and kCancelledText. Running: broken
  // (never another command). Done: untouched.
  CancelOutcome Cancel(const std::shared_ptr<CommandTicket>& ticket) TW_EXCLUDES(mutex_);

  // Blocking round trip; does not test readiness.
  int Submit(const std::string& code, int echo, std::string* output) TW_EXCLUDES(mutex_);
  // "" without posting when the engine is not ready; otherwise the output of
  // `code` run with echo 0, and its return code in `return_code` (0, with
  // "", when nothing ran).
  std::string ExecuteAndGetOutput(const std::string& code, int* return_code = nullptr)
      TW_EXCLUDES(mutex_);

  // Nothing is queued and the buffer was cleared for the last command
  // taken: the buffer holds no stale text of a previous command.
  bool IsOutputBufferCurrent() TW_EXCLUDES(mutex_);
  // getOutput and clearOutput: act only on a current buffer; they wait for
  // a running command through the engine lock.
  std::string ReadCurrentOutput() TW_EXCLUDES(mutex_);
  void ClearCurrentOutput() TW_EXCLUDES(mutex_);
  // Tickets in the queue, not counting the running one.
  size_t QueuedCount() TW_EXCLUDES(mutex_);

  void AssertHeld() TW_ASSERT_CAPABILITY(mutex_) {}

 private:
  struct StartHandshake;
  // Spins that ran out of budget in a row, kept per side (see SpinBriefly).
  struct SpinHistory {
    std::atomic<unsigned> misses{0};
    std::atomic<unsigned> skips{0};
  };
  template <typename Condition>
  static void SpinBriefly(SpinHistory& history, Condition&& condition);

  void PushLocked(const std::shared_ptr<CommandTicket>& ticket) TW_REQUIRES(mutex_);
  std::shared_ptr<CommandTicket> RemoveLocked(CommandTicket* ticket) TW_REQUIRES(mutex_);
  void CompleteLocked(CommandTicket& ticket, int return_code, std::string output, bool ran,
                      bool publish_hint = true) TW_REQUIRES(mutex_);
  std::vector<std::shared_ptr<CommandTicket>> DrainLocked() TW_REQUIRES(mutex_);
  int TakeResultLocked(CommandTicket& ticket, std::string* output, bool* ran)
      TW_REQUIRES(mutex_);
  std::vector<std::shared_ptr<CommandTicket>> CloseQueue(bool exiting) TW_EXCLUDES(mutex_);
  void RunTicket(const std::shared_ptr<CommandTicket>& ticket) TW_EXCLUDES(mutex_);
  void EngineThreadLoop(StartHandshake& handshake, int argc, char** argv, uint64_t session)
      TW_EXCLUDES(mutex_);
  bool FinishStop(std::chrono::milliseconds limit) TW_REQUIRES(lifecycle_mutex_);
  void StopLocked(bool break_running, bool exiting, std::chrono::milliseconds limit)
      TW_REQUIRES(lifecycle_mutex_);

  // The build's must-fail lock-order case takes the lifecycle lock.
  friend class LockOrderCase;

  EngineLibrary& library_;
  CommandObserver* const observer_;

  // Session start and stop; the outermost lock of the module's order.
  Mutex lifecycle_mutex_ TW_ACQUIRED_BEFORE(EngineLibrary::api_mutex);
  // Never joined by a destructor at exit: an engine call that ignores the
  // break may still hold the thread.
  std::thread thread_ TW_GUARDED_BY(lifecycle_mutex_);
  const void* owner_ TW_GUARDED_BY(lifecycle_mutex_) = nullptr;
  // argv lives for the whole session: engine start-up code may keep it.
  std::vector<std::string> argument_strings_ TW_GUARDED_BY(lifecycle_mutex_);
  std::vector<char*> argument_pointers_ TW_GUARDED_BY(lifecycle_mutex_);
  // The engine has started and takes commands ("isInitialized").
  std::atomic<bool> initialized_{false};
  // A bounded stop gave up on an engine call once: later bounded stops (the
  // process's exit after the main environment's) wait no more, so the bound
  // holds for the process as a whole.
  std::atomic<bool> gave_up_{false};

  // The command queue, with the tickets' own fields. Taken alone: nothing
  // else is taken while it is held.
  alignas(64) Mutex mutex_;
  // First in, first out, linked through the tickets themselves.
  CommandTicket* head_ TW_GUARDED_BY(mutex_) = nullptr;
  CommandTicket* tail_ TW_GUARDED_BY(mutex_) = nullptr;
  size_t count_ TW_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<CommandTicket> running_ TW_GUARDED_BY(mutex_);
  uint64_t sequence_ TW_GUARDED_BY(mutex_) = 0;
  uint64_t generation_ TW_GUARDED_BY(mutex_) = 0;
  // The session that takes tickets now; 0 while none does.
  uint64_t accepting_session_ TW_GUARDED_BY(mutex_) = 0;
  // The engine thread keeps serving ("g_stata_running").
  bool serving_ TW_GUARDED_BY(mutex_) = false;
  bool engine_sleeping_ TW_GUARDED_BY(mutex_) = false;
  bool engine_ended_ TW_GUARDED_BY(mutex_) = true;
  // The process exits: every waiter returns, done or not.
  bool exiting_ TW_GUARDED_BY(mutex_) = false;
  std::condition_variable engine_wake_;
  std::condition_variable engine_ended_cv_;
  // False from a post until the engine thread has cleared the buffer for
  // the command it takes ("g_cmd_buffer_cleared").
  std::atomic<bool> buffer_cleared_{true};
  // Lock-free mirror of count_ != 0 for the engine thread's spin.
  alignas(64) std::atomic<bool> pending_hint_{false};
  SpinHistory engine_spins_;
  SpinHistory poster_spins_;
};

// The process's one session, over the process's engine library, with the
// output streamer as its observer. Defined where the streamer is
// (execution/), so that nothing here depends on that layer.
Session& ProcessSession();

template <typename Abandon>
int Session::WaitOrAbandon(const std::shared_ptr<CommandTicket>& ticket, std::string* output,
                           std::chrono::milliseconds poll, Abandon&& abandon) {
  int return_code = kReleasedReturnCode;
  while (!WaitSlice(ticket, poll, output, &return_code)) {
    if (!abandon()) continue;
    Cancel(ticket);
    // A running command that ignores the break is left to finish alone.
    if (!WaitSlice(ticket, std::chrono::milliseconds(0), output, &return_code)) {
      output->clear();
      return kReleasedReturnCode;
    }
    break;
  }
  return return_code;
}

}  // namespace tarnwell
