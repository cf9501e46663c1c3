/*
 * Reads the simulator's configuration text into a SimConfig and parses the fault switches that the
 * command line shares. ParseConfig feeds each line to a Parser, which opens [server NAME] and
 * [device NAME] sections. Each 'key = value' line is routed through a static table of setter
 * lambdas, or the config-side key functions, and recorded in seen_keys_ so repeats are refused.
 * Closing a section checks required keys and fills defaults. Finish, called once after the last
 * line, reports clashing servers and moves each device onto the server it names; nothing reaches
 * the output unless every check passed.
 */
#include "sim/config.h"

#include <arpa/inet.h>

#include "protocol/bus.h"
#include "protocol/bus_key_file.h"
#include "sim/usb_function.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace sim {

namespace {

// Files above this many bytes (1 MiB) are refused whole by LoadConfigFile.
constexpr std::size_t kMaxFileSize = 1 << 20;
// Limit for section labels and for a device's server name, matching the 1-to-32 rule in Section's
// error text.
constexpr std::size_t kMaxLabel = 32;

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF line ends parse like
// LF ones. An all-blank string becomes empty.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// from_chars must consume the whole text in base 10. A leading '+', inner spaces, a sign the type
// cannot hold or a value out of T's range all fail; "70000" into a uint16_t is refused, not
// wrapped.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && !text.empty();
}

bool IsLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Texts go on the wire as 8-bit characters; control characters would only make the journal unreadable.
bool IsPrintable(std::string_view text) {
    // The compare is unsigned, so bytes 0x80 and above and DEL pass. Only bytes below 0x20 are
    // refused, inner tabs included.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

// Builds the id from the last three MAC bytes as uppercase hex; a MAC ending 12:ab:cd gives
// "12ABCD". The buffer holds the six digits plus the terminator.
std::string DefaultServerId(const protocol::MacAddress& mac) {
    char buf[7];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", mac[3], mac[4], mac[5]);
    return buf;
}

// A key's parser: sets its field from the value, or returns why it cannot.
using KeySetter = std::function<std::optional<std::string>(ServerConfig&, std::string_view)>;

// Makes a setter for a string field. It refuses text longer than max_chars bytes or holding a
// control character, and writes the field only when both checks pass.
KeySetter Text(std::string ServerConfig::*field, std::size_t max_chars) {
    return [field, max_chars](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
        if (v.size() > max_chars) {
            return "longer than " + std::to_string(max_chars) + " characters";
        }
        if (!IsPrintable(v)) {
            return std::string("holds a control character");
        }
        s.*field = std::string(v);
        return std::nullopt;
    };
}

// Decimal only, signed 32-bit range. The field is written only once the whole value has parsed.
KeySetter Int32(std::int32_t ServerConfig::*field) {
    return [field](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
        std::int32_t n = 0;
        if (!ParseNumber(v, n)) {
            return "'" + std::string(v) + "' is not a 32-bit integer";
        }
        s.*field = n;
        return std::nullopt;
    };
}

// Built once, on first use. The std::less<> comparator lets Line look keys up by string_view
// without building a string. A key missing here is next looked for in BusServerKeys.
const std::map<std::string, KeySetter, std::less<>>& ServerKeys() {
    static const std::map<std::string, KeySetter, std::less<>> keys = {
        {"address",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             const auto a = ParseIpv4(v);
             if (!a) {
                 return "'" + std::string(v) + "' is not an IPv4 address";
             }
             s.address = *a;
             return std::nullopt;
         }},
        {"mac",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             const auto m = ParseMac(v);
             if (!m) {
                 return "'" + std::string(v) + "' is not a MAC address (six hex pairs joined by ':')";
             }
             s.mac = *m;
             return std::nullopt;
         }},
        // The name travels zero-terminated in 16 bytes.
        {"name", Text(&ServerConfig::name, 15)},
        {"model", Text(&ServerConfig::model, 20)},
        {"description", Text(&ServerConfig::description, 32)},
        {"firmware", Text(&ServerConfig::firmware, 8)},
        {"configd_version", Text(&ServerConfig::configdVersion, 4)},
        {"server_id",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             // Unlike the Text fields, the id must be exactly six characters; a shorter one is
             // refused rather than padded.
             if (v.size() != 6 || !IsPrintable(v)) {
                 return std::string("must be exactly 6 printable characters");
             }
             s.serverId = std::string(v);
             return std::nullopt;
         }},
        {"network_type", Int32(&ServerConfig::networkType)},
        {"software_bus", Int32(&ServerConfig::softwareBus)},
        {"configd_type", Int32(&ServerConfig::configdType)},
        {"usb_ports", Int32(&ServerConfig::usbPorts)},
        {"storage_mode", Int32(&ServerConfig::storageMode)},
        {"fault",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             // Each 'fault' line adds to the switches already set, so "silent" and "late 200" on
             // two lines both hold. "none" clears every earlier switch.
             std::string error;
             if (!ApplyFault(v, s.faults, error)) {
                 return error;
             }
             return std::nullopt;
         }},
    };
    return keys;
}

// Numbers as USB writes them: hexadecimal, with or without "0x".
template <typename T>
bool ParseHex(std::string_view text, T& out) {
    // The "0x" or "0X" prefix is dropped only when digits follow it, so "0x" alone reaches
    // from_chars and fails. "0x12ab" and "12ab" both give 0x12ab; a sign, or a value too big for
    // T, is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out, 16);
    return ec == std::errc{} && ptr == end && !text.empty();
}

