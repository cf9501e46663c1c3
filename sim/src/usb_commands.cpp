#include "sim/usb_commands.h"

#include <charconv>

namespace sim {

namespace {

CommandOutcome Report(Simulator& simulator, const std::vector<std::string>& w) {
    const auto bytes = w.size() >= 4 ? HexBytes(w, 3) : std::nullopt;
    if (!bytes) {
        return FailedCommand("usage: report SERVER DEVICE HEX (hex pairs, spaces allowed)");
    }
    std::string error;
    if (!simulator.Bus().QueueReport(w[1], w[2], *bytes, error)) {
        return FailedCommand(error);
    }
    return CommandOutcome{
        true, false, {"ok report " + w[1] + " " + w[2] + " " + std::to_string(bytes->size()) + " bytes"}};
}

CommandOutcome ScanFeed(Simulator& simulator, const std::vector<std::string>& w) {
    const auto bytes = w.size() >= 4 ? HexBytes(w, 3) : std::nullopt;
    if (!bytes) {
        return FailedCommand("usage: scanfeed SERVER DEVICE HEX (hex pairs, spaces allowed)");
    }
    std::string error;
    if (!simulator.Bus().FeedScannerPage(w[1], w[2], *bytes, error)) {
        return FailedCommand(error);
    }
    return CommandOutcome{
        true, false, {"ok scanfeed " + w[1] + " " + w[2] + " " + std::to_string(bytes->size()) + " bytes"}};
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

}  // namespace

std::optional<CommandOutcome> RunUsbCommand(Simulator& simulator, const std::vector<std::string>& words) {
    if (words.empty()) {
        return std::nullopt;
    }
    if (words[0] == "report") {
        return Report(simulator, words);
    }
    if (words[0] == "scanfeed") {
        return ScanFeed(simulator, words);
    }
    if (words[0] == "usbstate") {
        return UsbStateOf(simulator, words);
    }
    return std::nullopt;
}

}  // namespace sim
