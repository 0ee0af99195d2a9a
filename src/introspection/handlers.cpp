// getDatasetInfo, getVarMetadata, getDataRows and getSummary: fetch the
// engine's text, parse it in the core and build the JavaScript result.
// A command that fails raises an Error with the engine's own message and a
// "returnCode" property instead of being parsed. Building stops at the
// first Node-API call that fails; its exception is pending and the host
// raises it when the handler returns.
#include "module/handlers.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "introspection/dataset_parsers.h"
#include "module/conventions.h"
#include "session/session.h"

namespace tarnwell {
namespace {

// Gives JavaScript null for an absent optional and a string otherwise, so sortedBy, valueLabel and
// label are null rather than "" when the engine printed nothing for them.
Napi::Value StringOrNull(Napi::Env env,
                         const std::optional<std::string>& text) {
  if (!text) return env.Null();
  return MakeString(env, *text);
}

// Same for the summary statistics: a field the engine left blank, such as every statistic of a
// string variable, becomes null, not 0.
Napi::Value NumberOrNull(Napi::Env env, const std::optional<double>& number) {
  if (!number) return env.Null();
  return Napi::Number::New(env, *number);
}

// Raises the Error of a failed query command and gives the handler its
// return value.
[[nodiscard]] Napi::Value RaiseCommandFailure(Napi::Env env,
                                              const std::string& output,
                                              int return_code) {
  // The message comes from the command's own output, with the return code as a fallback.
  napi_value error = MakeCodedError(env, ErrorKind::kError, kCodeEngineError,
                                    QueryFailureMessage(output, return_code));
  // The Error is thrown only after returnCode is attached, so a thrown failure carries both its
  // message and its code.
  if (error != nullptr &&
      Napi::Object(env, error).Set("returnCode", Napi::Number::New(env, return_code))) {
    napi_throw(env, error);
  }
  // Null is what the handler hands back while the thrown Error is pending.
  return env.Null();
}

// Runs one query command. False when it failed: the Error is then raised
// and the handler returns null.
[[nodiscard]] bool RunQueryCommand(Napi::Env env, const std::string& command,
                                   std::string* output) {
  // The output is kept even on failure, because the failure message is read from the lines before
  // its last "r(N);" line.
  int return_code = 0;
  *output = ProcessSession().ExecuteAndGetOutput(command, &return_code);
  // Any non-zero code, of either sign, counts as a failure.
  if (return_code == 0) return true;
  (void)RaiseCommandFailure(env, *output, return_code);
  return false;
}

// A row argument: absent or of another type gives `fallback`; a number must
// be a whole number in the signed 32-bit range from `minimum` on, or a
// RangeError is raised (false).
[[nodiscard]] bool ReadRowArgument(const Napi::CallbackInfo& info, size_t index,
                                   int32_t fallback, int32_t minimum,
                                   const char* range_error, int32_t* row) {
  *row = fallback;
  // A non-number argument (absent, undefined, a string) silently keeps the fallback rather than
  // raising.
  if (!IsNumber(info, index)) return true;
  std::optional<int32_t> exact =
      ExactInt32(info[index].As<Napi::Number>().DoubleValue());
  // Reading the double can itself fail; checking here keeps a failed read from being taken as a
  // value.
  if (ExceptionPending(info.Env())) return false;
  // For example, firstRow 0 is whole but below minimum 1, and 2.5 fails ExactInt32; both raise the
  // RangeError. lastRow -5 passes because its minimum is INT32_MIN.
  if (!exact || *exact < minimum) {
    (void)RaiseRangeError(info.Env(), range_error);
    return false;
  }
  *row = *exact;
  return true;
}

}  // namespace

Napi::Value GetDatasetInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string output;
  if (!RunQueryCommand(env, kDescribeShortCommand, &output)) return env.Null();
  std::optional<DatasetInfo> parsed = ParseDatasetInfo(output);
  // An empty describe output answers null, not an object of zeros.
  if (!parsed) return env.Null();

  Napi::Object result = Napi::Object::New(env);
  if (ExceptionPending(env)) return env.Null();
  // The || chain stops at the first Set that fails, leaving the rest unset.
  if (!result.Set("observations",
                  Napi::Number::New(env, parsed->observations)) ||
      !result.Set("variables", Napi::Number::New(env, parsed->variables)) ||
      !result.Set("source", MakeString(env, parsed->source)) ||
      !result.Set("sortedBy", StringOrNull(env, parsed->sorted_by))) {
    return env.Null();
  }
  return result;
}

Napi::Value GetVarMetadata(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string output;
  if (!RunQueryCommand(env, kDescribeCommand, &output)) return env.Null();
  std::vector<VariableInfo> variables = ParseVarMetadata(output);

  Napi::Array result = Napi::Array::New(env);
  if (ExceptionPending(env)) return env.Null();
  // The index advances only as each element is stored, so the array stays dense in parse order.
  uint32_t index = 0;
  for (const VariableInfo& variable : variables) {
    Napi::Object element = Napi::Object::New(env);
    if (ExceptionPending(env)) return env.Null();
    if (!element.Set("name", MakeString(env, variable.name)) ||
        !element.Set("type", MakeString(env, variable.type)) ||
        !element.Set("format", MakeString(env, variable.format)) ||
        !element.Set("valueLabel", StringOrNull(env, variable.value_label)) ||
        !element.Set("label", StringOrNull(env, variable.label)) ||
        !result.Set(index++, element)) {
      return env.Null();
    }
  }
  return result;
}

