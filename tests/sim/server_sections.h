#pragma once
// The configuration text of simulated servers, put together from the sections several tests share: servers
// that read the bus key file StartKeyedServers writes, and the devices whose descriptors and strings those
// tests check byte for byte. A test adds its own keys to a section; the parser does not care in which order
// the keys of a section come, only extra_interface lines keep theirs.

#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sim_test {

namespace detail {

inline void AddLines(std::string& out, std::initializer_list<std::string_view> lines) {
    for (const std::string_view text : lines) {
        if (text.empty()) {
            continue;
        }
        out += text;
        if (text.back() != '\n') {
            out += '\n';
        }
    }
}

}  // namespace detail

// "[server LABEL]" at `address` with `mac`, reading the key file ("@KEY@"), then `more`: further keys, a
// line each (several lines may stand in one piece).
inline std::string KeyedServer(std::string_view label, std::string_view address, std::string_view mac,
                               std::initializer_list<std::string_view> more = {}) {
    std::string out = "\n[server ";
    out.append(label).append("]\naddress = ").append(address).append("\nmac = ").append(mac);
    out += "\nbus_key_file = @KEY@\n";
    detail::AddLines(out, more);
    return out;
}

// Server alpha, the first server on the sandbox's first link (h0), which the host tests connect to.
inline std::string AlphaServer(std::initializer_list<std::string_view> more = {}) {
    return KeyedServer("alpha", "10.77.0.10", "02:5a:00:77:00:10", more);
}

// "[device LABEL]" plugged into `server` as device `number`, then `keys`, a line each.
inline std::string Device(std::string_view label, std::string_view server, int number,
                          std::initializer_list<std::string_view> keys) {
    std::string out = "\n[device ";
    out.append(label)
        .append("]\nserver = ")
        .append(server)
        .append("\nnumber = ")
        .append(std::to_string(number));
    out += '\n';
    detail::AddLines(out, keys);
    return out;
}

// A printer of class 7/1/2 (bidirectional), 7a11:0001, "Simulated Printers" "Line Printer 1"; no serial.
inline constexpr std::string_view kLinePrinter =
    "vid = 7a11\npid = 0001\nclass = 7\nsubclass = 1\nprotocol = 2\n"
    "manufacturer = Simulated Printers\nproduct = Line Printer 1\n";

// A scanner of class 6, 7a11:0020, "Simulated Scanners" "Flatbed 1", serial S-0001.
inline constexpr std::string_view kFlatbedScanner =
    "vid = 7a11\npid = 0020\nclass = 6\nmanufacturer = Simulated Scanners\nproduct = Flatbed 1\n"
    "serial = S-0001\n";

// A disk's identity and interface: 7a11:0042, mass storage over SCSI bulk-only transport (8/6/0x50).
inline constexpr std::string_view kDisk =
    "vid = 7a11\npid = 0042\nclass = 8\nsubclass = 6\nprotocol = 0x50\n";
// The strings of the disk that the host programs list: "Simulated Storage" "Disk 1", serial D-0001.
inline constexpr std::string_view kDiskStrings =
    "manufacturer = Simulated Storage\nproduct = Disk 1\nserial = D-0001\n";

// A speaker of class 1/1 with an audio streaming interface, 7a11:0061, "Simulated Audio" "Speaker 1"; no
// serial.
inline constexpr std::string_view kSpeaker =
    "vid = 7a11\npid = 0061\nclass = 1\nsubclass = 1\nextra_interface = 1 2 0\n"
    "manufacturer = Simulated Audio\nproduct = Speaker 1\n";

// The demo's servers (the file `demoConfig`, sim/examples/demo-servers.conf) without the fresh one and its
// device, each reading the key file ("@KEY@"): SIM-ALPHA with its printer and scanner, SIM-BETA with its disk
// and speaker, as the demo and the README's pictures show them; `alphaMore` adds keys to SIM-ALPHA's section,
// a line each. Empty when the file cannot be read.
inline std::string DemoServers(const std::string& demoConfig,
                               std::initializer_list<std::string_view> alphaMore = {}) {
    std::ifstream in(demoConfig);
    if (!in) {
        return {};
    }
    // The file's sections, each with the lines before the next header; a section of the fresh server, or of a
    // device plugged into it, is left out.
    std::vector<std::string> sections(1);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind('[', 0) == 0) {
            sections.emplace_back();
        }
        if (line == "bus_key_file = bus.key") {
            line = "bus_key_file = @KEY@";
        }
        sections.back() += line + "\n";
    }
    std::string out;
    for (const std::string& section : sections) {
        if (section.rfind("[server fresh]", 0) == 0 ||
            section.find("\nserver = fresh\n") != std::string::npos) {
            continue;
        }
        out += section;
        if (section.rfind("[server alpha]", 0) == 0) {
            detail::AddLines(out, alphaMore);
        }
    }
    return out;
}

// The bulk loopback function, 7a11:0101 of vendor class.
inline constexpr std::string_view kLoopback = "vid = 7a11\npid = 0101\nclass = 0xff\nfunction = loopback\n";

}  // namespace sim_test
