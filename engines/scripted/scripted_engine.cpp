// Stand-in engine for tests: each line of a command is a directive that
// makes a chosen output, return code, timing, break point or hook call
// happen. One source builds three libraries; the compile definitions decide
// which of the six entry points leave the library (see CMakeLists.txt).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#define SCRIPTED_EXPORTED extern "C" __attribute__((visibility("default")))
#define SCRIPTED_UNEXPORTED extern "C" __attribute__((visibility("hidden")))
#if defined(TARNWELL_SCRIPTED_NO_ENTRY_POINTS)
#define SCRIPTED_ENTRY SCRIPTED_UNEXPORTED
#define SCRIPTED_BREAK_ENTRY SCRIPTED_UNEXPORTED
#elif defined(TARNWELL_SCRIPTED_NO_BREAK)
#define SCRIPTED_ENTRY SCRIPTED_EXPORTED
#define SCRIPTED_BREAK_ENTRY SCRIPTED_UNEXPORTED
#else
#define SCRIPTED_ENTRY SCRIPTED_EXPORTED
#define SCRIPTED_BREAK_ENTRY SCRIPTED_EXPORTED
#endif

// Present only when LeakSanitizer runs. The engine state is deliberately
// never freed, and after a dlclose the library's own pointer to it is gone.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

namespace {

using HookFn = void (*)(const void* data, size_t size);

// Constant-initialised and trivially destructible: valid during exit too.
std::atomic<bool> g_break_requested{false};
std::atomic<long> g_main_calls{0};
std::atomic<long> g_execute_calls{0};
std::atomic<long> g_clear_calls{0};
std::atomic<long> g_get_output_calls{0};
std::atomic<long> g_set_break_calls{0};
std::atomic<long> g_shutdown_calls{0};

struct Engine {
  // Written by Execute, Main and Clear on the engine thread; read by
  // GetOutputBuffer from any thread.
  std::mutex output_mutex;
  std::string live_output;                 // guarded by output_mutex
  std::unique_ptr<char[]> output_snapshot;  // guarded by output_mutex

