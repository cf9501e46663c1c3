// The socket library's start and stop, and the enumeration of the adapters into AdapterTable.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/host_info.h"
#include "link/network.h"
#include "runtime/trace.h"
#include "win/ip_helper.h"

namespace {

using Mac = std::array<std::uint8_t, 6>;

// Formats bytes as upper-case hex pairs joined by dashes, so three bytes give text such as
// 00-1A-2B. The part buffer holds one dash, two digits and the terminator.
std::string MacText(const std::uint8_t* bytes, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, i == 0 ? "%02X" : "-%02X", bytes[i]);
        text += part;
    }
    return text;
}

template <std::size_t N>
std::string TextOf(const std::array<char, N>& field) {
    // Stops at the first NUL or at N characters, so a field that fills its whole array without a
    // terminator is still read within bounds.
    return std::string(field.data(), strnlen(field.data(), N));
}

template <std::size_t N>
Mac FirstSix(const std::array<std::uint8_t, N>& bytes) {
    static_assert(N >= 6);
    Mac mac{};
    std::copy_n(bytes.begin(), 6, mac.begin());
    return mac;
}

bool AnyNonZero(const Mac& mac) {
    return std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; });
}

// The adapter list in `buffer`: first with room for one entry of 640 bytes, then with the size the system
// asks.
win::DWORD ReadAdapterList(std::vector<win::IP_ADAPTER_INFO>& buffer) {
    // Entries are counted in whole IP_ADAPTER_INFO units, rounded up, so the vector holds at least
    // the byte size passed in. On ERROR_BUFFER_OVERFLOW, the system has written the size it needs
    // into size.
    win::ULONG size = 640;
    buffer.assign(size / sizeof(win::IP_ADAPTER_INFO) + 1, win::IP_ADAPTER_INFO{});
    win::DWORD rc = win::GetAdaptersInfo(buffer.data(), &size);
    if (rc == win::ERROR_BUFFER_OVERFLOW) {
        buffer.assign(size / sizeof(win::IP_ADAPTER_INFO) + 1, win::IP_ADAPTER_INFO{});
        rc = win::GetAdaptersInfo(buffer.data(), &size);
    }
    // Any other result, including ERROR_NO_DATA or a second failure, is returned for the caller to
    // log.
    return rc;
}

// The types kept as reported; every other kind (wireless LAN and all later ones) counts as Ethernet.
win::UINT KnownType(win::UINT type) {
    switch (type) {
        case win::MIB_IF_TYPE_ETHERNET:
        case win::MIB_IF_TYPE_OTHER:
        case win::MIB_IF_TYPE_TOKENRING:
        case win::MIB_IF_TYPE_FDDI:
        case win::MIB_IF_TYPE_PPP:
        case win::MIB_IF_TYPE_LOOPBACK:
        case win::MIB_IF_TYPE_SLIP:
            return type;
        default:
            return win::MIB_IF_TYPE_ETHERNET;
    }
}

// Names are for the log only; neither this nor OperStatusName affects which adapters are recorded.
const char* TypeName(win::DWORD type) {
    switch (type) {
        case win::MIB_IF_TYPE_OTHER:
            return "MIB_IF_TYPE_OTHER";
        case win::MIB_IF_TYPE_ETHERNET:
            return "MIB_IF_TYPE_ETHERNET";
        case win::MIB_IF_TYPE_TOKENRING:
            return "MIB_IF_TYPE_TOKENRING";
        case win::MIB_IF_TYPE_FDDI:
            return "MIB_IF_TYPE_FDDI";
        case win::MIB_IF_TYPE_PPP:
            return "MIB_IF_TYPE_PPP";
        case win::MIB_IF_TYPE_LOOPBACK:
            return "MIB_IF_TYPE_LOOPBACK";
        case win::MIB_IF_TYPE_SLIP:
            return "MIB_IF_TYPE_SLIP";
        default:
            return "UNKNOWN";
    }
}

