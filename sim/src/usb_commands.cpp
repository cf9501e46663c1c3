#include "sim/usb_commands.h"

#include <charconv>

namespace sim {

namespace {

CommandOutcome Fail(std::string why) {
    return CommandOutcome{false, false, {"error: " + std::move(why)}};
}

// Hex pairs, spaces allowed between the words; none when a digit is bad or one is left over.
std::optional<std::vector<std::uint8_t>> HexBytes(const std::vector<std::string>& words, std::size_t from) {
    std::string hex;
    for (std::size_t i = from; i < words.size(); ++i) {
        hex += words[i];
    }
    if (hex.empty() || hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint8_t b = 0;
        const auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        if (ec != std::errc{} || ptr != hex.data() + i + 2) {
            return std::nullopt;
        }
        bytes.push_back(b);
    }
    return bytes;
}

CommandOutcome Report(Simulator& simulator, const std::vector<std::string>& w) {
    const auto bytes = w.size() >= 4 ? HexBytes(w, 3) : std::nullopt;
    if (!bytes) {
        return Fail("usage: report SERVER DEVICE HEX (hex pairs, spaces allowed)");
    }
    std::string error;
    if (!simulator.Bus().QueueReport(w[1], w[2], *bytes, error)) {
        return Fail(error);
    }
    return CommandOutcome{
        true, false, {"ok report " + w[1] + " " + w[2] + " " + std::to_string(bytes->size()) + " bytes"}};
}

CommandOutcome UsbStateOf(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.size() != 3) {
        return Fail("usage: usbstate SERVER DEVICE");
    }
    const auto state = simulator.Bus().UsbState(w[1], w[2]);
    if (!state) {
        return Fail("server '" + w[1] + "' has no device '" + w[2] + "' with a USB function");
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
    if (words[0] == "usbstate") {
        return UsbStateOf(simulator, words);
    }
    return std::nullopt;
}

}  // namespace sim
