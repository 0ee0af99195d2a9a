// Statistics: summarize's moments and detail layout, tabulate, correlate
// and regress, with the r() and e() results they store.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "command.h"
#include "format.h"
#include "language.h"
#include "numerics.h"
#include "statistics.h"

namespace tarnwell::reference {

namespace {

// Observations between two looks at the break flag in the passes below.
constexpr size_t kChunk = 1 << 15;

std::string Fixed(double value, int decimals) {
  if (!std::isfinite(value)) return ".";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Each chunk is read from memory once: the first pass over it gives its
// count, sum, minimum and maximum, the second (while the chunk is still in
// cache) the squared deviations from its own mean, corrected for the
// rounding of that mean. Chunks are then pooled by the update of Chan,
// Golub and LeVeque, which adds n_a n_b / n (mean_b - mean_a)^2 to the
// summed squares and so never subtracts two large sums.
constexpr size_t kCacheChunk = 2048;

template <bool kFiltered>
Moments TwoPass(const CommandContext& context, const double* data, size_t size, const char* keep) {
  const auto present = [&](size_t i) { return data[i] == data[i] && (!kFiltered || keep[i]); };
  Moments result;
  double pooled_mean = 0, pooled_squares = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  for (size_t start = 0; start < size; start += kCacheChunk) {
    if ((start & (kChunk - 1)) == 0) context.CheckBreak();
    const size_t end = std::min(size, start + kCacheChunk);
    double count = 0, sum = 0, first_mean = 0;
    double residuals[4] = {}, squares[4] = {};
    // Unfiltered chunks without missing values skip every test: a missing
    // value turns the plain sum into NaN, and the chunk is then read again
    // with the tests.
    bool plain = false;
    if (!kFiltered) {
      constexpr size_t kLanes = 8;
      double sums[kLanes] = {}, mins[kLanes], maxs[kLanes], lane_residuals[kLanes] = {},
             lane_squares[kLanes] = {};
      std::fill(mins, mins + kLanes, min);
      std::fill(maxs, maxs + kLanes, max);
      size_t i = start;
      for (; i + kLanes <= end; i += kLanes) {
        for (size_t k = 0; k < kLanes; ++k) {
          const double x = data[i + k];
          sums[k] += x;
          mins[k] = x < mins[k] ? x : mins[k];
          maxs[k] = x > maxs[k] ? x : maxs[k];
        }
      }
      for (; i < end; ++i) {
        sums[0] += data[i];
        mins[0] = data[i] < mins[0] ? data[i] : mins[0];
        maxs[0] = data[i] > maxs[0] ? data[i] : maxs[0];
      }
      for (size_t k = 1; k < kLanes; ++k) {
        sums[0] += sums[k];
        mins[0] = std::min(mins[0], mins[k]);
        maxs[0] = std::max(maxs[0], maxs[k]);
      }
      sum = sums[0];
      plain = sum == sum;
      if (plain) {
        count = static_cast<double>(end - start);
        min = mins[0];
        max = maxs[0];
        first_mean = sum / count;
        for (i = start; i + kLanes <= end; i += kLanes) {
          for (size_t k = 0; k < kLanes; ++k) {
            const double d = data[i + k] - first_mean;
            lane_residuals[k] += d;
            lane_squares[k] += d * d;
          }
        }
        for (; i < end; ++i) {
          const double d = data[i] - first_mean;
          lane_residuals[0] += d;
          lane_squares[0] += d * d;
        }
        for (size_t k = 0; k < kLanes; ++k) {
          residuals[k % 4] += lane_residuals[k];
          squares[k % 4] += lane_squares[k];
        }
      }
    }
    if (!plain) {
      double counts[4] = {}, sums[4] = {};
      double mins[4] = {min, min, min, min}, maxs[4] = {max, max, max, max};
      size_t i = start;
      for (; i + 4 <= end; i += 4) {
        for (size_t k = 0; k < 4; ++k) {
          const double x = data[i + k];
          const bool here = present(i + k);
          counts[k] += here ? 1.0 : 0.0;
          sums[k] += here ? x : 0.0;
          // A missing value (NaN) compares false and leaves both as they are.
          mins[k] = here && x < mins[k] ? x : mins[k];
          maxs[k] = here && x > maxs[k] ? x : maxs[k];
        }
      }
      for (; i < end; ++i) {
        const bool here = present(i);
        counts[0] += here ? 1.0 : 0.0;
        sums[0] += here ? data[i] : 0.0;
        mins[0] = here && data[i] < mins[0] ? data[i] : mins[0];
        maxs[0] = here && data[i] > maxs[0] ? data[i] : maxs[0];
      }
      count = (counts[0] + counts[1]) + (counts[2] + counts[3]);
      if (count == 0) continue;
      sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
      min = std::min(std::min(mins[0], mins[1]), std::min(mins[2], mins[3]));
      max = std::max(std::max(maxs[0], maxs[1]), std::max(maxs[2], maxs[3]));
      first_mean = sum / count;
      for (i = start; i + 4 <= end; i += 4) {
        for (size_t k = 0; k < 4; ++k) {
          const double d = present(i + k) ? data[i + k] - first_mean : 0.0;
          residuals[k] += d;
          squares[k] += d * d;
        }
      }
      for (; i < end; ++i) {
        const double d = present(i) ? data[i] - first_mean : 0.0;
        residuals[0] += d;
        squares[0] += d * d;
      }
    }
    const double residual = (residuals[0] + residuals[1]) + (residuals[2] + residuals[3]);
    const double chunk_mean = first_mean + residual / count;
    const double chunk_squares = ((squares[0] + squares[1]) + (squares[2] + squares[3])) - residual * residual / count;
    const double before = static_cast<double>(result.count);
    const double total = before + count;
    const double delta = chunk_mean - pooled_mean;
    pooled_mean += delta * (count / total);
    pooled_squares += chunk_squares + delta * delta * (before * count / total);
    result.count += static_cast<size_t>(count);
    result.sum += sum;
  }
  if (result.count == 0) return result;
  result.min = min;
  result.max = max;
  result.mean = pooled_mean;
  if (result.count > 1) {
    result.variance = std::max(0.0, pooled_squares / static_cast<double>(result.count - 1));
    result.deviation = std::sqrt(result.variance);
  }
  return result;
}

// Merge sort in runs, with a look at the break flag between runs and
// every few thousand merged values.
void SortValues(const CommandContext& context, std::vector<double>* values) {
  const size_t n = values->size();
  constexpr size_t kRun = 1 << 14;
  for (size_t start = 0; start < n; start += kRun) {
    context.CheckBreak();
    std::sort(values->begin() + start, values->begin() + std::min(n, start + kRun));
  }
  std::vector<double> buffer(n);
  for (size_t width = kRun; width < n; width *= 2) {
    size_t out = 0;
    for (size_t start = 0; start < n; start += 2 * width) {
      const double* a = values->data() + start;
      const double* a_end = values->data() + std::min(n, start + width);
      const double* b = a_end;
      const double* b_end = values->data() + std::min(n, start + 2 * width);
      while (a < a_end && b < b_end) {
        buffer[out++] = *b < *a ? *b++ : *a++;
        context.CheckBreakAt(out);
      }
      while (a < a_end) buffer[out++] = *a++;
      while (b < b_end) buffer[out++] = *b++;
    }
    values->swap(buffer);
  }
}

// The engine's default percentile: the mean of two neighbours when n*p/100
// is whole, else the next value up.
double Percentile(const std::vector<double>& sorted, int percent) {
  const size_t n = sorted.size();
  const size_t scaled = n * static_cast<size_t>(percent);
  const size_t index = scaled / 100;
  if (scaled % 100 == 0) return index == 0 ? sorted[0] : (sorted[index - 1] + sorted[index]) / 2;
  return sorted[std::min(index, n - 1)];
}

// The value shown for a level: its value label, else the number.
std::string LevelText(const Dataset& data, const Variable& variable, double value) {
  if (!variable.value_label.empty() && !IsMissing(value)) {
    const auto set = data.value_labels.find(variable.value_label);
    if (set != data.value_labels.end()) {
      const auto label = set->second.find(value);
      if (label != set->second.end()) return label->second;
    }
  }
  return FormatGeneral(value, 8);
}

std::string Heading(const Variable& variable) {
  return variable.label.empty() ? variable.name : variable.label;
}

// The distinct values of a variable among the selected observations, in
// the engine's order (missing last), and each observation's level index
// (-1 when not counted).
struct Levels {
  std::vector<std::string> labels;
  std::vector<int> of_observation;
};

Levels FindLevels(const CommandContext& context, const Variable& variable,
                  const std::vector<char>& selected, bool with_missing, size_t limit) {
  const size_t n = selected.size();
  Levels levels;
  levels.of_observation.assign(n, -1);
  if (variable.is_string()) {
    std::map<std::string, int> index;
    for (size_t i = 0; i < n; ++i) {
      context.CheckBreakAt(i);
      if (selected[i] && (with_missing || !variable.strings[i].empty())) index.emplace(variable.strings[i], 0);
      if (index.size() > limit) Fail(134, "too many values");
    }
    int next = 0;
    for (auto& [text, position] : index) {
      position = next++;
      levels.labels.push_back(text);
    }
    for (size_t i = 0; i < n; ++i) {
      context.CheckBreakAt(i);
      if (!selected[i] || (!with_missing && variable.strings[i].empty())) continue;
      levels.of_observation[i] = index.find(variable.strings[i])->second;
    }
    return levels;
  }
  std::map<double, int> index;
  bool has_missing = false;
  for (size_t i = 0; i < n; ++i) {
    context.CheckBreakAt(i);
    if (!selected[i]) continue;
    const double value = variable.numbers[i];
    if (IsMissing(value)) {
      has_missing = has_missing || with_missing;
    } else {
      index.emplace(value, 0);
      if (index.size() > limit) Fail(134, "too many values");
    }
  }
  int next = 0;
  for (auto& [value, position] : index) {
    position = next++;
    levels.labels.push_back(LevelText(context.data, variable, value));
  }
  if (has_missing) levels.labels.push_back(".");
  for (size_t i = 0; i < n; ++i) {
    context.CheckBreakAt(i);
    if (!selected[i]) continue;
    const double value = variable.numbers[i];
    if (IsMissing(value)) {
      if (has_missing) levels.of_observation[i] = next;
    } else {
      levels.of_observation[i] = index.find(value)->second;
    }
  }
  return levels;
}

size_t Widest(const std::vector<std::string>& texts, size_t at_least) {
  for (const std::string& text : texts) at_least = std::max(at_least, text.size());
  return at_least;
}

void TabulateOne(CommandContext& context, const Variable& variable, const std::vector<char>& selected,
                 bool with_missing) {
  const Levels levels = FindLevels(context, variable, selected, with_missing, 12000);
  std::vector<size_t> counts(levels.labels.size(), 0);
  size_t total = 0;
  for (size_t i = 0; i < levels.of_observation.size(); ++i) {
    context.CheckBreakAt(i);
    const int level = levels.of_observation[i];
    if (level < 0) continue;
    ++counts[level];
    ++total;
  }
  if (total == 0) Fail(2000, "no observations");
  const std::string heading = Heading(variable);
  const size_t width = std::max(Widest(levels.labels, heading.size()) + 1, size_t{11});
  const std::string rule = std::string(width + 1, '-') + "+" + std::string(35, '-');
  context.PrintLine("");
  context.PrintLine(PadLeft(heading, width) + " |      Freq.     Percent        Cum.");
  context.PrintLine(rule);
  size_t cumulative = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    context.CheckBreakAt(k);
    cumulative += counts[k];
    context.PrintLine(PadLeft(levels.labels[k], width) + " |" + PadLeft(WithThousands(counts[k]), 11) +
                      PadLeft(Fixed(100.0 * counts[k] / total, 2), 12) +
                      PadLeft(Fixed(100.0 * cumulative / total, 2), 12));
  }
  context.PrintLine(rule);
  context.PrintLine(PadLeft("Total", width) + " |" + PadLeft(WithThousands(total), 11) + PadLeft("100.00", 12));
  StoredResults& r = context.language->r;
  r.Clear();
  r.SetScalar("N", static_cast<double>(total));
  r.SetScalar("r", static_cast<double>(counts.size()));
}

void TabulateTwo(CommandContext& context, const Variable& rows_variable, const Variable& columns_variable,
                 const std::vector<char>& selected, bool with_missing) {
  const Levels rows = FindLevels(context, rows_variable, selected, with_missing, 1200);
  const Levels columns = FindLevels(context, columns_variable, selected, with_missing, 80);
  const size_t r = rows.labels.size(), c = columns.labels.size();
  std::vector<size_t> counts(r * c, 0), row_totals(r, 0), column_totals(c, 0);
  size_t total = 0;
  for (size_t i = 0; i < selected.size(); ++i) {
    context.CheckBreakAt(i);
    const int row = rows.of_observation[i], column = columns.of_observation[i];
    if (row < 0 || column < 0) continue;
    ++counts[row * c + column];
    ++row_totals[row];
    ++column_totals[column];
    ++total;
  }
  if (total == 0) Fail(2000, "no observations");
  const std::string heading = Heading(rows_variable);
  const size_t width = std::max(Widest(rows.labels, heading.size()) + 1, size_t{10});
  const size_t block = 10 + 11 * (c - 1) + 1;
  const auto cells = [&](const std::vector<std::string>& texts, const std::string& last) {
    std::string line;
    for (size_t k = 0; k < texts.size(); ++k) line += PadLeft(texts[k], k == 0 ? 10 : 11);
    return line + " |" + PadLeft(last, 10);
  };
  const std::string column_heading = Heading(columns_variable);
  const std::string rule = std::string(width + 1, '-') + "+" + std::string(block, '-') + "+" + std::string(10, '-');
  context.PrintLine("");
  const size_t lead = column_heading.size() < block ? (block - column_heading.size()) / 2 : 0;
  context.PrintLine(std::string(width, ' ') + " |" + std::string(lead, ' ') + column_heading);
  std::vector<std::string> shown;
  for (const std::string& label : columns.labels) shown.push_back(label.substr(0, 10));
  context.PrintLine(PadLeft(heading, width) + " |" + cells(shown, "Total"));
  context.PrintLine(rule);
  for (size_t row = 0; row < r; ++row) {
    context.CheckBreakAt(row);
    std::vector<std::string> texts;
    for (size_t column = 0; column < c; ++column) texts.push_back(WithThousands(counts[row * c + column]));
    context.PrintLine(PadLeft(rows.labels[row], width) + " |" + cells(texts, WithThousands(row_totals[row])));
  }
  context.PrintLine(rule);
  std::vector<std::string> texts;
  for (size_t column = 0; column < c; ++column) texts.push_back(WithThousands(column_totals[column]));
  context.PrintLine(PadLeft("Total", width) + " |" + cells(texts, WithThousands(total)));
  StoredResults& results = context.language->r;
  results.Clear();
  results.SetScalar("N", static_cast<double>(total));
  results.SetScalar("r", static_cast<double>(r));
  results.SetScalar("c", static_cast<double>(c));
}

std::vector<int> NumericVarlist(const Dataset& data, std::string_view text) {
  const std::vector<int> indexes = ExpandVarlist(data, text, false);
  for (int index : indexes) {
    if (data.variables[index].is_string()) Fail(109, "type mismatch");
  }
  return indexes;
}

// Observations selected by if/in with every listed variable present.
std::vector<char> CompleteCases(const CommandContext& context, const ParsedCommand& qualifiers,
                                const std::vector<int>& indexes, size_t* count) {
  std::vector<char> selected = SelectObservations(context, qualifiers);
  *count = 0;
  for (size_t i = 0; i < selected.size(); ++i) {
    context.CheckBreakAt(i);
    for (int index : indexes) {
      if (IsMissing(context.data.variables[index].numbers[i])) selected[i] = 0;
    }
    *count += selected[i] != 0;
  }
  return selected;
}

Matrix NamedMatrix(size_t rows, size_t columns, std::vector<std::string> row_names,
                   std::vector<std::string> column_names, bool symmetric) {
  Matrix matrix;
  matrix.rows = rows;
  matrix.columns = columns;
  matrix.cells.assign(rows * columns, 0.0);
  matrix.row_names = std::move(row_names);
  matrix.column_names = std::move(column_names);
  matrix.symmetric = symmetric;
  return matrix;
}

}  // namespace

Moments ComputeMoments(const CommandContext& context, const std::vector<double>& values,
                       const std::vector<char>* selected) {
  return selected != nullptr ? TwoPass<true>(context, values.data(), values.size(), selected->data())
                             : TwoPass<false>(context, values.data(), values.size(), nullptr);
}

void StoreSummarizeResults(CommandContext& context, const Moments& moments) {
  StoredResults& r = context.language->r;
  r.Clear();
  const double n = static_cast<double>(moments.count);
  r.SetScalar("N", n);
  r.SetScalar("sum_w", n);
  if (moments.count > 0) {
    r.SetScalar("mean", moments.mean);
    r.SetScalar("Var", moments.variance);
    r.SetScalar("sd", moments.deviation);
    r.SetScalar("min", moments.min);
    r.SetScalar("max", moments.max);
  }
  r.SetScalar("sum", moments.sum);
}

void SummarizeDetail(CommandContext& context, const Variable& variable, const std::vector<char>* selected) {
  std::vector<double> values;
  if (!variable.is_string()) {
    for (size_t i = 0; i < variable.numbers.size(); ++i) {
      context.CheckBreakAt(i);
      const double x = variable.numbers[i];
      if (!IsMissing(x) && (selected == nullptr || (*selected)[i])) values.push_back(x);
    }
  }
  const Moments moments = ComputeMoments(context, values, nullptr);
  SortValues(context, &values);
  const size_t n = values.size();
  double m3 = 0, m4 = 0, m2 = 0;
  for (size_t i = 0; i < n; ++i) {
    context.CheckBreakAt(i);
    const double d = values[i] - moments.mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  const double skewness = n > 0 && m2 > 0 ? (m3 / n) / std::pow(m2 / n, 1.5) : kMissing;
  const double kurtosis = n > 0 && m2 > 0 ? (m4 / n) / ((m2 / n) * (m2 / n)) : kMissing;
  static const int kPercents[] = {1, 5, 10, 25, 50, 75, 90, 95, 99};
  double percentiles[9];
  for (int k = 0; k < 9; ++k) percentiles[k] = n > 0 ? Percentile(values, kPercents[k]) : kMissing;

  const std::string title = Heading(variable);
  context.PrintLine("");
  context.PrintLine(std::string(title.size() < 61 ? (62 - title.size()) / 2 : 0, ' ') + title);
  context.PrintLine(std::string(61, '-'));
  const auto value = [](double x) { return FormatGeneral(x, 8); };
  const auto smallest = [&](size_t k) { return k < n ? value(values[k]) : std::string(); };
  const auto largest = [&](size_t k) { return k < n ? value(values[n - 1 - k]) : std::string(); };
  const auto row = [&](const char* percent, double percentile, const std::string& extreme,
                       const std::string& label, const std::string& statistic) {
    std::string line = PadLeft(percent, 3) + PadLeft(value(percentile), 13) + PadLeft(extreme, 15);
    if (!label.empty()) line += "       " + PadRight(label, 12) + PadLeft(statistic, 11);
    context.PrintLine(TrimRight(line));
  };
  const std::string count = std::to_string(n);
  context.PrintLine("      Percentiles      Smallest");
  row("1%", percentiles[0], smallest(0), "", "");
  row("5%", percentiles[1], smallest(1), "", "");
  row("10%", percentiles[2], smallest(2), "Obs", count);
  row("25%", percentiles[3], smallest(3), "Sum of wgt.", count);
  context.PrintLine("");
  row("50%", percentiles[4], "", "Mean", value(moments.mean));
  context.PrintLine(PadLeft("Largest", 31) + "       " + PadRight("Std. dev.", 12) +
                    PadLeft(value(moments.deviation), 11));
  row("75%", percentiles[5], largest(3), "", "");
  row("90%", percentiles[6], largest(2), "Variance", value(moments.variance));
  row("95%", percentiles[7], largest(1), "Skewness", value(skewness));
  row("99%", percentiles[8], largest(0), "Kurtosis", value(kurtosis));

  StoredResults& r = context.language->r;
  r.Clear();
  r.SetScalar("N", static_cast<double>(n));
  r.SetScalar("sum_w", static_cast<double>(n));
  if (n > 0) {
    r.SetScalar("mean", moments.mean);
    r.SetScalar("Var", moments.variance);
    r.SetScalar("sd", moments.deviation);
    r.SetScalar("skewness", skewness);
    r.SetScalar("kurtosis", kurtosis);
  }
  r.SetScalar("sum", moments.sum);
  if (n > 0) {
    r.SetScalar("min", moments.min);
    r.SetScalar("max", moments.max);
    for (int k = 0; k < 9; ++k) r.SetScalar("p" + std::to_string(kPercents[k]), percentiles[k]);
  }
}

void RunTabulate(CommandContext& context, const ParsedCommand& qualifiers) {
  const Dataset& data = context.data;
  const std::vector<int> indexes = ExpandVarlist(data, qualifiers.body, false);
  if (indexes.size() > 2) Fail(103, "too many variables specified");
  const std::vector<char> selected = SelectObservations(context, qualifiers);
  const bool with_missing = qualifiers.Has("missing");
  if (indexes.size() == 1) {
    TabulateOne(context, data.variables[indexes[0]], selected, with_missing);
  } else {
    TabulateTwo(context, data.variables[indexes[0]], data.variables[indexes[1]], selected, with_missing);
  }
}

void RunCorrelate(CommandContext& context, const ParsedCommand& qualifiers) {
  const Dataset& data = context.data;
  const std::vector<int> indexes = NumericVarlist(data, qualifiers.body);
  const size_t k = indexes.size();
  size_t n = 0;
  const std::vector<char> selected = CompleteCases(context, qualifiers, indexes, &n);
  if (n == 0) Fail(2000, "no observations");
  std::vector<double> means(k);
  for (size_t a = 0; a < k; ++a)
    means[a] = ComputeMoments(context, data.variables[indexes[a]].numbers, &selected).mean;
  // Cross products of deviations from the means: the second pass.
  std::vector<double> cross(k * k, 0.0), row(k);
  for (size_t i = 0; i < selected.size(); ++i) {
    // Wide lists make each observation long: look at the flag more often.
    if (k > 64) context.CheckBreak();
    context.CheckBreakAt(i);
    if (!selected[i]) continue;
    for (size_t a = 0; a < k; ++a) row[a] = data.variables[indexes[a]].numbers[i] - means[a];
    for (size_t a = 0; a < k; ++a) {
      for (size_t b = 0; b <= a; ++b) cross[a * k + b] += row[a] * row[b];
    }
  }
  std::vector<std::string> names;
  for (int index : indexes) names.push_back(data.variables[index].name);
  Matrix correlations = NamedMatrix(k, k, names, names, true);
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = 0; b <= a; ++b) {
      const double denominator = std::sqrt(cross[a * k + a] * cross[b * k + b]);
      const double rho = a == b ? (cross[a * k + a] > 0 ? 1.0 : kMissing)
                                : (denominator > 0 ? cross[a * k + b] / denominator : kMissing);
      correlations.cells[a * k + b] = correlations.cells[b * k + a] = rho;
    }
  }
  context.PrintLine("(obs=" + WithThousands(n) + ")");
  context.PrintLine("");
  std::string header = std::string(13, ' ') + "|";
  for (const std::string& name : names) header += " " + PadLeft(Abbreviate(name, 8), 8);
  context.PrintLine(header);
  context.PrintLine(std::string(13, '-') + "+" + std::string(9 * k, '-'));
  for (size_t a = 0; a < k; ++a) {
    std::string line = PadLeft(Abbreviate(names[a], 12), 12) + " |";
    for (size_t b = 0; b <= a; ++b) line += PadLeft(Fixed(correlations.At(a, b), 4), 9);
    context.PrintLine(line);
  }
  StoredResults& r = context.language->r;
  r.Clear();
  r.SetScalar("N", static_cast<double>(n));
  if (k >= 2) r.SetScalar("rho", correlations.At(1, 0));
  r.SetMatrix("C", std::move(correlations));
}

