/*
 * Turns one typed control line into a CommandOutcome. RunCommand splits the line into words and
 * matches the first word against the verbs handled here. Words it does not match go to
 * RunConfigCommand, then RunUsbCommand, then the journal listing. Each handler checks its word
 * count, calls the Simulator or its Bus(), and answers with an "ok ..." line or, through
 * FailedCommand, one "error: ..." line. The first flag of an outcome marks success; the second is
 * set only by quit. FailedCommand and HexBytes sit outside the anonymous namespace, so other code
 * can use them.
 */
#include "sim/commands.h"

#include <charconv>
#include <sstream>

#include "sim/config_commands.h"
#include "sim/usb_commands.h"

namespace sim {

namespace {

// Splits on any run of whitespace, so leading, trailing and repeated spaces or tabs give no empty
// words; "plug  a   b" yields three words.
std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// Accepts only a whole unsigned decimal. from_chars must succeed and stop exactly at the end, so
// "12" passes while "12x", "-1", "+3" and values too big for size_t fail.
bool ToSize(const std::string& text, std::size_t& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && !text.empty();
}

// Picks the reply length. No form, or "full", sends protocol::kReplySize bytes. "short LEN" sends
// less than that, and "long LEN" sends more, up to kMaxDatagram. Any other shape, such as an extra
// word after "full" or a non-numeric LEN, gets the usage error. Simulator::Announce's own error
// text is passed back unchanged.
CommandOutcome Announce(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.size() < 2) {
        return FailedCommand("usage: announce NAME [full|short LEN|long LEN]");
    }
    std::size_t length = protocol::kReplySize;
    const std::string form = w.size() > 2 ? w[2] : "full";
    if (form == "full" && w.size() <= 3) {
        length = protocol::kReplySize;
    } else if ((form == "short" || form == "long") && w.size() == 4 && ToSize(w[3], length)) {
        if (form == "short" && (length == 0 || length >= protocol::kReplySize)) {
            return FailedCommand("a short announcement is 1 to " + std::to_string(protocol::kReplySize - 1) +
                                 " bytes");
        }
        if (form == "long" && (length <= protocol::kReplySize || length > kMaxDatagram)) {
            return FailedCommand("a long announcement is " + std::to_string(protocol::kReplySize + 1) +
                                 " to " + std::to_string(kMaxDatagram) + " bytes");
        }
    } else {
        return FailedCommand("usage: announce NAME [full|short LEN|long LEN]");
    }
    std::string error;
    if (!simulator.Announce(w[1], length, error)) {
        return FailedCommand(error);
    }
    return CommandOutcome{true, false, {"ok announce " + w[1] + " " + std::to_string(length) + " bytes"}};
}

// Needs NAME and at least one switch word. Parsing is left to SetFaultsCommand with ApplyFault,
// the same parser that reads 'fault' keys from the configuration file.
CommandOutcome Fault(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.size() < 3) {
        return FailedCommand("usage: fault NAME none|silent|late MS|length N");
    }
    return SetFaultsCommand(simulator, w, ApplyFault);
}

// Serves both plug and unplug. The verb in w[0] chooses the Bus call and is echoed in the usage
// text and the reply.
CommandOutcome Plug(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.size() != 3) {
        return FailedCommand("usage: " + w[0] + " SERVER DEVICE");
    }
    std::string error;
    const bool ok =
        w[0] == "plug" ? simulator.Bus().Plug(w[1], w[2], error) : simulator.Bus().Unplug(w[1], w[2], error);
    if (!ok) {
        return FailedCommand(error);
    }
    return CommandOutcome{true, false, {"ok " + w[0] + " " + w[1] + " " + w[2]}};
}

// Checks only that SERVER and a switch are present. SetFaultsCommand then applies the switch to
// the bus with ApplyBusFault, which takes the same switches as the 'bus_fault' configuration key.
CommandOutcome BusFault(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.size() < 3) {
        return FailedCommand(
            "usage: busfault SERVER none|wrong-answer|silent STEP|alt-ops|long-names N|high-devno N|"
            "unknown-op OP|drop-after N|urb-status DEV EP STATUS|urb-short DEV EP N|urb-long DEV EP N|"
            "urb-silent DEV EP|urb-hold DEV EP");
    }
    return SetFaultsCommand(simulator.Bus(), w, ApplyBusFault);
}

CommandOutcome BusSend(Simulator& simulator, const std::vector<std::string>& w) {
    // With fewer than three words HexBytes is never called, so "bussend SERVER" alone gets the
    // same usage error as malformed hex.
    const auto bytes = w.size() >= 3 ? HexBytes(w, 2) : std::nullopt;
    if (!bytes) {
        return FailedCommand("usage: bussend SERVER HEX (hex pairs, spaces allowed)");
    }
    std::string error;
    if (!simulator.Bus().SendRaw(w[1], *bytes, error)) {
        return FailedCommand(error);
    }
    return CommandOutcome{
        true, false, {"ok bussend " + w[1] + " " + std::to_string(bytes->size()) + " bytes"}};
}

