// The one output streamer: a single thread that samples the running
// command's output every interval while the command has somewhere to send
// it, and stops at once when the command ends. It replaces a poll thread per
// request, so the module's thread count does not grow with the number of
// requests in flight. It is the session's observer: the queue tells it that a
// command with a sink begins and ends, and knows nothing of chunks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "engine/engine_api.h"
#include "session/session.h"

namespace tarnwell {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

class OutputStreamer : public CommandObserver {
 public:
  // Never destroyed: its thread may still wait on it during exit.
  static OutputStreamer& Instance();

  // On the engine thread, before `ticket`'s command runs: sample it from
  // one interval on. Starts the thread on first use.
  void Begin(const std::shared_ptr<CommandTicket>& ticket) override TW_EXCLUDES(mutex_);
  // On the engine thread once the command has returned: no sample of it is
  // taken after this, and the part of `output` not sent yet goes last.
  void End(const std::shared_ptr<CommandTicket>& ticket, std::string_view output) override
      TW_EXCLUDES(mutex_);
  // Process exit: ends the thread, waiting at most `limit`.
  void Stop(std::chrono::milliseconds limit) TW_EXCLUDES(mutex_);

 private:
  OutputStreamer() = default;
  // The text already sent for `ticket`, ending its sampling.
  std::string Detach(const CommandTicket* ticket) TW_EXCLUDES(mutex_);
  void Loop() TW_EXCLUDES(mutex_);

  // Sampling reads the output buffer and may repeat a break under this lock.
  Mutex mutex_ TW_ACQUIRED_AFTER(EngineLibrary::api_mutex)
      TW_ACQUIRED_BEFORE(EngineLibrary::output_mutex);
  void SampleLocked() TW_REQUIRES(mutex_);

  std::shared_ptr<CommandTicket> current_ TW_GUARDED_BY(mutex_);
  uint64_t generation_ TW_GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point next_sample_ TW_GUARDED_BY(mutex_);
  std::string accumulated_ TW_GUARDED_BY(mutex_);
  bool idle_ TW_GUARDED_BY(mutex_) = false;
  bool stopping_ TW_GUARDED_BY(mutex_) = false;
  bool started_ TW_GUARDED_BY(mutex_) = false;
  bool ended_ TW_GUARDED_BY(mutex_) = false;
  std::condition_variable wake_;
  std::condition_variable ended_cv_;
};

}  // namespace tarnwell
