// Byte-level text utilities for engine output. No character-set decoding:
// a byte of 0x80 or above is never white space, a letter or a digit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Lines separated by LF; one CR directly before an LF is dropped. A final
// LF adds no empty line; an empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text);

// Space, TAB, LF and CR stripped from both ends (nothing else counts).
std::string Trim(std::string_view text);

// True for a line that lists one variable in "describe" output: optional
// leading spaces, a name, blanks, then a word starting with a storage type.
bool IsDescribeDataLine(std::string_view line);

// The same cuts as SplitLines and Trim, as views into `text`; the parsers
// use these so that a large output is not copied line by line. The views
// are valid while `text` is.
std::vector<std::string_view> SplitLineViews(std::string_view text);
std::string_view TrimView(std::string_view text);

}  // namespace tarnwell