// The word count is checked before w[1] is read. The server must exist in the configuration before
// Faults(w[1]) is dereferenced. The listing is one faults line, then one indented line per
// connection and per device.
CommandOutcome BusState(Simulator& simulator, const std::vector<std::string>& w) {
    if (w.size() != 2 || simulator.Config().Find(w[1]) == nullptr) {
        return FailedCommand(w.size() == 2 ? "no server '" + w[1] + "'" : "usage: busstate SERVER");
    }
    CommandOutcome out;
    out.lines.push_back("busstate " + w[1] + " faults " + Describe(*simulator.Bus().Faults(w[1])));
    for (const auto& c : simulator.Bus().Connections(w[1])) {
        out.lines.push_back("  connection #" + std::to_string(c.id) + " " + c.peer.ToString() + " " +
                            BusConnectionStateName(c.state) + " version " + std::to_string(c.version) +
                            " host \"" + c.hostName + "\" keep-alives " + std::to_string(c.keepAlives));
    }
    for (const auto& d : simulator.Bus().Devices(w[1])) {
        std::string line = "  device " + d.label + " dev " + std::to_string(d.number) +
                           (d.plugged ? " plugged" : " unplugged");
        // Holder and master appear only when nonzero; lock type and counter are always printed.
        if (d.holder != 0) {
            line += " held by #" + std::to_string(d.holder) + " \"" + d.holderName + "\"";
        }
        line += " lock type " + std::to_string(d.lockType) + " counter " + std::to_string(d.lockCounter);
        if (d.master != 0) {
            line += " master #" + std::to_string(d.master);
        }
        out.lines.push_back(line);
    }
    return out;
}

}  // namespace

// Every failure goes through here, so an error outcome is never successful, never ends the session
// and holds exactly one line starting "error: ".
CommandOutcome FailedCommand(std::string why) {
    return CommandOutcome{false, false, {"error: " + std::move(why)}};
}

// Joins the words from index from onward before pairing digits, so a pair may span two words: "0
// 1ab" becomes the bytes 0x01 and 0xab. No words, an odd digit count or a non-hex character give
// nullopt.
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

// Order matters. Verbs handled here are tried first, then the configuration and USB command sets,
// and the journal last. A known verb with the wrong word count, such as "quit now", is not failed
// here; it falls through to the later sets.
CommandOutcome RunCommand(Simulator& simulator, std::string_view line) {
    const auto w = Words(line);
    // A blank line succeeds with no output, so empty input is ignored rather than reported.
    if (w.empty()) {
        return CommandOutcome{true, false, {}};
    }
    const std::string& verb = w[0];
    if (verb == "quit" && w.size() == 1) {
        return CommandOutcome{true, true, {"ok quit"}};
    }
    if (verb == "announce") {
        return Announce(simulator, w);
    }
    if (verb == "bootup" && w.size() == 2) {
        std::string error;
        if (!simulator.BootUp(w[1], error)) {
            return FailedCommand(error);
        }
        return CommandOutcome{true, false, {"ok bootup " + w[1]}};
    }
    if (verb == "fault") {
        return Fault(simulator, w);
    }
    if (verb == "plug" || verb == "unplug") {
        return Plug(simulator, w);
    }
    if (verb == "busfault") {
        return BusFault(simulator, w);
    }
    if (verb == "bussend") {
        return BusSend(simulator, w);
    }
    if (verb == "busdrop" && w.size() == 2) {
        std::string error;
        if (!simulator.Bus().DropConnections(w[1], error)) {
            return FailedCommand(error);
        }
        return CommandOutcome{true, false, {"ok busdrop " + w[1]}};
    }
    if (verb == "busstate") {
        return BusState(simulator, w);
    }
    if (auto outcome = RunConfigCommand(simulator, w)) {
        return *outcome;
    }
    if (auto outcome = RunUsbCommand(simulator, w)) {
        return *outcome;
    }
    if (verb == "journal" && w.size() == 1) {
        CommandOutcome out;
        const auto entries = simulator.GetJournal().Entries();
        out.lines.push_back("journal " + std::to_string(entries.size()) + " entries");
        for (const auto& e : entries) {
            out.lines.push_back("  " + e.ToString());
        }
        return out;
    }
    // Only the first 80 characters of the line are echoed, which keeps the error line bounded.
    return FailedCommand(
        "unknown command '" + std::string(line.substr(0, 80)) +
        "' (announce NAME [full|short LEN|long LEN], bootup NAME, fault NAME none|silent|late MS|length N, "
        "plug SERVER DEVICE, unplug SERVER DEVICE, busfault SERVER SWITCH, bussend SERVER HEX, "
        "busdrop SERVER, busstate SERVER, configfault SERVER SWITCH, configstate SERVER, logout SERVER, "
        "report SERVER DEVICE HEX, usbstate SERVER DEVICE, journal, quit)");
}

}  // namespace sim
