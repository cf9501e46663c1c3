#pragma once
// The command lines that drive a running simulator (the program reads them from standard input):
//   announce NAME [full|short LEN|long LEN]   bootup NAME   fault NAME none|silent|late MS|length N
//   plug SERVER DEVICE   unplug SERVER DEVICE   busfault SERVER SWITCH   bussend SERVER HEX   busdrop SERVER
//   busstate SERVER   journal   quit

#include <cstdint>
#include <optional>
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

// What the command sets share.
// The outcome of a command that failed: "error: WHY".
CommandOutcome FailedCommand(std::string why);
// The bytes of the hex pairs in words[from], words[from + 1], ... (spaces allowed between them); none when a
// digit is bad, one is left over or there are none.
std::optional<std::vector<std::uint8_t>> HexBytes(const std::vector<std::string>& words, std::size_t from);
// `VERB SERVER SWITCH...` (at least three words): `apply(text, faults, error)` reads the switch into the
// server's present faults, which `side` then takes. Answers "ok VERB SERVER" with the faults now in force.
template <class Side, class Apply>
CommandOutcome SetFaultsCommand(Side& side, const std::vector<std::string>& w, Apply apply) {
    auto faults = side.Faults(w[1]);
    if (!faults) {
        return FailedCommand("no server '" + w[1] + "'");
    }
    std::string text;
    for (std::size_t i = 2; i < w.size(); ++i) {
        text += w[i] + " ";
    }
    std::string error;
    if (!apply(text, *faults, error) || !side.SetFaults(w[1], *faults, error)) {
        return FailedCommand(error);
    }
    return CommandOutcome{true, false, {"ok " + w[0] + " " + w[1] + " " + Describe(*faults)}};
}

}  // namespace sim
