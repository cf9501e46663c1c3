#pragma once
// The command lines of the simulated USB functions (standard input of the program, or RunCommand):
//   report SERVER DEVICE HEX   scanfeed SERVER DEVICE HEX   scantrickle SERVER DEVICE BYTES MS | off
//   usbstate SERVER DEVICE

#include <optional>
#include <string>
#include <vector>

#include "sim/commands.h"
#include "sim/simulator.h"

namespace sim {

// The outcome of a USB-function command; nothing when `words` is not one.
std::optional<CommandOutcome> RunUsbCommand(Simulator& simulator, const std::vector<std::string>& words);

}  // namespace sim
