#include "introspection/dataset_parsers.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

#include "introspection/text.h"

namespace tarnwell {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsNameChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_';
}

bool Contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Tokens are maximal runs of characters outside `separators`; `visit` gets
// each in order and returns false to stop early.
template <typename IsSeparator, typename Visit>
void ForEachToken(std::string_view text, IsSeparator is_separator,
                  Visit visit) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    if (i == text.size()) return;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (!visit(text.substr(start, i - start))) return;
  }
}

// The field starting at `*position` (a maximal run of non-blanks), after
// skipping blanks; `*position` ends just past it.
std::string_view NextField(std::string_view text, size_t* position) {
  size_t i = *position;
  while (i < text.size() && IsBlank(text[i])) ++i;
  size_t start = i;
  while (i < text.size() && !IsBlank(text[i])) ++i;
  *position = i;
  return text.substr(start, i - start);
}

std::optional<std::string> NullWhenEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool IsRefusedWord(std::string_view word) {
  return word == "if" || word == "in" || word == "using";
}

// One token of a variable list: part or part "-" part, each part a
// non-empty run of name and wildcard characters.
bool IsValidVarListToken(std::string_view token) {
  size_t hyphens = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c == '-') {
      if (++hyphens > 1 || i == 0 || i + 1 == token.size()) return false;
    } else if (!(IsNameChar(c) || c == '*' || c == '?' || c == '~')) {
      return false;
    }
  }
  // The engine's parser could read a keyword glued to a wildcard or a
  // hyphen ("in-5", "if*") as the start of a qualifier, so every name run
  // counts, not only a whole token.
  bool refused = false;
  ForEachToken(
      token, [](char c) { return !IsNameChar(c); },
      [&refused](std::string_view run) {
        refused = IsRefusedWord(run);
        return !refused;
      });
  return !refused;
}

}  // namespace

// getDatasetInfo -----------------------------------------------------------

std::optional<int32_t> ParseCount(std::string_view trimmed_line) {
  size_t colon = trimmed_line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = TrimView(trimmed_line.substr(colon + 1));
  value = value.substr(0, value.find(' '));
  std::string digits;  // NUL-terminated for strtol
  digits.reserve(value.size());
  for (char c : value) {
    if (c != ',') digits.push_back(c);
  }
  const char* start = digits.c_str();
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(start, &end, 10);
  if (end == start || errno == ERANGE ||
      parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(parsed);
}

std::optional<DatasetInfo> ParseDatasetInfo(
    std::string_view describe_short_output) {
  if (describe_short_output.empty()) return std::nullopt;
  static constexpr std::string_view kSource = "Contains data from";
  static constexpr std::string_view kSortedBy = "Sorted by:";
  DatasetInfo info;
  for (std::string_view raw : SplitLineViews(describe_short_output)) {
    std::string_view line = TrimView(raw);
    if (line.empty()) continue;
    // The marker may stand anywhere in the line, but the cut is always at
    // the marker's length from the line's start.
    if (Contains(line, kSource)) {
      info.source = std::string(TrimView(line.substr(kSource.size())));
    } else if (Contains(line, "obs:") || Contains(line, "Observations:")) {
      if (std::optional<int32_t> count = ParseCount(line)) {
        info.observations = *count;
      }
    } else if (Contains(line, "vars:") || Contains(line, "Variables:")) {
      if (std::optional<int32_t> count = ParseCount(line)) {
        info.variables = *count;
      }
    } else if (Contains(line, kSortedBy)) {
      info.sorted_by = std::string(TrimView(line.substr(kSortedBy.size())));
    }
  }
  return info;
}

// getVarMetadata -----------------------------------------------------------

std::vector<VariableInfo> ParseVarMetadata(std::string_view describe_output) {
  std::vector<VariableInfo> variables;
  for (std::string_view raw : SplitLineViews(describe_output)) {
    if (!IsDescribeDataLine(raw)) continue;
    std::string_view line = TrimView(raw);
    size_t position = 0;
    VariableInfo variable;
    variable.name = std::string(NextField(line, &position));
    variable.type = std::string(NextField(line, &position));
    variable.format = std::string(NextField(line, &position));
    std::string_view rest = TrimView(line.substr(position));

    std::string_view value_label;
    std::string_view label;
    if (!rest.empty()) {
      if (rest.front() == '"' && rest.find('"', 1) != std::string_view::npos) {
        // The value label column precedes the variable label and holds a
        // label name, which never begins with a quote: a rest opening with
        // a quoted part is all variable label, also when text follows the
        // closing quote.
        label = rest;
      } else {
        size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
          value_label = rest;
        } else {
          value_label = rest.substr(0, space);
          label = TrimView(rest.substr(space + 1));
        }
      }
    }
    variable.value_label = NullWhenEmpty(value_label);
    variable.label = NullWhenEmpty(label);
    variables.push_back(std::move(variable));
  }
  return variables;
}

