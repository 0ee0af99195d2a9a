// The scripted stand-in engine is what every other suite drives, so its
// directives, its break handling and its buffer snapshots are pinned here.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "deadline.h"
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// These follow the field order of ScriptedEngine and the order of the engine's counts line.
// CountsEveryEntryPointCall uses the same index into both lists.
constexpr const char* kEntryPointNames[] = {
    "StataSO_Main",           "StataSO_Execute",  "StataSO_ClearOutputBuffer",
    "StataSO_GetOutputBuffer", "StataSO_SetBreak", "StataSO_Shutdown",
};

// Function pointers looked up with dlsym from the scripted library, one for each name in
// kEntryPointNames, in the same order.
struct ScriptedEngine {
  int (*main)(int, char**);
  int (*execute)(const char*, int);
  void (*clear)();
  const char* (*get_output)();
  void (*set_break)();
  void (*shutdown)();
};

void* OpenVariant(const std::string& name) {
  // Builds TARNWELL_ENGINE_DIR/lib<name>.so. RTLD_NOW binds every symbol at load time, and
  // RTLD_LOCAL keeps the symbols of one variant from serving another. A failed open returns
  // nullptr, and dlerror gives the reason.
  std::string path = std::string(TARNWELL_ENGINE_DIR) + "/lib" + name + ".so";
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Opened once and never closed: engine threads of one test may outlive it.
const ScriptedEngine& Engine() {
  // The function-local static is initialised once, even when several threads call Engine() at the
  // same time. A failed load aborts, because no test in this suite can run without the library.
  static const ScriptedEngine* const engine = [] {
    void* handle = OpenVariant("tarnwell_scripted");
    if (handle == nullptr) {
      ADD_FAILURE() << dlerror();
      std::abort();
    }
    auto* loaded = new ScriptedEngine;
    // Each cast gives a pointer the exact signature the tests call it with.
    loaded->main = reinterpret_cast<int (*)(int, char**)>(dlsym(handle, "StataSO_Main"));
    loaded->execute =
        reinterpret_cast<int (*)(const char*, int)>(dlsym(handle, "StataSO_Execute"));
    loaded->clear = reinterpret_cast<void (*)()>(dlsym(handle, "StataSO_ClearOutputBuffer"));
    loaded->get_output =
        reinterpret_cast<const char* (*)()>(dlsym(handle, "StataSO_GetOutputBuffer"));
    loaded->set_break = reinterpret_cast<void (*)()>(dlsym(handle, "StataSO_SetBreak"));
    loaded->shutdown = reinterpret_cast<void (*)()>(dlsym(handle, "StataSO_Shutdown"));
    return loaded;
  }();
  return *engine;
}

struct Result {
  int rc;
  std::string output;
};

// The buffer is cleared first, so the result holds only this command's output. The returned text
// is copied into the string straight away.
Result RunCommand(const std::string& code, int echo = 0) {
  Engine().clear();
  int rc = Engine().execute(code.c_str(), echo);
  return {rc, Engine().get_output()};
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement. Writing "" creates an
  // empty file, which is how a gate is opened.
  std::ofstream(path, std::ios::binary) << text;
}

void WaitForFile(const std::string& path) {
  // Polls for the file's existence until it appears, with a deadline.
  tarnwell::testing::AwaitWithin("a gate file", [&] { return access(path.c_str(), F_OK) == 0; });
}

// Calls of the capture hook, as the engine makes them from the engine thread.
struct HookCall {
  // Separates a null pointer from a non-null buffer of length zero; both record empty bytes.
  bool null_data;
  std::string bytes;
};
std::mutex g_hook_mutex;
std::vector<HookCall> g_hook_calls;  // guarded by g_hook_mutex

// The bytes are copied by length, so embedded NUL bytes are kept.
void RecordingHook(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook_calls.push_back(
      {data == nullptr, data ? std::string(static_cast<const char*>(data), size) : ""});
}

// Sets the break from inside a running command, so the engine sees it between two directives.
void BreakingHook(const void*, size_t) { Engine().set_break(); }

// Formats a hook address as "3:" followed by the pointer in hex. The hook directives accept this
// form, and malformed tokens such as "1:zz" or "1" are rejected.
std::string TokenFor(void (*hook)(const void*, size_t)) {
  std::ostringstream token;
  token << "3:" << std::hex << reinterpret_cast<uintptr_t>(hook);
  return token.str();
}

// A command text, its echo value, and the return code and output it makes.
struct DirectiveCase {
  std::string code;
  int echo;
  int rc;
  std::string output;
};

// Runs the cases in order on the one engine and streams each command text into its failure
// messages, so a failure names its case.
template <size_t N>
void ExpectDirectives(const DirectiveCase (&cases)[N]) {
  for (const DirectiveCase& c : cases) {
    Result result = RunCommand(c.code, c.echo);
    EXPECT_EQ(result.rc, c.rc) << c.code;
    EXPECT_EQ(result.output, c.output) << c.code;
  }
}

class ScriptedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the array holds the new directory's name
    // afterwards.
    char pattern[] = "/tmp/tarnwell-scripted-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The engine reads these variables, so unsetting them keeps one test's settings out of the
    // next.
    for (const char* name : {"TARNWELL_SCRIPTED_FIXTURES", "TARNWELL_SCRIPTED_LOG",
                             "TARNWELL_SCRIPTED_MAIN_AWAIT", "TARNWELL_SCRIPTED_MAIN_OUTPUT",
                             "TARNWELL_SCRIPTED_MAIN_RC", "TARNWELL_SCRIPTED_SHUTDOWN_TOUCH"})
      unsetenv(name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(ScriptedEngineTest, DirectivesMakeTheirOutputAndReturnCode) {
  const std::string touched = Path("touched");
  // Blank lines are skipped, and spaces and \r around a directive are trimmed. A later rc replaces
  // an earlier one, and INT_MIN is accepted while 2147483648, one past INT_MAX, is refused. A fail
  // directive stops the command, and its code replaces any earlier rc. bulk pads each line number
  // with dots to width minus one and adds a newline, so "bulk 12 2" cuts 10 to 12 down to "1". A
  // drop larger than the buffer empties it. A nonzero echo prefixes each directive with ". ".
  const DirectiveCase cases[] = {
      {"print hello", 0, 0, "hello\n"},
      {"print", 0, 0, "\n"},
      {"write a\n\n   write b  \r\nwrite c", 0, 0, "abc"},
      {R"(print  a\tb\x41\\ \q\n)", 0, 0, "a\tbA\\ \\q\n\n"},
      {R"(write \x20lead\x20)", 0, 0, " lead "},
      {"rc 5\nprint x", 0, 5, "x\n"},
      {"rc 5\nrc -2147483648", 0, INT_MIN, ""},
      {"rc 2147483648", 0, 198, "invalid arguments: rc 2147483648\nr(198);\n"},
      {"sleep soon", 0, 198, "invalid arguments: sleep soon\nr(198);\n"},
      {"fail 459 no observations\nprint never", 0, 459, "no observations\nr(459);\n"},
      {"rc 3\nfail -1 gone", 0, -1, "gone\nr(-1);\n"},
      {"print a\nfrobnicate 1\nprint b", 0, 199, "a\nunknown directive: frobnicate\nr(199);\n"},
      {"describe", 0, 199, "unknown directive: describe\nr(199);\n"},
      {"lines 3 0", 0, 0, "line 1\nline 2\nline 3\n"},
      {"sleep 0\nlines 0 5\nprint done", 0, 0, "done\n"},
      {"bulk 2 6\nbulk 1 1", 0, 0, "1....\n2....\n\n"},
      {"bulk 12 2", 0, 0, "1\n2\n3\n4\n5\n6\n7\n8\n9\n1\n1\n1\n"},
      {"write abcdef\ndrop 2", 0, 0, "cdef"},
      {R"(write a\x00b)" "\ndrop 2", 0, 0, "b"},
      {"write abc\ndrop 99\nprint z", 0, 0, "z\n"},
      {"touch " + touched + "\nawait " + touched + "\nprint through", 0, 0, "through\n"},
      {"print a\necho", 1, 0, ". print a\na\n. echo\necho=1\n"},
      {"  echo  ", 7, 0, ". echo\necho=7\n"},
      {"fail 9 x", 1, 9, ". fail 9 x\nx\nr(9);\n"},
      {"echo", 0, 0, "echo=0\n"},
      {"hook 1:zz 00", 0, 198, "invalid arguments: hook 1:zz 00\nr(198);\n"},
      {"hook 1 00", 0, 198, "invalid arguments: hook 1 00\nr(198);\n"},
  };
  ExpectDirectives(cases);
}

TEST_F(ScriptedEngineTest, MainRecordsItsStartForLaterDirectives) {
  const std::string gate = Path("main-gate");
  // These variables are set before Main runs, so the later "argv" and "sysdir" directives show
  // what Main saw.
  setenv("SYSDIR_STATA", "/opt/engine/sys dir", 1);
  setenv("TARNWELL_SCRIPTED_MAIN_AWAIT", gate.c_str(), 1);
  setenv("TARNWELL_SCRIPTED_MAIN_OUTPUT", "engine up\n", 1);
  setenv("TARNWELL_SCRIPTED_MAIN_RC", "-7100", 1);
  char program[] = "stata";
  char quiet[] = "-q";
  char* argv[] = {program, quiet, nullptr};
  Engine().clear();
  std::atomic<bool> returned{false};
  int rc = 0;
  // Main waits for the gate file, so it runs on its own thread while this thread checks that it
  // has not returned yet.
  std::thread starter([&] {
    rc = Engine().main(2, argv);
    returned = true;
  });
  EXPECT_FALSE(returned.load()) << "Main returned before its gate opened";
  // An empty file is enough to open the gate.
  WriteFile(gate, "");
  starter.join();
  EXPECT_EQ(rc, -7100);
  EXPECT_STREQ(Engine().get_output(), "engine up\n");

  // Unsetting the variable before the command shows that the engine kept the value it read at
  // Main, rather than reading it again.
  unsetenv("SYSDIR_STATA");
  EXPECT_EQ(RunCommand("argv\nsysdir").output,
            "argc=2\nargv[0]=stata\nargv[1]=-q\nargv_null_terminated=yes\n"
            "SYSDIR_STATA=/opt/engine/sys dir\n");

  unsetenv("TARNWELL_SCRIPTED_MAIN_AWAIT");
  unsetenv("TARNWELL_SCRIPTED_MAIN_OUTPUT");
  unsetenv("TARNWELL_SCRIPTED_MAIN_RC");
  // No null pointer follows argv[0], so the engine reports argv_null_terminated=no.
  char* unterminated[] = {program, program};
  // With the return-code variable unset, Main returns 0.
  EXPECT_EQ(Engine().main(1, unterminated), 0);
  EXPECT_EQ(RunCommand("argv\nsysdir").output,
            "argc=1\nargv[0]=stata\nargv_null_terminated=no\nSYSDIR_STATA unset\n");
}

TEST_F(ScriptedEngineTest, CountsEveryEntryPointCall) {
  long before[6] = {};
  long after[6] = {};
  // Reading the counts is itself a command: it clears the buffer, executes and reads the output.
  auto read_counts = [](long* counts) {
    std::string text = RunCommand("counts").output;
    ASSERT_EQ(std::sscanf(text.c_str(),
                          "Main=%ld Execute=%ld Clear=%ld GetOutput=%ld SetBreak=%ld "
                          "Shutdown=%ld\n",
                          &counts[0], &counts[1], &counts[2], &counts[3], &counts[4],
                          &counts[5]),
              6)
        << text;
  };
  read_counts(before);
  Engine().set_break();
  Engine().shutdown();
  read_counts(after);
  // Between the two readings fall the first reading's output read, the break, the shutdown, and
  // the second reading's clear and execute. That makes one call of every entry point except Main.
  const long expected_increase[6] = {0, 1, 1, 1, 1, 1};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(after[i] - before[i], expected_increase[i]) << kEntryPointNames[i];
}

TEST_F(ScriptedEngineTest, ShutdownTouchesItsFile) {
  const std::string marker = Path("shut");
  setenv("TARNWELL_SCRIPTED_SHUTDOWN_TOUCH", marker.c_str(), 1);
  // Shutdown creates the file named by the variable.
  Engine().shutdown();
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(ScriptedEngineTest, HookDirectivesCallTheTokenAddress) {
  const std::string token = TokenFor(RecordingHook);
  struct Case {
    std::string code;
    std::vector<HookCall> calls;
  };
  std::string stream;
  // A 2500-byte pattern that covers many byte values, so a chunk delivered at the wrong offset
  // shows up.
  for (size_t i = 0; i < 2500; ++i) stream += static_cast<char>((i * 131 + 7) & 0xFF);
  // The hex argument "00ff41" arrives as three raw bytes, NUL included. With no argument the hook
  // gets one empty, non-null call, and "null" passes a null pointer. hookbulk splits 2500 bytes
  // into calls of 1000, 1000 and 500, and a count of 0 makes no call at all.
  const Case cases[] = {
      {"hook " + token + " 00ff41", {{false, std::string("\0\xff\x41", 3)}}},
      {"hook " + token, {{false, ""}}},
      {"hook " + token + " null", {{true, ""}}},
      {"hooktext " + token + R"( a\x00b\n)", {{false, std::string("a\0b\n", 4)}}},
      {"hookbulk " + token + " 1000 2500",
       {{false, stream.substr(0, 1000)}, {false, stream.substr(1000, 1000)},
        {false, stream.substr(2000)}}},
      {"hookbulk " + token + " 1000 0", {}},
  };
  for (const Case& c : cases) {
    {
      // The recording is cleared before each case, so the counts compare only that case's calls.
      std::lock_guard<std::mutex> lock(g_hook_mutex);
      g_hook_calls.clear();
    }
    Result result = RunCommand(c.code);
    EXPECT_EQ(result.rc, 0) << c.code << "\n" << result.output;
    // execute has returned, so the hook calls for this case are complete; the lock guards the
    // vector against any later engine thread.
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    ASSERT_EQ(g_hook_calls.size(), c.calls.size()) << c.code;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(g_hook_calls[i].null_data, c.calls[i].null_data) << c.code;
      EXPECT_EQ(g_hook_calls[i].bytes, c.calls[i].bytes) << c.code;
    }
  }
}

TEST_F(ScriptedEngineTest, BreakEndsEveryBreakableWait) {
  // Each directive blocks: a long sleep, a wait on a file that never appears, and a million lines
  // with a delay.
  const std::string directives[] = {"sleep 600000", "await " + Path("never"),
                                    "lines 1000000 1"};
  int index = 0;
  for (const std::string& directive : directives) {
    const std::string started = Path("started" + std::to_string(index++));
    Engine().clear();
    int rc = 0;
    std::thread engine_thread([&] {
      // The command touches its start file before blocking, so the break is set while the
      // directive is already waiting.
      rc = Engine().execute(("touch " + started + "\n" + directive + "\nprint after").c_str(), 0);
    });
    WaitForFile(started);
    Engine().set_break();
    engine_thread.join();
    std::string output = Engine().get_output();
    EXPECT_EQ(rc, 1) << directive;
    const std::string tail = "--Break--\nr(1);\n";
    // Checked first, because substr with a start past the end would throw.
    ASSERT_GE(output.size(), tail.size()) << directive;
    EXPECT_EQ(output.substr(output.size() - tail.size()), tail) << directive;
    // The break ends the whole command, so the directive after it never runs.
    EXPECT_EQ(output.find("after"), std::string::npos) << directive;
  }
}

TEST_F(ScriptedEngineTest, BreakIsSeenBetweenDirectivesAndClearedByTheNextCommand) {
  // BreakingHook sets the break during hooktext. The engine sees it before the next directive, so
  // "print after" never runs.
  Result broken = RunCommand("hooktext " + TokenFor(BreakingHook) + " x\nprint after");
  EXPECT_EQ(broken.rc, 1);
  EXPECT_EQ(broken.output, "--Break--\nr(1);\n");

  // A break set between commands does not carry over, because the next command starts with it
  // cleared.
  Engine().set_break();
  Result next = RunCommand("sleep 1\nprint ok");
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.output, "ok\n");
}

TEST_F(ScriptedEngineTest, SnapshotStaysValidUntilTheNextRead) {
  RunCommand("print one");
  // The pointer from the last read must stay valid through a later execute and clear. Only the
  // next read of the output may replace it.
  const char* first = Engine().get_output();
  EXPECT_EQ(Engine().execute("print two", 0), 0);
  EXPECT_STREQ(first, "one\n");
  // The module's engine thread clears without its output lock, so a clear
  // must not pull the text from under a reader.
  Engine().clear();
  EXPECT_STREQ(first, "one\n");
  EXPECT_STREQ(Engine().get_output(), "");
}

TEST_F(ScriptedEngineTest, ConcurrentReadsSeeAGrowingPrefix) {
  std::string expected;
  for (int i = 1; i <= 20000; ++i) {
    std::string line = std::to_string(i);
    // Each line is its number padded with dots to 63 bytes, plus a newline: 64 bytes, matching
    // "bulk 20000 64".
    line.resize(63, '.');
    expected += line + "\n";
  }
  Engine().clear();
  std::atomic<bool> done{false};
  std::mutex output_mutex;  // the module serialises reads the same way
  std::thread engine_thread([&] {
    EXPECT_EQ(Engine().execute("bulk 20000 64", 0), 0);
    done = true;
  });
  long reads = 0;
  long bad_reads = 0;
  while (!done.load()) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(output_mutex);
      // Reads happen while the engine thread is still appending. Each snapshot is copied while the
      // lock is held.
      text = Engine().get_output();
    }
    ++reads;
    // Zero only when the snapshot is a prefix of the final text; a torn or reordered read counts
    // as bad.
    if (expected.compare(0, text.size(), text) != 0) ++bad_reads;
  }
  engine_thread.join();
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  EXPECT_EQ(std::string(Engine().get_output()), expected);
}