void RunRegress(CommandContext& context, const ParsedCommand& qualifiers) {
  const Dataset& data = context.data;
  const std::vector<int> indexes = NumericVarlist(data, qualifiers.body);
  size_t n = 0;
  std::vector<char> sample = CompleteCases(context, qualifiers, indexes, &n);
  const size_t k = indexes.size() - 1;  // regressors
  if (n == 0) Fail(2000, "no observations");
  if (n < k + 1) Fail(2001, "insufficient observations");

  // Columns in the order of the decomposition: the constant first (so a
  // regressor that repeats it is the one dropped), the regressors, and
  // the dependent variable last, whose diagonal entry in R is then the
  // square root of the residual sum of squares.
  const size_t m = k + 2;
  std::vector<const double*> sources(m, nullptr);
  for (size_t j = 1; j <= k; ++j) sources[j] = data.variables[indexes[j]].numbers.data();
  sources[m - 1] = data.variables[indexes[0]].numbers.data();
  QrAccumulator qr(m, 256);
  std::vector<double*> block(m);
  for (size_t j = 0; j < m; ++j) block[j] = qr.BlockColumn(j);
  size_t filled = 0;
  for (size_t i = 0; i < sample.size(); ++i) {
    if ((i & 4095) == 4095) context.CheckBreak();
    if (!sample[i]) continue;
    block[0][filled] = 1.0;
    for (size_t j = 1; j < m; ++j) block[j][filled] = sources[j][i];
    if (++filled == qr.block_rows()) {
      qr.Reduce(filled);
      filled = 0;
    }
  }
  qr.Reduce(filled);

  // A column whose part outside the span of the ones before it is
  // negligible is collinear with them and is omitted, as the engine does.
  std::vector<size_t> kept;
  std::vector<char> omitted(m, 0);
  for (size_t j = 0; j + 1 < m; ++j) {
    double norm = 0;
    for (size_t i = 0; i <= j; ++i) norm += qr.R(i, j) * qr.R(i, j);
    if (std::fabs(qr.R(j, j)) <= 1e-11 * std::sqrt(norm) || norm == 0) omitted[j] = 1;
    else kept.push_back(j);
  }
  kept.push_back(m - 1);
  const size_t p = kept.size() - 1;  // parameters estimated
  // R of the kept columns: since A = QR, the kept columns of A and of R
  // have the same R factor.
  QrAccumulator reduced(p + 1, m);
  for (size_t a = 0; a < kept.size(); ++a) {
    double* column = reduced.BlockColumn(a);
    for (size_t i = 0; i < m; ++i) column[i] = i <= kept[a] ? qr.R(i, kept[a]) : 0.0;
  }
  reduced.Reduce(m);

  // Back substitution for b, and the inverse of R for V = s^2 R^-1 R^-T.
  std::vector<double> b(p), inverse(p * p, 0.0);
  for (size_t a = p; a-- > 0;) {
    double value = reduced.R(a, p);
    for (size_t c = a + 1; c < p; ++c) value -= reduced.R(a, c) * b[c];
    b[a] = value / reduced.R(a, a);
  }
  for (size_t c = 0; c < p; ++c) {
    context.CheckBreak();
    inverse[c * p + c] = 1.0 / reduced.R(c, c);
    for (size_t a = c; a-- > 0;) {
      double value = 0;
      for (size_t t = a + 1; t <= c; ++t) value += reduced.R(a, t) * inverse[t * p + c];
      inverse[a * p + c] = -value / reduced.R(a, a);
    }
  }
  const double rss = reduced.R(p, p) * reduced.R(p, p);
  // With the constant first, Q's first column is constant: the rest of
  // Q'y is the model's part of the centred total.
  double mss = 0;
  for (size_t a = 1; a < p; ++a) mss += reduced.R(a, p) * reduced.R(a, p);
  const double tss = mss + rss;
  const double df_m = static_cast<double>(p - 1);
  const double df_r = static_cast<double>(n - p);
  const double s2 = df_r > 0 ? rss / df_r : kMissing;
  const double count = static_cast<double>(n);
  // A constant alone explains nothing: F(0, n-1) is 0, with no p-value.
  const double f = df_m == 0 ? 0.0 : df_r > 0 && rss > 0 ? (mss / df_m) / s2 : kMissing;
  const double r2 = tss > 0 ? mss / tss : kMissing;
  const double r2_a = df_r > 0 && tss > 0 ? 1 - (1 - r2) * (count - 1) / df_r : kMissing;
  const double rmse = df_r > 0 ? std::sqrt(s2) : kMissing;
  const double two_pi = 6.283185307179586;
  const double ll = -0.5 * count * (std::log(two_pi) + std::log(rss / count) + 1);
  const double ll_0 = -0.5 * count * (std::log(two_pi) + std::log(tss / count) + 1);

  // Back to the engine's order: regressors as listed, then _cons.
  std::vector<std::string> names;
  for (size_t j = 1; j <= k; ++j) names.push_back(data.variables[indexes[j]].name);
  names.push_back("_cons");
  std::vector<int> position(m - 1, -1);  // decomposition column -> parameter
  for (size_t a = 0; a < p; ++a) position[kept[a]] = static_cast<int>(a);
  const auto order = [&](size_t shown) { return shown == k ? position[0] : position[shown + 1]; };
  Matrix coefficients = NamedMatrix(1, k + 1, {"y1"}, names, false);
  Matrix variance = NamedMatrix(k + 1, k + 1, names, names, true);
  for (size_t s = 0; s <= k; ++s) {
    context.CheckBreak();
    const int a = order(s);
    if (a < 0) continue;
    coefficients.cells[s] = std::isfinite(b[a]) ? b[a] : kMissing;
    for (size_t t = 0; t <= k; ++t) {
      const int c = order(t);
      if (c < 0) continue;
      double value = 0;
      for (size_t u = static_cast<size_t>(std::max(a, c)); u < p; ++u)
        value += inverse[a * p + u] * inverse[c * p + u];
      variance.cells[s * (k + 1) + t] = std::isfinite(s2 * value) ? s2 * value : kMissing;
    }
  }

  const std::string& depvar = data.variables[indexes[0]].name;
  for (size_t j = 1; j <= k; ++j) {
    if (omitted[j]) context.PrintLine("note: " + names[j - 1] + " omitted because of collinearity.");
  }
  const auto ss = [](double value) { return PadLeft(FormatGeneral(value, 10), 12); };
  const auto side = [](const std::string& label, const std::string& value) {
    return "   " + PadRight(label, 16) + "=" + PadLeft(value, 10);
  };
  const std::string dashes = "-------------+----------------------------------";
  context.PrintLine("");
  context.PrintLine("      Source |       SS           df       MS      Number of obs   =" + PadLeft(WithThousands(n), 10));
  context.PrintLine(dashes + side("F(" + FormatGeneral(df_m, 9) + ", " + FormatGeneral(df_r, 11) + ")", Fixed(f, 2)));
  context.PrintLine("       Model |" + ss(mss) + PadLeft(FormatGeneral(df_m, 9), 10) +
                    ss(df_m > 0 ? mss / df_m : kMissing) + side("Prob > F", Fixed(FUpperTail(df_m, df_r, f), 4)));
  context.PrintLine("    Residual |" + ss(rss) + PadLeft(FormatGeneral(df_r, 11), 10) + ss(s2) +
                    side("R-squared", Fixed(r2, 4)));
  context.PrintLine(dashes + side("Adj R-squared", Fixed(r2_a, 4)));
  context.PrintLine("       Total |" + ss(tss) + PadLeft(FormatGeneral(count - 1, 11), 10) +
                    ss(count > 1 ? tss / (count - 1) : kMissing) + side("Root MSE", FormatNumber(rmse, "%10.5g")));
  context.PrintLine("");
  const std::string long_rule(78, '-');
  context.PrintLine(long_rule);
  context.PrintLine(PadLeft(Abbreviate(depvar, 12), 12) + " | Coefficient  Std. err.      t    P>|t|     [95% conf. interval]");
  context.PrintLine("-------------+----------------------------------------------------------------");
  const double critical = TwoSidedTQuantile(df_r, 0.05);
  for (size_t s = 0; s <= k; ++s) {
    std::string line = PadLeft(Abbreviate(names[s], 12), 12) + " |";
    if (order(s) < 0) {
      context.PrintLine(line + PadLeft("0", 11) + "  (omitted)");
      continue;
    }
    const double coefficient = coefficients.cells[s];
    const double error = std::sqrt(variance.cells[s * (k + 1) + s]);
    const double t = error > 0 ? coefficient / error : kMissing;
    line += PadLeft(FormatGeneral(coefficient, 8), 11) + PadLeft(FormatGeneral(error, 8), 11) +
            PadLeft(Fixed(t, 2), 9) + PadLeft(Fixed(TwoSidedTProbability(df_r, t), 3), 8) +
            PadLeft(FormatGeneral(coefficient - critical * error, 8), 13) +
            PadLeft(FormatGeneral(coefficient + critical * error, 8), 12);
    context.PrintLine(line);
  }
  context.PrintLine(long_rule);

  StoredResults& e = context.language->e;
  e.Clear();
  e.SetScalar("N", count);
  e.SetScalar("df_m", df_m);
  e.SetScalar("df_r", df_r);
  e.SetScalar("F", f);
  e.SetScalar("r2", r2);
  e.SetScalar("rmse", rmse);
  e.SetScalar("mss", mss);
  e.SetScalar("rss", rss);
  e.SetScalar("r2_a", r2_a);
  e.SetScalar("ll", ll);
  e.SetScalar("ll_0", ll_0);
  e.SetScalar("rank", static_cast<double>(p));
  e.SetMacro("cmdline", "regress " + qualifiers.rest);
  e.SetMacro("title", "Linear regression");
  e.SetMacro("vce", "ols");
  e.SetMacro("depvar", depvar);
  e.SetMacro("cmd", "regress");
  e.SetMacro("properties", "b V");
  e.SetMacro("model", "ols");
  e.SetMatrix("b", std::move(coefficients));
  e.SetMatrix("V", std::move(variance));
  e.has_sample = true;
  e.sample = std::move(sample);
}

