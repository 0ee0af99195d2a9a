// Estimation commands and what follows them (regress, logit, probit,
// predict, test, lincom, estimates), and the tests of means and tables
// (ttest, oneway). Each command builds its results aside and changes the
// data, r() or e() only once nothing can fail any more.
#pragma once

#include <string>
#include <string_view>

#include "command.h"

namespace tarnwell::reference {

void RunRegressModel(CommandContext& context, std::string_view arguments);
void RunLogit(CommandContext& context, std::string_view arguments);
void RunProbit(CommandContext& context, std::string_view arguments);
void RunPredict(CommandContext& context, std::string_view arguments);
void RunTest(CommandContext& context, std::string_view arguments);
void RunLincom(CommandContext& context, std::string_view arguments);
void RunEstimates(CommandContext& context, std::string_view arguments);
void RunTtest(CommandContext& context, std::string_view arguments);
void RunOneway(CommandContext& context, std::string_view arguments);

// Shared by the estimation and test layouts.
std::string FixedDecimals(double value, int decimals);
// The confidence level of level(#) (default 95); fails with 198 outside 10 to 99.99.
double ConfidenceLevel(const Qualifiers& qualifiers);
// "95", "99.5": the level as the headings print it.
std::string LevelText(double level);

}  // namespace tarnwell::reference