// The engine answers dataset commands with the contents of describe.txt and list.txt from the
// fixtures folder. Commands with no fixture, such as "describe, short", "summarize" or "ds", give
// empty output and return code 0. A command of more than one line goes back to directive parsing,
// so "describe" becomes an unknown directive.
TEST_F(ScriptedEngineTest, DatasetCommandsAnswerFromFixtures) {
  WriteFile(Path("describe.txt"), "Contains data\n");
  WriteFile(Path("list.txt"), "  1   2\n");
  setenv("TARNWELL_SCRIPTED_FIXTURES", dir_.c_str(), 1);
  const DirectiveCase cases[] = {
      {"describe", 0, 0, "Contains data\n"},
      {"describe", 1, 0, ". describe\nContains data\n"},
      {"list a b in 1/2, noobs clean", 0, 0, "  1   2\n"},
      {"describe, short", 0, 0, ""},
      {"summarize", 0, 0, ""},
      {"ds", 0, 0, ""},
      {"describe\nprint x", 0, 199, "unknown directive: describe\nr(199);\n"},
  };
  ExpectDirectives(cases);
}

TEST_F(ScriptedEngineTest, LogRecordsEachCommandAsJson) {
  const std::string log = Path("calls.jsonl");
  setenv("TARNWELL_SCRIPTED_LOG", log.c_str(), 1);
  RunCommand("print \"q\" \\ \t\x01\nprint b", 1);
  RunCommand("", 0);
  // The quote, the backslash, the tab, byte 0x01 and the newline are escaped in the JSON. The
  // empty command is still logged, as one line per command.
  EXPECT_EQ(ReadFile(log),
            "{\"echo\":1,\"code\":\"print \\\"q\\\" \\\\ \\t\\u0001\\nprint b\"}\n"
            "{\"echo\":0,\"code\":\"\"}\n");
}

