// The four dataset queries as pure functions: the engine command each one
// sends, and the parse of the text the engine prints back into plain
// records. The handlers only fetch the text and turn these into JavaScript
// values. Every parser is linear in the size of its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

inline constexpr char kDescribeShortCommand[] = "describe, short";
inline constexpr char kDescribeCommand[] = "describe";
inline constexpr char kListVariablesCommand[] = "ds";
inline constexpr char kSummarizeCommand[] = "summarize";
inline constexpr char kAllVariables[] = "_all";
inline constexpr char kVarListTypeError[] =
    "getDataRows requires varList to be a list of variable names";

// getDatasetInfo -----------------------------------------------------------

struct DatasetInfo {
  int32_t observations = 0;
  int32_t variables = 0;
  std::string source;
  std::optional<std::string> sorted_by;
};

// nullopt for an empty output text (the query then answers null).
std::optional<DatasetInfo> ParseDatasetInfo(
    std::string_view describe_short_output);

// A count from a trimmed line holding a marker: the text after the first
// ":", cut at its first space, thousands separators removed, read as a
// base-10 integer. nullopt when no digit was read or the value does not fit
// in 32 bits.
std::optional<int32_t> ParseCount(std::string_view trimmed_line);

// getVarMetadata -----------------------------------------------------------

struct VariableInfo {
  std::string name;
  std::string type;
  std::string format;  // empty when the line has no third field
  std::optional<std::string> value_label;
  std::optional<std::string> label;
};

std::vector<VariableInfo> ParseVarMetadata(std::string_view describe_output);

// getDataRows --------------------------------------------------------------

// A caller's variable list is written into an engine command, so only a
// list of names and name patterns passes: tokens of ASCII letters, digits,
// "_", "*", "?" and "~", optionally two such parts joined by one "-",
// separated by spaces or TABs; no run of letters, digits and "_" may be
// "if", "in" or "using". Empty and all-blank lists pass (they list every
// variable).
bool IsValidVarList(std::string_view var_list);

// The variable list for "_all": the first 30 names of the "ds" output
// joined by single spaces, or "_all" itself when the output has none.
std::string BuildDataRowsVarList(std::string_view ds_output);

// "list " + var_list + " in " + first + "/" + last + ", noobs clean".
std::string BuildListCommand(std::string_view var_list, int32_t first_row,
                             int32_t last_row);

struct DataRow {
  // first_row plus the row's position, in a wider type so that a first row
  // near INT32_MAX gives the arithmetic value, not a wrapped one.
  int64_t row_num = 0;
  std::vector<std::string> values;  // at most columns.size() entries
};

struct DataRows {
  std::vector<std::string> columns;
  std::vector<DataRow> rows;
};

DataRows ParseDataRows(std::string_view list_output, int32_t first_row);

// getSummary ---------------------------------------------------------------

struct SummaryRow {
  std::string name;
  double obs = 0;
  double mean = 0;
  double std_dev = 0;
  double min = 0;
  double max = 0;
};

std::vector<SummaryRow> ParseSummary(std::string_view summarize_output);

// One token of the summary table as strtod reads it: 0 when nothing was
// converted or the value is out of the range of a double.
double ParseSummaryNumber(std::string_view token);

}  // namespace tarnwell
