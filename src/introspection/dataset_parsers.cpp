#include "introspection/dataset_parsers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <deque>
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

// "r(N);" with an optional sign, as the engine ends a failed command.
bool IsReturnCodeLine(std::string_view line) {
  line = TrimView(line);
  if (!StartsWith(line, "r(") || line.size() < 5 ||
      line.substr(line.size() - 2) != ");") {
    return false;
  }
  std::string_view digits = line.substr(2, line.size() - 4);
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// "  2. text": a line of a block that the engine echoes with its number.
bool IsContinuationEcho(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits && i < line.size() && line[i] == '.' &&
         (i + 1 == line.size() || IsBlank(line[i + 1]));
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

// Failures -----------------------------------------------------------------

std::string FailureMessage(std::string_view output) {
  std::vector<std::string_view> lines = SplitLineViews(output);
  size_t marker = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (IsReturnCodeLine(lines[i])) {
      marker = i;
      break;
    }
  }
  // The message is the run of lines just above the marker, up to a blank
  // line, an echoed command (". text", or a numbered continuation line) or
  // an earlier failure's marker.
  size_t start = marker;
  while (marker < lines.size() && start > 0) {
    std::string_view above = lines[start - 1];
    if (TrimView(above).empty() || StartsWith(above, ". ") ||
        IsContinuationEcho(above) || IsReturnCodeLine(above)) {
      break;
    }
    --start;
    if (above == "--Break--") break;
  }
  std::string message;
  for (size_t i = start; i < marker; ++i) {
    if (!message.empty()) message.push_back('\n');
    message.append(lines[i]);
  }
  return Trim(message);
}

std::string QueryFailureMessage(std::string_view output, int return_code) {
  std::string message = FailureMessage(output);
  if (message.empty()) {
    message =
        "StataSO_Execute failed with return code: " + std::to_string(return_code);
  }
  return message;
}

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
    // Only a marker at the start of a line counts: the engine prints the
    // dataset label and its date beside the two counts, and either may hold
    // any text, a marker included.
    if (StartsWith(line, kSource)) {
      info.source = std::string(TrimView(line.substr(kSource.size())));
    } else if (StartsWith(line, "obs:") || StartsWith(line, "Observations:")) {
      if (std::optional<int32_t> count = ParseCount(line)) {
        info.observations = *count;
      }
    } else if (StartsWith(line, "vars:") || StartsWith(line, "Variables:")) {
      if (std::optional<int32_t> count = ParseCount(line)) {
        info.variables = *count;
      }
    } else if (StartsWith(line, kSortedBy)) {
      info.sorted_by = std::string(TrimView(line.substr(kSortedBy.size())));
    }
  }
  return info;
}

// getVarMetadata -----------------------------------------------------------

namespace {

// Where the value-label and variable-label columns of "describe" begin, as
// the second heading line places them.
struct DescribeColumns {
  size_t value_label = 0;
  size_t label = 0;
};

// The table's two heading lines:
//   "Variable      Storage   Display    Value"
//   "    name         type    format    label      Variable label"
// Both must begin their line (after blanks), so a dataset or variable label
// that reads like a heading, printed beside other text, is no heading.
std::optional<DescribeColumns> DescribeHeading(std::string_view first,
                                               std::string_view second) {
  std::string_view upper = TrimView(first);
  std::string_view lower = TrimView(second);
  if (!StartsWith(upper, "Variable") || !Contains(upper, "Storage") ||
      !Contains(upper, "Display") || !Contains(upper, "Value") ||
      !StartsWith(lower, "name") || !Contains(lower, "type") ||
      !Contains(lower, "format")) {
    return std::nullopt;
  }
  size_t label = second.find("Variable label");
  size_t value_label = second.find("label");
  if (label == std::string_view::npos || value_label >= label) {
    return std::nullopt;
  }
  return DescribeColumns{value_label, label};
}

// The value label and the label of one variable line cut at the heading's
// columns. The engine never lets a cell run into the next one: a field
// wider than its column is followed by one blank and pushes the columns
// after it right, and a value label wider than its column pushes the label.
void CutDescribeRest(std::string_view line, size_t rest_start,
                     const DescribeColumns& columns, std::string_view* value_label,
                     std::string_view* label) {
  size_t shift = rest_start + 1 > columns.value_label
                     ? rest_start + 1 - columns.value_label
                     : 0;
  size_t value_start = std::min(columns.value_label + shift, line.size());
  size_t label_start = std::min(columns.label + shift, line.size());
  if (label_start > 0 && label_start < line.size() &&
      !IsBlank(line[label_start - 1]) && !IsBlank(line[label_start])) {
    while (label_start < line.size() && !IsBlank(line[label_start])) {
      ++label_start;
    }
  }
  *value_label =
      TrimView(line.substr(value_start, label_start - value_start));
  *label = TrimView(line.substr(label_start));
}

// The rest of a variable line without a heading: a quoted rest is all
// label, otherwise the first space splits value label from label.
void SplitDescribeRest(std::string_view rest, std::string_view* value_label,
                       std::string_view* label) {
  if (rest.empty()) return;
  if (rest.front() == '"' && rest.find('"', 1) != std::string_view::npos) {
    // The value label column precedes the variable label and holds a
    // label name, which never begins with a quote: a rest opening with a
    // quoted part is all variable label, also when text follows the
    // closing quote.
    *label = rest;
    return;
  }
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) {
    *value_label = rest;
  } else {
    *value_label = rest.substr(0, space);
    *label = TrimView(rest.substr(space + 1));
  }
}

}  // namespace