// A byte: decimal, or hexadecimal after "0x".
bool ParseByte(std::string_view text, std::uint8_t& out) {
    // Only a prefixed value is read as hex. "255" and "0xff" both give 255, "ff" fails as decimal,
    // and "256" is out of range.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return ParseHex(text, out);
    }
    return ParseNumber(text, out);
}

// Takes on/yes/1 and off/no/0 exactly as written; anything else fails and leaves out untouched.
bool ParseFlag(std::string_view text, bool& out) {
    if (text == "on" || text == "yes" || text == "1") {
        out = true;
        return true;
    }
    if (text == "off" || text == "no" || text == "0") {
        out = false;
        return true;
    }
    return false;
}

// Hex pairs, spaces between them allowed.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text) {
    // Spaces and tabs are removed first, so a pair may be split, as in "0 a" for 0x0a. An empty or
    // all-blank value gives an empty vector, not nullopt, so callers check the length.
    std::vector<std::uint8_t> out;
    std::string digits;
    for (const char c : text) {
        if (c != ' ' && c != '\t') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint8_t b = 0;
        if (!ParseHex(std::string_view(digits).substr(i, 2), b)) {
            return std::nullopt;
        }
        out.push_back(b);
    }
    return out;
}

// Keys for the TCP bus side of a server, searched only after ServerKeys misses. They share the
// server's seen_keys_, so each may still appear only once.
const std::map<std::string, KeySetter, std::less<>>& BusServerKeys() {
    static const std::map<std::string, KeySetter, std::less<>> keys = {
        {"web_port",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             // Port 0 is allowed here and means no web page; bus_port below refuses it.
             std::uint16_t port = 0;
             if (!ParseNumber(v, port)) {
                 return "'" + std::string(v) + "' is not a TCP port (1 to 65535, or 0 for no web page)";
             }
             s.webPort = port;
             return std::nullopt;
         }},
        {"bus_port",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             std::uint16_t port = 0;
             if (!ParseNumber(v, port) || port == 0) {
                 return "'" + std::string(v) + "' is not a TCP port (1 to 65535)";
             }
             s.busPort = port;
             return std::nullopt;
         }},
        {"bus_version",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             // Only the exact texts "5" and "3" are taken. Each maps to its protocol constant, not
             // to the number itself.
             if (v != "5" && v != "3") {
                 return std::string("the highest version spoken is 5 or 3");
             }
             s.busVersion = v == "5" ? protocol::kTcpBusVersion5 : protocol::kTcpBusVersion3;
             return std::nullopt;
         }},
        {"device_master",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             // ParseFlag writes deviceMaster directly and leaves it unchanged when the value is
             // bad.
             if (!ParseFlag(v, s.deviceMaster)) {
                 return std::string("on or off");
             }
             return std::nullopt;
         }},
        {"bus_fault",
         [](ServerConfig& s, std::string_view v) -> std::optional<std::string> {
             // Like 'fault', each 'bus_fault' line adds to busFaults, and "none" resets it.
             std::string error;
             if (!ApplyBusFault(v, s.busFaults, error)) {
                 return error;
             }
             return std::nullopt;
         }},
    };
    return keys;
}

using DeviceSetter = std::function<std::optional<std::string>(DeviceConfig&, std::string_view)>;

// Same checks as Text, for DeviceConfig fields.
DeviceSetter DeviceText(std::string DeviceConfig::*field, std::size_t max_chars) {
    return [field, max_chars](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
        if (v.size() > max_chars) {
            return "longer than " + std::to_string(max_chars) + " characters";
        }
        if (!IsPrintable(v)) {
            return std::string("holds a control character");
        }
        d.*field = std::string(v);
        return std::nullopt;
    };
}

// Parses straight into the field, so a failing value such as "12zz" may already have written part
// of a number. In that case the error is recorded, and Finish hands servers out only when no error
// was recorded.
DeviceSetter DeviceHex16(std::uint16_t DeviceConfig::*field) {
    return [field](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
        if (!ParseHex(v, d.*field)) {
            return "'" + std::string(v) + "' is not a 16-bit hexadecimal number";
        }
        return std::nullopt;
    };
}

// Accepts decimal 0 to 255, or "0x"-prefixed hex, through ParseByte, writing into the field
// directly.
DeviceSetter DeviceByte(std::uint8_t DeviceConfig::*field) {
    return [field](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
        if (!ParseByte(v, d.*field)) {
            return "'" + std::string(v) + "' is not a byte (0 to 255, or 0x00 to 0xff)";
        }
        return std::nullopt;
    };
}

// The first interface's class triple lives in interfaces[0], which every device has.
DeviceSetter FirstInterfaceByte(std::uint8_t UsbInterfaceConfig::*field) {
    return [field](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
        // front() relies on Section having added one empty first interface when the device section
        // opened.
        if (!ParseByte(v, d.interfaces.front().*field)) {
            return "'" + std::string(v) + "' is not a byte (0 to 255, or 0x00 to 0xff)";
        }
        return std::nullopt;
    };
}

// Device strings may be longer than a host keeps, so that hosts can be shown cutting them.
constexpr std::size_t kMaxDeviceString = 1024;

