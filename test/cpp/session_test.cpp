// The mailbox, the engine thread and the session lifecycle against the
// scripted stand-in engine. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "engine/engine_api.h"
#include "engine_fixture.h"
#include "execution/output.h"
#include "session/session.h"

namespace tarnwell {
namespace {

using testing::EnginePath;
using testing::GateFolder;

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    StopSession();
    unsetenv("TARNWELL_SCRIPTED_MAIN_RC");
  }
  StartOutcome Start(bool full_start = true, const std::string& program = "") {
    return StartSession(EnginePath(), full_start, program, nullptr, nullptr);
  }
  static std::string Run(const std::string& code, int* return_code = nullptr) {
    std::string output;
    int rc = SubmitStataCommand(code, 0, &output);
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
  const std::vector<Case> cases = {
      {true, "", "argc=1\nargv[0]=stata\nargv_null_terminated=yes\n"},
      {false, "", "argc=2\nargv[0]=stata\nargv[1]=-q\nargv_null_terminated=yes\n"},
      {true, "eng", "argc=1\nargv[0]=eng\nargv_null_terminated=yes\n"},
      {false, "eng", "argc=2\nargv[0]=eng\nargv[1]=-q\nargv_null_terminated=yes\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Start(c.full_start, c.program).status, StartStatus::kStarted);
    EXPECT_TRUE(g_initialized.load());
    EXPECT_EQ(Run("argv"), c.expected);
    StopSession();
    EXPECT_FALSE(g_initialized.load());
    EXPECT_FALSE(IsLibraryLoaded());
  }
}

TEST_F(SessionTest, MainResultDecidesTheStart) {
  struct Case {
    const char* main_rc;
    bool started;
  };
  const std::vector<Case> cases = {{"0", true},     {"7", true},
                                   {"-7100", true}, {"-1", false},
                                   {"-7099", false}, {"-7101", false}};
  for (const Case& c : cases) {
    setenv("TARNWELL_SCRIPTED_MAIN_RC", c.main_rc, 1);
    StartOutcome outcome = Start();
    if (c.started) {
      EXPECT_EQ(outcome.status, StartStatus::kStarted) << c.main_rc;
      StopSession();
    } else {
      EXPECT_EQ(outcome.status, StartStatus::kMainFailed) << c.main_rc;
      EXPECT_EQ(outcome.message,
                std::string("StataSO_Main failed with return code: ") + c.main_rc);
      EXPECT_FALSE(g_initialized.load());
      EXPECT_FALSE(IsSessionRunning());
      // The library stays loaded after a failed start.
      EXPECT_TRUE(IsLibraryLoaded());
    }
  }
}

TEST_F(SessionTest, LoaderErrorsAreExact) {
  const std::string missing = "/nonexistent/libnothing.so";
  StartOutcome outcome = StartSession(missing, true, "", nullptr, nullptr);
  EXPECT_EQ(outcome.status, StartStatus::kLoadFailed);
  EXPECT_EQ(outcome.message.rfind("Failed to load library: " + missing + " - ", 0), 0u)
      << outcome.message;
  EXPECT_FALSE(IsLibraryLoaded());

  outcome = StartSession(EnginePath("tarnwell_scripted_nobreak"), true, "", nullptr, nullptr);
  EXPECT_EQ(outcome.message, "Failed to resolve symbols: StataSO_SetBreak ");
  EXPECT_FALSE(IsLibraryLoaded());

  outcome = StartSession(EnginePath("tarnwell_scripted_empty"), true, "", nullptr, nullptr);
  EXPECT_EQ(outcome.message,
            "Failed to resolve symbols: StataSO_Main StataSO_Execute "
            "StataSO_ClearOutputBuffer StataSO_GetOutputBuffer StataSO_SetBreak "
            "StataSO_Shutdown ");
  // A failed dlopen after an open library leaves no entry point behind.
  outcome = StartSession(missing, true, "", nullptr, nullptr);
  EXPECT_EQ(g_StataSO_Main.load(), nullptr);
  EXPECT_EQ(g_library_handle.load(), nullptr);
}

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
  std::shared_ptr<CommandTicket> second = PostCommand("print two\nrc 4", 0);
  ASSERT_NE(second, nullptr);
  gates.Open("go");
  std::string second_output;
  EXPECT_EQ(WaitForCommand(second, &second_output), 4);
  EXPECT_EQ(second_output, "two\n");
  auto [first_rc, first_output] = first.get();
  EXPECT_EQ(first_rc, 3);
  EXPECT_EQ(first_output, "one\n");
}

TEST_F(SessionTest, ShutdownReleasesWaitersAndRefusesLaterPosts) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  auto running = std::async(std::launch::async, [&] {
    return Run("touch " + gates.Path("running") + "\nawait " + gates.Path("go"));
  });
  gates.AwaitTouched("running");
  std::shared_ptr<CommandTicket> pending = PostCommand("print never", 0);
  auto waiting = std::async(std::launch::async, [&] {
    std::string output;
    return WaitForCommand(pending, &output);
  });
  // Shutdown blocks on the running command; the waiters return first.
  auto stopping = std::async(std::launch::async, [] { StopSession(); });
  EXPECT_EQ(waiting.get(), kReleasedReturnCode);
  running.wait();  // released too, before its command ends
  EXPECT_EQ(running.get(), "");
  gates.Open("go");
  stopping.get();
  EXPECT_FALSE(g_initialized.load());
  EXPECT_FALSE(IsLibraryLoaded());

