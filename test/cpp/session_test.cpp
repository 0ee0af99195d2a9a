// The command queue, the engine thread and the session lifecycle against
// the scripted stand-in engine. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "engine/engine_api.h"
#include "engine_fixture.h"
#include "deadline.h"
#include "session/session.h"

namespace tarnwell {
namespace {

using testing::EnginePath;
using testing::GateFolder;

// Each test gets its own Session over the process-wide EngineLibrary. TearDown stops it and unsets
// the variables that tests set, so the library is left unloaded for the next test.
class SessionTest : public ::testing::Test {
 protected:
  // A fresh session for each test, over the process's one engine library.
  Session session_{EngineLibrary::Instance()};

  // Wait with a deadline: a lost completion fails instead of hanging.
  int AwaitTicket(const std::shared_ptr<CommandTicket>& ticket, std::string* output,
                  bool* ran = nullptr) {
    // Preset to the released code, so it is the result if WaitSlice never writes one.
    int return_code = kReleasedReturnCode;
    // WaitSlice returns false when the deadline passes without a completion; it takes the deadline
    // in milliseconds.
    if (!session_.WaitSlice(ticket, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        testing::kWaitDeadline),
                            output, &return_code))
      testing::MissedDeadline("a ticket's completion");
    // TakeResult is called only when the caller asks whether the command ran. Its text goes to a
    // local that is dropped, because WaitSlice has already filled output.
    if (ran != nullptr) {
      std::string taken;
      session_.TakeResult(ticket, &taken, ran);
    }
    return return_code;
  }
  void TearDown() override {
    session_.Stop();
    unsetenv("TARNWELL_SCRIPTED_MAIN_RC");
    unsetenv("TARNWELL_SCRIPTED_LOG");
  }
  // With an empty program name the engine sees "stata" as argv[0], and a full_start of false adds
  // "-q", as the argv test shows.
  StartOutcome Start(bool full_start = true, const std::string& program = "") {
    return session_.Start(EnginePath(), full_start, program, nullptr, nullptr);
  }
  std::string Run(const std::string& code, int* return_code = nullptr) {
    std::string output;
    std::shared_ptr<CommandTicket> ticket = session_.Post(code, 0);
    // A refused Post returns nullptr. Run then reports the released code and empty output without
    // waiting.
    int rc = ticket != nullptr ? AwaitTicket(ticket, &output) : kReleasedReturnCode;
    if (return_code != nullptr) *return_code = rc;
    return output;
  }
};

TEST_F(SessionTest, StartsWithTheArgvTheFlagAndProgramNameGive) {
  struct Case {
    bool full_start;
    std::string program;
    std::string expected;
  };
  // The program name sets argv[0], and a partial start appends "-q".
  const std::vector<Case> cases = {
      {true, "", "argc=1\nargv[0]=stata\nargv_null_terminated=yes\n"},
      {false, "", "argc=2\nargv[0]=stata\nargv[1]=-q\nargv_null_terminated=yes\n"},
      {true, "eng", "argc=1\nargv[0]=eng\nargv_null_terminated=yes\n"},
      {false, "eng", "argc=2\nargv[0]=eng\nargv[1]=-q\nargv_null_terminated=yes\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Start(c.full_start, c.program).status, StartStatus::kStarted);
    EXPECT_TRUE(session_.IsInitialized());
    EXPECT_EQ(Run("argv"), c.expected);
    session_.Stop();
    EXPECT_FALSE(session_.IsInitialized());
    // Stop unloads the library, so each case loads it afresh.
    EXPECT_FALSE(EngineLibrary::Instance().Loaded());
  }
}

TEST_F(SessionTest, MainResultDecidesTheStart) {
  struct Case {
    const char* main_rc;
    bool started;
  };
  // The return codes 0, 7 and -7100 start the session. -1, -7099 and -7101 fail it with a message
  // that repeats the code.
  const std::vector<Case> cases = {{"0", true},     {"7", true},
                                   {"-7100", true}, {"-1", false},
                                   {"-7099", false}, {"-7101", false}};
  for (const Case& c : cases) {
    setenv("TARNWELL_SCRIPTED_MAIN_RC", c.main_rc, 1);
    StartOutcome outcome = Start();
    if (c.started) {
      EXPECT_EQ(outcome.status, StartStatus::kStarted) << c.main_rc;
      session_.Stop();
    } else {
      EXPECT_EQ(outcome.status, StartStatus::kMainFailed) << c.main_rc;
      EXPECT_EQ(outcome.message,
                std::string("StataSO_Main failed with return code: ") + c.main_rc);
      EXPECT_FALSE(session_.IsInitialized());
      EXPECT_FALSE(session_.IsRunning());
      // The library stays loaded after a failed start.
      EXPECT_TRUE(EngineLibrary::Instance().Loaded());
    }
  }
}

TEST_F(SessionTest, LoaderErrorsAreExact) {
  const std::string missing = "/nonexistent/libnothing.so";
  StartOutcome outcome = session_.Start(missing, true, "", nullptr, nullptr);
  EXPECT_EQ(outcome.status, StartStatus::kLoadFailed);
  // rfind at position 0 tests for a prefix; the rest of the message is dlerror's text.
  EXPECT_EQ(outcome.message.rfind("Failed to load library: " + missing + " - ", 0), 0u)
      << outcome.message;
  EXPECT_FALSE(EngineLibrary::Instance().Loaded());

  outcome = session_.Start(EnginePath("tarnwell_scripted_nobreak"), true, "", nullptr, nullptr);
  // Each missing symbol is named in entry-point order and followed by a space, so the message ends
  // in a space.
  EXPECT_EQ(outcome.message, "Failed to resolve symbols: StataSO_SetBreak ");
  EXPECT_FALSE(EngineLibrary::Instance().Loaded());

  outcome = session_.Start(EnginePath("tarnwell_scripted_empty"), true, "", nullptr, nullptr);
  EXPECT_EQ(outcome.message,
            "Failed to resolve symbols: StataSO_Main StataSO_Execute "
            "StataSO_ClearOutputBuffer StataSO_GetOutputBuffer StataSO_SetBreak "
            "StataSO_Shutdown ");
  // A failed dlopen after an open library leaves no entry point behind.
  outcome = session_.Start(missing, true, "", nullptr, nullptr);
  // A load failure after an earlier library leaves no handle and no resolved entry points.
  EXPECT_FALSE(EngineLibrary::Instance().HasHandle());
  EXPECT_FALSE(EngineLibrary::Instance().Resolved());
}

// The refused second start leaves the first session running, so commands still work.
TEST_F(SessionTest, SecondStartIsRefusedAndTheSessionGoesOn) {
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  StartOutcome again = Start();
  EXPECT_EQ(again.status, StartStatus::kAlreadyRunning);
  EXPECT_EQ(again.message, "Stata session already initialized. Call shutdown first.");
  int rc = 0;
  EXPECT_EQ(Run("print still here\nrc 2", &rc), "still here\n");
  EXPECT_EQ(rc, 2);
}

TEST_F(SessionTest, EachPosterGetsItsOwnResult) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  // The first command is posted and awaited on another thread, and the gate holds it in the
  // engine.
  auto first = std::async(std::launch::async, [&] {
    int rc = 0;
    std::string output = Run("print one\ntouch " + gates.Path("running") +
                                 "\nawait " + gates.Path("go") + "\nrc 3",
                             &rc);
    return std::make_pair(rc, output);
  });
  gates.AwaitTouched("running");
  // Posted while the first command runs: it is taken, and may have run, by
  // the time the first poster reads its result.
  std::shared_ptr<CommandTicket> second = session_.Post("print two\nrc 4", 0);
  ASSERT_NE(second, nullptr);
  gates.Open("go");
  std::string second_output;
  EXPECT_EQ(AwaitTicket(second, &second_output), 4);
  EXPECT_EQ(second_output, "two\n");
  auto [first_rc, first_output] = testing::GetWithin(first, "a command thread");
  EXPECT_EQ(first_rc, 3);
  EXPECT_EQ(first_output, "one\n");
}

// The commands the engine ran, in order, from the stand-in engine's log.
std::vector<std::string> LoggedCommands(const std::string& log) {
  std::vector<std::string> codes;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::string key = "\"code\":\"";
    size_t start = line.find(key);
    if (start == std::string::npos) continue;
    start += key.size();
    codes.push_back(line.substr(start, line.rfind('"') - start));
  }
  return codes;
}

