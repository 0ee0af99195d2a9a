// The getDataRows variable-list check: whatever it accepts must be a list
// of names, so that the list command cannot carry anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "introspection/dataset_parsers.h"
#include "fuzz_check.h"


namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell;
  std::string_view var_list(reinterpret_cast<const char*>(data), size);
  if (!IsValidVarList(var_list)) return 0;

  for (size_t i = 0; i < var_list.size(); ++i) {
    char c = var_list[i];
    FUZZ_CHECK(IsNameChar(c) || c == '*' || c == '?' || c == '~' || c == ' ' ||
               c == '\t' || c == '-');
    if (c == '-') {
      FUZZ_CHECK(i > 0 && i + 1 < var_list.size());
      FUZZ_CHECK(var_list[i - 1] != ' ' && var_list[i - 1] != '\t' &&
                 var_list[i + 1] != ' ' && var_list[i + 1] != '\t');
    }
  }
  // No run of name characters may be a qualifier keyword.
  size_t i = 0;
  while (i < var_list.size()) {
    if (!IsNameChar(var_list[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < var_list.size() && IsNameChar(var_list[i])) ++i;
    std::string_view run = var_list.substr(start, i - start);
    FUZZ_CHECK(run != "if" && run != "in" && run != "using");
  }

  std::string command = BuildListCommand(var_list, 1, 100);
  FUZZ_CHECK(command.size() == var_list.size() + 27);
  return 0;
}
