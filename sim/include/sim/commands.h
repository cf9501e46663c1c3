#pragma once
// The command lines that drive a running simulator (the program reads them from standard input):
//   announce NAME [full|short LEN|long LEN]   bootup NAME   fault NAME none|silent|late MS|length N
//   plug SERVER DEVICE   unplug SERVER DEVICE   busfault SERVER SWITCH   bussend SERVER HEX   busdrop SERVER
//   busstate SERVER   journal   quit

#include <string>
#include <string_view>
#include <vector>

#include "sim/simulator.h"

namespace sim {

struct CommandOutcome {
    bool ok = true;
    bool quit = false;
    std::vector<std::string> lines;  // what to print: a confirmation, the error, or the journal
};

CommandOutcome RunCommand(Simulator& simulator, std::string_view line);

}  // namespace sim