  std::mutex main_mutex;
  std::vector<std::string> main_argv;  // guarded by main_mutex
  bool main_argv_null_terminated = false;  // guarded by main_mutex
  std::optional<std::string> main_sysdir;  // guarded by main_mutex
};

// Never destroyed: the engine thread may still print while static
// destructors run at process exit.
Engine& GetEngine() {
  static Engine* const engine = [] {
    auto* created = new Engine;
    if (__lsan_ignore_object) __lsan_ignore_object(created);
    return created;
  }();
  return *engine;
}

void Append(std::string_view text) {
  Engine& engine = GetEngine();
  std::lock_guard<std::mutex> lock(engine.output_mutex);
  engine.live_output.append(text);
}

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Takes the next blank-separated word off the front of rest.
std::string_view NextWord(std::string_view& rest) {
  rest = Trim(rest);
  size_t end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

std::optional<int64_t> ParseInteger(std::string_view word, int64_t min,
                                    int64_t max) {
  // strtoll alone would also take leading blanks and a plus sign.
  if (word.empty() || !(word[0] == '-' || (word[0] >= '0' && word[0] <= '9')))
    return std::nullopt;
  std::string text(word);
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// \n, \t, \\ and \xHH; any other backslash stands for itself.
std::string Unescape(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      bytes += c;
      continue;
    }
    char next = text[i + 1];
    if (next == 'n') {
      bytes += '\n';
      ++i;
    } else if (next == 't') {
      bytes += '\t';
      ++i;
    } else if (next == '\\') {
      bytes += '\\';
      ++i;
    } else if (next == 'x' && i + 3 < text.size() &&
               HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
      bytes += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 3;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

std::optional<std::string> ParseHexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]);
    int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// The token is "generation:hexaddress"; only the address matters here.
HookFn ParseHookToken(std::string_view token) {
  size_t colon = token.find(':');
  if (colon == std::string_view::npos) return nullptr;
  std::string_view hex = token.substr(colon + 1);
  if (hex.empty() || hex.size() > 16) return nullptr;
  uintptr_t address = 0;
  for (char c : hex) {
    int digit = HexDigit(c);
    if (digit < 0) return nullptr;
    address = address * 16 + static_cast<uintptr_t>(digit);
  }
  return reinterpret_cast<HookFn>(address);
}

bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

bool TouchFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void RecordCall(std::string_view code, int echo) {
  const char* log_path = std::getenv("TARNWELL_SCRIPTED_LOG");
  if (log_path == nullptr || *log_path == '\0') return;
  std::string line = "{\"echo\":" + std::to_string(echo) + ",\"code\":\"" +
                     JsonEscape(code) + "\"}\n";
  if (FILE* log = std::fopen(log_path, "ae")) {
    std::fwrite(line.data(), 1, line.size(), log);
    std::fclose(log);
  }
}

// The commands the module issues for its dataset queries, answered from
// TARNWELL_SCRIPTED_FIXTURES when that names a directory.
std::optional<std::string> CannedOutput(std::string_view code) {
  const char* directory = std::getenv("TARNWELL_SCRIPTED_FIXTURES");
  if (directory == nullptr || *directory == '\0') return std::nullopt;
  code = Trim(code);
  const char* file = nullptr;
  if (code == "describe, short") file = "describe_short.txt";
  else if (code == "describe") file = "describe.txt";
  else if (code == "ds") file = "ds.txt";
  else if (code == "summarize") file = "summarize.txt";
  else if (code.substr(0, 5) == "list ") file = "list.txt";
  if (file == nullptr) return std::nullopt;
  std::ifstream in(std::string(directory) + "/" + file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A canned text that ends with an "r(N);" line is a failed command: N.
int CannedReturnCode(std::string_view canned) {
  std::string_view rest = canned.substr(0, canned.find_last_not_of(" \t\r\n") + 1);
  size_t start = rest.rfind('\n');
  std::string_view last = Trim(start == std::string_view::npos ? rest : rest.substr(start + 1));
  if (last.size() < 5 || last.substr(0, 2) != "r(" || last.substr(last.size() - 2) != ");") return 0;
  return static_cast<int>(ParseInteger(last.substr(2, last.size() - 4), INT32_MIN, INT32_MAX).value_or(0));
}

// A directive either lets the command go on (nullopt) or ends it with the
// return code it gives.
using Outcome = std::optional<int>;

Outcome EndWith(int rc, std::string_view message) {
  Append(std::string(message) + "\nr(" + std::to_string(rc) + ");\n");
  return rc;
}

Outcome Broken() { return EndWith(1, "--Break--"); }

bool BreakRequested() { return g_break_requested.load(); }

// Waits ms milliseconds in 1 ms steps; false when a break arrived.
bool BreakableWait(int64_t ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!BreakRequested()) {
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void AppendMainRecord() {
  Engine& engine = GetEngine();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(engine.main_mutex);
    text = "argc=" + std::to_string(engine.main_argv.size()) + "\n";
    for (size_t i = 0; i < engine.main_argv.size(); ++i)
      text += "argv[" + std::to_string(i) + "]=" + engine.main_argv[i] + "\n";
    text += std::string("argv_null_terminated=") +
            (engine.main_argv_null_terminated ? "yes" : "no") + "\n";
  }
  Append(text);
}

void AppendSysdir() {
  Engine& engine = GetEngine();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(engine.main_mutex);
    text = engine.main_sysdir ? "SYSDIR_STATA=" + *engine.main_sysdir + "\n"
                              : "SYSDIR_STATA unset\n";
  }
  Append(text);
}

void AppendBulkLine(std::string& batch, int64_t number, int64_t size) {
  char digits[24];
  size_t width = static_cast<size_t>(size - 1);
  size_t length = std::min(width, static_cast<size_t>(
      std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number))));
  batch.append(digits, length).append(width - length, '.').push_back('\n');
}

// The signals `raise` takes by name; a number stands for itself.
std::optional<int> SignalNumber(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"TERM", SIGTERM},
  };
  if (text.substr(0, 3) == "SIG") text.remove_prefix(3);
  for (const auto& [name, number] : kNames) {
    if (text == name) return number;
  }
  auto number = ParseInteger(text, 1, 64);
  if (!number) return std::nullopt;
  return static_cast<int>(*number);
}