const char* OperStatusName(win::DWORD status) {
    switch (status) {
        case win::MIB_IF_OPER_STATUS_NON_OPERATIONAL:
            return "MIB_IF_OPER_STATUS_NON_OPERATIONAL";
        case win::MIB_IF_OPER_STATUS_UNREACHABLE:
            return "MIB_IF_OPER_STATUS_UNREACHABLE";
        case win::MIB_IF_OPER_STATUS_DISCONNECTED:
            return "MIB_IF_OPER_STATUS_DISCONNECTED";
        case win::MIB_IF_OPER_STATUS_CONNECTING:
            return "MIB_IF_OPER_STATUS_CONNECTING";
        case win::MIB_IF_OPER_STATUS_CONNECTED:
            return "MIB_IF_OPER_STATUS_CONNECTED";
        case win::MIB_IF_OPER_STATUS_OPERATIONAL:
            return "MIB_IF_OPER_STATUS_OPERATIONAL";
        default:
            return "UNKNOWN";
    }
}

// Records an adapter at index macn. The table has room for 10: slot 10 of SocketTable, right after the
// adapter sockets, belongs to the configuration TCP socket.
template <std::size_t N>
void PutText(std::array<char, N>& field, const std::string& text) {
    // Clears the field and copies at most N-1 characters, so the field stays NUL-terminated;
    // longer text is cut.
    field.fill('\0');
    std::copy_n(text.begin(), std::min(text.size(), N - 1), field.begin());
}

bool Record(const Mac& mac, const std::string& ip, const std::string& mask) {
    // Adapters are recorded in enumeration order, so indexes follow the order in which the system
    // lists them. macn advances only after all three fields are written.
    const std::int32_t i = AdapterTable.macn;
    if (i >= kMaxAdapters) {
        return false;
    }
    AdapterTable.mac[static_cast<std::size_t>(i)] = mac;
    PutText(AdapterTable.ipText[static_cast<std::size_t>(i)], ip);
    PutText(AdapterTable.ipMask[static_cast<std::size_t>(i)], mask);
    AdapterTable.macn = i + 1;
    return true;
}

}  // namespace

bool OnAdapterSubnet(int index, in_addr_t address) {
    // An index past the recorded adapters or past the table size is rejected before any text field
    // is read.
    if (index < 0 || index >= std::min<int>(AdapterTable.macn, kMaxAdapters)) {
        return false;
    }
    in_addr own{};
    in_addr mask{};
    const auto& ipField = AdapterTable.ipText[static_cast<std::size_t>(index)];
    const auto& maskField = AdapterTable.ipMask[static_cast<std::size_t>(index)];
    if (inet_pton(AF_INET, TextOf(ipField).c_str(), &own) != 1 ||
        inet_pton(AF_INET, TextOf(maskField).c_str(), &mask) != 1 || mask.s_addr == 0) {
        return false;  // without a mask nothing is known to be on the link
    }
    return (own.s_addr & mask.s_addr) == (address & mask.s_addr);
}

