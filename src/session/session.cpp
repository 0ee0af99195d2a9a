#include "session/session.h"

#include <xmmintrin.h>

#include <system_error>
#include <utility>

namespace tarnwell {

const char* const kCancelledText = "Command cancelled before it ran.";

std::string FailureText(int return_code) {
  if (return_code == 0) return std::string();
  return "StataSO_Execute failed with return code: " + std::to_string(return_code);
}

struct Session::StartHandshake {
  std::mutex start_mutex;
  std::condition_variable start_cv;
  bool ready = false;
  bool succeeded = false;
  std::string error_text;
};

namespace {

bool SpinningHelps() {
  static const bool helps = std::thread::hardware_concurrency() > 1;
  return helps;
}

constexpr unsigned kMissesBeforeBackingOff = 4;
constexpr unsigned kProbeEvery = 32;

}  // namespace

// A thread hop costs two sleeping wake-ups when both sides block at once;
// spinning briefly first lets a short command's result arrive without any.
// On a loaded machine the other side is often not running, and a spin only
// burns the core it needs; after a few misses spinning is skipped, with an
// occasional probe to notice recovery. Kept per side: the engine thread's
// wait for the next command misses whenever the caller is idle, which says
// nothing about a poster's wait.
template <typename Condition>
void Session::SpinBriefly(SpinHistory& history, Condition&& condition) {
  if (!SpinningHelps()) return;
  if (history.misses.load(std::memory_order_relaxed) >= kMissesBeforeBackingOff &&
      history.skips.fetch_add(1, std::memory_order_relaxed) % kProbeEvery != 0)
    return;
  constexpr auto kBudget = std::chrono::microseconds(50);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned spins = 1;; ++spins) {
    if (condition()) {
      history.misses.store(0, std::memory_order_relaxed);
      return;
    }
    _mm_pause();
    if ((spins & 63) == 0 && std::chrono::steady_clock::now() - start > kBudget) {
      history.misses.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

Session::~Session() { Stop(); }

void Session::PushLocked(const std::shared_ptr<CommandTicket>& ticket) {
  ticket->queued_self = ticket;
  ticket->previous = tail_;
  ticket->next = nullptr;
  if (tail_ != nullptr) tail_->next = ticket.get();
  else head_ = ticket.get();
  tail_ = ticket.get();
  ++count_;
}

// Unlinks a queued ticket and hands over the queue's reference to it.
std::shared_ptr<CommandTicket> Session::RemoveLocked(CommandTicket* ticket) {
  if (ticket->previous != nullptr) ticket->previous->next = ticket->next;
  else head_ = ticket->next;
  if (ticket->next != nullptr) ticket->next->previous = ticket->previous;
  else tail_ = ticket->previous;
  ticket->previous = ticket->next = nullptr;
  --count_;
  pending_hint_.store(count_ != 0, std::memory_order_relaxed);
  return std::move(ticket->queued_self);
}

// Marks the ticket done; the caller wakes its waiter once the lock is let
// go, so the waiter does not wake only to block on the lock.
void Session::CompleteLocked(CommandTicket& ticket, int return_code, std::string output,
                             bool ran, bool publish_hint) {
  ticket.state = TicketState::kDone;
  ticket.return_code = return_code;
  ticket.ran = ran;
  ticket.output = std::move(output);
  if (publish_hint) ticket.done_hint.store(true, std::memory_order_release);
}

namespace {

// The async half of a completion, made with no lock held.
void SendDone(CommandTicket& ticket, int return_code, std::string output, std::string error) {
  if (ticket.sink != nullptr)
    ticket.sink->SendDone(return_code, std::move(output), std::move(error));
}

void SendReleased(const std::vector<std::shared_ptr<CommandTicket>>& drained) {
  for (const auto& ticket : drained) {
    ticket->wake.notify_one();
    SendDone(*ticket, kReleasedReturnCode, std::string(), FailureText(kReleasedReturnCode));
  }
}

}  // namespace

// Takes every queued ticket out and completes it with -1.
std::vector<std::shared_ptr<CommandTicket>> Session::DrainLocked() {
  std::vector<std::shared_ptr<CommandTicket>> drained;
  while (head_ != nullptr) {
    drained.push_back(RemoveLocked(head_));
    CompleteLocked(*drained.back(), kReleasedReturnCode, {}, false);
  }
  return drained;
}

void Session::RunTicket(const std::shared_ptr<CommandTicket>& ticket) {
  const bool observed = ticket->sink != nullptr && observer_ != nullptr;
  if (observed) observer_->Begin(ticket);
  std::string output;
  int return_code = kReleasedReturnCode;
  bool ran = false;
  // A cancel that came between taking the ticket and aiming breaks at it
  // would be lost; such a command is not started at all.
  if (!ticket->break_wanted.load()) {
    return_code = library_.RunCommand(ticket->code.c_str(), ticket->echo, ticket.get(), &output,
                                      [this] { buffer_cleared_.store(true); });
    ran = true;
  }
  std::string error = ran ? FailureText(return_code) : std::string(kCancelledText);
  if (observed) observer_->End(ticket, output);
  // An asynchronous caller reads its result from the completion event only.
  std::string for_sink;
  if (ticket->sink != nullptr) for_sink.swap(output);
  {
    MutexLock lock(mutex_);
    CompleteLocked(*ticket, return_code, std::move(output), ran, /*publish_hint=*/false);
    running_.reset();
  }
  // Published once the lock is free: a spinning waiter that sees it takes
  // the lock at once instead of blocking on it while it is still held.
  ticket->done_hint.store(true, std::memory_order_release);
  ticket->wake.notify_one();
  SendDone(*ticket, return_code, std::move(for_sink), std::move(error));
}

void Session::EngineThreadLoop(StartHandshake& handshake, int argc, char** argv,
                               uint64_t session) {
  const int result = library_.Main(argc, argv);
  const bool succeeded = result >= 0 || result == -7100;
  {
    std::lock_guard<std::mutex> lock(handshake.start_mutex);
    handshake.succeeded = succeeded;
    if (!succeeded)
      handshake.error_text = "StataSO_Main failed with return code: " + std::to_string(result);
    handshake.ready = true;
    // Notified under the lock: once ready is seen, Start may return and
    // destroy the handshake.
    handshake.start_cv.notify_one();
  }
  if (succeeded) {
    for (;;) {
      SpinBriefly(engine_spins_,
                  [this] { return pending_hint_.load(std::memory_order_acquire); });
      std::shared_ptr<CommandTicket> ticket;
      {
        MutexLock lock(mutex_);
        while (head_ == nullptr && serving_) {
          engine_sleeping_ = true;
          engine_wake_.wait(lock.native());
          engine_sleeping_ = false;
        }
        if (!serving_) break;
        ticket = RemoveLocked(head_);
        // Stopping drains the queue before a new session starts taking
        // tickets, so a ticket of another session is never here; refuse it
        // all the same rather than run it in the wrong session.
        if (ticket->session != session) {
          CompleteLocked(*ticket, kReleasedReturnCode, {}, false);
          ticket->wake.notify_one();
          continue;
        }
        ticket->state = TicketState::kRunning;
        running_ = ticket;
      }
      RunTicket(ticket);
    }
    library_.Shutdown();
  }
  MutexLock lock(mutex_);
  engine_ended_ = true;
  engine_ended_cv_.notify_all();
}

// Closes the queue to new tickets and completes the queued ones with -1;
// the running command goes on. Returns the drained tickets for their
// completion events.
std::vector<std::shared_ptr<CommandTicket>> Session::CloseQueue(bool exiting) {
  std::vector<std::shared_ptr<CommandTicket>> drained;
  {
    MutexLock lock(mutex_);
    accepting_session_ = 0;
    serving_ = false;
    drained = DrainLocked();
    if (exiting) {
      exiting_ = true;
      // Released without its result: the caller is going away.
      if (running_ != nullptr) running_->wake.notify_all();
    }
  }
  engine_wake_.notify_all();
  return drained;
}

bool Session::WaitForEngineThreadEnd(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  if (limit == std::chrono::milliseconds::max()) {
    while (!engine_ended_) engine_ended_cv_.wait(lock.native());
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!engine_ended_) {
    if (engine_ended_cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
      return engine_ended_;
  }
  return true;
}

// Joins an engine thread that has ended, unloads its library and forgets
// the session. False when the thread has not ended within `limit`.
bool Session::FinishStop(std::chrono::milliseconds limit) {
  if (!WaitForEngineThreadEnd(limit)) return false;
  if (thread_.joinable()) thread_.join();
  library_.Unload();
  initialized_.store(false);
  owner_ = nullptr;
  argument_pointers_.clear();
  argument_strings_.clear();
  return true;
}

void Session::StopLocked(bool break_running, bool exiting, std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  initialized_.store(false);
  SendReleased(CloseQueue(exiting));
  // After the queue is closed, so the break cannot be spent on a command
  // that the engine thread takes next.
  if (break_running) library_.Break();
  if (limit != std::chrono::milliseconds::max() && gave_up_.load())
    limit = std::chrono::milliseconds(0);
  if (FinishStop(limit)) return;
  gave_up_.store(true);
  // An engine call that ignores the break: at exit it is left behind (the
  // thread is detached, the library stays mapped); otherwise the next stop
  // or start waits for it.
  if (exiting) thread_.detach();
}

StartOutcome Session::Start(const std::string& library_path, bool full_start,
                            const std::string& program_name,
                            const std::string* system_directory, const void* owner) {
  MutexLock lifecycle(lifecycle_mutex_);
  // A session whose stop gave up waiting: finished now if its command has
  // ended, refused otherwise. Loading would close the running engine's
  // library under it.
  if ((thread_.joinable() &&
       (initialized_.load() || !FinishStop(std::chrono::milliseconds(0)))) ||
      !WaitForEngineThreadEnd(std::chrono::milliseconds(0)))
    return {StartStatus::kAlreadyRunning,
            "Stata session already initialized. Call shutdown first."};
  if (system_directory != nullptr) SetPlatformEnv("SYSDIR_STATA", system_directory->c_str());

  std::string load_error = library_.Load(library_path);
  if (!load_error.empty()) return {StartStatus::kLoadFailed, load_error};

  argument_strings_.clear();
  argument_strings_.push_back(program_name.empty() ? "stata" : program_name);
  if (!full_start) argument_strings_.push_back("-q");
  argument_pointers_.clear();
  for (std::string& argument : argument_strings_) argument_pointers_.push_back(argument.data());
  // C start-up code may walk argv to its terminating null.
  argument_pointers_.push_back(nullptr);
  const int argc = static_cast<int>(argument_strings_.size());
  char** argv = argument_pointers_.data();

  uint64_t session_id = 0;
  {
    MutexLock lock(mutex_);
    session_id = ++generation_;
    serving_ = true;
    engine_ended_ = false;
    exiting_ = false;
  }
  StartHandshake handshake;
  try {
    thread_ = std::thread(&Session::EngineThreadLoop, this, std::ref(handshake), argc, argv,
                          session_id);
  } catch (const std::system_error&) {
    MutexLock lock(mutex_);
    serving_ = false;
    engine_ended_ = true;
    return {StartStatus::kMainFailed, "Failed to start the engine thread."};
  }
  bool succeeded = false;
  std::string error_text;
  {
    std::unique_lock<std::mutex> lock(handshake.start_mutex);
    handshake.start_cv.wait(lock, [&] { return handshake.ready; });
    succeeded = handshake.succeeded;
    error_text = handshake.error_text;
  }
  if (succeeded) {
    {
      MutexLock lock(mutex_);
      accepting_session_ = session_id;
    }
    initialized_.store(true);
    owner_ = owner;
    return {StartStatus::kStarted, std::string()};
  }
  // The thread ends on its own after a failed start; the library stays.
  {
    MutexLock lock(mutex_);
    serving_ = false;
  }
  if (thread_.joinable()) thread_.join();
  return {StartStatus::kMainFailed, error_text};
}

void Session::Stop() {
  MutexLock lifecycle(lifecycle_mutex_);
  StopLocked(/*break_running=*/false, /*exiting=*/false, std::chrono::milliseconds::max());
}

void Session::StopOwnedBy(const void* owner, std::chrono::milliseconds limit) {
  // The environment's own tickets go with it.
  std::vector<std::shared_ptr<CommandTicket>> owned;
  {
    MutexLock lock(mutex_);
    for (CommandTicket* ticket = head_; ticket != nullptr; ticket = ticket->next)
      if (ticket->owner == owner) owned.push_back(ticket->queued_self);
    if (running_ != nullptr && running_->owner == owner) owned.push_back(running_);
  }
  for (const auto& ticket : owned) Cancel(ticket);
  MutexLock lifecycle(lifecycle_mutex_);
  if (thread_.joinable() && owner_ == owner)
    StopLocked(/*break_running=*/true, /*exiting=*/false, limit);
}

void Session::StopForExit(std::chrono::milliseconds limit) {
  MutexLock lifecycle(lifecycle_mutex_);
  if (thread_.joinable()) {
    StopLocked(/*break_running=*/true, /*exiting=*/true, limit);
  } else {
    MutexLock lock(mutex_);
    exiting_ = true;
  }
}

bool Session::IsRunning() {
  MutexLock lifecycle(lifecycle_mutex_);
  return thread_.joinable();
}

std::shared_ptr<CommandTicket> Session::Post(std::string code, int echo,
                                             std::shared_ptr<EventSink> sink,
                                             const void* owner) {
  auto ticket = std::make_shared<CommandTicket>();
  ticket->code = std::move(code);
  ticket->echo = echo;
  ticket->sink = std::move(sink);
  ticket->owner = owner;
  bool wake = false;
  {
    MutexLock lock(mutex_);
    // No session takes commands (none started, or a stop has begun):
    // refuse now instead of waiting for a taker that never comes.
    if (accepting_session_ == 0) return nullptr;
    ticket->session = accepting_session_;
    ticket->number = ++sequence_;
    PushLocked(ticket);
    buffer_cleared_.store(false);
    wake = engine_sleeping_;
  }
  // After the unlock, for the same reason as a ticket's done hint; a stale
  // true costs the engine thread one look at an empty queue.
  pending_hint_.store(true, std::memory_order_release);
  if (wake) engine_wake_.notify_one();
  return ticket;
}

std::shared_ptr<CommandTicket> Session::PostRequest(std::string code, int echo,
                                                    std::shared_ptr<EventSink> sink,
                                                    const void* owner) {
  std::shared_ptr<CommandTicket> ticket = Post(std::move(code), echo, sink, owner);
  if (ticket != nullptr) return ticket;
  // Refused: a finished ticket, so that a cancel finds nothing to do, and
  // its completion sent as always later than the call.
  ticket = std::make_shared<CommandTicket>();
  {
    MutexLock lock(mutex_);
    CompleteLocked(*ticket, kReleasedReturnCode, {}, false);
  }
  if (sink != nullptr)
    sink->SendDone(kReleasedReturnCode, std::string(), FailureText(kReleasedReturnCode));
  return ticket;
}

int Session::TakeResultLocked(CommandTicket& ticket, std::string* output, bool* ran) {
  if (ran != nullptr) *ran = ticket.ran;
  if (ticket.state != TicketState::kDone) {
    output->clear();
    return kReleasedReturnCode;
  }
  *output = std::move(ticket.output);
  return ticket.return_code;
}

bool Session::WaitSlice(const std::shared_ptr<CommandTicket>& ticket,
                        std::chrono::milliseconds slice, std::string* output,
                        int* return_code) {
  SpinBriefly(poster_spins_,
              [&ticket] { return ticket->done_hint.load(std::memory_order_acquire); });
  MutexLock lock(mutex_);
  if (ticket->state != TicketState::kDone && !exiting_ && slice.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + slice;
    while (ticket->state != TicketState::kDone && !exiting_) {
      if (ticket->wake.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    }
  }
  if (ticket->state != TicketState::kDone && !exiting_) return false;
  *return_code = TakeResultLocked(*ticket, output, nullptr);
  return true;
}

int Session::TakeResult(const std::shared_ptr<CommandTicket>& ticket, std::string* output,
                        bool* ran) {
  MutexLock lock(mutex_);
  return TakeResultLocked(*ticket, output, ran);
}

int Session::Wait(const std::shared_ptr<CommandTicket>& ticket, std::string* output,
                  bool* ran) {
  SpinBriefly(poster_spins_,
              [&ticket] { return ticket->done_hint.load(std::memory_order_acquire); });
  // One critical section for the wait and the result: the round trip's
  // fast path takes the queue lock once on this side.
  MutexLock lock(mutex_);
  while (ticket->state != TicketState::kDone && !exiting_) ticket->wake.wait(lock.native());
  return TakeResultLocked(*ticket, output, ran);
}

CancelOutcome Session::Cancel(const std::shared_ptr<CommandTicket>& ticket) {
  CancelOutcome outcome = CancelOutcome::kFinished;
  {
    MutexLock lock(mutex_);
    switch (ticket->state) {
      case TicketState::kQueued:
        RemoveLocked(ticket.get());
        CompleteLocked(*ticket, kReleasedReturnCode, {}, false);
        outcome = CancelOutcome::kRemoved;
        break;
      case TicketState::kRunning:
        ticket->cancel_requested = true;
        ticket->break_wanted.store(true);
        outcome = CancelOutcome::kBroken;
        break;
      case TicketState::kDone:
        break;
    }
  }
  if (outcome == CancelOutcome::kRemoved) {
    ticket->wake.notify_one();
    SendDone(*ticket, kReleasedReturnCode, std::string(), kCancelledText);
  }
  // Aimed at this command only: the break lock keeps the engine thread from
  // moving on to the next command in between.
  if (outcome == CancelOutcome::kBroken) library_.BreakIfRunning(ticket.get());
  return outcome;
}

int Session::Submit(const std::string& code, int echo, std::string* output) {
  std::shared_ptr<CommandTicket> ticket = Post(code, echo);
  if (ticket == nullptr) {
    output->clear();
    return kReleasedReturnCode;
  }
  return Wait(ticket, output);
}

std::string Session::ExecuteAndGetOutput(const std::string& code, int* return_code) {
  std::string output;
  if (return_code != nullptr) *return_code = 0;
  if (!IsEngineReady()) return output;
  std::shared_ptr<CommandTicket> ticket = Post(code, 0);
  if (ticket == nullptr) return output;
  bool ran = false;
  const int result = Wait(ticket, &output, &ran);
  if (ran && return_code != nullptr) *return_code = result;
  return output;
}

bool Session::IsOutputBufferCurrent() {
  MutexLock lock(mutex_);
  return head_ == nullptr && buffer_cleared_.load();
}

std::string Session::ReadCurrentOutput() {
  if (!IsOutputBufferCurrent()) return std::string();
  return library_.ReadOutput();
}

void Session::ClearCurrentOutput() {
  if (IsOutputBufferCurrent()) library_.ClearOutput();
}

size_t Session::QueuedCount() {
  MutexLock lock(mutex_);
  return count_;
}

}  // namespace tarnwell