// Each device key may appear once per [device] section, except extra_interface. CloseDevice
// requires server, number, vid and pid.
const std::map<std::string, DeviceSetter, std::less<>>& DeviceKeys() {
    static const std::map<std::string, DeviceSetter, std::less<>> keys = {
        {"server", DeviceText(&DeviceConfig::server, kMaxLabel)},
        {"number",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             // The value is read into number before the range check, so 64 and above are refused
             // afterwards. Anything that does not fit the field at all already fails in
             // ParseNumber.
             if (!ParseNumber(v, d.number) || d.number > protocol::kMaxDeviceNumber) {
                 return "'" + std::string(v) + "' is not a device number (0 to 63)";
             }
             return std::nullopt;
         }},
        {"plugged",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             if (!ParseFlag(v, d.plugged)) {
                 return std::string("yes or no");
             }
             return std::nullopt;
         }},
        {"vid", DeviceHex16(&DeviceConfig::vendorId)},
        {"pid", DeviceHex16(&DeviceConfig::productId)},
        {"bcd_usb", DeviceHex16(&DeviceConfig::bcdUsb)},
        {"bcd_device", DeviceHex16(&DeviceConfig::bcdDevice)},
        {"device_class", DeviceByte(&DeviceConfig::deviceClass)},
        {"device_subclass", DeviceByte(&DeviceConfig::deviceSubclass)},
        {"device_protocol", DeviceByte(&DeviceConfig::deviceProtocol)},
        {"class", FirstInterfaceByte(&UsbInterfaceConfig::interfaceClass)},
        {"subclass", FirstInterfaceByte(&UsbInterfaceConfig::subclass)},
        {"protocol", FirstInterfaceByte(&UsbInterfaceConfig::protocol)},
        {"extra_interface",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             // Needs exactly three words; a fourth lets 'in >> rest' succeed, and the line is
             // refused. Each accepted line appends an interface after the first, so file order is
             // interface order.
             std::istringstream in{std::string(v)};
             std::string c, sc, p, rest;
             UsbInterfaceConfig i;
             if (!(in >> c >> sc >> p) || (in >> rest) || !ParseByte(c, i.interfaceClass) ||
                 !ParseByte(sc, i.subclass) || !ParseByte(p, i.protocol)) {
                 return std::string("takes CLASS SUBCLASS PROTOCOL, three bytes");
             }
             d.interfaces.push_back(i);
             return std::nullopt;
         }},
        {"manufacturer", DeviceText(&DeviceConfig::manufacturer, kMaxDeviceString)},
        {"product", DeviceText(&DeviceConfig::product, kMaxDeviceString)},
        {"serial", DeviceText(&DeviceConfig::serial, kMaxDeviceString)},
        {"function",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             // The name must be a known USB function; the list shown in the error comes from
             // UsbFunctionNames.
             if (!IsUsbFunctionName(v)) {
                 return "unknown function '" + std::string(v) + "' (" + UsbFunctionNames() + ")";
             }
             d.function = std::string(v);
             return std::nullopt;
         }},
        {"blocks",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             // Zero blocks is refused, as are counts above kMaxStorageBlocks.
             if (!ParseNumber(v, d.blocks) || d.blocks == 0 || d.blocks > kMaxStorageBlocks) {
                 return "'" + std::string(v) + "' is not a block count (1 to " +
                        std::to_string(kMaxStorageBlocks) + ")";
             }
             return std::nullopt;
         }},
        {"sample_rates",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             // Reads whitespace-separated rates, each checked against kMinSampleRate and
             // kMaxSampleRate; the first bad word is named in the error. The list replaces any
             // earlier one only after every rate passes and the count is 1 to kMaxSampleRates.
             std::istringstream in{std::string(v)};
             std::vector<std::uint32_t> rates;
             std::string word;
             while (in >> word) {
                 std::uint32_t rate = 0;
                 if (!ParseNumber(word, rate) || rate < kMinSampleRate || rate > kMaxSampleRate) {
                     return "'" + word + "' is not a sample rate (" + std::to_string(kMinSampleRate) +
                            " to " + std::to_string(kMaxSampleRate) + ")";
                 }
                 rates.push_back(rate);
             }
             if (rates.empty() || rates.size() > kMaxSampleRates) {
                 return "1 to " + std::to_string(kMaxSampleRates) + " rates, separated by spaces";
             }
             d.sampleRates = std::move(rates);
             return std::nullopt;
         }},
        {"feeder_pages",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             std::uint32_t pages = 0;
             // Parsed as uint32 and capped at kMaxFeederPages before narrowing to int; 0 pages is
             // allowed.
             if (!ParseNumber(v, pages) || pages > kMaxFeederPages) {
                 return "'" + std::string(v) + "' is not a page count (0 to " +
                        std::to_string(kMaxFeederPages) + ")";
             }
             d.feederPages = static_cast<int>(pages);
             return std::nullopt;
         }},
        {"page_mm",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             std::istringstream in{std::string(v)};
             std::string w, h, rest;
             std::uint32_t width = 0, height = 0;
             // Exactly two words, each between kMinPageMm and kMaxPageMm; both fields are written
             // only after both values pass.
             if (!(in >> w >> h) || (in >> rest) || !ParseNumber(w, width) || !ParseNumber(h, height) ||
                 width < kMinPageMm || width > kMaxPageMm || height < kMinPageMm || height > kMaxPageMm) {
                 return "takes WIDTH HEIGHT in millimetres, each " + std::to_string(kMinPageMm) + " to " +
                        std::to_string(kMaxPageMm);
             }
             d.pageWidthMm = static_cast<std::uint16_t>(width);
             d.pageHeightMm = static_cast<std::uint16_t>(height);
             return std::nullopt;
         }},
        {"scan_trickle",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             std::string error;
             // ParseScannerTrickle fills error itself, and that text is returned as the reason.
             const auto trickle = ParseScannerTrickle(v, error);
             if (!trickle) {
                 return error;
             }
             d.scanTrickle = *trickle;
             return std::nullopt;
         }},
        {"device_id", DeviceText(&DeviceConfig::deviceId, kMaxDeviceIdLength)},
        {"device_descriptor",
         [](DeviceConfig& d, std::string_view v) -> std::optional<std::string> {
             const auto bytes = ParseHexBytes(v);
             // A USB device descriptor is 18 bytes, so any other count, or bad hex, is refused.
             if (!bytes || bytes->size() != 18) {
                 return std::string("must be 18 bytes as hex pairs");
             }
             d.deviceDescriptor = *bytes;
             return std::nullopt;
         }},
        {"config_descriptor",
         [](DeviceConfig& d,
            std::string_view v) -> std::
                                    optional<std::string> {
                                        const auto bytes = ParseHexBytes(v);
                                        // At least one byte and at most 65535, the largest length
                                        // a 16-bit total can state.
                                        if (!bytes || bytes->empty() || bytes->size() > 0xFFFF) {
                                            return std::string("must be 1 to 65535 bytes as hex pairs");
                                        }
                                        d.configDescriptor = *bytes;
                                        return std::nullopt;
                                    }},
        {"extra_word",
         [](DeviceConfig& d, std::string_view v) -> std::
                                                     optional<std::string> {
                                                         // Any unsigned 32-bit decimal; hex is not accepted
                                                         // here.
                                                         if (!ParseNumber(v, d.extraWord)) {
                                                             return "'" + std::string(v) +
                                                                    "' is not a 32-bit unsigned number";
                                                         }
                                                         return std::nullopt;
                                                     }},
    };
    return keys;
}

