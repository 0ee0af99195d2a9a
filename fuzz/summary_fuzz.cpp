// "summarize" output parse on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "introspection/dataset_parsers.h"
#include "introspection/text.h"
#include "fuzz_check.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<SummaryRow> rows = ParseSummary(text);
  for (const SummaryRow& row : rows) {
    FUZZ_CHECK(TrimView(row.name) == row.name);
    FUZZ_CHECK(row.name.find('|') == std::string::npos);
  }
  ParseSummaryNumber(text);
  return 0;
}
