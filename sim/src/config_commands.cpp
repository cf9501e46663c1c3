/*
 * Turns a word list for the configuration side into an outcome: configfault sets a server's
 * switches, configstate reports its switches and who holds its login, and logout frees that login.
 * A null result means the words are none of these commands, and a failure comes back as a failed
 * outcome with its message.
 */
#include "sim/config_commands.h"

namespace sim {

namespace {

CommandOutcome ConfigFault(Simulator& simulator, const std::vector<std::string>& w) {
    // Below three words no server and switch are named; otherwise all the words go to the shared
    // setter with this side's apply function.
    if (w.size() < 3) {
        return FailedCommand(
            "usage: configfault SERVER none|no-answer OP|from ADDRESS|split N|late MS|refuse|close|"
            "wrong-id [ID]");
    }
    return SetFaultsCommand(simulator.ConfigSide(), w, ApplyConfigFault);
}

CommandOutcome ConfigState(Simulator& simulator, const std::vector<std::string>& w) {
    const auto faults = simulator.ConfigSide().Faults(w[1]);
    if (!faults) {
        return FailedCommand("no server '" + w[1] + "'");
    }
    const auto holder = simulator.ConfigSide().LoginHolder(w[1]);
    return CommandOutcome{true,
                          false,
                          {"configstate " + w[1] + " faults " + Describe(*faults) + " login " +
                           (holder ? "held by " + FormatMac(*holder) : std::string("free"))}};
}

}  // namespace

std::optional<CommandOutcome> RunConfigCommand(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.empty()) {
        return std::nullopt;
    }
    if (w[0] == "configfault") {
        return ConfigFault(simulator, w);
    }
    // configstate and logout need exactly one argument, which also guarantees that w[1] exists;
    // any other count falls through to the null result.
    if (w[0] == "configstate" && w.size() == 2) {
        return ConfigState(simulator, w);
    }
    if (w[0] == "logout" && w.size() == 2) {
        std::string error;
        if (!simulator.ConfigSide().EndLoginSession(w[1], error)) {
            return FailedCommand(error);
        }
        return CommandOutcome{true, false, {"ok logout " + w[1]}};
    }
    return std::nullopt;
}

}  // namespace sim
