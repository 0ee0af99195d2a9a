// Sample datasets made in memory from fixed seeds, so every build and
// platform gets the same values without shipping a file.
#include <cmath>
#include <random>

#include "command.h"

namespace tarnwell::reference {

namespace {

class SampleRandom {
 public:
  explicit SampleRandom(uint64_t seed) : engine_(seed) {}
  double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  int Between(int low, int high) {
    return low + static_cast<int>(std::floor(Uniform() * (high - low + 1)));
  }
  double Normal() {
    double u = 0;
    while (u == 0) u = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * 3.14159265358979323846 * Uniform());
  }

 private:
  std::mt19937_64 engine_;
};

void BuildHouseholds(Dataset* data) {
  static const char* const kTowns[] = {"Ashby",    "Brackenfold", "Cold Harbour",   "Dunmere",
                                       "Eastwick", "Fernleigh",   "Westholme Down", "Kilnsey",
                                       "Marrowby", "New Pellham"};
  const struct {
    const char* name;
    StorageType type;
    const char* format;
    const char* label;
  } kColumns[] = {{"hhid", StorageType::kInt, "%8.0g", "Household identifier"},
                  {"region", StorageType::kByte, "%9.0g", "Region of residence"},
                  {"income", StorageType::kDouble, "%10.2f", "Monthly income"},
                  {"size", StorageType::kByte, "%8.0g", "Household size"},
                  {"head_age", StorageType::kByte, "%8.0g", "Age of household head"},
                  {"town", StorageType::kString, "%14s", "Town name"}};
  enum { kHhid, kRegion, kIncome, kSize, kHeadAge, kTown };
  constexpr size_t kHouseholds = 120;

  data->SetObservations(kHouseholds);
  for (const auto& column : kColumns) {
    Variable& variable =
        data->AddVariable(column.name, column.type, column.type == StorageType::kString ? 14 : 0);
    variable.format = column.format;
    variable.label = column.label;
  }
  const auto numbers = [&](int v) -> std::vector<double>& { return data->variables[v].numbers; };
  SampleRandom random(20261213);
  for (size_t i = 0; i < kHouseholds; ++i) {
    numbers(kHhid)[i] = static_cast<double>(i + 1);
    numbers(kRegion)[i] = random.Between(1, 4);
    const double income = 2500 + 800 * random.Normal();
    numbers(kIncome)[i] = std::round(std::fmin(4980.5, std::fmax(812.25, income)) * 4) / 4;
    numbers(kSize)[i] = std::fmin(9, 1 + std::floor(-std::log(1 - random.Uniform()) * 2.6));
    numbers(kHeadAge)[i] = random.Between(19, 81);
    data->variables[kTown].strings[i] = kTowns[random.Between(0, 9)];
  }
  // Households 3 and 58 did not report an income; household 5 lives in the
  // town with the longest name, which makes the column str14.
  numbers(kIncome)[2] = numbers(kIncome)[57] = kMissing;
  data->variables[kTown].strings[4] = "Westholme Down";

  data->variables[kRegion].value_label = "regionlbl";
  data->value_labels["regionlbl"] = {{1, "North"}, {2, "South"}, {3, "East"}, {4, "West"}};
  data->data_label = "Household survey, wave 1";
  data->source = "households.dta";
  data->timestamp = "13 Dec 2026 09:00";
  data->sorted_by = {"hhid"};
}

}  // namespace

bool BuildSampleDataset(std::string_view name, Dataset* data) {
  if (name != "households") return false;
  data->Clear();
  BuildHouseholds(data);
  data->changed = false;
  return true;
}

}  // namespace tarnwell::reference