// Keeps the trailing slash, so a relative key path can be appended directly: "conf/sim.ini" gives
// "conf/". A name with no slash gives an empty prefix, leaving the path relative to the working
// directory.
std::string DirectoryOf(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// Holds the state of one parse: the open server or device, the finished servers and devices, and
// the keys seen in the open section. Line must be called for each line in order, then Finish once.
// Every error goes into the caller's list, prefixed with the file and line_.
class Parser {
  public:
    Parser(std::string_view file, std::vector<std::string>& errors) : file_(file), errors_(errors) {}

    // Blank lines and lines starting with '#' or ';' are skipped. The value is everything after
    // the first '=', so "description = a=b" sets "a=b". Keys are tried in this order: device keys
    // when a device section is open, then bus_key_file, config-side keys, ServerKeys and
    // BusServerKeys.
    void Line(int number, std::string_view raw) {
        line_ = number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            return;
        }
        if (line.front() == '[') {
            Section(line);
            return;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            Error("expected 'key = value' or a '[server NAME]' section");
            return;
        }
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (in_unknown_section_) {
            return;  // its header was reported; one error per bad section is enough
        }
        if (current_device_) {
            DeviceLine(key, value);
            return;
        }
        if (!current_) {
            Error("'" + std::string(key) + "' outside a [server NAME] section");
            return;
        }
        if (key == "bus_key_file") {
            BusKeyFile(value);
            return;
        }
        if (IsConfigSideKey(key)) {
            // Config-side keys keep their own list of repeatable keys. The others go through the
            // same seen_keys_ as the rest of the server keys.
            if (!IsRepeatableConfigSideKey(key) && !seen_keys_.insert(std::string(key)).second) {
                Error("'" + std::string(key) + "' given twice");
            } else if (const auto why = ApplyConfigSideKey(current_->configSide, key, value)) {
                Error(std::string(key) + ": " + *why);
            }
            return;
        }
        const auto& keys = ServerKeys();
        auto it = keys.find(key);
        if (it == keys.end()) {
            it = BusServerKeys().find(key);
            if (it == BusServerKeys().end()) {
                Error("unknown key '" + std::string(key) + "'");
                return;
            }
        }
        // "fault" and "bus_fault" may be given several times, one switch each; every other key once.
        if (key != "fault" && key != "bus_fault" && !seen_keys_.insert(std::string(key)).second) {
            Error("'" + std::string(key) + "' given twice");
            return;
        }
        if (const auto why = it->second(*current_, value)) {
            Error(std::string(key) + ": " + *why);
        }
    }

    // Closes the last section first, since no header follows it. Clash checks run only on an
    // error-free file, and each clash is reported at the later server's header line.
    void Finish(SimConfig& out) {
        CloseSection();
        if (!errors_.empty()) {
            return;  // servers with faulty fields would only repeat those faults as clashes
        }
        // labels maps a label to its line. addresses and macs remember the first server to use
        // each value, so a clash names that earlier server.
        std::map<std::string, int> labels;
        std::map<Ipv4, std::string> addresses;
        std::map<protocol::MacAddress, std::string> macs;
        for (const auto& s : servers_) {
            line_ = s.line;
            if (!labels.emplace(s.label, s.line).second) {
                Error("server '" + s.label + "' defined twice");
            }
            if (const auto [it, fresh] = addresses.emplace(s.address, s.label); !fresh) {
                Error("server '" + s.label + "' has the address of server '" + it->second + "'");
            }
            if (const auto [it, fresh] = macs.emplace(s.mac, s.label); !fresh) {
                Error("server '" + s.label + "' has the MAC of server '" + it->second + "'");
            }
        }
        if (servers_.empty()) {
            line_ = 0;
            Error("no [server NAME] section");
        }
        PlaceDevices();
        // out is written only on full success; after any error it keeps what it held before.
        if (errors_.empty()) {
            out.servers = std::move(servers_);
        }
    }

  private:
    // Any header, good or bad, first closes the open section. A bad header sets
    // in_unknown_section_, so the key lines under it are skipped without further errors until the
    // next header.
    void Section(std::string_view line) {
        CloseSection();
        in_unknown_section_ = false;
        if (line.back() != ']') {
            Error("section header without ']'");
            in_unknown_section_ = true;
            return;
        }
        // The kind is the text up to the first space or tab inside the brackets, and the label is
        // the trimmed rest: "[ device  cam-1 ]" gives kind "device" and label "cam-1".
        const std::string_view inner = Trim(line.substr(1, line.size() - 2));
        const auto space = inner.find_first_of(" \t");
        const std::string_view kind = inner.substr(0, space);
        const std::string_view label =
            space == std::string_view::npos ? std::string_view{} : Trim(inner.substr(space));
        if (kind != "server" && kind != "device") {
            Error("unknown section '" + std::string(kind) + "'");
            in_unknown_section_ = true;
            return;
        }
        if (label.empty() || label.size() > kMaxLabel ||
            !std::all_of(label.begin(), label.end(), IsLabelChar)) {
            Error(std::string(kind) + " NAME must be 1 to 32 of A-Z a-z 0-9 _ - .");
            in_unknown_section_ = true;
            return;
        }
        // seen_keys_ is shared by server and device sections, so it is emptied for each new one.
        seen_keys_.clear();
        if (kind == "device") {
            current_device_ = DeviceConfig{};
            current_device_->label = std::string(label);
            current_device_->line = line_;
            // Every device starts with one empty interface, which the class, subclass and protocol
            // keys fill in.
            current_device_->interfaces.emplace_back();
            return;
        }
        current_ = ServerConfig{};
        current_->label = std::string(label);
        current_->line = line_;
        seen_keys_.clear();
    }

    void CloseSection() {
        // At most one of current_device_ and current_ is open at a time, because opening either
        // kind first closes whatever was open.
        if (current_device_) {
            CloseDevice();
            return;
        }
        if (!current_) {
            return;
        }
        // Errors here point at the section's header line; line_ is restored afterwards so later
        // errors keep the line being read.
        const int here = line_;
        line_ = current_->line;
        ServerConfig& s = *current_;
        if (!seen_keys_.count("address")) {
            Error("server '" + s.label + "' has no address");
        }
        if (!seen_keys_.count("mac")) {
            Error("server '" + s.label + "' has no mac");
        }
        // Without a 'name' key the label becomes the name. A label over 15 characters is reported
        // because it cannot fit, but the name is still set so the section closes normally.
        if (!seen_keys_.count("name")) {
            if (s.label.size() > 15) {
                Error("server '" + s.label + "': NAME is longer than 15 characters; give a 'name'");
            }
            s.name = s.label;
        }
        // The default is derived from whatever mac holds, so it only has meaning when a mac was
        // given.
        if (!seen_keys_.count("server_id")) {
            s.serverId = DefaultServerId(s.mac);
        }
        // The server is kept even after errors so Finish can still run its checks; out receives it
        // only on success.
        servers_.push_back(std::move(s));
        current_.reset();
        line_ = here;
    }

    // The key file is read here, so a missing or unsafe one refuses the whole configuration; the server
    // reads it again when it starts and keeps the values only there. A relative path is taken from the
    // configuration file's folder.
    void BusKeyFile(std::string_view value) {
        if (!seen_keys_.insert("bus_key_file").second) {
            Error("'bus_key_file' given twice");
            return;
        }
        if (value.empty()) {
            Error("bus_key_file: a path is needed");
            return;
        }
        // A path not starting with '/' is joined to the configuration file's folder; if that
        // folder is itself relative, so is the result.
        std::string path(value);
        if (path.front() != '/') {
            path = DirectoryOf(file_) + path;
        }
        // Only success or failure matters here: the key material is dropped, and only the path is
        // kept.
        const protocol::BusKeyFileResult key = protocol::LoadBusKeyFile(path);
        if (!key.material) {
            Error("bus_key_file: " + key.error);
            return;
        }
        current_->busKeyFile = path;
    }

    void DeviceLine(std::string_view key, std::string_view value) {
        const auto& keys = DeviceKeys();
        const auto it = keys.find(key);
        if (it == keys.end()) {
            Error("unknown device key '" + std::string(key) + "'");
            return;
        }
        // extra_interface may repeat, one interface per line; any other device key may appear
        // once.
        if (key != "extra_interface" && !seen_keys_.insert(std::string(key)).second) {
            Error("'" + std::string(key) + "' given twice");
            return;
        }
        if (const auto why = it->second(*current_device_, value)) {
            Error(std::string(key) + ": " + *why);
        }
    }

    // The device is kept even when keys are missing or CheckUsbFunction refuses it, so every error
    // is collected; Finish then withholds all output.
    void CloseDevice() {
        const int here = line_;
        line_ = current_device_->line;
        DeviceConfig& d = *current_device_;
        for (const char* required : {"server", "number", "vid", "pid"}) {
            if (!seen_keys_.count(required)) {
                Error("device '" + d.label + "' has no " + required);
            }
        }
        if (const auto why = CheckUsbFunction(d)) {
            Error("device '" + d.label + "': " + *why);
        }
        devices_.push_back(std::move(d));
        current_device_.reset();
        line_ = here;
    }

    // Devices name their server, which may come later in the file.
    void PlaceDevices() {
        // Device labels are checked only against other devices, not against server labels. A
        // device that fails any check is skipped, so each device reports at most one placement
        // error.
        std::set<std::string> labels;
        for (auto& d : devices_) {
            line_ = d.line;
            if (!labels.insert(d.label).second) {
                Error("device '" + d.label + "' defined twice");
                continue;
            }
            const auto server = std::find_if(servers_.begin(), servers_.end(),
                                             [&](const ServerConfig& s) { return s.label == d.server; });
            if (server == servers_.end()) {
                Error("device '" + d.label + "': no server '" + d.server + "'");
                continue;
            }
            // Two devices on one server may not share a number; the error names the device placed
            // first.
            const auto clash =
                std::find_if(server->devices.begin(), server->devices.end(),
                             [&](const DeviceConfig& other) { return other.number == d.number; });
            if (clash != server->devices.end()) {
                Error("device '" + d.label + "' has the number of device '" + clash->label + "' on server '" +
                      d.server + "'");
                continue;
            }
            server->devices.push_back(std::move(d));
        }
        // Sorting by number makes a server's device list independent of the order of sections in
        // the file.
        for (auto& s : servers_) {
            std::sort(s.devices.begin(), s.devices.end(),
                      [](const DeviceConfig& a, const DeviceConfig& b) { return a.number < b.number; });
        }
    }

    // Prefixes "file:line: " from line_, which callers move to a section header when the fault
    // belongs to that section.
    void Error(const std::string& what) {
        errors_.push_back(file_ + ":" + std::to_string(line_) + ": " + what);
    }

    std::string file_;
    // A reference to the caller's vector, which must outlive the Parser.
    std::vector<std::string>& errors_;
    int line_ = 0;
    std::optional<ServerConfig> current_;
    std::optional<DeviceConfig> current_device_;
    std::vector<DeviceConfig> devices_;
    // Set by a bad header and cleared by the next header; while it is set, key lines are ignored.
    bool in_unknown_section_ = false;
    // Keys given in the open section. They are used to refuse repeats and, when the section
    // closes, to find missing required keys.
    std::set<std::string> seen_keys_;
    std::vector<ServerConfig> servers_;
};

}  // namespace