Napi::Value GetDataRows(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (IsString(info, 0)) {
    size_t length = 0;
    // With a null buffer this call only reports the UTF-8 byte length, so an oversized list is
    // refused before ReadUtf8 copies it.
    if (napi_get_value_string_utf8(env, info[0], nullptr, 0, &length) != napi_ok)
      return env.Null();
    if (length > kMaxVarListBytes) return RaiseRangeError(env, kVarListRangeError);
  }
  // Any non-string first argument, including null or a number, means every variable.
  std::string var_list = IsString(info, 0) ? ReadUtf8(info, 0) : kAllVariables;
  if (ExceptionPending(env)) return env.Null();
  // Exactly "_all" skips validation because it is expanded below rather than written into the
  // command. Every other string must pass IsValidVarList, and an empty string does pass.
  if (var_list != kAllVariables && !IsValidVarList(var_list)) {
    return RaiseTypeError(env, kVarListTypeError);
  }
  // The defaults list observations 1 to 100.
  int32_t first_row = 1;
  int32_t last_row = 100;
  if (!ReadRowArgument(info, 1, 1, 1, kFirstRowRangeError, &first_row) ||
      !ReadRowArgument(info, 2, 100, std::numeric_limits<int32_t>::min(),
                       kLastRowRangeError, &last_row)) {
    return env.Null();
  }

  std::string output;
  // "_all" is replaced by at most 30 names read from "ds". For example, a dataset of 45 variables
  // is listed by its first 30 only.
  if (var_list == kAllVariables) {
    if (!RunQueryCommand(env, kListVariablesCommand, &output)) {
      return env.Null();
    }
    // The ds text is no longer needed, so output is reused for the list command.
    var_list = BuildDataRowsVarList(output);
  }
  if (!RunQueryCommand(env, BuildListCommand(var_list, first_row, last_row),
                       &output)) {
    return env.Null();
  }
  // Passing first_row makes each row_num the observation number: with firstRow 11, the rows are
  // numbered 11, 12, 13 and so on.
  DataRows parsed = ParseDataRows(output, first_row);

  Napi::Object result = Napi::Object::New(env);
  if (ExceptionPending(env)) return env.Null();
  Napi::Array columns = Napi::Array::New(env);
  if (ExceptionPending(env)) return env.Null();
  Napi::Array rows = Napi::Array::New(env);
  if (ExceptionPending(env)) return env.Null();

  uint32_t column_index = 0;
  for (const std::string& column : parsed.columns) {
    if (!columns.Set(column_index++, MakeString(env, column))) {
      return env.Null();
    }
  }
  uint32_t row_index = 0;
  for (const DataRow& row : parsed.rows) {
    Napi::Object element = Napi::Object::New(env);
    if (ExceptionPending(env)) return env.Null();
    // Exact: |row_num| stays far below 2^53.
    if (!element.Set("rowNum", Napi::Number::New(
                                   env, static_cast<double>(row.row_num)))) {
      return env.Null();
    }
    Napi::Array values = Napi::Array::New(env);
    if (ExceptionPending(env)) return env.Null();
    uint32_t value_index = 0;
    // A row whose lines did not line up may hold fewer values than there are columns; they are
    // copied as they are.
    for (const std::string& value : row.values) {
      if (!values.Set(value_index++, MakeString(env, value))) {
        return env.Null();
      }
    }
    // A row is attached only after its values array is complete.
    if (!element.Set("values", values) || !rows.Set(row_index++, element)) {
      return env.Null();
    }
  }
  // The result object gets its arrays only after every column and row has been stored in them.
  if (!result.Set("columns", columns) || !result.Set("rows", rows)) {
    return env.Null();
  }
  return result;
}

Napi::Value GetSummary(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string output;
  if (!RunQueryCommand(env, kSummarizeCommand, &output)) return env.Null();
  std::vector<SummaryRow> summary = ParseSummary(output);

  Napi::Array result = Napi::Array::New(env);
  if (ExceptionPending(env)) return env.Null();
  uint32_t index = 0;
  for (const SummaryRow& row : summary) {
    Napi::Object element = Napi::Object::New(env);
    if (ExceptionPending(env)) return env.Null();
    // Each statistic maps to a number or to null.
    if (!element.Set("name", MakeString(env, row.name)) ||
        !element.Set("obs", NumberOrNull(env, row.obs)) ||
        !element.Set("mean", NumberOrNull(env, row.mean)) ||
        !element.Set("stdDev", NumberOrNull(env, row.std_dev)) ||
        !element.Set("min", NumberOrNull(env, row.min)) ||
        !element.Set("max", NumberOrNull(env, row.max)) ||
        !result.Set(index++, element)) {
      return env.Null();
    }
  }
  return result;
}

}  // namespace tarnwell