namespace {

using A = OptionArgument;

const CommandSpec kStatisticsCommands[] = {
    {"tabulate", 2, kVarlist | kIfIn, {{"missing", 1, A::kNone, "count missing values as a category"}},
     ByUse::kOncePerGroup, RunTabulate, "one- and two-way tables of frequencies",
     "varname [varname] [if] [in] [, missing]", "r(N) r(r), and r(c) for two variables",
     "tabulate region\ntabulate region owner"},
    {"correlate", 3, kVarlist | kIfIn, {}, ByUse::kOncePerGroup, RunCorrelate,
     "correlations (casewise)", "varlist [if] [in]", "r(N) r(rho) r(C)", "correlate income size"},
    {"pwcorr", 6, kVarlist | kIfIn, {}, ByUse::kNotAllowed, RunCorrelate,
     "correlations of pairs", "varlist [if] [in]", "r(N) r(rho) r(C)", "pwcorr income size head_age"},
    {"regress", 3, kVarlist | kIfIn, {}, ByUse::kOncePerGroup, RunRegress,
     "linear regression", "depvar [indepvars] [if] [in]",
     "e(N) e(df_m) e(df_r) e(F) e(r2) e(rmse) e(mss) e(rss) e(r2_a) e(ll) e(ll_0) e(rank)\n"
     "e(cmd) e(depvar) e(b) e(V) e(sample)",
     "regress income size head_age"},
};

}  // namespace

const CommandArea kStatisticsArea = {"Statistics", kStatisticsCommands, std::size(kStatisticsCommands)};

}  // namespace tarnwell::reference