// Reads one switch: the first word, then the trimmed rest as its argument. Switches add to faults
// rather than replacing them, except "none", which resets everything. "late 250" sets a 250 ms
// delay; "late" with no number, or above 600000, fails and leaves faults unchanged.
bool ApplyFault(std::string_view text, ReplyFaults& faults, std::string& error) {
    const std::string_view t = Trim(text);
    const auto space = t.find_first_of(" \t");
    const std::string_view word = t.substr(0, space);
    const std::string_view arg = space == std::string_view::npos ? std::string_view{} : Trim(t.substr(space));
    if ((word == "none" || word == "silent") && !arg.empty()) {
        error = "'" + std::string(word) + "' takes no value";
        return false;
    }
    if (word == "none") {
        faults = ReplyFaults{};
        return true;
    }
    if (word == "silent") {
        faults.silent = true;
        return true;
    }
    if (word == "late") {
        std::uint32_t ms = 0;
        if (!ParseNumber(arg, ms) || ms > 600000) {
            error = "late needs a delay of 0 to 600000 ms";
            return false;
        }
        faults.delayMs = ms;
        return true;
    }
    if (word == "length") {
        std::size_t n = 0;
        // "length 0" is accepted and differs from having no length fault, since the field is
        // optional.
        if (!ParseNumber(arg, n) || n > kMaxDatagram) {
            error = "length needs a byte count of 0 to " + std::to_string(kMaxDatagram);
            return false;
        }
        faults.length = n;
        return true;
    }
    error = "unknown fault '" + std::string(word) + "' (none, silent, late MS, length N)";
    return false;
}

