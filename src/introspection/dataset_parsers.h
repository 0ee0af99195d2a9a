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
// The longest variable list getDataRows takes, in UTF-8 bytes: room for
// every name of the largest dataset. A longer one is refused before it is
// copied or any command runs.
inline constexpr size_t kMaxVarListBytes = size_t{1} << 20;
inline constexpr char kVarListRangeError[] =
    "getDataRows requires varList of at most 1048576 bytes";
inline constexpr char kVarListTypeError[] =
    "getDataRows requires varList to be a list of variable names";

// Failures ---------------------------------------------------------------

// The engine's own error text in a failed command's output: the lines just
// before the last "r(N);" line, "" when the output has none. The one reader
// of this layout: the JavaScript layer gets it as the `message` of a
// completion and of executeSync's result.
std::string FailureMessage(std::string_view output);
// What a query raises when its command returns `return_code` (not 0):
// FailureMessage, or "StataSO_Execute failed with return code: N" when the
// output has none.
std::string QueryFailureMessage(std::string_view output, int return_code);

// getDatasetInfo -----------------------------------------------------------

struct DatasetInfo {
  int32_t observations = 0;
  int32_t variables = 0;
  std::string source;
  std::optional<std::string> sorted_by;
};

// nullopt for an empty output text (the query then answers null). Each
// value comes from the line the engine prints for it, recognised by the
// marker the line begins with ("Contains data from", "Observations:" or
// "obs:", "Variables:" or "vars:", "Sorted by:"), so a dataset label that
// the engine prints beside a count cannot stand in for a value.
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

// After the table's two heading lines ("Variable ... Value" over
// "name ... label      Variable label") the value label is the text in the
// column under "Value label" and the label the text from the "Variable
// label" column on. Variable lines without that heading above them split
// the rest of the line at its first space.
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

// Row arguments: the first row is an observation number (1 or more), so
// that every row's number is its observation's; the last row may also be
// the engine's negative form, counted back from the end.
inline constexpr char kFirstRowRangeError[] =
    "getDataRows requires firstRow to be an integer from 1 to 2147483647";
inline constexpr char kLastRowRangeError[] =
    "getDataRows requires lastRow to be an integer from -2147483648 to "
    "2147483647";
// `value` when it is a whole number in the signed 32-bit range; nullopt for
// fractions, NaN, infinities and anything outside the range.
std::optional<int32_t> ExactInt32(double value);

// "list " + var_list + " in " + first + "/" + last + ", noobs clean".
std::string BuildListCommand(std::string_view var_list, int32_t first_row,
                             int32_t last_row);

struct DataRow {
  // first_row plus the row's position, in a wider type so that a first row
  // near INT32_MAX gives the arithmetic value, not a wrapped one.
  int64_t row_num = 0;
  // One per column when the table's lines line up, else the row's tokens,
  // at most columns.size() of them.
  std::vector<std::string> values;
};

struct DataRows {
  std::vector<std::string> columns;
  std::vector<DataRow> rows;
};

// The engine pads every cell of a column to one width and puts blanks
// between columns, so a cell is cut at the column extents that the header
// and data lines share and keeps its inner blanks; a value printed with a
// line break is joined back into its row. When the lines do not line up
// (two header names in one extent), every line is cut into tokens at
// blanks instead.
DataRows ParseDataRows(std::string_view list_output, int32_t first_row);

// getSummary ---------------------------------------------------------------

// One row of the summarize table. A field the engine leaves blank (every
// statistic of a string variable, the deviation of one observation) is
// empty; a printed token that is no number reads as 0.
struct SummaryRow {
  std::string name;
  std::optional<double> obs;
  std::optional<double> mean;
  std::optional<double> std_dev;
  std::optional<double> min;
  std::optional<double> max;
};

std::vector<SummaryRow> ParseSummary(std::string_view summarize_output);

// One token of the summary table as strtod reads it, after dropping the
// thousands separators of a leading digit group such as 1,250,000: 0 when
// nothing was converted or the value is out of the range of a double.
double ParseSummaryNumber(std::string_view token);

}  // namespace tarnwell
