// Commands about the session rather than the data: `help` and the text log.
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "format.h"
#include "language.h"

namespace tarnwell::reference {

namespace {

const std::string kLogRule(79, '-');

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%e %b %Y, %H:%M:%S", &local);
  return Trim(buffer).data();
}

bool HasExtension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

void PrintLogBlock(const CommandContext& context, const std::string& path, const char* when) {
  context.PrintLine("      name:  <unnamed>");
  context.PrintLine("       log:  " + path);
  context.PrintLine("  log type:  text");
  context.PrintLine(std::string(" ") + when + " on:  " + Now());
}

}  // namespace

void RunHelp(CommandContext& context, const ParsedCommand& command) {
  // Raw, so that "help if" and "help in" name topics rather than qualifiers.
  std::string_view rest = command.rest;
  if (rest.empty()) {
    context.Print(HelpListing());
    return;
  }
  const std::string topic(TakeWord(&rest));
  if (!rest.empty()) Fail(198, "invalid syntax");
  const CommandSpec* spec = FindCommand(topic);
  if (spec == nullptr) Fail(111, "help for " + topic + " not found");
  context.Print(HelpPage(*spec));
}

void RunLog(CommandContext& context, const ParsedCommand& qualifiers) {
  LanguageState& language = *context.language;
  if (!qualifiers.has_using) {
    if (qualifiers.body != "close" || !qualifiers.options.empty()) Fail(198, "invalid syntax");
    if (language.log == nullptr) Fail(606, "no log file open");
    PrintLogBlock(context, language.log_path, "closed");
    context.PrintLine(kLogRule);
    const std::string path = language.log_path;
    if (!language.CloseLog()) Fail(693, "error writing file " + path);
    return;
  }
  std::string file = qualifiers.using_file;
  if (file.empty() || !qualifiers.body.empty()) Fail(198, "invalid syntax");
  // A device or a FIFO is written as named: nothing there to overwrite.
  struct stat info{};
  const bool special = context.sandbox.allow_files && ::stat(file.c_str(), &info) == 0 &&
                       !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  if (!special && !HasExtension(file)) file += ".log";
  if (language.log != nullptr) Fail(604, "log file already open");
  const bool append = qualifiers.Has("append");
  if (!special && context.sandbox.allow_files && ::stat(file.c_str(), &info) == 0 && !append &&
      !qualifiers.Has("replace"))
    Fail(602, "file " + file + " already exists");
  // Opened without blocking: a FIFO with no reader fails at once instead
  // of holding the engine thread, and writes to a full pipe fail (r(693))
  // rather than wait.
  std::FILE* log = nullptr;
  if (context.sandbox.allow_files) {
    const int fd = ::open(file.c_str(),
                          O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd >= 0) {
      log = ::fdopen(fd, append ? "a" : "w");
      if (log == nullptr) ::close(fd);
    }
  }
  if (log == nullptr) Fail(603, "file " + file + " could not be opened");
  language.log = log;
  language.log_path = file;
  context.PrintLine(kLogRule);
  PrintLogBlock(context, file, "opened");
}

namespace {

using A = OptionArgument;

const CommandSpec kSessionCommands[] = {
    {"help", 1, kRaw, {}, ByUse::kNotAllowed, RunHelp, "list the commands, or show one's page",
     "[command]", "none", "help summarize"},
    {"log", 3, kUsing,
     {{"replace", 7, A::kNone, "overwrite an existing log"},
      {"append", 6, A::kNone, "add to an existing log"},
      {"text", 4, A::kNone, "a plain text log (the only kind)"}},
     ByUse::kNotAllowed, RunLog, "copy what is shown to a text log",
     "using filename [, replace append text]\nclose", "none", "log using session, replace\nlog close"},
    {"sleep", 5, kNothing, {}, ByUse::kNotAllowed, RunSleep, "wait # milliseconds", "#", "none",
     "sleep 250"},
};

}  // namespace

const CommandArea kSessionArea = {"Session", kSessionCommands, std::size(kSessionCommands)};

}  // namespace tarnwell::reference
