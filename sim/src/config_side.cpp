/*
 * Checks and applies the configuration side's settings for a simulated device, given as key and
 * value text. ApplyConfigSideKey sends text fields through Text for length and printable-ASCII
 * checks, parses restart_ms as a number, and passes config_fault values to ApplyConfigFault.
 * ApplyConfigFault reads one fault directive into a copy of ConfigFaults and writes it back only
 * when the directive is valid, so repeated config_fault values build up. Describe turns the faults
 * back into the same directive words.
 */
#include "sim/config_side.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

namespace sim {

namespace {

constexpr std::size_t kCredentialChars = 16;  // the request's fields are 16 bytes, without a zero when full
constexpr std::size_t kSsidChars = 32;
constexpr std::size_t kPortPrinterChars = 96;  // a slot of the printer list, without a zero when full
constexpr std::size_t kWpaKeyChars = 63;
constexpr std::size_t kMaxSplit = 4095;
constexpr std::uint32_t kMaxDelayMs = 600000;
constexpr std::size_t kMaxLongAnswer = 1024;

// Stream extraction skips any run of whitespace, so "  split   10 " gives {"split", "10"} and
// blank text gives no words.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// Succeeds only when from_chars uses up the whole string. A leading space or '+' fails, "-1" fails
// for unsigned types, and "4294967296" fails for std::uint32_t because it is out of range.
template <typename T>
bool ToNumber(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && !text.empty();
}

// Accepts space through '~'; an empty string passes.
bool Printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Returns an error message and leaves field unchanged when value fails a check; for example, 17
// characters with max 16 gives "must be 1 to 16 characters". Returns nullopt after storing value.
std::optional<std::string> Text(std::string& field, std::string_view value, std::size_t min,
                                std::size_t max) {
    if (value.size() < min || value.size() > max) {
        return "must be " + std::to_string(min) + " to " + std::to_string(max) + " characters";
    }
    if (!Printable(value)) {
        return std::string("holds a character that is not printable ASCII");
    }
    field = std::string(value);
    return std::nullopt;
}

}  // namespace

// The number of words and the first word choose the case, so "split 10 20" falls through to the
// unknown-fault error. Each branch edits the copy f, and faults is only overwritten at the end, so
// a failing directive changes nothing.
bool ApplyConfigFault(std::string_view text, ConfigFaults& faults, std::string& error) {
    const auto w = Words(text);
    ConfigFaults f = faults;
    // Clears every fault set by earlier directives, not just one kind.
    if (w.size() == 1 && w[0] == "none") {
        f = ConfigFaults{};
    } else if (w.size() == 2 && w[0] == "no-answer") {
        std::uint32_t opcode = 0;
        if (!ToNumber(w[1], opcode)) {
            error = "no-answer takes an opcode (a 32-bit number)";
            return false;
        }
        // A set, so naming the same opcode twice has no further effect; for status, a later value
        // for the same opcode replaces the earlier one.
        f.unanswered.insert(opcode);
    } else if (w.size() == 3 && w[0] == "status") {
        std::uint32_t opcode = 0;
        std::int32_t status = 0;
        if (!ToNumber(w[1], opcode) || !ToNumber(w[2], status)) {
            error = "status takes an opcode and the status to answer it with (a signed 32-bit number)";
            return false;
        }
        f.statusFor[opcode] = status;
    } else if (w.size() == 2 && w[0] == "from") {
        std::array<std::uint8_t, 4> address{};
        // inet_pton returns 1 only for a valid dotted IPv4 address, and writes its four bytes in
        // network order.
        if (inet_pton(AF_INET, w[1].c_str(), address.data()) != 1) {
            error = "from takes an IPv4 address of the servers' side";
            return false;
        }
        f.replyFrom = address;
    } else if (w.size() == 2 && w[0] == "split") {
        std::size_t at = 0;
        if (!ToNumber(w[1], at) || at == 0 || at > kMaxSplit) {
            error = "split takes the length of the first write, 1 to " + std::to_string(kMaxSplit);
            return false;
        }
        f.splitAt = at;
    } else if (w.size() == 2 && w[0] == "late") {
        std::uint32_t ms = 0;
        if (!ToNumber(w[1], ms) || ms > kMaxDelayMs) {
            error = "late takes milliseconds, 0 to " + std::to_string(kMaxDelayMs);
            return false;
        }
        f.delayMs = ms;
    } else if (w.size() == 1 && w[0] == "refuse") {
        f.refuse = true;
    } else if (w.size() == 1 && w[0] == "close") {
        f.closeAtOnce = true;
    } else if (w.size() == 1 && w[0] == "short-blocks") {
        f.shortBlocks = true;
    } else if (w.size() == 2 && w[0] == "long-answers") {
        std::size_t extra = 0;
        if (!ToNumber(w[1], extra) || extra == 0 || extra > kMaxLongAnswer) {
            error = "long-answers takes the number of bytes more, 1 to " + std::to_string(kMaxLongAnswer);
            return false;
        }
        f.longAnswers = extra;
    } else if ((w.size() == 1 || w.size() == 2) && w[0] == "wrong-id") {
        if (w.size() == 2 && (w[1].size() != 6 || !Printable(w[1]))) {
            error = "wrong-id takes exactly 6 printable characters";
            return false;
        }
        // With no ID, an empty string is stored. This differs from an unset optional, and Describe
        // prints it as a bare "wrong-id".
        f.wrongId = w.size() == 2 ? w[1] : std::string();
    } else {
        error = "unknown configuration fault '" + std::string(text) +
                "' (none, no-answer OP, status OP N, from ADDRESS, split N, late MS, refuse, close, wrong-id "
                "[ID], short-blocks, long-answers N)";
        return false;
    }
    faults = f;
    return true;
}

// Lists faults in a fixed order, not the order they were given, joined by ", ".
std::string Describe(const ConfigFaults& f) {
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    for (const std::uint32_t op : f.unanswered) {
        add("no-answer " + std::to_string(op));
    }
    for (const auto& [op, status] : f.statusFor) {
        add("status " + std::to_string(op) + " " + std::to_string(status));
    }
    if (f.replyFrom) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, f.replyFrom->data(), text, sizeof text);
        add(std::string("from ") + text);
    }
    if (f.splitAt) {
        add("split " + std::to_string(*f.splitAt));
    }
    if (f.delayMs != 0) {
        add("late " + std::to_string(f.delayMs));
    }
    if (f.refuse) {
        add("refuse");
    }
    if (f.closeAtOnce) {
        add("close");
    }
    if (f.wrongId) {
        add(f.wrongId->empty() ? std::string("wrong-id") : "wrong-id " + *f.wrongId);
    }
    if (f.shortBlocks) {
        add("short-blocks");
    }
    if (f.longAnswers != 0) {
        add("long-answers " + std::to_string(f.longAnswers));
    }
    // An empty result becomes "none", the directive that clears all faults.
    return out.empty() ? "none" : out;
}

