#include "interpreter.h"

#include <cstdio>

#include "command.h"
#include "graph_commands.h"

namespace tarnwell::reference {

namespace {

using CommandFunction = void (*)(CommandContext&, std::string_view);

struct CommandEntry {
  const char* name;
  size_t shortest;  // shortest accepted abbreviation
  CommandFunction run;
};

const CommandEntry kCommands[] = {
    {"append", 3, RunAppend},          {"merge", 5, RunMerge},         {"save", 2, RunSave},
    {"capturecsv", 10, RunCaptureCsv}, {"clear", 5, RunClear},       {"count", 3, RunCount},
    {"describe", 1, RunDescribe},      {"display", 2, RunDisplay},   {"drop", 4, RunDrop},
    {"ds", 2, RunDs},                  {"export", 6, RunExport},     {"format", 6, RunFormat},
    {"generate", 1, RunGenerate},      {"import", 6, RunImport},     {"keep", 4, RunKeep},
    {"label", 2, RunLabel},            {"list", 1, RunList},         {"rename", 3, RunRename},
    {"replace", 7, RunReplace},        {"set", 3, RunSet},           {"sleep", 5, RunSleep},
    {"sort", 2, RunSort},              {"summarize", 2, RunSummarize}, {"use", 3, RunUse},
    // the language, stored results and statistics
    {"correlate", 3, RunCorrelate},    {"else", 4, RunBlockWithoutBrace},
    {"ereturn", 4, RunEreturn},        {"exit", 4, RunExit},
    {"foreach", 7, RunBlockWithoutBrace}, {"forvalues", 4, RunBlockWithoutBrace},
    {"global", 2, RunGlobal},          {"help", 1, RunHelp},         {"if", 2, RunIf},
    {"local", 3, RunLocal},            {"log", 3, RunLog},           {"matrix", 3, RunMatrix},
    {"pwcorr", 6, RunCorrelate},       {"regress", 3, RunRegress},   {"return", 3, RunReturn},
    {"_return", 7, RunReturnHold},
    {"scalar", 3, RunScalar},          {"tabulate", 2, RunTabulate}, {"while", 5, RunBlockWithoutBrace},
    {"collapse", 8, RunCollapse},      {"decode", 6, RunDecode},     {"duplicates", 10, RunDuplicates},
    {"egen", 4, RunEgen},              {"encode", 6, RunEncode},     {"gsort", 5, RunGsort},
    {"order", 5, RunOrder},            {"preserve", 8, RunPreserve}, {"reshape", 7, RunReshape},
    {"restore", 7, RunRestore},
    // graphs
    {"graph", 2, RunGraph},            {"histogram", 4, RunHistogram}, {"kdensity", 5, RunKdensity},
    {"line", 4, RunLine},              {"scatter", 2, RunScatter},   {"twoway", 2, RunTwoway},
};

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::vector<std::string> SupportedCommandNames() {
  std::vector<std::string> names;
  for (const CommandEntry& command : kCommands) names.emplace_back(command.name);
  return names;
}

void DispatchCommand(std::string_view line, CommandContext& context) {
  size_t end = 0;
  while (end < line.size() && IsNameChar(line[end])) ++end;
  const std::string_view word = line.substr(0, end);
  std::string_view rest = line.substr(end);

  const bool quietly = IsAbbreviation(word, "quietly", 3);
  const bool capture = IsAbbreviation(word, "capture", 3);
  const bool noisily = IsAbbreviation(word, "noisily", 1);
  if (quietly || capture || noisily) {
    rest = Trim(rest);
    if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    rest = Trim(rest);
    // Each prefix is a level of recursion; a handful is all anyone writes.
    if (rest.empty() || context.quiet_depth >= 8) Fail(198, "invalid syntax");
    const int saved_quiet = context.quiet_depth;
    const bool saved_capturing = context.capturing;
    if (noisily) {
      context.quiet_depth = 0;
      context.capturing = false;
    } else {
      ++context.quiet_depth;
      context.capturing = context.capturing || capture;
    }
    const auto restore = [&] {
      context.quiet_depth = saved_quiet;
      context.capturing = saved_capturing;
    };
    try {
      DispatchCommand(rest, context);
      restore();
      if (capture) *context.last_return_code = 0;
    } catch (const CommandError& error) {
      restore();
      // Under a capture, noisily still shows the error's message.
      if (noisily && context.capturing && error.code != 1 && !error.message.empty())
        context.PrintNoisily(error.message + "\n");
      // A break is never captured: it stops the whole block.
      if (!capture || error.code == 1) throw;
      *context.last_return_code = error.code;
    }
    return;
  }

  if (IsByPrefix(word)) {
    RunByPrefix(context, word, rest, &DispatchCommand);
    return;
  }

  for (const CommandEntry& command : kCommands) {
    if (IsAbbreviation(word, command.name, command.shortest)) {
      command.run(context, rest);
      return;
    }
  }
  std::string_view shown = line;
  shown = shown.substr(0, shown.find_first_of(" \t"));
  Fail(199, "command " + std::string(shown) + " is unrecognized");
}

Interpreter::Interpreter(Sandbox sandbox) : sandbox_(std::move(sandbox)) {}

void Interpreter::Reset() {
  data_.Clear();
  rng_.Seed(Rng::kDefaultSeed);
  last_return_code_ = 0;
  language_.Reset();
  store_ = SessionStore();
}

int Interpreter::Execute(std::string_view code, bool echo, const Printer& print,
                         const std::atomic<bool>* break_flag) {
  // While a log is open, everything shown is copied to it as well.
  const Printer logged = [&](std::string_view text) {
    print(text);
    if (language_.log != nullptr) std::fwrite(text.data(), 1, text.size(), language_.log);
  };
  CommandContext base(data_, rng_, sandbox_, logged, break_flag, &last_return_code_);
  base.language = &language_;
  base.store = &store_;
  const int return_code = RunProgram(code, echo, base);
  // A reader of the log sees each block complete once Execute returns.
  if (language_.log != nullptr) std::fflush(language_.log);
  return return_code;
}

RunResult RunCommands(std::string_view code, Interpreter* interpreter, bool echo,
                      const std::atomic<bool>* break_flag) {
  Interpreter fresh;
  Interpreter& target = interpreter != nullptr ? *interpreter : fresh;
  RunResult result;
  result.return_code = target.Execute(
      code, echo, [&](std::string_view text) { result.output.append(text); }, break_flag);
  return result;
}

}  // namespace tarnwell::reference
