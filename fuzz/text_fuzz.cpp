// SplitLines, Trim and IsDescribeDataLine on arbitrary bytes, with the
// invariants every caller relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "introspection/text.h"
#include "fuzz_check.h"


namespace {

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> lines = SplitLines(text);
  std::vector<std::string_view> views = SplitLineViews(text);
  FUZZ_CHECK(lines.size() == views.size());
  size_t line_feeds = 0;
  for (char c : text) line_feeds += c == '\n';
  FUZZ_CHECK(lines.size() ==
             line_feeds + (!text.empty() && text.back() != '\n' ? 1 : 0));
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i] == views[i]);
    FUZZ_CHECK(lines[i].find('\n') == std::string::npos);
    // Each view lies inside the text it was cut from.
    FUZZ_CHECK(views[i].data() >= text.data() &&
               views[i].data() + views[i].size() <= text.data() + text.size());

    std::string trimmed = Trim(lines[i]);
    FUZZ_CHECK(trimmed == TrimView(lines[i]));
    FUZZ_CHECK(lines[i].find(trimmed) != std::string::npos);
    FUZZ_CHECK(trimmed.empty() ||
               (!IsTrimmed(trimmed.front()) && !IsTrimmed(trimmed.back())));
    FUZZ_CHECK(Trim(trimmed) == trimmed);

    if (IsDescribeDataLine(lines[i])) {
      size_t first = lines[i].find_first_not_of(' ');
      char c = lines[i][first];
      FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_');
    }
  }
  IsDescribeDataLine(text);
  return 0;
}