// Lists the active switches in the words ApplyFault reads, joined by spaces, or "none". A silent
// reply delayed 250 ms prints "silent late 250". A delay of 0 is not shown, as it equals no delay.
std::string Describe(const ReplyFaults& faults) {
    std::string out;
    if (faults.silent) {
        out += " silent";
    }
    if (faults.delayMs != 0) {
        out += " late " + std::to_string(faults.delayMs);
    }
    if (faults.length) {
        out += " length " + std::to_string(*faults.length);
    }
    return out.empty() ? "none" : out.substr(1);
}

// Every enum value has a case, so "?" appears only for a value outside the enum.
const char* BusSilenceName(BusSilence step) {
    switch (step) {
        case BusSilence::None:
            return "none";
        case BusSilence::Answer:
            return "answer";
        case BusSilence::Challenge:
            return "challenge";
        case BusSilence::Capabilities:
            return "capabilities";
        case BusSilence::Attach:
            return "attach";
    }
    return "?";
}

namespace {

// "DEV EP VALUE" (no VALUE for urb-silent and urb-hold): a device number, an endpoint address (0 the control
// endpoint, 1 to 15 OUT, 0x81 to 0x8f IN), and the status (-32768 to 32767) or the byte count (urb-short 0 to
// 2^32-1, urb-long 1 to kMaxLongAnswerExtra).
bool ApplyTransferFault(TransferFaultKind kind, std::string_view arg, BusFaults& faults, std::string& error) {
    std::istringstream in{std::string(arg)};
    std::string dev, ep, value, rest;
    // urb-silent and urb-hold take only DEV EP; the other kinds need a third word, and any further
    // word is refused.
    const bool wantsValue = kind != TransferFaultKind::Silent && kind != TransferFaultKind::Hold;
    const std::string usage = std::string(TransferFaultName(kind)) + " takes DEV EP" +
                              (kind == TransferFaultKind::Status  ? " STATUS"
                               : kind == TransferFaultKind::Short ? " BYTES"
                               : kind == TransferFaultKind::Long  ? " EXTRA"
                                                                  : "") +
                              " (EP: 0 control, 1 to 15 OUT, 0x81 to 0x8f IN)";
    if (!(in >> dev >> ep) || (wantsValue && !(in >> value)) || (in >> rest)) {
        error = usage;
        return false;
    }
    TransferFault f;
    f.kind = kind;
    // Device numbers above kMaxDeviceNumber are refused. The endpoint may be 0, or any address
    // with bits 4 to 6 clear and a nonzero low nibble: 0x81 and 5 pass, while 0x80, 0x10 and 0x90
    // fail.
    if (!ParseNumber(dev, f.devNO) || f.devNO > protocol::kMaxDeviceNumber || !ParseByte(ep, f.endpoint) ||
        (f.endpoint & 0x70) != 0 || (f.endpoint != 0 && (f.endpoint & 0x0F) == 0)) {
        error = usage;
        return false;
    }
    if (kind == TransferFaultKind::Status) {
        std::int16_t status = 0;
        if (!ParseNumber(value, status)) {
            error = "urb-status needs a status of -32768 to 32767";
            return false;
        }
        f.value = status;
    } else if (kind == TransferFaultKind::Short) {
        std::uint32_t n = 0;
        // The count is capped at the largest int32 because it is stored in the signed value field.
        if (!ParseNumber(value, n) ||
            n > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            error = "urb-short needs a byte count";
            return false;
        }
        f.value = static_cast<std::int32_t>(n);
    } else if (kind == TransferFaultKind::Long) {
        std::uint32_t n = 0;
        if (!ParseNumber(value, n) || n == 0 || n > kMaxLongAnswerExtra) {
            error = "urb-long needs 1 to " + std::to_string(kMaxLongAnswerExtra) + " extra bytes";
            return false;
        }
        f.value = static_cast<std::int32_t>(n);
    }
    // Transfer faults pile up: each call appends one, even for a device and endpoint already
    // listed.
    faults.transfers.push_back(f);
    return true;
}

}  // namespace

