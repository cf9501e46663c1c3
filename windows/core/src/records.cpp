// The shared records' own behaviour.
#include "core/records.h"

#include <algorithm>
#include <cctype>

#include "link/config_protocol.h"
#include "link/network.h"
#include "protocol/bytes.h"

// A record with socket_ of 0 or below closes nothing. Slot 10 is cleared only when it still holds
// this very socket, so a newer connection placed there survives. CloseConfigPort then also drops
// the stream bookkeeping.
ConfigSocketGuard::~ConfigSocketGuard() {
    if (socket_ <= 0) {
        return;
    }
    // An exchange that still has it in slot 10 loses it with the record.
    auto expected = static_cast<win::SOCKET>(socket_);
    SocketTable[kConfigSocketSlot].compare_exchange_strong(expected, 0);
    CloseConfigPort(static_cast<win::SOCKET>(socket_));
}

std::string ServerAddress::IpText() const {
    // Reads up to the first NUL, or the whole array when none is present.
    const auto end = std::find(ipText.begin(), ipText.end(), '\0');
    return std::string(ipText.begin(), end);
}

void ServerAddress::SetIpText(std::string_view text) {
    // The limit of size - 1 keeps room for the terminating NUL that IpText stops at.
    protocol::SetText(ipText, text, ipText.size() - 1);
}

std::string UpperText(std::string_view text) {
    std::string upper(text);
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

// An all-whitespace text gives an empty string. Example: "  a b \r\n" becomes "a b".
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// An owner name matches this computer only on an exact, case-sensitive comparison.
DeviceHolder HolderOf(const DeviceData& device, const std::string& computerName) {
    if (device.owner.empty()) {
        return DeviceHolder::Free;
    }
    return device.owner == computerName ? DeviceHolder::ThisComputer : DeviceHolder::OtherComputer;
}