TEST_F(SessionTest, QueuedCommandsRunInPostingOrderFromEveryThread) {
  GateFolder gates;
  setenv("TARNWELL_SCRIPTED_LOG", gates.Path("log").c_str(), 1);
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  // The held command keeps the engine busy, so all six posts queue up behind it.
  auto held = session_.Post("touch " + gates.Path("running") + "\nawait " + gates.Path("go"), 0);
  gates.AwaitTouched("running");
  // Posts alternate between this thread and a second one, each waiting for
  // the other's post to be queued, so the posting order is known.
  std::vector<std::shared_ptr<CommandTicket>> tickets;
  for (int i = 0; i < 6; ++i) {
    const std::string code = "print " + std::to_string(i);
    if (i % 2 == 0) {
      tickets.push_back(session_.Post(code, 0));
    } else {
      // get() blocks until the other thread's Post has returned, so posts alternate strictly
      // between the threads and the queue order is known.
      tickets.push_back(std::async(std::launch::async, [&] { return session_.Post(code, 0); }).get());
    }
  }
  gates.Open("go");
  std::string output;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(AwaitTicket(tickets[i], &output), 0);
    EXPECT_EQ(output, std::to_string(i) + "\n");
  }
  const std::vector<std::string> logged = LoggedCommands(gates.Path("log"));
  // The held command is logged first, then the six posts, which gives seven lines.
  ASSERT_EQ(logged.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(logged[i + 1], "print " + std::to_string(i));
}

