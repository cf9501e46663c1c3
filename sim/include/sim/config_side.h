#pragma once
// The configuration side of a simulated server as its configuration file gives it: the login it accepts, its
// wireless network, and the fault switches of its configuration answers (UDP 7443 and TCP 7305). The keys
// and switches are told in sim/README.md ("The configuration protocol").

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sim {

// What a server does wrong on the configuration protocol. The switches combine.
struct ConfigFaults {
    std::set<std::uint32_t> unanswered;  // requests of these opcodes get no answer
    // Requests of these opcodes are answered with this status (a get with a block of zeros) and change
    // nothing.
    std::map<std::uint32_t, std::int32_t> statusFor;
    std::optional<std::array<std::uint8_t, 4>>
        replyFrom;  // UDP answers leave from this address, not the server's
    std::optional<std::size_t>
        splitAt;                // a TCP answer goes out as two writes, the first this many bytes long
    std::uint32_t delayMs = 0;  // answers go out this long after the request, on the runtime clock
    bool refuse = false;        // nothing listens on TCP 7305: connections are refused
    bool closeAtOnce = false;   // TCP connections are accepted and closed at once
    // Answers carry another identity: this one, or (empty) the server's own with its last character changed.
    std::optional<std::string> wrongId;
    // Over TCP too, the general and TCP/IP reads are answered with the first 92 and 32 bytes of their blocks.
    bool shortBlocks = false;
    // Every answer carries this many bytes more behind its block (the login's and the sets' too), as a server
    // whose blocks grew sends them.
    std::size_t longAnswers = 0;

    bool operator==(const ConfigFaults&) const = default;
};

// Applies one switch: "none" (clears all), "no-answer OP", "status OP N", "from ADDRESS", "split N",
// "late MS", "refuse", "close", "wrong-id [ID]", "short-blocks", "long-answers N". On a bad switch `faults`
// is left as it was and `error` says why.
bool ApplyConfigFault(std::string_view text, ConfigFaults& faults, std::string& error);
std::string Describe(const ConfigFaults& faults);

inline constexpr std::uint32_t kMaxRestartMs = 600000;

struct ConfigSideSettings {
    // The login the server accepts. Without a name every login is refused with status 1: nothing is built in.
    std::optional<std::string> loginName;
    std::string loginPassword;
    std::string wirelessSsid;
    std::string wirelessKey;  // the WPA passphrase of its wireless block
    // How long the server stays silent after new settings, as it restarts (runtime clock); 0: it does not.
    std::uint32_t restartMs = 0;
    // The printer names its USB ports 1 and 2 report (opcode 3); empty: no printer. A name of 96 characters
    // fills its slot without a terminating zero.
    std::array<std::string, 2> portPrinters;
    ConfigFaults faults;

    bool operator==(const ConfigSideSettings&) const = default;
};

// The configuration file's keys of this side: login_name, login_password, wireless_ssid, wireless_key,
// restart_ms, usb1_printer, usb2_printer and config_fault (the only one that may be given several times).
bool IsConfigSideKey(std::string_view key);
bool IsRepeatableConfigSideKey(std::string_view key);
// Sets one key; returns why the value is refused, or nothing.
std::optional<std::string> ApplyConfigSideKey(ConfigSideSettings& settings, std::string_view key,
                                              std::string_view value);

}  // namespace sim