// Works like ApplyFault, for the bus: one switch per call, each adding to faults except "none".
// The three bare switches refuse an argument.
bool ApplyBusFault(std::string_view text, BusFaults& faults, std::string& error) {
    const std::string_view t = Trim(text);
    const auto space = t.find_first_of(" \t");
    const std::string_view word = t.substr(0, space);
    const std::string_view arg = space == std::string_view::npos ? std::string_view{} : Trim(t.substr(space));
    const bool bare = word == "none" || word == "wrong-answer" || word == "alt-ops";
    if (bare && !arg.empty()) {
        error = "'" + std::string(word) + "' takes no value";
        return false;
    }
    if (word == "none") {
        faults = BusFaults{};
        return true;
    }
    if (word == "wrong-answer") {
        faults.wrongAnswer = true;
        return true;
    }
    if (word == "alt-ops") {
        faults.alternateOps = true;
        return true;
    }
    if (word == "silent") {
        // Only the four real steps are matched, so "silent none" is refused.
        for (const BusSilence step :
             {BusSilence::Answer, BusSilence::Challenge, BusSilence::Capabilities, BusSilence::Attach}) {
            if (arg == BusSilenceName(step)) {
                faults.silentAt = step;
                return true;
            }
        }
        error = "silent needs a step: answer, challenge, capabilities or attach";
        return false;
    }
    if (word == "long-names") {
        std::uint32_t n = 0;
        if (!ParseNumber(arg, n) || n < 64 || n > protocol::kMaxTextSent) {
            error = "long-names needs a length of 64 to " + std::to_string(protocol::kMaxTextSent);
            return false;
        }
        faults.longNames = n;
        return true;
    }
    if (word == "high-devno") {
        std::uint8_t n = 0;
        // Parsing into uint8_t caps the value at 255. The check keeps it above kMaxDeviceNumber,
        // the largest number a configured device may have.
        if (!ParseNumber(arg, n) || n <= protocol::kMaxDeviceNumber) {
            error = "high-devno needs a device number of 64 to 255";
            return false;
        }
        faults.highDevice = n;
        return true;
    }
    if (word == "unknown-op") {
        std::uint8_t op = 0;
        // The op must be below kUrbMark and one for which BusFixedSize gives no server-to-host
        // size. ParseByte allows decimal or "0x" hex.
        if (!ParseByte(arg, op) || op >= protocol::kUrbMark ||
            protocol::BusFixedSize(protocol::BusDirection::ServerToHost, op) != 0) {
            error = "unknown-op needs an op below 0x80 that no server message has";
            return false;
        }
        faults.unknownOp = op;
        return true;
    }
    if (word == "drop-after") {
        std::uint64_t n = 0;
        // Any unsigned 64-bit count is taken, 0 included.
        if (!ParseNumber(arg, n)) {
            error = "drop-after needs a byte count";
            return false;
        }
        faults.dropAfter = n;
        return true;
    }
    // Transfer switches are matched by the names TransferFaultName gives, the same names Describe
    // prints.
    for (const TransferFaultKind kind :
         {TransferFaultKind::Status, TransferFaultKind::Short, TransferFaultKind::Long,
          TransferFaultKind::Silent, TransferFaultKind::Hold}) {
        if (word == TransferFaultName(kind)) {
            return ApplyTransferFault(kind, arg, faults, error);
        }
    }
    error =
        "unknown bus fault '" + std::string(word) +
        "' (none, wrong-answer, silent STEP, alt-ops, long-names N, high-devno N, unknown-op OP, "
        "drop-after N, urb-status DEV EP STATUS, urb-short DEV EP N, urb-long DEV EP N, urb-silent DEV EP, "
        "urb-hold DEV EP)";
    return false;
}

const char* TransferFaultName(TransferFaultKind kind) {
    switch (kind) {
        case TransferFaultKind::Status:
            return "urb-status";
        case TransferFaultKind::Short:
            return "urb-short";
        case TransferFaultKind::Long:
            return "urb-long";
        case TransferFaultKind::Silent:
            return "urb-silent";
        case TransferFaultKind::Hold:
            return "urb-hold";
    }
    return "?";
}