TEST_F(SessionTest, ShutdownReleasesQueuedTicketsAndTheRunningOneKeepsItsResult) {
  GateFolder gates;
  setenv("TARNWELL_SCRIPTED_LOG", gates.Path("log").c_str(), 1);
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  auto running = std::async(std::launch::async, [&] {
    int rc = 0;
    std::string output = Run("print mine\ntouch " + gates.Path("running") + "\nawait " +
                                 gates.Path("go") + "\nrc 6",
                             &rc);
    return std::make_pair(rc, output);
  });
  gates.AwaitTouched("running");
  std::vector<std::shared_ptr<CommandTicket>> queued;
  // All 50 posts queue up behind the held command.
  for (int i = 0; i < 50; ++i) queued.push_back(session_.Post("print never " + std::to_string(i), 0));
  // Shutdown blocks on the running command; the queued tickets end first.
  auto stopping = std::async(std::launch::async, [this] { session_.Stop(); });
  for (const auto& ticket : queued) {
    std::string output = "stale";
    bool ran = true;
    // Each released ticket replaces "stale" with empty output and reports that it never ran.
    EXPECT_EQ(AwaitTicket(ticket, &output, &ran), kReleasedReturnCode);
    EXPECT_EQ(output, "");
    EXPECT_FALSE(ran);
  }
  // Posts made while the stop runs are refused, not queued for later.
  EXPECT_EQ(session_.Post("print late", 0), nullptr);
  gates.Open("go");
  testing::GetWithin(stopping, "a command thread");
  auto [rc, output] = testing::GetWithin(running, "a command thread");
  EXPECT_EQ(rc, 6);
  EXPECT_EQ(output, "mine\n");
  EXPECT_FALSE(session_.IsInitialized());
  // The stop ended only after the running command returned, and it unloaded the library.
  EXPECT_FALSE(EngineLibrary::Instance().Loaded());

  // The restart: nothing of the old session runs in the new one.
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  EXPECT_EQ(Run("print new"), "new\n");
  // No queued command from the old session reached the engine after the restart.
  for (const std::string& code : LoggedCommands(gates.Path("log")))
    EXPECT_EQ(code.find("never"), std::string::npos) << code;
  std::string output_after = "stale";
  session_.Stop();
  // After Stop, Submit reports the released code and empties its output, and ExecuteAndGetOutput
  // returns empty text.
  EXPECT_EQ(session_.Submit("print late", 0, &output_after), kReleasedReturnCode);
  EXPECT_EQ(output_after, "");
  EXPECT_EQ(session_.ExecuteAndGetOutput("print late"), "");
}

