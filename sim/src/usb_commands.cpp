/*
 * Turns command words into USB actions on one server's device. "report" and "scanfeed" parse hex
 * bytes and pass them to the bus, "scantrickle" sets a scanner's trickle, and "usbstate" prints a
 * device's function state. RunUsbCommand picks the handler by the first word and returns nullopt
 * for any word it does not own, so the caller can try other commands. Each handler returns either
 * a FailedCommand with a usage or bus error, or a single success line that echoes the arguments.
 */
#include "sim/usb_commands.h"

#include <charconv>
#include <functional>

#include "sim/usb_function.h"

namespace sim {

namespace {

// A command "NAME SERVER DEVICE HEX" that hands bytes to a device's function through `give`.
CommandOutcome BytesToFunction(
    const std::vector<std::string>& w,
    const std::function<bool(const std::vector<std::uint8_t>& bytes, std::string& error)>& give) {
    // The size check comes first so HexBytes reads from word 3 only when that word exists. Fewer
    // than four words, or bad hex, gives the usage line; for example "report s1 kbd 01 02" reports
    // "2 bytes".
    const auto bytes = w.size() >= 4 ? HexBytes(w, 3) : std::nullopt;
    if (!bytes) {
        // w[0] exists because RunUsbCommand never calls here with empty words.
        return FailedCommand("usage: " + w[0] + " SERVER DEVICE HEX (hex pairs, spaces allowed)");
    }
    std::string error;
    // `give` writes the bus's reason into error when the server, device or function refuses the
    // bytes.
    if (!give(*bytes, error)) {
        return FailedCommand(error);
    }
    return CommandOutcome{
        true,
        false,
        {"ok " + w[0] + " " + w[1] + " " + w[2] + " " + std::to_string(bytes->size()) + " bytes"}};
}

CommandOutcome UsbStateOf(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.size() != 3) {
        return FailedCommand("usage: usbstate SERVER DEVICE");
    }
    const auto state = simulator.Bus().UsbState(w[1], w[2]);
    if (!state) {
        return FailedCommand("server '" + w[1] + "' has no device '" + w[2] + "' with a USB function");
    }
    return CommandOutcome{true, false, {"usbstate " + w[1] + " " + w[2] + " " + state->ToString()}};
}

CommandOutcome TrickleOf(Simulator& simulator, const std::vector<std::string>& w) {
    std::string error;
    std::string rest;
    // Words from index 3 on are rejoined with single spaces so ParseScannerTrickle sees one
    // string; "scantrickle s d 512 20" gives rest "512 20", and "... off" gives "off".
    for (std::size_t i = 3; i < w.size(); ++i) {
        rest += (i > 3 ? " " : "") + w[i];
    }
    // With fewer than four words nothing is parsed, error stays empty and the usage line gets no
    // suffix.
    const auto trickle = w.size() >= 4 ? ParseScannerTrickle(rest, error) : std::nullopt;
    if (!trickle) {
        return FailedCommand("usage: scantrickle SERVER DEVICE BYTES MS | off" +
                             (error.empty() ? std::string() : ": " + error));
    }
    if (!simulator.Bus().SetScannerTrickle(w[1], w[2], *trickle, error)) {
        return FailedCommand(error);
    }
    return CommandOutcome{true, false, {"ok scantrickle " + w[1] + " " + w[2] + " " + rest}};
}

}  // namespace

std::optional<CommandOutcome> RunUsbCommand(Simulator& simulator, const std::vector<std::string>& words) {
    if (words.empty()) {
        return std::nullopt;
    }
    if (words[0] == "report") {
        // words[1] and words[2] are read only after BytesToFunction has checked for at least four
        // words, so the lambda never indexes past the end.
        return BytesToFunction(words, [&](const std::vector<std::uint8_t>& bytes, std::string& error) {
            return simulator.Bus().QueueReport(words[1], words[2], bytes, error);
        });
    }
    if (words[0] == "scanfeed") {
        return BytesToFunction(words, [&](const std::vector<std::uint8_t>& bytes, std::string& error) {
            return simulator.Bus().FeedScannerPage(words[1], words[2], bytes, error);
        });
    }
    if (words[0] == "scantrickle") {
        return TrickleOf(simulator, words);
    }
    if (words[0] == "usbstate") {
        return UsbStateOf(simulator, words);
    }
    return std::nullopt;
}

}  // namespace sim
