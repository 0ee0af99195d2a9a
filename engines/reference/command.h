// What every command sees (the session's dataset, random numbers, output
// and break flag) and the shared pieces of command syntax: if/in
// qualifiers, options, quoted text and observation ranges.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset.h"
#include "expression.h"
#include "interpreter.h"
#include "language.h"
#include "limits.h"

namespace tarnwell::reference {

class CommandContext {
 public:
  CommandContext(Dataset& data, Rng& rng, const Sandbox& sandbox, const Printer& print,
                 const std::atomic<bool>* break_flag, int* last_return_code)
      : data(data), rng(rng), sandbox(sandbox), last_return_code(last_return_code), print_(print),
        break_flag_(break_flag) {}
  // The same session's output, break flag and settings over another
  // dataset: a file's description, or data being prepared beside the
  // one in memory.
  CommandContext(const CommandContext& other, Dataset& other_data)
      : data(other_data), rng(other.rng), sandbox(other.sandbox), quiet_depth(other.quiet_depth),
        capturing(other.capturing), last_return_code(other.last_return_code), print_(other.print_),
        break_flag_(other.break_flag_) {}

  Dataset& data;
  Rng& rng;
  const Sandbox& sandbox;

  // Command output; nothing while a quietly or capture prefix is active.
  void Print(std::string_view text) const {
    if (quiet_depth == 0) print_(text);
  }
  void PrintLine(std::string_view text) const {
    if (quiet_depth == 0) print_(std::string(text) + "\n");
  }
  // Shown whatever the prefixes: what noisily puts through.
  void PrintNoisily(std::string_view text) const { print_(text); }
  // Error text is shown under quietly too; only capture hides it.
  void PrintError(std::string_view text) const {
    if (!capturing) print_(std::string(text) + "\n");
  }
  // Ends the command with "--Break--" / r(1) once a break is requested.
  void CheckBreak() const {
    if (break_flag_ != nullptr && break_flag_->load(std::memory_order_relaxed))
      Fail(1, "--Break--");
  }
  bool Interrupted() const {
    return break_flag_ != nullptr && break_flag_->load(std::memory_order_relaxed);
  }
  // For loops over observations or records: a look every 4096 steps,
  // after the work of the first ones.
  void CheckBreakAt(size_t step) const {
    if ((step & 4095) == 4095) CheckBreak();
  }
  ExpressionEnv Env() const {
    ExpressionEnv env{&data, &rng, *last_return_code, language};
    env.groups = groups;
    env.store = store;
    return env;
  }

  int quiet_depth = 0;
  bool capturing = false;
  int* last_return_code;  // _rc, set by the capture prefix
  LanguageState* language = nullptr;  // macros, scalars, stored results
  SessionStore* store = nullptr;  // limits and preserved data; null: the defaults
  // Set by the by prefix for the commands that run once over every group
  // (generate, replace, egen, drop, keep): _n and _N count within groups.
  const ObservationGroups* groups = nullptr;

 private:
  const Printer& print_;
  const std::atomic<bool>* break_flag_;
};

struct Option {
  std::string name;
  std::string argument;  // the text inside name(...)
};

// A command's arguments cut into the part before the qualifiers, the if
// expression, the in range and the options after the first top-level comma.
struct Qualifiers {
  std::string body;
  std::string if_text;
  std::string in_text;
  std::vector<Option> options;