Outcome RunDirective(std::string_view line, int echo, int& rc) {
  std::string_view rest = line;
  std::string_view word = NextWord(rest);
  auto invalid = [&] { return EndWith(198, "invalid arguments: " + std::string(line)); };
  auto text_argument = [&] { return Unescape(Trim(rest)); };

  if (word == "print" || word == "write") {
    Append(text_argument() + (word == "print" ? "\n" : ""));
  } else if (word == "rc") {
    auto value = ParseInteger(NextWord(rest), INT32_MIN, INT32_MAX);
    if (!value || !Trim(rest).empty()) return invalid();
    rc = static_cast<int>(*value);
  } else if (word == "fail") {
    auto value = ParseInteger(NextWord(rest), INT32_MIN, INT32_MAX);
    if (!value) return invalid();
    return EndWith(static_cast<int>(*value), text_argument());
  } else if (word == "sleep") {
    auto ms = ParseInteger(NextWord(rest), 0, INT32_MAX);
    if (!ms || !Trim(rest).empty()) return invalid();
    if (!BreakableWait(*ms)) return Broken();
  } else if (word == "stall") {
    // An engine call that ignores breaks, for the exit and teardown bounds.
    std::string path(Trim(rest));
    if (path.empty()) return invalid();
    while (!FileExists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else if (word == "lines") {
    auto count = ParseInteger(NextWord(rest), 0, INT64_MAX);
    auto ms = ParseInteger(NextWord(rest), 0, INT32_MAX);
    if (!count || !ms || !Trim(rest).empty()) return invalid();
    for (int64_t i = 1; i <= *count; ++i) {
      if (i > 1 && !BreakableWait(*ms)) return Broken();
      Append("line " + std::to_string(i) + "\n");
    }
  } else if (word == "bulk") {
    auto count = ParseInteger(NextWord(rest), 0, INT64_MAX);
    auto size = ParseInteger(NextWord(rest), 1, INT32_MAX);
    if (!count || !size || !Trim(rest).empty()) return invalid();
    std::string batch;
    for (int64_t i = 1; i <= *count; ++i) {
      AppendBulkLine(batch, i, *size);
      if (i % 1000 == 0 || i == *count) {
        Append(batch);
        batch.clear();
        if (i < *count && BreakRequested()) return Broken();
      }
    }
  } else if (word == "drop") {
    auto count = ParseInteger(NextWord(rest), 0, INT64_MAX);
    if (!count || !Trim(rest).empty()) return invalid();
    Engine& engine = GetEngine();
    std::lock_guard<std::mutex> lock(engine.output_mutex);
    engine.live_output.erase(0, static_cast<size_t>(*count));
  } else if (word == "await") {
    std::string path(Trim(rest));
    if (path.empty()) return invalid();
    while (!FileExists(path)) {
      if (BreakRequested()) return Broken();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else if (word == "raise") {
    // The engine process dying in the middle of a command, as a crashing
    // engine library takes its host down with it.
    auto signal_number = SignalNumber(NextWord(rest));
    if (!signal_number || !Trim(rest).empty()) return invalid();
    std::raise(*signal_number);
    // A signal the process survives (ignored or handled) lets the command end.
  } else if (word == "touch") {
    std::string path(Trim(rest));
    if (path.empty()) return invalid();
    if (!TouchFile(path)) return EndWith(603, "file " + path + " could not be opened");
  } else if (word == "argv") {
    AppendMainRecord();
  } else if (word == "sysdir") {
    AppendSysdir();
  } else if (word == "counts") {
    std::ostringstream text;
    text << "Main=" << g_main_calls.load() << " Execute=" << g_execute_calls.load()
         << " Clear=" << g_clear_calls.load() << " GetOutput=" << g_get_output_calls.load()
         << " SetBreak=" << g_set_break_calls.load() << " Shutdown=" << g_shutdown_calls.load()
         << "\n";
    Append(text.str());
  } else if (word == "echo") {
    Append("echo=" + std::to_string(echo) + "\n");
  } else if (word == "hook" || word == "hooktext") {
    HookFn hook = ParseHookToken(NextWord(rest));
    if (hook == nullptr) return invalid();
    std::string_view argument = Trim(rest);
    if (word == "hook" && argument == "null") {
      hook(nullptr, 0);
      return std::nullopt;
    }
    std::optional<std::string> bytes =
        word == "hook" ? ParseHexBytes(argument) : Unescape(argument);
    if (!bytes) return invalid();
    hook(bytes->data(), bytes->size());  // data() is non-null even when empty
  } else if (word == "hookbulk") {
    HookFn hook = ParseHookToken(NextWord(rest));
    auto chunk = ParseInteger(NextWord(rest), 1, INT64_MAX);
    auto total = ParseInteger(NextWord(rest), 0, INT64_MAX);
    if (hook == nullptr || !chunk || !total || !Trim(rest).empty()) return invalid();
    std::vector<unsigned char> bytes(static_cast<size_t>(std::min(*chunk, *total)));
    for (uint64_t sent = 0; sent < static_cast<uint64_t>(*total);) {
      size_t size = static_cast<size_t>(
          std::min<uint64_t>(bytes.size(), static_cast<uint64_t>(*total) - sent));
      for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(((sent + i) * 131 + 7) & 0xFF);
      hook(bytes.data(), size);
      sent += size;
    }
  } else {
    return EndWith(199, "unknown directive: " + std::string(word));
  }
  return std::nullopt;
}

}  // namespace

SCRIPTED_ENTRY int StataSO_Main(int argc, char** argv) {
  ++g_main_calls;
  Engine& engine = GetEngine();
  {
    std::lock_guard<std::mutex> lock(engine.main_mutex);
    engine.main_argv.clear();
    for (int i = 0; argv != nullptr && i < argc; ++i)
      engine.main_argv.emplace_back(argv[i] != nullptr ? argv[i] : "");
    // argv[argc] is read only because the caller promises a C-style vector.
    engine.main_argv_null_terminated = argv != nullptr && argc >= 0 && argv[argc] == nullptr;
    const char* sysdir = std::getenv("SYSDIR_STATA");
    engine.main_sysdir = sysdir ? std::optional<std::string>(sysdir) : std::nullopt;
  }
  const char* gate = std::getenv("TARNWELL_SCRIPTED_MAIN_AWAIT");
  if (gate != nullptr && *gate != '\0') {
    while (!FileExists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (const char* output = std::getenv("TARNWELL_SCRIPTED_MAIN_OUTPUT")) Append(output);
  const char* rc = std::getenv("TARNWELL_SCRIPTED_MAIN_RC");
  return rc ? std::atoi(rc) : 0;
}

SCRIPTED_ENTRY int StataSO_Execute(const char* code, int echo) {
  ++g_execute_calls;
  g_break_requested.store(false);
  std::string_view text = code ? code : "";
  RecordCall(text, echo);
  if (std::optional<std::string> canned = CannedOutput(text)) {
    if (echo != 0) Append(". " + std::string(Trim(text)) + "\n");
    Append(*canned);
    return CannedReturnCode(*canned);
  }
  int rc = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (BreakRequested()) return *Broken();
    if (echo != 0) Append(". " + std::string(line) + "\n");
    if (Outcome ended = RunDirective(line, echo, rc)) return *ended;
  }
  return rc;
}

SCRIPTED_ENTRY void StataSO_ClearOutputBuffer(void) {
  ++g_clear_calls;
  Engine& engine = GetEngine();
  std::lock_guard<std::mutex> lock(engine.output_mutex);
  // The snapshot stays: the module clears on the engine thread without its
  // output lock, so a reader may still be copying the last snapshot.
  if (engine.live_output.capacity() > (1u << 20)) std::string().swap(engine.live_output);
  else engine.live_output.clear();
}

SCRIPTED_ENTRY const char* StataSO_GetOutputBuffer(void) {
  ++g_get_output_calls;
  Engine& engine = GetEngine();
  std::unique_ptr<char[]> previous;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(engine.output_mutex);
  const std::string& live = engine.live_output;
  std::unique_ptr<char[]> snapshot(new char[live.size() + 1]);
  std::memcpy(snapshot.get(), live.data(), live.size());
  snapshot[live.size()] = '\0';
  previous = std::move(engine.output_snapshot);
  engine.output_snapshot = std::move(snapshot);
  return engine.output_snapshot.get();
}

SCRIPTED_BREAK_ENTRY void StataSO_SetBreak(void) {
  ++g_set_break_calls;
  g_break_requested.store(true);
}

SCRIPTED_ENTRY void StataSO_Shutdown(void) {
  ++g_shutdown_calls;
  if (const char* path = std::getenv("TARNWELL_SCRIPTED_SHUTDOWN_TOUCH")) TouchFile(path);
}