// Runs `code` in a death test's child, which writes no core file; returning
// at all is the failure.
void RunWithoutCoreFile(const std::string& code) {
  // A zero core limit keeps the killed child from writing a core file. If RunCommand returns,
  // exit(0) makes the child end normally, which KilledBySignal reports as a failure.
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  RunCommand(code);
  std::exit(0);
}

TEST_F(ScriptedEngineTest, RaiseEndsTheProcessByTheNamedSignal) {
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* code;
    int signal_number;
  };
  // No fault signal (SEGV, BUS, FPE): the sanitizer builds handle those and
  // exit instead of dying by them.
  for (const Case& c : {Case{"raise KILL", SIGKILL}, Case{"print before\nraise SIGABRT", SIGABRT},
                        Case{"raise 15", SIGTERM}, Case{"raise HUP", SIGHUP}}) {
    EXPECT_EXIT(RunWithoutCoreFile(c.code), ::testing::KilledBySignal(c.signal_number), "") << c.code;
  }
  // A missing name, an unknown name, 0, or an extra argument each give 198, and the process goes
  // on.
  const DirectiveCase malformed[] = {
      {"raise", 0, 198, "invalid arguments: raise\nr(198);\n"},
      {"raise WINCHY", 0, 198, "invalid arguments: raise WINCHY\nr(198);\n"},
      {"raise 0", 0, 198, "invalid arguments: raise 0\nr(198);\n"},
      {"raise KILL now", 0, 198, "invalid arguments: raise KILL now\nr(198);\n"},
  };
  ExpectDirectives(malformed);
}

// The nobreak variant lacks only the break entry point, and the empty variant exports none of the
// six. Each handle is closed because no engine thread runs from it.
TEST(ScriptedEngineVariants, ExportTheirEntryPoints) {
  struct Case {
    const char* name;
    bool has_set_break;
    bool has_others;
  };
  for (const Case& c : {Case{"tarnwell_scripted", true, true},
                        Case{"tarnwell_scripted_nobreak", false, true},
                        Case{"tarnwell_scripted_empty", false, false}}) {
    void* handle = OpenVariant(c.name);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* symbol : kEntryPointNames) {
      bool expected = std::string(symbol) == "StataSO_SetBreak" ? c.has_set_break : c.has_others;
      EXPECT_EQ(dlsym(handle, symbol) != nullptr, expected) << c.name << " " << symbol;
    }
    dlclose(handle);
  }
}

}  // namespace