bool IsConfigSideKey(std::string_view key) {
    return key == "login_name" || key == "login_password" || key == "wireless_ssid" ||
           key == "wireless_key" || key == "restart_ms" || key == "usb1_printer" || key == "usb2_printer" ||
           key == "config_fault";
}

// Only config_fault may appear more than once, because each occurrence adds to the same faults.
bool IsRepeatableConfigSideKey(std::string_view key) {
    return key == "config_fault";
}

std::optional<std::string> ApplyConfigSideKey(ConfigSideSettings& settings, std::string_view key,
                                              std::string_view value) {
    // Unlike the other text keys, the minimum length is 1, so an empty login name is rejected.
    if (key == "login_name") {
        std::string name;
        if (auto why = Text(name, value, 1, kCredentialChars)) {
            return why;
        }
        settings.loginName = std::move(name);
        return std::nullopt;
    }
    if (key == "login_password") {
        return Text(settings.loginPassword, value, 0, kCredentialChars);
    }
    if (key == "wireless_ssid") {
        return Text(settings.wirelessSsid, value, 0, kSsidChars);
    }
    if (key == "wireless_key") {
        return Text(settings.wirelessKey, value, 0, kWpaKeyChars);
    }
    if (key == "usb1_printer" || key == "usb2_printer") {
        // usb1_printer fills slot 0 and usb2_printer fills slot 1.
        return Text(settings.portPrinters[key == "usb1_printer" ? 0 : 1], value, 0, kPortPrinterChars);
    }
    if (key == "restart_ms") {
        std::uint32_t ms = 0;
        // An empty value fails here with invalid_argument, and trailing characters fail the end
        // check; both give the range message.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec != std::errc{} || end != value.data() + value.size() || ms > kMaxRestartMs) {
            return "restart_ms must be 0 to " + std::to_string(kMaxRestartMs);
        }
        settings.restartMs = ms;
        return std::nullopt;
    }
    if (key == "config_fault") {
        std::string error;
        if (!ApplyConfigFault(value, settings.faults, error)) {
            return error;
        }
        return std::nullopt;
    }
    // Reached for any key not handled above, including keys for which IsConfigSideKey returns
    // false.
    return "not a key of the configuration side";
}

}  // namespace sim
