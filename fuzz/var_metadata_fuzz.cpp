// "describe" output parse on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "introspection/dataset_parsers.h"
#include "introspection/text.h"
#include "fuzz_check.h"


namespace {

bool HasBlank(std::string_view text) {
  return text.find_first_of(" \t") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<VariableInfo> variables = ParseVarMetadata(text);
  FUZZ_CHECK(variables.size() <= SplitLineViews(text).size());
  for (const VariableInfo& variable : variables) {
    FUZZ_CHECK(!variable.name.empty() && !variable.type.empty());
    FUZZ_CHECK(!HasBlank(variable.name) && !HasBlank(variable.type) &&
               !HasBlank(variable.format));
    FUZZ_CHECK(!variable.value_label || !variable.value_label->empty());
    FUZZ_CHECK(!variable.label || !variable.label->empty());
    // A value label is one word up to a space; a quoted rest is all label.
    FUZZ_CHECK(!variable.value_label ||
               variable.value_label->find(' ') == std::string::npos);
  }
  return 0;
}