// Prints switches in the words ApplyBusFault reads; ops and endpoints appear as "0x" hex, which
// ParseByte reads back. A status fault on device 3, endpoint 0x81, status -32 prints "urb-status 3
// 0x81 -32".
std::string Describe(const BusFaults& faults) {
    std::string out;
    if (faults.wrongAnswer) {
        out += " wrong-answer";
    }
    if (faults.silentAt != BusSilence::None) {
        out += std::string(" silent ") + BusSilenceName(faults.silentAt);
    }
    if (faults.alternateOps) {
        out += " alt-ops";
    }
    if (faults.longNames) {
        out += " long-names " + std::to_string(*faults.longNames);
    }
    if (faults.highDevice) {
        out += " high-devno " + std::to_string(*faults.highDevice);
    }
    if (faults.unknownOp) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", *faults.unknownOp);
        out += std::string(" unknown-op ") + buf;
    }
    if (faults.dropAfter) {
        out += " drop-after " + std::to_string(*faults.dropAfter);
    }
    for (const TransferFault& f : faults.transfers) {
        char ep[8];
        std::snprintf(ep, sizeof ep, "0x%02x", f.endpoint);
        out += std::string(" ") + TransferFaultName(f.kind) + " " + std::to_string(f.devNO) + " " + ep;
        if (f.kind != TransferFaultKind::Silent && f.kind != TransferFaultKind::Hold) {
            out += " " + std::to_string(f.value);
        }
    }
    return out.empty() ? "none" : out.substr(1);
}

// Linear search by label. The pointer refers into servers and stays valid only while that vector
// is unchanged.
const ServerConfig* SimConfig::Find(std::string_view label) const {
    const auto it =
        std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.label == label; });
    return it == servers.end() ? nullptr : &*it;
}

// Splits on '\n' and numbers lines from 1. A last line without a newline is still parsed, and a
// final newline adds no empty line. errors is cleared first, so it reflects this text alone.
bool ParseConfig(std::string_view text, std::string_view file_name, SimConfig& out,
                 std::vector<std::string>& errors) {
    errors.clear();
    Parser parser(file_name, errors);
    int number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        parser.Line(++number, text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    parser.Finish(out);
    return errors.empty();
}

// Reads one byte more than kMaxFileSize, so an oversized file is noticed without asking for its
// size. A short read sets failbit, which is normal here; only bad() counts as a read failure.
bool LoadConfigFile(const std::string& path, SimConfig& out, std::vector<std::string>& errors) {
    errors.clear();
    // The reason is the system's (no such file, permission denied, a folder), so the user knows what to mend.
    const auto unreadable = [&](int err) {
        errors.push_back(path + ": cannot be read: " + (err != 0 ? std::strerror(err) : "open failed"));
        return false;
    };
    // errno is cleared before each step so a stale value is not reported; if nothing sets it,
    // "open failed" is shown instead.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return unreadable(errno);
    }
    std::string text(kMaxFileSize + 1, '\0');
    errno = 0;
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        return unreadable(errno);
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) {
        errors.push_back(path + ": larger than " + std::to_string(kMaxFileSize) + " bytes");
        return false;
    }
    return ParseConfig(text, path, out, errors);
}

// Text fields go through protocol::SetText. The server id is copied byte for byte, cut to the
// record's field size, and the numbers and address are copied as they are.
protocol::DiscoveryReply MakeRecord(const ServerConfig& server, std::string_view tag) {
    protocol::DiscoveryReply r;
    protocol::SetText(r.tag, tag);
    r.mac = server.mac;
    protocol::SetText(r.name, server.name);
    protocol::SetText(r.model, server.model);
    protocol::SetText(r.description, server.description);
    protocol::SetText(r.firmware, server.firmware);
    protocol::SetText(r.configdVersion, server.configdVersion);
    std::copy_n(server.serverId.begin(), std::min(server.serverId.size(), r.serverId.size()),
                r.serverId.begin());
    r.networkType = server.networkType;
    r.softwareBus = server.softwareBus;
    r.configdType = server.configdType;
    r.usbPorts = server.usbPorts;
    r.storageMode = server.storageMode;
    r.senderIpv4 = server.address;
    return r;
}

// Dotted decimal, first byte first, matching the order in which ParseIpv4 stores it.
std::string FormatIpv4(const Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// Lowercase hex pairs joined by ':', 17 characters plus the terminator; ParseMac reads this form
// back.
std::string FormatMac(const protocol::MacAddress& mac) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return buf;
}

std::optional<Ipv4> ParseIpv4(std::string_view text) {
    if (text.size() > 15) {
        return std::nullopt;
    }
    const std::string s(text);
    Ipv4 a{};
    if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) {
        return std::nullopt;
    }
    return a;
}

std::optional<protocol::MacAddress> ParseMac(std::string_view text) {
    protocol::MacAddress mac{};
    // Exactly 17 characters: six two-digit hex pairs. A ':' is checked at offsets 2, 5, 8, 11 and
    // 14 before each pair after the first, and hex digits of either case are accepted.
    if (text.size() != 17) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != ':') {
            return std::nullopt;
        }
        const std::string_view pair = text.substr(i * 3, 2);
        const auto [ptr, ec] = std::from_chars(pair.data(), pair.data() + 2, mac[i], 16);
        if (ec != std::errc{} || ptr != pair.data() + 2) {
            return std::nullopt;
        }
    }
    return mac;
}

}  // namespace sim
