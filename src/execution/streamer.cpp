#include "execution/streamer.h"

#include <system_error>
#include <utility>

#include "execution/chunking.h"

namespace tarnwell {

OutputStreamer& OutputStreamer::Instance() {
  static OutputStreamer* streamer = new OutputStreamer();
  return *streamer;
}

void OutputStreamer::Begin(const std::shared_ptr<CommandTicket>& ticket) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    current_ = ticket;
    ++generation_;
    accumulated_.clear();
    next_sample_ = std::chrono::steady_clock::now() + kPollInterval;
    if (!started_ && !stopping_) {
      try {
        std::thread(&OutputStreamer::Loop, this).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No streaming: the whole output still comes in the last chunk.
      }
    }
    // Only an idle streamer needs waking; a busy one sees the new command
    // at its next deadline, so a burst of short commands costs no wake-ups.
    wake = idle_;
  }
  if (wake) wake_.notify_one();
}

std::string OutputStreamer::Detach(const CommandTicket* ticket) {
  MutexLock lock(mutex_);
  if (current_.get() != ticket) return std::string();
  current_.reset();
  ++generation_;
  return std::move(accumulated_);
}

void OutputStreamer::End(const std::shared_ptr<CommandTicket>& ticket,
                         std::string_view output) {
  // After Detach no sample of this command is taken, so the last chunk and
  // the completion follow every earlier output event on the same queue.
  const std::string delivered = Detach(ticket.get());
  std::string rest = ComputeIncrementalChunk(delivered, output);
  if (!rest.empty()) ticket->sink->SendOutput(std::move(rest));
}

void OutputStreamer::SampleLocked() {
  std::string chunk;
  const std::string_view delivered = accumulated_;
  const bool sampled = EngineLibrary::Instance().ReadOutputOf(
      current_.get(), [&chunk, delivered](std::string_view text) {
        chunk = ComputeIncrementalChunk(delivered, text);
      });
  if (sampled) {
    // A character cut by the sample waits for its remaining bytes.
    chunk.resize(CompleteUtf8Prefix(chunk));
    if (!chunk.empty()) {
      accumulated_ += chunk;
      current_->sink->SendOutput(std::move(chunk));
    }
  }
  // A cancel of this command is repeated until it ends: an engine that
  // resets its break flag when a command starts may have dropped the first.
  if (current_->break_wanted.load()) EngineLibrary::Instance().BreakIfRunning(current_.get());
}

void OutputStreamer::Loop() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (current_ == nullptr) {
      idle_ = true;
      wake_.wait(lock.native());
      idle_ = false;
      continue;
    }
    const uint64_t generation = generation_;
    wake_.wait_until(lock.native(), next_sample_);
    if (stopping_ || generation != generation_ || current_ == nullptr) continue;
    if (std::chrono::steady_clock::now() < next_sample_) continue;
    SampleLocked();
    next_sample_ = std::chrono::steady_clock::now() + kPollInterval;
  }
  ended_ = true;
  ended_cv_.notify_all();
}

void OutputStreamer::Stop(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  if (!started_) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    if (ended_cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return;
  }
}

}  // namespace tarnwell
