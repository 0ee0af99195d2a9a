#include "introspection/text.h"

namespace tarnwell {
namespace {

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Explicit ranges, not <cctype>: a byte of 0x80 or above must never pass,
// whatever the locale, and a negative char must never reach isalpha.
bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<std::string_view> SplitLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t position = 0;
  while (position < text.size()) {
    size_t lf = text.find('\n', position);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(position));
      break;
    }
    std::string_view line = text.substr(position, lf - position);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    position = lf + 1;
  }
  return lines;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string_view> views = SplitLineViews(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::string_view TrimView(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && IsTrimmed(text[first])) ++first;
  size_t last = text.size();
  while (last > first && IsTrimmed(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

bool IsDescribeDataLine(std::string_view line) {
  // A NUL inside the line ends it, as it would for the engine's own C text.
  line = line.substr(0, line.find('\0'));
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == line.size() || !(IsAsciiLetter(line[i]) || line[i] == '_')) {
    return false;
  }
  while (i < line.size() && (IsAsciiLetter(line[i]) || IsAsciiDigit(line[i]) ||
                             line[i] == '_' || line[i] == '~')) {
    ++i;
  }
  if (i == line.size() || (line[i] != ' ' && line[i] != '\t')) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view rest = line.substr(i);
  for (std::string_view type :
       {"byte", "int", "long", "float", "double", "str"}) {
    if (StartsWith(rest, type)) return true;
  }
  return false;
}

}  // namespace tarnwell