  bool Has(std::string_view name) const;
  // Fails with 198 on any option not named in `allowed`.
  void AllowOnly(std::initializer_list<std::string_view> allowed) const;
};

Qualifiers SplitQualifiers(std::string_view text, bool allow_if_in = true);
// An option by its full name, accepting abbreviations down to `shortest`
// characters (generate() as gen()); null when absent.
const Option* FindOption(const Qualifiers& qualifiers, std::string_view full, size_t shortest);
// Fails with 198 on an option that is none of `allowed` (full name, shortest).
void AllowOptions(const Qualifiers& qualifiers, std::initializer_list<std::pair<std::string_view, size_t>> allowed);
// Observations selected by the if and in qualifiers, as 0/1 flags.
std::vector<char> SelectObservations(const CommandContext& context, const Qualifiers& qualifiers);
// Resolves "f/l", "#", "#/#" and negative positions (from the end) against
// `count` observations into a 0-based half-open range. A last position past
// the end is cut to the end.
void ResolveRange(std::string_view text, size_t count, size_t* begin, size_t* end);

std::string_view Trim(std::string_view text);
// The next blank-delimited word, removed from `text`.
std::string_view TakeWord(std::string_view* text);
// A double-quoted text at the start of `text` (after blanks), removed from it.
bool TakeQuoted(std::string_view* text, std::string* quoted);
// A file name: quoted, or the rest of the text up to the options.
std::string TakeFileName(std::string_view* text);
bool ParseWholeNumber(std::string_view text, int64_t* value);
// True when `word` is `full` cut to at least `min_length` characters, the
// engine's rule for abbreviating command and subcommand names.
bool IsAbbreviation(std::string_view word, std::string_view full, size_t min_length);

// data commands
void RunClear(CommandContext& context, std::string_view arguments);
void RunSet(CommandContext& context, std::string_view arguments);
void RunGenerate(CommandContext& context, std::string_view arguments);
void RunReplace(CommandContext& context, std::string_view arguments);
void RunDrop(CommandContext& context, std::string_view arguments);
void RunKeep(CommandContext& context, std::string_view arguments);
void RunRename(CommandContext& context, std::string_view arguments);
void RunSort(CommandContext& context, std::string_view arguments);
void RunLabel(CommandContext& context, std::string_view arguments);
void RunFormat(CommandContext& context, std::string_view arguments);
// reports
void RunDescribe(CommandContext& context, std::string_view arguments);
void RunDs(CommandContext& context, std::string_view arguments);
void RunList(CommandContext& context, std::string_view arguments);
void RunSummarize(CommandContext& context, std::string_view arguments);
void RunCount(CommandContext& context, std::string_view arguments);
void RunDisplay(CommandContext& context, std::string_view arguments);
// files, capture and time
void RunUse(CommandContext& context, std::string_view arguments);
void RunImport(CommandContext& context, std::string_view arguments);
void RunExport(CommandContext& context, std::string_view arguments);
void RunCaptureCsv(CommandContext& context, std::string_view arguments);
void RunSleep(CommandContext& context, std::string_view arguments);
// data management (commands_manage.cpp, commands_reshape.cpp)
using DispatchFunction = void (*)(std::string_view line, CommandContext& context);
// `by varlist [(sortvars)] [, sort]: cmd` and `bysort …: cmd`; `word` is
// the prefix as written, `rest` what follows it.
void RunByPrefix(CommandContext& context, std::string_view word, std::string_view rest,
                 DispatchFunction dispatch);
bool IsByPrefix(std::string_view word);
void RunEgen(CommandContext& context, std::string_view arguments);
void RunCollapse(CommandContext& context, std::string_view arguments);
void RunGsort(CommandContext& context, std::string_view arguments);
void RunPreserve(CommandContext& context, std::string_view arguments);
void RunRestore(CommandContext& context, std::string_view arguments);
void RunOrder(CommandContext& context, std::string_view arguments);
void RunEncode(CommandContext& context, std::string_view arguments);
void RunDecode(CommandContext& context, std::string_view arguments);
void RunDuplicates(CommandContext& context, std::string_view arguments);
void RunReshape(CommandContext& context, std::string_view arguments);
// The write hook a capture token may name: the address of a
// VozeDatasetWrite exported by an object loaded in this process, else null.
CaptureWriteFn FindCaptureHook(uintptr_t address);
// dataset files
void RunSave(CommandContext& context, std::string_view arguments);
void RunAppend(CommandContext& context, std::string_view arguments);
void RunMerge(CommandContext& context, std::string_view arguments);
// describe [varlist] using FILE: the file's description, its data unread.
bool HasUsingClause(std::string_view arguments);
void RunDescribeUsing(CommandContext& context, std::string_view arguments);

// Writes the listed variables as CSV (a header row of names, RFC 4180
// quoting, LF line ends, missing numbers empty, numbers in their shortest
// round-trip form) through `sink` in pieces of about `chunk_size` bytes.
// Checks for a break between pieces.
void WriteCsv(const CommandContext& context, const std::vector<int>& variables,
              size_t chunk_size, const std::function<void(std::string_view)>& sink);

// The bundled sample datasets, built in memory from fixed seeds; false for
// an unknown name.
bool BuildSampleDataset(std::string_view name, Dataset* data);

}  // namespace tarnwell::reference