// Cancel's result depends on the ticket's state: finished gives kFinished, queued gives kRemoved,
// and running gives kBroken.
TEST_F(SessionTest, CancelActsByTheTicketsState) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  // Finished: untouched, and the command after it is not broken.
  auto finished = session_.Post("print done", 0);
  std::string output;
  EXPECT_EQ(AwaitTicket(finished, &output), 0);
  auto running = session_.Post("touch " + gates.Path("running") + "\nawait " + gates.Path("go") +
                                 "\nprint whole",
                             0);
  gates.AwaitTouched("running");
  EXPECT_EQ(session_.Cancel(finished), CancelOutcome::kFinished);
  // Queued: removed, and released at once while the engine is busy.
  auto queued = session_.Post("print never", 0);
  EXPECT_EQ(session_.Cancel(queued), CancelOutcome::kRemoved);
  bool ran = true;
  EXPECT_EQ(AwaitTicket(queued, &output, &ran), kReleasedReturnCode);
  EXPECT_FALSE(ran);
  // Once released, the removed ticket counts as finished, so a second Cancel changes nothing.
  EXPECT_EQ(session_.Cancel(queued), CancelOutcome::kFinished);
  gates.Open("go");
  EXPECT_EQ(AwaitTicket(running, &output), 0);
  EXPECT_EQ(output, "whole\n");

  // Running: broken.
  auto endless = session_.Post("touch " + gates.Path("endless") + "\nsleep 600000", 0);
  gates.AwaitTouched("endless");
  // The break ends the sleep with return code 1 and the break text. The next command runs
  // normally, so the break does not carry over.
  EXPECT_EQ(session_.Cancel(endless), CancelOutcome::kBroken);
  EXPECT_EQ(AwaitTicket(endless, &output), 1);
  EXPECT_NE(output.find("--Break--"), std::string::npos);
  EXPECT_EQ(Run("print next"), "next\n");
}

// The stall directive ignores the break. WaitOrAbandon, with a 1 ms slice and a predicate that
// always returns true, still returns the released code for both the running ticket and the queued
// one.
TEST_F(SessionTest, AnAbandonedWaitCancelsItsTicket) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  auto stalled = session_.Post(
      "touch " + gates.Path("running") + "\nstall " + gates.Path("go") + "\nprint unseen", 0);
  gates.AwaitTouched("running");
  auto queued = session_.Post("print never", 0);
  std::string output = "stale";
  // The running command ignores the break: the wait ends all the same.
  EXPECT_EQ(session_.WaitOrAbandon(stalled, &output, std::chrono::milliseconds(1),
                                    [] { return true; }),
            kReleasedReturnCode);
  EXPECT_EQ(output, "");
  EXPECT_EQ(session_.WaitOrAbandon(queued, &output, std::chrono::milliseconds(1),
                                    [] { return true; }),
            kReleasedReturnCode);
  gates.Open("go");
  // The break came during the stall and is seen before the next directive.
  EXPECT_EQ(AwaitTicket(stalled, &output), 1);
  EXPECT_EQ(Run("print next"), "next\n");
}