// getDataRows --------------------------------------------------------------

bool IsValidVarList(std::string_view var_list) {
  bool valid = true;
  ForEachToken(var_list, IsBlank, [&valid](std::string_view token) {
    valid = IsValidVarListToken(token);
    return valid;
  });
  return valid;
}

std::string BuildDataRowsVarList(std::string_view ds_output) {
  constexpr int kMaxNames = 30;
  std::string joined;
  int names = 0;
  for (std::string_view raw : SplitLineViews(ds_output)) {
    if (names >= kMaxNames) break;
    std::string_view line = TrimView(raw);
    if (line.empty() || StartsWith(line, "---")) continue;
    ForEachToken(line, IsBlank, [&](std::string_view token) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(token);
      return ++names < kMaxNames;
    });
  }
  return joined.empty() ? std::string(kAllVariables) : joined;
}

std::string BuildListCommand(std::string_view var_list, int32_t first_row,
                             int32_t last_row) {
  std::string command = "list ";
  command.append(var_list);
  command += " in " + std::to_string(first_row) + "/" +
             std::to_string(last_row) + ", noobs clean";
  return command;
}

DataRows ParseDataRows(std::string_view list_output, int32_t first_row) {
  DataRows result;
  bool header_decided = false;
  int64_t row_counter = 0;
  std::vector<std::string_view> tokens;
  for (std::string_view line : SplitLineViews(list_output)) {
    if (line.empty()) continue;
    // The engine echoes a command as ". " and its text.
    if (line.size() >= 2 && line[0] == '.' && line[1] == ' ') continue;
    tokens.clear();
    ForEachToken(line, IsBlank, [&tokens](std::string_view token) {
      tokens.push_back(token);
      return true;
    });
    if (tokens.empty()) continue;
    if (!header_decided) {
      header_decided = true;
      char first = tokens.front().front();
      if (IsAsciiLetter(first) || first == '_') {
        result.columns.assign(tokens.begin(), tokens.end());
        continue;
      }
    }
    DataRow row;
    row.row_num = static_cast<int64_t>(first_row) + row_counter++;
    size_t kept = std::min(tokens.size(), result.columns.size());
    row.values.assign(tokens.begin(),
                      tokens.begin() + static_cast<std::ptrdiff_t>(kept));
    result.rows.push_back(std::move(row));
  }
  return result;
}

// getSummary ---------------------------------------------------------------

double ParseSummaryNumber(std::string_view token) {
  // strtod reads up to a NUL, so it gets its own terminated copy; tokens
  // are short enough to stay in the small-string buffer.
  std::string text(token);
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(start, &end);
  if (end == start || errno == ERANGE) return 0;
  return value;
}

std::vector<SummaryRow> ParseSummary(std::string_view summarize_output) {
  std::vector<SummaryRow> rows;
  bool in_table = false;
  for (std::string_view raw : SplitLineViews(summarize_output)) {
    std::string_view line = TrimView(raw);
    if (line.empty()) continue;
    if (Contains(line, "Variable") && Contains(line, "Obs")) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.front() == '-' || line.front() == '=' || line.front() == '+') {
      continue;
    }
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    SummaryRow row;
    row.name = std::string(TrimView(line.substr(0, bar)));
    double* const fields[] = {&row.obs, &row.mean, &row.std_dev, &row.min,
                              &row.max};
    size_t index = 0;
    // Only the space separates numbers here: a TAB stays inside a token.
    ForEachToken(
        TrimView(line.substr(bar + 1)), [](char c) { return c == ' '; },
        [&](std::string_view token) {
          *fields[index++] = ParseSummaryNumber(token);
          return index < std::size(fields);
        });
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarnwell
