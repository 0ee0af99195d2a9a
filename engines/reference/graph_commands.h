// The graph commands, for the command table.
#pragma once

#include <string_view>

#include "graph_store.h"

namespace tarnwell::reference {

class CommandContext;

void RunHistogram(CommandContext& context, std::string_view arguments);
void RunScatter(CommandContext& context, std::string_view arguments);
void RunLine(CommandContext& context, std::string_view arguments);
void RunTwoway(CommandContext& context, std::string_view arguments);
void RunKdensity(CommandContext& context, std::string_view arguments);
// graph bar|hbar|box|twoway|export|display|dir|drop|describe
void RunGraph(CommandContext& context, std::string_view arguments);

}  // namespace tarnwell::reference
