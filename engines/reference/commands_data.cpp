// Commands that change the dataset.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "blocks.h"
#include "command.h"
#include "format.h"
#include "sorting.h"

namespace tarnwell::reference {

namespace {

std::string Plural(size_t count, const char* noun) {
  return WithThousands(count) + " " + noun + (count == 1 ? "" : "s");
}

// "[type] name = expression" of generate and replace.
struct Assignment {
  std::string type_word;
  std::string name;
  std::string expression;
};

Assignment ParseAssignment(const std::string& body) {
  const size_t equals = body.find('=');
  if (equals == std::string::npos) Fail(198, "invalid syntax");
  Assignment result;
  std::string_view target = body;
  target = target.substr(0, equals);
  const std::string_view first = TakeWord(&target);
  const std::string_view second = TakeWord(&target);
  if (!target.empty() || first.empty()) Fail(198, "invalid syntax");
  if (second.empty()) {
    result.name = std::string(first);
  } else {
    result.type_word = std::string(first);
    result.name = std::string(second);
  }
  result.expression = std::string(Trim(std::string_view(body).substr(equals + 1)));
  if (result.expression.empty()) Fail(198, "invalid syntax");
  return result;
}

std::vector<int> Unique(std::vector<int> indexes) {
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

void DropOrKeep(CommandContext& context, std::string_view arguments, bool keep) {
  const Qualifiers qualifiers = SplitQualifiers(arguments);
  qualifiers.AllowOnly({});
  Dataset& data = context.data;
  const bool by_observation = !qualifiers.if_text.empty() || !qualifiers.in_text.empty();
  if (by_observation) {
    if (!qualifiers.body.empty()) Fail(198, "invalid syntax");
    std::vector<char> selected = SelectObservations(context, qualifiers);
    size_t deleted = 0;
    for (char& flag : selected) {
      if (!keep) flag = !flag;
      deleted += !flag;
    }
    KeepObservations(context, &data, selected);
    context.PrintLine("(" + Plural(deleted, "observation") + " deleted)");
    return;
  }
  const std::vector<int> listed = Unique(ExpandVarlist(data, qualifiers.body, false));
  std::vector<int> dropped;
  if (keep) {
    for (int i = 0; i < static_cast<int>(data.variables.size()); ++i) {
      if (!std::binary_search(listed.begin(), listed.end(), i)) dropped.push_back(i);
    }
  } else {
    dropped = listed;
  }
  data.DropVariables(dropped);
}

}  // namespace

void RunClear(CommandContext& context, std::string_view arguments) {
  const std::string_view rest = Trim(arguments);
  if (!rest.empty() && rest != "all") Fail(198, "invalid syntax");
  context.data.Clear();
  if (rest == "all") {
    // The dataset and everything defined beside it, but not the macros.
    LanguageState& language = *context.language;
    language.scalars.clear();
    language.matrices.clear();
    language.r.Clear();
    language.e.Clear();
  }
}

void RunSet(CommandContext& context, std::string_view arguments) {
  const std::string_view setting = TakeWord(&arguments);
  const std::string_view value = TakeWord(&arguments);
  if (!arguments.empty()) Fail(198, "invalid syntax");
  int64_t number = 0;
  if (setting == "obs") {
    Dataset& data = context.data;
    if (!ParseWholeNumber(value, &number) || number < 0) Fail(198, "invalid syntax");
    if (static_cast<uint64_t>(number) > context.sandbox.max_observations)
      Fail(198, "observations must be at most " + WithThousands(context.sandbox.max_observations));
    if (static_cast<size_t>(number) < data.observations)
      Fail(198, "observations must be at least " + WithThousands(data.observations));
    const size_t before = data.observations;
    uint64_t growth = 0;
    for (const Variable& variable : data.variables)
      growth = SaturatingAdd(growth, ColumnBytes(variable.type, variable.string_width,
                                                 static_cast<size_t>(number) - before));
    RequireBytes(context, growth);
    data.SetObservations(static_cast<size_t>(number));
    context.PrintLine("Number of observations (_N) was " + WithThousands(before) + ", now " +
                      WithThousands(data.observations) + ".");
  } else if (setting == "seed") {
    if (!ParseWholeNumber(value, &number) || number < 0) Fail(198, "invalid syntax");
    context.rng.Seed(static_cast<uint64_t>(number));
  } else if (setting == "maxvar") {
    SetMaxVariables(context, value);
  } else if (setting == "max_memory") {
    SetMaxMemory(context, value);
  } else if (setting == "more") {
    // Paging is meaningless here; accepted so that scripts run unchanged.
  } else {
    Fail(198, "invalid syntax");
  }
}

void RunGenerate(CommandContext& context, std::string_view arguments) {
  const Qualifiers qualifiers = SplitQualifiers(arguments);
  qualifiers.AllowOnly({});
  const Assignment assignment = ParseAssignment(qualifiers.body);
  StorageType type = StorageType::kFloat;
  int width = 0;
  if (!assignment.type_word.empty() && !ParseTypeName(assignment.type_word, &type, &width))
    Fail(198, "invalid syntax");
  if (!IsValidName(assignment.name)) Fail(198, assignment.name + " invalid name");
  Dataset& data = context.data;
  if (data.Find(assignment.name) >= 0)
    Fail(110, "variable " + assignment.name + " already defined");
  const Expression expression = Expression::Compile(assignment.expression, context.Env());
  if (assignment.type_word.empty() && expression.is_string()) type = StorageType::kString;
  if (expression.is_string() != (type == StorageType::kString)) Fail(109, "type mismatch");

  RequireRoom(context, data.variables.size() + 1,
              ColumnBytes(type, width, data.observations));
  const std::vector<char> selected = SelectObservations(context, qualifiers);
  const size_t count = data.observations;
  size_t missing = 0;
  if (expression.is_string()) {
    std::vector<std::string> values;
    FillWatchingBreak(context, &values, count, std::string());
    size_t longest = 1;
    for (size_t i = 0; i < count; ++i) {
      context.CheckBreakAt(i);
      if (selected[i]) {
        values[i] = expression.String(i);
        const size_t limit = width > 0 ? static_cast<size_t>(width) : kMaxStringWidth;
        if (values[i].size() > limit) values[i].resize(limit);
        longest = std::max(longest, values[i].size());
      }
      missing += values[i].empty();
    }
    data.AdoptStrings(assignment.name, width > 0 ? width : static_cast<int>(longest),
                      std::move(values));
  } else {
    std::vector<double> values;
    FillWatchingBreak(context, &values, count, kMissing);
    for (size_t i = 0; i < count; ++i) {
      context.CheckBreakAt(i);
      if (selected[i]) values[i] = StoreAs(type, expression.Number(i));
      missing += IsMissing(values[i]);
    }
    data.AdoptNumbers(assignment.name, type, std::move(values));
  }
  if (missing > 0) context.PrintLine("(" + Plural(missing, "missing value") + " generated)");
}

void RunReplace(CommandContext& context, std::string_view arguments) {
  const Qualifiers qualifiers = SplitQualifiers(arguments);
  qualifiers.AllowOnly({});
  const Assignment assignment = ParseAssignment(qualifiers.body);
  if (!assignment.type_word.empty()) Fail(198, "invalid syntax");
  Dataset& data = context.data;
  const int index = data.Resolve(assignment.name);
  const Expression expression = Expression::Compile(assignment.expression, context.Env());
  if (expression.is_string() != data.variables[index].is_string()) Fail(109, "type mismatch");
  const std::vector<char> selected = SelectObservations(context, qualifiers);

  // Values are written as they are computed, so that x[_n-1] sees the new
  // value as the engine's replace does; a break or error restores the
  // column, keeping the command all-or-nothing.
  Variable& variable = data.variables[index];
  // The copy that a break or an error restores, made a block at a time.
  RequireBytes(context, ColumnBytes(variable.type, variable.string_width, data.observations));
  Variable before = EmptyLike(variable);
  if (variable.is_string())
    AppendWatchingBreak(context, &before.strings, variable.strings.begin(), variable.strings.end());
  else
    AppendWatchingBreak(context, &before.numbers, variable.numbers.begin(), variable.numbers.end());
  size_t changes = 0;
  try {
    for (size_t i = 0; i < data.observations; ++i) {
      context.CheckBreakAt(i);
      if (!selected[i]) continue;
      if (variable.is_string()) {
        std::string value = expression.String(i);
        if (value.size() > kMaxStringWidth) value.resize(kMaxStringWidth);
        if (static_cast<int>(value.size()) > variable.string_width)
          variable.string_width = static_cast<int>(value.size());
        changes += value != variable.strings[i];
        variable.strings[i] = std::move(value);
      } else {
        const double value = expression.Number(i);
        variable.type = WidenFor(variable.type, value);
        const double stored = StoreAs(variable.type, value);
        changes += CompareNumbers(stored, variable.numbers[i]) != 0;
        variable.numbers[i] = stored;
      }
    }
  } catch (...) {
    variable = std::move(before);
    throw;
  }
  if (variable.type != before.type || variable.string_width != before.string_width) {
    if (variable.format == DefaultFormat(before.type, before.string_width))
      variable.format = DefaultFormat(variable.type, variable.string_width);
    context.PrintLine("variable " + variable.name + " was " + before.TypeName() + " now " +
                      variable.TypeName());
  }
  if (changes > 0) {
    data.ForgetSortFrom(variable.name);
    data.changed = true;
  }
  context.PrintLine("(" + Plural(changes, "real change") + " made)");
}

void RunDrop(CommandContext& context, std::string_view arguments) {
  DropOrKeep(context, arguments, false);
}

void RunKeep(CommandContext& context, std::string_view arguments) {
  DropOrKeep(context, arguments, true);
}

void RunRename(CommandContext& context, std::string_view arguments) {
  const std::string_view old_name = TakeWord(&arguments);
  const std::string new_name(TakeWord(&arguments));
  if (old_name.empty() || new_name.empty() || !arguments.empty()) Fail(198, "invalid syntax");
  Dataset& data = context.data;
  const int index = data.Resolve(old_name);
  if (!IsValidName(new_name)) Fail(198, new_name + " invalid name");
  if (data.Find(new_name) >= 0 && data.variables[index].name != new_name)
    Fail(110, "variable " + new_name + " already defined");
  std::replace(data.sorted_by.begin(), data.sorted_by.end(), data.variables[index].name, new_name);
  data.variables[index].name = new_name;
  data.changed = true;
}

void RunSort(CommandContext& context, std::string_view arguments) {
  const Qualifiers qualifiers = SplitQualifiers(arguments, false);
  qualifiers.AllowOnly({"stable"});
  Dataset& data = context.data;
  std::vector<SortKey> keys;
  for (int index : ExpandVarlist(data, qualifiers.body, false)) {
    const bool seen = std::any_of(keys.begin(), keys.end(), [&](const SortKey& key) { return key.variable == index; });
    if (!seen) keys.push_back(SortKey{index, false});
  }
  context.CheckBreak();
  SortDataset(context, &data, keys);
}

void RunLabel(CommandContext& context, std::string_view arguments) {
  Dataset& data = context.data;
  const std::string_view what = TakeWord(&arguments);
  std::string text;
  const auto take_label_text = [&] {
    if (!TakeQuoted(&arguments, &text)) {
      text = std::string(Trim(arguments));
      arguments = {};
    }
    if (!Trim(arguments).empty()) Fail(198, "invalid syntax");
    if (text.size() > 80) text.resize(80);
  };

  if (IsAbbreviation(what, "variable", 3)) {
    const int index = data.Resolve(TakeWord(&arguments));
    take_label_text();
    data.variables[index].label = text;
  } else if (what == "data") {
    take_label_text();
    data.data_label = text;
  } else if (IsAbbreviation(what, "define", 3)) {
    const Qualifiers qualifiers = SplitQualifiers(arguments, false);
    qualifiers.AllowOnly({"add", "modify", "replace"});
    std::string_view rest = qualifiers.body;
    const std::string name(TakeWord(&rest));
    if (!IsValidName(name)) Fail(198, "invalid syntax");
    const bool exists = data.value_labels.count(name) > 0;
    if (exists && !qualifiers.Has("add") && !qualifiers.Has("modify") && !qualifiers.Has("replace"))
      Fail(110, "label " + name + " already defined");
    ValueLabel labels = qualifiers.Has("replace") ? ValueLabel() : data.value_labels[name];
    while (!rest.empty()) {
      int64_t value = 0;
      if (!ParseWholeNumber(TakeWord(&rest), &value)) Fail(198, "may not label non-integers");
      std::string label;
      if (!TakeQuoted(&rest, &label)) {
        label = std::string(TakeWord(&rest));
        if (label.empty()) Fail(198, "invalid syntax");
      }
      const double key = static_cast<double>(value);
      if (labels.count(key) && !qualifiers.Has("modify") && !qualifiers.Has("replace") && exists)
        Fail(110, "invalid attempt to modify label");
      labels[key] = label;
    }
    data.value_labels[name] = std::move(labels);
  } else if (IsAbbreviation(what, "values", 3)) {
    std::vector<std::string_view> words;
    while (!arguments.empty()) words.push_back(TakeWord(&arguments));
    if (words.empty()) Fail(100, "varlist required");
    std::string label;
    if (words.size() > 1) {
      label = std::string(words.back());
      words.pop_back();
      if (label == ".") label.clear();
      if (!label.empty() && !IsValidName(label)) Fail(198, "invalid syntax");
    }
    std::string varlist;
    for (std::string_view word : words) varlist.append(word).append(" ");
    const std::vector<int> indexes = ExpandVarlist(data, varlist, false);
    for (int index : indexes) {
      if (data.variables[index].is_string()) Fail(181, "may not label strings");
    }
    for (int index : indexes) data.variables[index].value_label = label;
  } else if (what == "list") {
    std::vector<std::string> names;
    while (!arguments.empty()) names.emplace_back(TakeWord(&arguments));
    if (names.empty()) {
      for (const auto& [name, labels] : data.value_labels) names.push_back(name);
    }
    for (const std::string& name : names) {
      const auto found = data.value_labels.find(name);
      if (found == data.value_labels.end()) Fail(111, "value label " + name + " not found");
      context.PrintLine(name + ":");
      for (const auto& [value, label] : found->second) {
        const std::string key =
            value == std::trunc(value) ? ValueLabelKeyText(value) : FormatGeneral(value, 11);
        context.PrintLine(PadLeft(key, 12) + " " + label);
      }
    }
  } else if (what == "drop") {
    while (!arguments.empty()) {
      const std::string name(TakeWord(&arguments));
      if (name == "_all") data.value_labels.clear();
      else if (!data.value_labels.erase(name)) Fail(111, "value label " + name + " not found");
    }
  } else {
    Fail(198, "invalid syntax");
  }
  data.changed = true;
}

void RunFormat(CommandContext& context, std::string_view arguments) {
  std::string format;
  std::string varlist;
  while (!arguments.empty()) {
    const std::string_view word = TakeWord(&arguments);
    if (!word.empty() && word.front() == '%') {
      if (!format.empty()) Fail(198, "invalid syntax");
      format = std::string(word);
    } else {
      varlist.append(word).append(" ");
    }
  }
  DisplayFormat parsed;
  if (format.empty()) Fail(198, "invalid syntax");
  if (!ParseDisplayFormat(format, &parsed)) Fail(120, "invalid %format");
  Dataset& data = context.data;
  const std::vector<int> indexes = ExpandVarlist(data, varlist, false);
  for (int index : indexes) {
    if (data.variables[index].is_string() != (parsed.kind == 's'))
      Fail(120, "invalid %format");
  }
  for (int index : indexes) data.variables[index].format = format;
  data.changed = true;
}

}  // namespace tarnwell::reference
