// Asynchronous requests through a plain C++ event sink: streaming, one
// completion per request, and the ways a request can end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "execution/request.h"
#include "session/session.h"

namespace tarnwell {
namespace {

using testing::EnginePath;
using testing::GateFolder;

class RecordingSink : public EventSink {
 public:
  void SendOutput(std::string chunk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) output_after_done_ = true;
    chunks_.push_back(std::move(chunk));
  }
  void SendDone(int return_code, std::string output, std::string error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_count_;
    done_ = true;
    return_code_ = return_code;
    output_ = std::move(output);
    error_ = std::move(error);
    cv_.notify_all();
  }
  void AwaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }
  std::string Joined() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const std::string& chunk : chunks_) joined += chunk;
    return joined;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  bool done_ = false;
  bool output_after_done_ = false;
  int done_count_ = 0;
  int return_code_ = 0;
  std::string output_;
  std::string error_;
};

std::shared_ptr<RecordingSink> Launch(const std::string& code, int echo = 0) {
  auto sink = std::make_shared<RecordingSink>();
  auto context = std::make_shared<ExecuteContext>();
  context->code = code;
  context->echo = echo;
  context->poll.tsfn = sink;
  context->poll.has_callback = true;
  StartExecuteRequest(context);
  return sink;
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartSession(EnginePath(), true, "", nullptr, nullptr).status,
              StartStatus::kStarted);
  }
  void TearDown() override {
    StopSession();
    ASSERT_TRUE(WaitForRequestsToEnd(std::chrono::seconds(30)));
  }
};

TEST_F(RequestTest, StreamedChunksJoinToTheOutput) {
  GateFolder gates;
  // The gates hold the command until the poll thread has sent the first
  // part, so at least two chunks exist; the cut é must not split.
  auto sink = Launch("write caf\\xc3\nprint \\xa9 one\ntouch " + gates.Path("half") +
                     "\nawait " + gates.Path("go") + "\nlines 3 0\nrc 2");
  gates.AwaitTouched("half");
  for (;;) {
    std::lock_guard<std::mutex> lock(sink->mutex_);
    if (!sink->chunks_.empty()) break;
  }
  gates.Open("go");
  sink->AwaitDone();
  EXPECT_EQ(sink->done_count_, 1);
  EXPECT_FALSE(sink->output_after_done_);
  EXPECT_EQ(sink->return_code_, 2);
  EXPECT_EQ(sink->error_, "StataSO_Execute failed with return code: 2");
  EXPECT_EQ(sink->output_, "caf\xc3\xa9 one\nline 1\nline 2\nline 3\n");
  EXPECT_EQ(sink->Joined(), sink->output_);
  EXPECT_EQ(sink->chunks_.front(), "caf\xc3\xa9 one\n");
}

TEST_F(RequestTest, SilentCommandSendsOnlyItsCompletion) {
  auto sink = Launch("rc 0");
  sink->AwaitDone();
  EXPECT_TRUE(sink->chunks_.empty());
  EXPECT_EQ(sink->output_, "");
  EXPECT_EQ(sink->error_, "");
}

TEST_F(RequestTest, HundredsBackToBackEachGetTheirOwnResult) {
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  for (int i = 0; i < 300; ++i)
    sinks.push_back(Launch("print marker " + std::to_string(i) + "\nrc " +
                           std::to_string(i % 7)));
  for (int i = 0; i < 300; ++i) {
    sinks[i]->AwaitDone();
    EXPECT_EQ(sinks[i]->done_count_, 1);
    EXPECT_EQ(sinks[i]->return_code_, i % 7);
    EXPECT_EQ(sinks[i]->output_, "marker " + std::to_string(i) + "\n");
    EXPECT_EQ(sinks[i]->Joined(), sinks[i]->output_);
  }
}

TEST_F(RequestTest, ShutdownEndsPendingAndRunningRequests) {
  GateFolder gates;
  auto running = Launch("touch " + gates.Path("running") + "\nawait " + gates.Path("go"));
  gates.AwaitTouched("running");
  auto pending = Launch("print never");
  auto stopping = std::async(std::launch::async, [] { StopSession(); });
  pending->AwaitDone();
  running->AwaitDone();
  gates.Open("go");
  stopping.get();
  for (auto* sink : {pending.get(), running.get()}) {
    EXPECT_EQ(sink->return_code_, -1);
    EXPECT_EQ(sink->error_, "StataSO_Execute failed with return code: -1");
    EXPECT_EQ(sink->done_count_, 1);
  }
  // Refused at once once no engine thread serves the mailbox.
  auto late = Launch("print late");
  late->AwaitDone();
  EXPECT_EQ(late->return_code_, -1);
}

TEST_F(RequestTest, TextDroppedFromTheFrontIsNotSentAgain) {
  GateFolder gates;
  auto sink = Launch("print abc\ntouch " + gates.Path("printed") + "\nawait " +
                     gates.Path("go") + "\ndrop 2\nprint def");
  gates.AwaitTouched("printed");
  for (;;) {
    std::lock_guard<std::mutex> lock(sink->mutex_);
    if (!sink->chunks_.empty()) break;
  }
  gates.Open("go");
  sink->AwaitDone();
  EXPECT_EQ(sink->output_, "c\ndef\n");
  EXPECT_EQ(sink->Joined(), "abc\ndef\n");
}

}  // namespace
}  // namespace tarnwell