std::vector<VariableInfo> ParseVarMetadata(std::string_view describe_output) {
  std::vector<VariableInfo> variables;
  std::vector<std::string_view> lines = SplitLineViews(describe_output);
  std::optional<DescribeColumns> columns;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view raw = lines[i];
    if (i + 1 < lines.size()) {
      if (std::optional<DescribeColumns> heading =
              DescribeHeading(raw, lines[i + 1])) {
        columns = heading;
        ++i;
        continue;
      }
    }
    if (!IsDescribeDataLine(raw)) continue;
    // Positions are the raw line's: the heading's columns count from the
    // start of the printed line. Only its end is trimmed.
    std::string_view trimmed = TrimView(raw);
    std::string_view line =
        raw.substr(0, static_cast<size_t>(trimmed.data() - raw.data()) +
                          trimmed.size());
    size_t position = 0;
    VariableInfo variable;
    variable.name = std::string(NextField(line, &position));
    variable.type = std::string(NextField(line, &position));
    variable.format = std::string(NextField(line, &position));

    std::string_view value_label;
    std::string_view label;
    if (columns) {
      CutDescribeRest(line, position, *columns, &value_label, &label);
    } else {
      SplitDescribeRest(TrimView(line.substr(position)), &value_label, &label);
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

std::optional<int32_t> ExactInt32(double value) {
  // Written so that NaN fails both comparisons.
  if (!(value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max()) ||
      std::trunc(value) != value) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::string BuildListCommand(std::string_view var_list, int32_t first_row,
                             int32_t last_row) {
  std::string command = "list ";
  command.append(var_list);
  command += " in " + std::to_string(first_row) + "/" +
             std::to_string(last_row) + ", noobs clean";
  return command;
}

namespace {

// Lines that are no part of a list table: empty ones, blank ones and the
// engine's echo of a command (". " and its text).
bool IsSkippedListLine(std::string_view line) {
  if (line.empty()) return true;
  if (line.size() >= 2 && line[0] == '.' && line[1] == ' ') return true;
  return std::all_of(line.begin(), line.end(), IsBlank);
}

bool IsHeaderStart(char c) { return IsAsciiLetter(c) || c == '_'; }

struct Extent {
  size_t begin = 0;
  size_t end = 0;  // one past the last occupied position
};

// Cells are padded with spaces only; a TAB is part of a printed value.
bool IsPadding(char c) { return c == ' '; }

std::string_view TrimPadding(std::string_view text) {
  while (!text.empty() && IsPadding(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsPadding(text.back())) text.remove_suffix(1);
  return text;
}

// The lines after the header, one per observation. A value holding a line
// break prints as two or more physical lines, each shorter than the header;
// since every cell is padded to its column, their lengths plus one per
// break add up to the header's length exactly, which is how they are found
// and joined back. Only when the header keeps its trailing padding, as the
// engine prints it: without it, line lengths say nothing. The end of a
// joined group moves forward only, so finding the groups is linear.
void CollectListRows(const std::vector<std::string_view>& lines,
                     size_t header_index, std::deque<std::string>* joined,
                     std::vector<std::string_view>* rows) {
  std::string_view header = lines[header_index];
  const size_t width = header.size();
  const bool padded = IsPadding(header.back());
  // Length of lines[first..k) with their line breaks, from a running sum.
  std::vector<size_t> offsets(lines.size() + 1, 0);
  for (size_t k = header_index + 1; k < lines.size(); ++k) {
    offsets[k + 1] = offsets[k] + lines[k].size() + 1;
  }
  size_t last = header_index + 1;  // the group end candidate, never moves back
  for (size_t i = header_index + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (padded && !line.empty() && line.size() < width) {
      if (last < i) last = i;
      // Smallest group lines[i..last] at least as long as the header.
      while (last + 1 < lines.size() &&
             offsets[last + 1] - offsets[i] - 1 < width) {
        ++last;
      }
      if (last > i && offsets[last + 1] - offsets[i] - 1 == width) {
        std::string row(line);
        for (size_t k = i + 1; k <= last; ++k) {
          row.push_back('\n');
          row.append(lines[k]);
        }
        joined->push_back(std::move(row));
        rows->push_back(joined->back());
        i = last;
        continue;
      }
    }
    if (!IsSkippedListLine(line)) rows->push_back(line);
  }
}

// Column c spans [cuts[c], cuts[c + 1]) of every line. The extents are the
// runs of positions that some line (header or data) occupies; each header
// name must lie in an extent of its own, or the lines do not line up
// (nullopt). An extent without a name is a piece of a cell with inner
// blanks, and belongs to a column beside it: between two named extents the
// column boundary is the gap that the layout allows, and of several the
// widest (the engine separates columns by more blanks than a value usually
// holds in a row).
std::optional<std::vector<size_t>> FindColumnCuts(
    std::string_view header, const std::vector<Extent>& names,
    const std::vector<std::string_view>& rows) {
  size_t width = header.size();
  for (std::string_view row : rows) width = std::max(width, row.size());
  std::vector<char> occupied(width, 0);
  auto mark = [&occupied](std::string_view line) {
    for (size_t p = 0; p < line.size(); ++p) {
      if (!IsPadding(line[p])) occupied[p] = 1;
    }
  };
  mark(header);
  for (std::string_view row : rows) mark(row);
  std::vector<Extent> extents;
  for (size_t p = 0; p < width;) {
    if (!occupied[p]) {
      ++p;
      continue;
    }
    Extent extent{p, p};
    while (p < width && occupied[p]) ++p;
    extent.end = p;
    extents.push_back(extent);
  }

  // The extent of each name; names and extents are both in position order.
  std::vector<size_t> named;
  size_t e = 0;
  for (const Extent& name : names) {
    while (e < extents.size() && extents[e].end <= name.begin) ++e;
    if (e == extents.size() || extents[e].begin > name.begin ||
        name.end > extents[e].end ||
        (!named.empty() && named.back() == e)) {
      return std::nullopt;
    }
    named.push_back(e);
  }
  // Past the last name only the inner blanks of a left-aligned cell (a
  // string under a name that begins where its cells begin) can leave a
  // piece of text; past any other column the line does not line up.
  if (!named.empty() && named.back() + 1 < extents.size() &&
      names.back().begin != extents[named.back()].begin) {
    return std::nullopt;
  }

  std::vector<size_t> cuts(names.size() + 1, 0);
  cuts.back() = std::numeric_limits<size_t>::max();
  for (size_t c = 1; c < names.size(); ++c) {
    size_t left = named[c - 1];
    size_t right = named[c];
    // Right-aligned cells end where their name ends, so nothing of the left
    // column lies past its name; left-aligned cells begin where their name
    // begins, so nothing of the right column lies before it.
    bool left_is_right_aligned = names[c - 1].end == extents[left].end &&
                                 names[c - 1].begin > extents[left].begin;
    bool right_is_left_aligned = names[c].begin == extents[right].begin &&
                                 names[c].end < extents[right].end;
    size_t chosen = left;  // the boundary follows extent `chosen`
    if (right_is_left_aligned && !left_is_right_aligned) {
      chosen = right - 1;
    } else if (!left_is_right_aligned) {
      size_t widest = 0;
      for (size_t k = left; k < right; ++k) {
        size_t gap = extents[k + 1].begin - extents[k].end;
        if (gap > widest) {
          widest = gap;
          chosen = k;
        }
      }
    }
    cuts[c] = extents[chosen].end;
  }
  return cuts;
}

// The rules for lines that do not line up: tokens at blanks, the first
// token line is the header when it begins with a letter or "_", and a row
// keeps at most as many tokens as there are columns.
DataRows ParseDataRowsByTokens(const std::vector<std::string_view>& lines,
                               int32_t first_row) {
  DataRows result;
  bool header_decided = false;
  int64_t row_counter = 0;
  std::vector<std::string_view> tokens;
  for (std::string_view line : lines) {
    if (IsSkippedListLine(line)) continue;
    tokens.clear();
    ForEachToken(line, IsBlank, [&tokens](std::string_view token) {
      tokens.push_back(token);
      return true;
    });
    if (!header_decided) {
      header_decided = true;
      if (IsHeaderStart(tokens.front().front())) {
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

}  // namespace

DataRows ParseDataRows(std::string_view list_output, int32_t first_row) {
  std::vector<std::string_view> lines = SplitLineViews(list_output);
  size_t header_index = 0;
  while (header_index < lines.size() &&
         IsSkippedListLine(lines[header_index])) {
    ++header_index;
  }
  if (header_index == lines.size()) return DataRows();
  std::string_view header = lines[header_index];
  std::vector<Extent> names;
  ForEachToken(header, IsBlank, [&](std::string_view token) {
    size_t begin = static_cast<size_t>(token.data() - header.data());
    names.push_back(Extent{begin, begin + token.size()});
    return true;
  });
  if (!IsHeaderStart(header[names.front().begin])) {
    return ParseDataRowsByTokens(lines, first_row);
  }

  std::deque<std::string> joined;
  std::vector<std::string_view> rows;
  CollectListRows(lines, header_index, &joined, &rows);
  std::optional<std::vector<size_t>> cuts =
      FindColumnCuts(header, names, rows);
  if (!cuts) return ParseDataRowsByTokens(lines, first_row);

  DataRows result;
  for (const Extent& name : names) {
    result.columns.emplace_back(header.substr(name.begin, name.end - name.begin));
  }
  result.rows.reserve(rows.size());
  int64_t row_counter = 0;
  for (std::string_view line : rows) {
    DataRow row;
    row.row_num = static_cast<int64_t>(first_row) + row_counter++;
    row.values.reserve(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
      size_t begin = std::min((*cuts)[c], line.size());
      size_t end = std::min((*cuts)[c + 1], line.size());
      row.values.emplace_back(TrimPadding(line.substr(begin, end - begin)));
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

// getSummary ---------------------------------------------------------------

namespace {

// The length of a leading whole number written with thousands separators
// ("1,250,000", "-12,345.5": an optional sign, one to three digits, then
// groups of "," and three digits, not followed by another digit or comma);
// 0 when the token does not begin with one.
size_t GroupedDigitsLength(std::string_view token) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
  size_t first = i;
  while (i < token.size() && is_digit(token[i])) ++i;
  if (i == first || i - first > 3) return 0;
  size_t groups = 0;
  while (i + 3 < token.size() && token[i] == ',' && is_digit(token[i + 1]) &&
         is_digit(token[i + 2]) && is_digit(token[i + 3])) {
    i += 4;
    ++groups;
  }
  if (groups == 0) return 0;
  if (i < token.size() && (is_digit(token[i]) || token[i] == ',')) return 0;
  return i;
}

}  // namespace

double ParseSummaryNumber(std::string_view token) {
  // strtod reads up to a NUL, so it gets its own terminated copy; tokens
  // are short enough to stay in the small-string buffer. Separators of a
  // leading digit group go, so 1,250,000 reads whole, not as 1.
  std::string text;
  size_t grouped = GroupedDigitsLength(token);
  for (size_t i = 0; i < grouped; ++i) {
    if (token[i] != ',') text.push_back(token[i]);
  }
  text.append(token.substr(grouped));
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
    std::optional<double>* const fields[] = {&row.obs, &row.mean, &row.std_dev, &row.min,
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
