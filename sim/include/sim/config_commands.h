#pragma once
// The command lines of the configuration side (standard input of the program, or RunCommand):
//   configfault SERVER SWITCH   configstate SERVER   logout SERVER

#include <optional>
#include <string>
#include <vector>

#include "sim/commands.h"
#include "sim/simulator.h"

namespace sim {

// The outcome of a configuration-side command; nothing when `words` is not one.
std::optional<CommandOutcome> RunConfigCommand(Simulator& simulator, const std::vector<std::string>& words);

}  // namespace sim
