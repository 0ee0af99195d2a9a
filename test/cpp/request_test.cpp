// Asynchronous requests through a plain C++ event sink: streaming by the one
// output streamer, one completion per request, and the ways a request ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "deadline.h"
#include "session/session.h"

namespace tarnwell {
namespace {

using testing::EnginePath;
using testing::GateFolder;

// Records every event a request's sink receives, under one mutex, and notifies cv_ on each so the
// Await methods wake. Tests read the fields directly once AwaitDone has returned.
class RecordingSink : public EventSink {
 public:
  void SendOutput(std::string chunk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A chunk that arrives after the completion is flagged rather than refused; every test that
    // checks it expects the flag to stay false.
    if (done_) output_after_done_ = true;
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void SendDone(int return_code, std::string output, std::string error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls are counted rather than only flagged, so a request completed twice shows up as
    // done_count_ 2.
    ++done_count_;
    done_ = true;
    return_code_ = return_code;
    output_ = std::move(output);
    error_ = std::move(error);
    cv_.notify_all();
  }
  // Blocks until SendDone has run. WaitWithin puts a deadline on the wait, so a lost completion
  // fails the test instead of hanging it.
  void AwaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    testing::WaitWithin(cv_, lock, "a request's done event", [this] { return done_; });
  }
  // Returns once at least one chunk has arrived. It is used to be sure streaming has begun before
  // a gate is opened.
  void AwaitChunk() {
    std::unique_lock<std::mutex> lock(mutex_);
    testing::WaitWithin(cv_, lock, "a request's output event",
                        [this] { return !chunks_.empty(); });
  }
  // Joins the chunks in arrival order. Tests compare this with the completion's output to show
  // that streaming sent each byte once and in order.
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

// Keeps the sink and the ticket that PostRequest returned alive together; the ticket is what
// Cancel takes.
struct Launched {
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<CommandTicket> ticket;
};

// Each call makes a fresh sink, so the events of one request never mix with those of another. The
// request goes to the process-wide session.
Launched Launch(const std::string& code, int echo = 0) {
  auto sink = std::make_shared<RecordingSink>();
  return {sink, ProcessSession().PostRequest(code, echo, sink, nullptr)};
}

// Counts the entries under /proc/self/task, one for each thread of this process, to show that
// posting requests starts no threads.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT here keeps a test body from running when the session did not start.
    ASSERT_EQ(ProcessSession().Start(EnginePath(), true, "", nullptr, nullptr).status,
              StartStatus::kStarted);
  }
  // Stopping after each test lets the next SetUp start the process session again.
  void TearDown() override { ProcessSession().Stop(); }
};

TEST_F(RequestTest, StreamedChunksJoinToTheOutput) {
  GateFolder gates;
  // The gates hold the command until the streamer has sent the first part,
  // so at least two chunks exist; the cut é must not split.
  auto [sink, ticket] = Launch("write caf\\xc3\nprint \\xa9 one\ntouch " + gates.Path("half") +
                               "\nawait " + gates.Path("go") + "\nlines 3 0\nrc 2");
  // The command has streamed its first line and is now held on the go gate.
  gates.AwaitTouched("half");
  // A chunk must arrive while the command is held. Otherwise the streamer would only be flushing
  // at completion, and the two-chunk case would go untested.
  sink->AwaitChunk();
  gates.Open("go");
  sink->AwaitDone();
  EXPECT_EQ(sink->done_count_, 1);
  EXPECT_FALSE(sink->output_after_done_);
  EXPECT_EQ(sink->return_code_, 2);
  // A nonzero return code also produces error text that carries the code.
  EXPECT_EQ(sink->error_, "StataSO_Execute failed with return code: 2");
  EXPECT_EQ(sink->output_, "caf\xc3\xa9 one\nline 1\nline 2\nline 3\n");
  EXPECT_EQ(sink->Joined(), sink->output_);
  // The first chunk ends at the held point and holds both bytes of the split character. The first
  // directive wrote only the leading byte, so the streamer must not send that byte alone.
  EXPECT_EQ(sink->chunks_.front(), "caf\xc3\xa9 one\n");
}

// A command that prints nothing produces no output events, and its completion has empty output and
// empty error text.
TEST_F(RequestTest, SilentCommandSendsOnlyItsCompletion) {
  auto [sink, ticket] = Launch("rc 0");
  sink->AwaitDone();
  EXPECT_TRUE(sink->chunks_.empty());
  EXPECT_EQ(sink->output_, "");
  EXPECT_EQ(sink->error_, "");
}

// The held request occupies the engine thread, so all 3000 requests are queued at once. An
// unchanged thread count shows that queued requests get no thread of their own.
TEST_F(RequestTest, ThousandsInFlightEachGetTheirOwnResultOnConstantThreads) {
  GateFolder gates;
  // The first request makes the streamer's thread exist before the count.
  auto first = Launch("print first");
  first.sink->AwaitDone();
  // The count is taken after the first request finishes, so threads made on first use are already
  // counted.
  const size_t threads_before = ThreadCount();
  auto held = Launch("touch " + gates.Path("running") + "\nawait " + gates.Path("go"));
  gates.AwaitTouched("running");
  std::vector<Launched> launched;
  for (int i = 0; i < 3000; ++i)
    launched.push_back(Launch("print marker " + std::to_string(i) + "\nrc " + std::to_string(i % 7)));
  // 3001 requests are outstanding here and no thread has been added.
  EXPECT_EQ(ThreadCount(), threads_before);
  gates.Open("go");
  for (int i = 0; i < 3000; ++i) {
    Launched& one = launched[i];
    one.sink->AwaitDone();
    EXPECT_EQ(one.sink->done_count_, 1);
    // For example, request 10 expects return code 3 and output "marker 10\n".
    EXPECT_EQ(one.sink->return_code_, i % 7);
    EXPECT_EQ(one.sink->output_, "marker " + std::to_string(i) + "\n");
    EXPECT_EQ(one.sink->Joined(), one.sink->output_);
  }
}

// Stop runs on its own thread because it blocks until the running command ends. The queued request
// must be completed before that happens.
TEST_F(RequestTest, ShutdownReleasesQueuedRequestsAndTheRunningOneKeepsItsResult) {
  GateFolder gates;
  auto running = Launch("print mine\ntouch " + gates.Path("running") + "\nawait " + gates.Path("go"));
  gates.AwaitTouched("running");
  auto pending = Launch("print never");
  auto stopping = std::async(std::launch::async, [] { ProcessSession().Stop(); });
  // This completes while the running command is still held, which shows that stopping releases
  // queued requests at once.
  pending.sink->AwaitDone();
  EXPECT_EQ(pending.sink->return_code_, -1);
  EXPECT_EQ(pending.sink->error_, "StataSO_Execute failed with return code: -1");
  gates.Open("go");
  // The stop can only end after the gate opens and the running command returns.
  testing::GetWithin(stopping, "the stop");
  running.sink->AwaitDone();
  EXPECT_EQ(running.sink->return_code_, 0);
  EXPECT_EQ(running.sink->output_, "mine\n");
  EXPECT_EQ(running.sink->Joined(), "mine\n");
  // Each sink gets exactly one completion, whether the stop released it or it ran to the end.
  for (auto* sink : {pending.sink.get(), running.sink.get()}) EXPECT_EQ(sink->done_count_, 1);
  // Refused at once once no session takes commands.
  auto late = Launch("print late");
  late.sink->AwaitDone();
  EXPECT_EQ(late.sink->return_code_, -1);
  // Once a ticket has its completion, Cancel reports kFinished and changes nothing.
  EXPECT_EQ(ProcessSession().Cancel(late.ticket), CancelOutcome::kFinished);
}

// The running request holds the engine, so the next request is still queued when Cancel removes
// it. Its sink gets its own completion carrying kCancelledText, and the running request is
// unaffected.
TEST_F(RequestTest, CancelOfAQueuedRequestCompletesItWithItsOwnText) {
  GateFolder gates;
  auto running = Launch("touch " + gates.Path("running") + "\nawait " + gates.Path("go"));
  gates.AwaitTouched("running");
  auto queued = Launch("print never");
  EXPECT_EQ(ProcessSession().Cancel(queued.ticket), CancelOutcome::kRemoved);
  queued.sink->AwaitDone();
  EXPECT_EQ(queued.sink->return_code_, -1);
  EXPECT_EQ(queued.sink->error_, kCancelledText);
  EXPECT_EQ(queued.sink->output_, "");
  gates.Open("go");
  running.sink->AwaitDone();
  EXPECT_EQ(running.sink->return_code_, 0);
}

// The drop directive removes the first two bytes from the engine's buffer after "abc\n" has
// already been streamed. The streamer must neither send "c\n" again nor lose "def\n".
TEST_F(RequestTest, TextDroppedFromTheFrontIsNotSentAgain) {
  GateFolder gates;
  auto [sink, ticket] = Launch("print abc\ntouch " + gates.Path("printed") + "\nawait " +
                               gates.Path("go") + "\ndrop 2\nprint def");
  gates.AwaitTouched("printed");
  // Waiting for a chunk makes sure "abc\n" was sent before the drop shortens the buffer.
  sink->AwaitChunk();
  gates.Open("go");
  sink->AwaitDone();
  // The completion holds what the engine kept; the events what it printed.
  EXPECT_EQ(sink->output_, "c\ndef\n");
  EXPECT_EQ(sink->Joined(), "abc\ndef\n");
}

}  // namespace
}  // namespace tarnwell
