// getDatasetInfo, getVarMetadata, getDataRows and getSummary: fetch the
// engine's text, parse it in the core and build the JavaScript result.
// Building stops at the first Node-API call that fails; its exception is
// pending and the host raises it when the handler returns.
#include "module/handlers.h"

#include <cstdint>
#include <optional>
#include <string>

#include "introspection/dataset_parsers.h"
#include "module/conventions.h"
#include "session/session.h"

namespace tarnwell {
namespace {

Napi::Value StringOrNull(Napi::Env env,
                         const std::optional<std::string>& text) {
  if (!text) return env.Null();
  return MakeString(env, *text);
}

}  // namespace

Napi::Value GetDatasetInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::optional<DatasetInfo> parsed =
      ParseDatasetInfo(ExecuteStataAndGetOutput(kDescribeShortCommand));
  if (!parsed) return env.Null();

  Napi::Object result = Napi::Object::New(env);
  if (ExceptionPending(env)) return env.Null();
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
  std::vector<VariableInfo> variables =
      ParseVarMetadata(ExecuteStataAndGetOutput(kDescribeCommand));

  Napi::Array result = Napi::Array::New(env);
  if (ExceptionPending(env)) return env.Null();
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
  std::string var_list = IsString(info, 0) ? ReadUtf8(info, 0) : kAllVariables;
  int32_t first_row = OptionalInt32(info, 1, 1);
  int32_t last_row = OptionalInt32(info, 2, 100);
  if (ExceptionPending(env)) return env.Null();

  if (var_list == kAllVariables) {
    var_list =
        BuildDataRowsVarList(ExecuteStataAndGetOutput(kListVariablesCommand));
  } else if (!IsValidVarList(var_list)) {
    return RaiseTypeError(env, kVarListTypeError);
  }
  DataRows parsed = ParseDataRows(
      ExecuteStataAndGetOutput(BuildListCommand(var_list, first_row, last_row)),
      first_row);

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
    for (const std::string& value : row.values) {
      if (!values.Set(value_index++, MakeString(env, value))) {
        return env.Null();
      }
    }
    if (!element.Set("values", values) || !rows.Set(row_index++, element)) {
      return env.Null();
    }
  }
  if (!result.Set("columns", columns) || !result.Set("rows", rows)) {
    return env.Null();
  }
  return result;
}

Napi::Value GetSummary(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<SummaryRow> summary =
      ParseSummary(ExecuteStataAndGetOutput(kSummarizeCommand));

  Napi::Array result = Napi::Array::New(env);
  if (ExceptionPending(env)) return env.Null();
  uint32_t index = 0;
  for (const SummaryRow& row : summary) {
    Napi::Object element = Napi::Object::New(env);
    if (ExceptionPending(env)) return env.Null();
    if (!element.Set("name", MakeString(env, row.name)) ||
        !element.Set("obs", Napi::Number::New(env, row.obs)) ||
        !element.Set("mean", Napi::Number::New(env, row.mean)) ||
        !element.Set("stdDev", Napi::Number::New(env, row.std_dev)) ||
        !element.Set("min", Napi::Number::New(env, row.min)) ||
        !element.Set("max", Napi::Number::New(env, row.max)) ||
        !result.Set(index++, element)) {
      return env.Null();
    }
  }
  return result;
}

}  // namespace tarnwell