  std::string output = "stale";
  EXPECT_EQ(PostCommand("print late", 0), nullptr);
  EXPECT_EQ(SubmitStataCommand("print late", 0, &output), kReleasedReturnCode);
  EXPECT_EQ(output, "");
  EXPECT_EQ(ExecuteStataAndGetOutput("print late"), "");
}

TEST_F(SessionTest, CommandNumbersKeepRisingAcrossSessions) {
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  std::shared_ptr<CommandTicket> before = PostCommand("print a", 0);
  std::string output;
  WaitForCommand(before, &output);
  StopSession();
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  std::shared_ptr<CommandTicket> after = PostCommand("print b", 0);
  // The shutdown in between used up one number.
  EXPECT_EQ(after->number, before->number + 2);
  WaitForCommand(after, &output);
  EXPECT_EQ(output, "b\n");
}

TEST_F(SessionTest, OutputIsNotCurrentWhileACommandWaitsForItsClear) {
  GateFolder gates;
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  Run("print earlier");
  EXPECT_EQ(ReadCurrentOutput(), "earlier\n");
  auto running = std::async(std::launch::async, [&] {
    return Run("touch " + gates.Path("running") + "\nawait " + gates.Path("go"));
  });
  gates.AwaitTouched("running");
  std::shared_ptr<CommandTicket> pending = PostCommand("print next", 0);
  // Not current: answered at once, without waiting for the running command.
  EXPECT_FALSE(IsOutputBufferCurrent());
  EXPECT_EQ(ReadCurrentOutput(), "");
  ClearCurrentOutput();
  gates.Open("go");
  running.get();
  std::string output;
  WaitForCommand(pending, &output);
  EXPECT_EQ(output, "next\n");
  EXPECT_EQ(ReadCurrentOutput(), "next\n");
  ClearCurrentOutput();
  EXPECT_EQ(ReadCurrentOutput(), "");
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
  RequestBreak();
  auto [rc, output] = running.get();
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
  StopSessionForExit();
  running.get();
  EXPECT_FALSE(IsSessionRunning());
  EXPECT_FALSE(IsLibraryLoaded());
}

TEST_F(SessionTest, ManyPostersFromManyThreads) {
  ASSERT_EQ(Start().status, StartStatus::kStarted);
  constexpr int kThreads = 4;
  constexpr int kCommandsPerThread = 200;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [t] {
      int mismatches = 0;
      for (int i = 0; i < kCommandsPerThread; ++i) {
        const std::string marker = std::to_string(t) + "-" + std::to_string(i);
        int rc = 0;
        std::string output = Run("print " + marker + "\nrc " + std::to_string(i), &rc);
        if (rc != i || output != marker + "\n") ++mismatches;
      }
      return mismatches;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), 0);
}

}  // namespace
}  // namespace tarnwell