// While a posted command waits for its turn, the output buffer is not current. Reads return "" at
// once and a clear does not block behind the running command.
TEST_F(SessionTest, OutputIsNotCurrentWhileACommandWaitsForItsClear) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  Run("print earlier");
  EXPECT_EQ(session_.ReadCurrentOutput(), "earlier\n");
  auto running = std::async(std::launch::async, [&] {
    return Run("touch " + gates.Path("running") + "\nawait " + gates.Path("go"));
  });
  gates.AwaitTouched("running");
  std::shared_ptr<CommandTicket> pending = session_.Post("print next", 0);
  // Not current: answered at once, without waiting for the running command.
  EXPECT_FALSE(session_.IsOutputBufferCurrent());
  EXPECT_EQ(session_.ReadCurrentOutput(), "");
  session_.ClearCurrentOutput();
  gates.Open("go");
  testing::GetWithin(running, "a command thread");
  std::string output;
  AwaitTicket(pending, &output);
  EXPECT_EQ(output, "next\n");
  // Once the pending command has run, its text is current until ClearCurrentOutput empties it.
  EXPECT_EQ(session_.ReadCurrentOutput(), "next\n");
  session_.ClearCurrentOutput();
  EXPECT_EQ(session_.ReadCurrentOutput(), "");
}

TEST_F(SessionTest, BreakEndsALongCommand) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  auto running = std::async(std::launch::async, [&] {
    int rc = 0;
    std::string output =
        Run("touch " + gates.Path("running") + "\nsleep 600000", &rc);
    return std::make_pair(rc, output);
  });
  gates.AwaitTouched("running");
  // The break goes to the library directly, not through the session, and still ends the sleep with
  // return code 1.
  EngineLibrary::Instance().Break();
  auto [rc, output] = testing::GetWithin(running, "a command thread");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(output.find("--Break--"), std::string::npos);
}

TEST_F(SessionTest, ExitPathBreaksTheRunningCommandAndStops) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  auto running = std::async(std::launch::async, [&] {
    return Run("touch " + gates.Path("running") + "\nsleep 600000");
  });
  gates.AwaitTouched("running");
  // With an unlimited wait, StopForExit breaks the sleep and returns only after the engine thread
  // has stopped and the library is unloaded.
  session_.StopForExit(std::chrono::milliseconds::max());
  testing::GetWithin(running, "a command thread");
  EXPECT_FALSE(session_.IsRunning());
  EXPECT_FALSE(EngineLibrary::Instance().Loaded());
}

TEST_F(SessionTest, ExitPathLeavesACommandThatIgnoresTheBreakBehind) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  auto stalled = std::async(std::launch::async, [&] {
    int rc = 0;
    Run("touch " + gates.Path("running") + "\nstall " + gates.Path("go"), &rc);
    return rc;
  });
  gates.AwaitTouched("running");
  auto queued = std::async(std::launch::async, [this] {
    int rc = 0;
    Run("print never", &rc);
    return rc;
  });
  // Waits until the second command is really queued, so the stop has a queued ticket to release
  // instead of refusing a late post.
  testing::AwaitWithin("a queued ticket", [this] { return session_.QueuedCount() != 0; });
  // Returns while the engine call still runs, and releases both waiters.
  session_.StopForExit(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::GetWithin(stalled, "a command thread"), kReleasedReturnCode);
  EXPECT_EQ(testing::GetWithin(queued, "a command thread"), kReleasedReturnCode);
  EXPECT_FALSE(session_.IsInitialized());
  // A new start is refused until the thread left behind has ended.
  EXPECT_EQ(Start().status, StartStatus::kAlreadyRunning);
  gates.Open("go");
  EXPECT_TRUE(session_.WaitForEngineThreadEnd(std::chrono::milliseconds::max()));
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  EXPECT_EQ(Run("print again"), "again\n");
}

// Four threads post 200 commands each. Every result must carry its own marker and return code; for
// example, thread 2's sixth post expects "2-5\n" and 5.
TEST_F(SessionTest, ManyPostersFromManyThreads) {
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  constexpr int kThreads = 4;
  constexpr int kCommandsPerThread = 200;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [this, t] {
      int mismatches = 0;
      for (int i = 0; i < kCommandsPerThread; ++i) {
        const std::string marker = std::to_string(t) + "-" + std::to_string(i);
        int rc = 0;
        std::string output = Run("print " + marker + "\nrc " + std::to_string(i), &rc);
        // Mismatches are counted inside the worker and checked once for each thread, under a
        // deadline.
        if (rc != i || output != marker + "\n") ++mismatches;
      }
      return mismatches;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(testing::GetWithin(worker, "a command thread"), 0);
}

}  // namespace
}  // namespace tarnwell
