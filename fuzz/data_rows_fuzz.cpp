// "ds" and "list" output parses on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "introspection/dataset_parsers.h"
#include "fuzz_check.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Row numbers at both ends of the 32-bit range, so that the undefined
  // behaviour sanitizer sees the row arithmetic at its limits.
  const int32_t first_row = size % 2 ? std::numeric_limits<int32_t>::max()
                                     : std::numeric_limits<int32_t>::min();
  DataRows parsed = ParseDataRows(text, first_row);
  for (size_t i = 0; i < parsed.rows.size(); ++i) {
    FUZZ_CHECK(parsed.rows[i].row_num == int64_t{first_row} + int64_t(i));
    FUZZ_CHECK(parsed.rows[i].values.size() <= parsed.columns.size());
  }

  std::string var_list = BuildDataRowsVarList(text);
  size_t names = 1;
  for (char c : var_list) {
    FUZZ_CHECK(c != '\t' && c != '\n');
    names += c == ' ';
  }
  FUZZ_CHECK(!var_list.empty() && var_list.front() != ' ' &&
             var_list.back() != ' ' &&
             var_list.find("  ") == std::string::npos);
  FUZZ_CHECK(names <= 30);
  return 0;
}