bool NetStartup() {
    // A second start first cleans up the earlier session and then starts again.
    if (bWinsockStarted) {
        NetCleanup();
    }
    win::WSADATA data;
    // Requests Winsock 2.2; on failure, bWinsockStarted is not set.
    if (win::WSAStartup(win::MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    bWinsockStarted = true;
    return true;
}

void NetCleanup() {
    if (bWinsockStarted) {
        win::WSACleanup();
    }
}

void NetInit() {
    if (!bWinsockStarted) {
        NetStartup();
    }
    // Clearing the count before enumerating makes each call rebuild the table from index 0.
    AdapterTable.macn = 0;
    std::uint32_t flags = 0;
    GetWindowsVersion(flags);
    GetMacAddress(flags);
}

int GetMacAddress(std::uint32_t flags) {
    // Bit 0x04 picks the interface-table path. Among the values FlagsFor returns, only major 4
    // minor 0 sets it; for example, major 5 minor 0 gives 0x0A and takes the adapter-list path.
    if ((flags & 0x04) != 0) {
        GetMacAddressForNT();
    } else {
        GetMacAddressFor98();
    }
    DebugPrint("GetMacAddress() : macn : %d", AdapterTable.macn.load());
    return AdapterTable.macn;
}

void GetMacAddressFor98() {
    std::vector<win::IP_ADAPTER_INFO> buffer;
    const win::DWORD rc = ReadAdapterList(buffer);
    if (rc != win::NO_ERROR) {
        if (rc == win::ERROR_NO_DATA) {
            DebugLog("GetMacAddressFor98() : Call to GetAdaptersInfo failed. : ERROR_NO_DATA");
        } else {
            DebugPrint("GetMacAddressFor98() : Call to GetAdaptersInfo failed. : %u", rc);
        }
        return;
    }
    // The entries form a linked list through Next inside buffer, so buffer must stay alive for the
    // whole walk.
    for (const win::IP_ADAPTER_INFO* a = buffer.data(); a != nullptr; a = a->Next) {
        const Mac mac = FirstSix(a->Address);
        const win::UINT type = KnownType(a->Type);
        // Only the first IPv4 address of each adapter is considered.
        const std::string ip = TextOf(a->IpAddressList.IpAddress.String);
        const std::string mask = TextOf(a->IpAddressList.IpMask.String);
        DebugPrint("GetMacAddressFor98() : %s, Address : %s, IP Address : %s, Type : %u",
                   TextOf(a->Description).c_str(), MacText(mac.data(), mac.size()).c_str(), ip.c_str(),
                   a->Type);
        const bool qualifies = AnyNonZero(mac) && type == win::MIB_IF_TYPE_ETHERNET && ip != "0.0.0.0";
        if (!qualifies) {
            DebugLog("GetMacAddressFor98() : >>> NOT USE <<<");
        } else if (!Record(mac, ip, mask)) {
            DebugLog("GetMacAddressFor98() : >>> NOT USE <<< (10 adapters already recorded)");
        }
    }
}

void GetMacAddressForNT() {
    // Starts with room for as many whole rows as fit in 864 bytes. On ERROR_INSUFFICIENT_BUFFER,
    // the vector is resized to the rows that fit in the size the system reports, and the call is
    // repeated.
    win::ULONG size = 864;
    std::vector<win::MIB_IFROW> rows(size / sizeof(win::MIB_IFROW));
    win::DWORD count = 0;
    win::DWORD rc = win::GetIfTable(rows.data(), &size, &count, 0);
    if (rc == win::ERROR_INSUFFICIENT_BUFFER) {
        rows.assign(size / sizeof(win::MIB_IFROW), win::MIB_IFROW{});
        rc = win::GetIfTable(rows.data(), &size, &count, 0);
    }
    if (rc != win::NO_ERROR) {
        DebugPrint("GetMacAddressForNT() : Call to GetIfTable failed. : %u", rc);
        return;
    }
    // The interface table has no IPv4 address: the adapter list gives it, found by the hardware address.
    std::vector<win::IP_ADAPTER_INFO> adapters;
    const bool haveAdapters = ReadAdapterList(adapters) == win::NO_ERROR;
    // Returns the IP and mask of the first listed adapter that has the same hardware address and
    // an IPv4 address other than 0.0.0.0. If the adapter list could not be read, every interface
    // is skipped.
    auto addressOf = [&](const Mac& mac) -> std::optional<std::pair<std::string, std::string>> {
        if (!haveAdapters) {
            return std::nullopt;
        }
        for (const win::IP_ADAPTER_INFO* a = adapters.data(); a != nullptr; a = a->Next) {
            const std::string ip = TextOf(a->IpAddressList.IpAddress.String);
            if (FirstSix(a->Address) == mac && ip != "0.0.0.0") {
                return std::pair{ip, TextOf(a->IpAddressList.IpMask.String)};
            }
        }
        return std::nullopt;
    };

    // Bounded by both the reported count and the rows allocated, so a count larger than the vector
    // cannot index past its end.
    for (std::size_t r = 0; r < std::min<std::size_t>(count, rows.size()); ++r) {
        const win::MIB_IFROW& row = rows[r];
        const Mac mac = FirstSix(row.bPhysAddr);
        DebugPrint("GetMacAddressForNT() : Address : %s, Type : %s, Status : %s",
                   MacText(mac.data(), 6).c_str(), TypeName(row.dwType), OperStatusName(row.dwOperStatus));
        // Neither type nor operational status filters interfaces here; both are only logged. An
        // interface is kept when it has a non-zero hardware address and a matching IPv4 address.
        if (!AnyNonZero(mac)) {
            DebugLog("GetMacAddressForNT() : >>> NOT USE <<<");
            continue;
        }
        const auto ip = addressOf(mac);
        if (!ip) {
            DebugLog("GetMacAddressForNT() : >>> NOT USE <<< (no IPv4 address)");
        } else if (!Record(mac, ip->first, ip->second)) {
            DebugLog("GetMacAddressForNT() : >>> NOT USE <<< (10 adapters already recorded)");
        }
    }
}
