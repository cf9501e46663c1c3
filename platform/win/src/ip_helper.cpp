/*
 * Builds the adapter, interface and UDP endpoint tables in the IP Helper layouts, from the calling
 * thread's network namespace or, when a test has set one, from a fixture. CurrentAdapters chooses
 * the source and yields Adapter records. GetAdaptersInfo and GetIfTable copy those records into
 * the caller's buffer once a size check passes; a short or null buffer gets the byte count it
 * needs. GetUdpTable parses the kernel's UDP socket files, and an absent IPv6 file does not stop
 * it.
 */
#include "win/ip_helper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"

namespace win {

namespace {

// Address and mask as dotted text, the form that IP_ADDR_STRING stores.
struct AddressText {
    std::string address;
    std::string mask;
};

// One adapter as both tables describe it.
struct Adapter {
    std::string name;
    std::string description;
    DWORD index = 0;
    UINT type = MIB_IF_TYPE_OTHER;
    std::vector<BYTE> hardwareAddress;
    std::vector<AddressText> addresses;  // empty: no IPv4 address
    // 1 means administratively up. FromSystem sets 2 for an interface without IFF_UP.
    DWORD adminStatus = 1;
    DWORD operStatus = MIB_IF_OPER_STATUS_OPERATIONAL;
    DWORD mtu = 0;
};

std::string Dotted(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    // inet_ntop writes at most INET_ADDRSTRLEN bytes including the terminator, and the buffer
    // starts zeroed, so the text is always terminated.
    return text;
}

std::vector<Adapter> FromFixture(const std::vector<testing::FixtureAdapter>& fixture) {
    std::vector<Adapter> adapters;
    // Fixture adapters carry no index of their own, so they are numbered 1, 2, 3, … in fixture
    // order.
    DWORD index = 1;
    for (const testing::FixtureAdapter& f : fixture) {
        Adapter a;
        a.name = f.name;
        a.description = f.description;
        a.index = index++;
        a.type = f.type;
        a.hardwareAddress = f.address;
        for (const std::string& address : f.addresses) {
            // Every fixture address gets the mask 255.255.255.0.
            a.addresses.push_back({address, "255.255.255.0"});
        }
        a.operStatus = f.operStatus;
        // Fixture adapters report an MTU of 1500.
        a.mtu = 1500;
        adapters.push_back(std::move(a));
    }
    return adapters;
}

std::vector<Adapter> FromSystem() {
    std::vector<Adapter> adapters;
    for (const detail::LocalLink& link : detail::ReadLocalLinks()) {
        Adapter a;
        a.name = link.name;
        a.description = link.name;
        a.index = link.index;
        a.type = link.type;
        a.hardwareAddress = link.hardwareAddress;
        const bool up = (link.flags & IFF_UP) != 0;
        const bool running = (link.flags & IFF_RUNNING) != 0;
        a.adminStatus = up ? 1 : 2;
        // Operational status follows the two flags. An interface without IFF_UP is
        // non-operational. One that is up but not running is disconnected. Only one with both
        // flags is operational.
        a.operStatus = !up       ? MIB_IF_OPER_STATUS_NON_OPERATIONAL
                       : running ? MIB_IF_OPER_STATUS_OPERATIONAL
                                 : MIB_IF_OPER_STATUS_DISCONNECTED;
        // An adapter without a link (cable unplugged, interface down) shows no usable address, as on the
        // system whose answers these are.
        if (up && running) {
            // The addresses are copied in the kernel's order. FillAdapter later keeps only the
            // first kAdapterAddressSlots of them.
            for (const auto& v4 : link.ipv4) {
                a.addresses.push_back({Dotted(v4.address), Dotted(v4.mask)});
            }
        }
        a.mtu = link.mtu;
        adapters.push_back(std::move(a));
    }
    return adapters;
}

std::vector<Adapter> CurrentAdapters() {
    if (const auto fixture = detail::AdapterFixture()) {
        // A fixture replaces the system's interfaces entirely, even when the fixture is empty.
        return FromFixture(*fixture);
    }
    return FromSystem();
}

template <std::size_t N>
void CopyText(std::array<char, N>& field, const std::string& text) {
    // The field is zeroed first and gets at most N-1 characters, so it is always terminated. For
    // example, N = 4 with "eth0" stores "eth".
    field.fill('\0');
    std::copy_n(text.begin(), std::min(text.size(), N - 1), field.begin());
}

void FillAdapter(IP_ADAPTER_INFO& entry, const Adapter& a) {
    CopyText(entry.AdapterName, a.name);
    CopyText(entry.Description, a.description);
    // The hardware address is cut to the entry's array, and AddressLength records the count
    // actually copied.
    const std::size_t len = std::min(a.hardwareAddress.size(), entry.Address.size());
    entry.AddressLength = static_cast<UINT>(len);
    std::copy_n(a.hardwareAddress.begin(), len, entry.Address.begin());
    entry.Index = a.index;
    entry.ComboIndex = a.index;
    entry.Type = a.type;

    std::vector<AddressText> list = a.addresses;
    if (list.empty()) {
        list.push_back({"0.0.0.0", "0.0.0.0"});
    }
    list.resize(std::min(list.size(), kAdapterAddressSlots));
    IP_ADDR_STRING* previous = nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Slot 0 is IpAddressList and slot i is MoreIpAddresses[i-1]. Each slot's Next is set to
        // the following slot, which chains them into one list.
        IP_ADDR_STRING& slot = i == 0 ? entry.IpAddressList : entry.MoreIpAddresses[i - 1];
        CopyText(slot.IpAddress.String, list[i].address);
        CopyText(slot.IpMask.String, list[i].mask);
        // The last slot's Next keeps the null it got when GetAdaptersInfo value-initialised the
        // entry.
        if (previous != nullptr) {
            previous->Next = &slot;
        }
        previous = &slot;
    }
}

// The thread's own namespace: /proc/self/net would show the namespace of the process's first thread.
std::ifstream OpenNetFile(const std::string& name) {
    std::ifstream in("/proc/thread-self/net/" + name);
    if (!in) {
        in = std::ifstream("/proc/self/net/" + name);
    }
    return in;
}

// Local endpoints of /proc/net/udp or udp6: "sl: ADDRESS:PORT ..." with the address as the kernel's 32-bit
// words in hex, each holding the network-order bytes in host order.
bool ReadUdpEndpoints(const std::string& file, bool ipv6, std::vector<MIB_UDPROW>& rows) {
    std::ifstream in = OpenNetFile(file);
    if (!in) {
        return false;
    }
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        if (!(fields >> slot >> local)) {
            continue;
        }
        const auto colon = local.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string address = local.substr(0, colon);
        // The port field is hex. For example, "0035" parses to 53, which htons stores in network
        // order as the table expects.
        const auto port = static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        MIB_UDPROW row;
        row.dwLocalPort = htons(port);
        if (!ipv6 && address.size() == 8) {
            // Under the layout described above, the parsed word already equals the in_addr value,
            // so it is stored as it is.
            row.dwLocalAddr = static_cast<DWORD>(std::strtoul(address.c_str(), nullptr, 16));
        } else if (ipv6 && address.size() == 32) {
            DWORD words[4];
            for (std::size_t i = 0; i < 4; ++i) {
                words[i] = static_cast<DWORD>(std::strtoul(address.substr(i * 8, 8).c_str(), nullptr, 16));
            }
            // An IPv4-mapped address (::ffff:a.b.c.d) keeps its IPv4 part from the last word, and
            // any other IPv6 endpoint shows as 0.0.0.0. The mapping word is compared with
            // htonl(0x0000FFFF) because the words hold network-order bytes.
            const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0x0000FFFF);
            row.dwLocalAddr = mapped ? words[3] : 0;
        } else {
            // Lines whose address length does not match the family are skipped.
            continue;
        }
        rows.push_back(row);
    }
    // The result says only whether the file opened, so a file with no endpoints still gives true.
    return true;
}

}  // namespace

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* info, ULONG* outBufLen) {
    if (outBufLen == nullptr) {
        // Only the length pointer is required. A null info pointer with a valid length turns the
        // call into a size query.
        return ERROR_INVALID_PARAMETER;
    }
    const std::vector<Adapter> adapters = CurrentAdapters();
    if (adapters.empty()) {
        // No adapters gives ERROR_NO_DATA before any size check, so the length is left unchanged.
        return ERROR_NO_DATA;
    }
    // One IP_ADAPTER_INFO per adapter. For example, three adapters need 3 *
    // sizeof(IP_ADAPTER_INFO).
    const auto needed = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
    if (info == nullptr || *outBufLen < needed) {
        *outBufLen = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    // The entries are contiguous in the caller's buffer and also linked through Next, with the
    // last Next null.
    const std::span<IP_ADAPTER_INFO> entries(info, adapters.size());
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        // Each entry is value-initialised before filling, so fields and slots that FillAdapter
        // leaves alone come out zero.
        entries[i] = IP_ADAPTER_INFO{};
        FillAdapter(entries[i], adapters[i]);
        entries[i].Next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    }
    return NO_ERROR;
}

DWORD GetIfTable(MIB_IFROW* rows, ULONG* size, DWORD* numEntries, BOOL order) {
    if (size == nullptr || numEntries == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::vector<Adapter> adapters = CurrentAdapters();
    const auto needed = static_cast<ULONG>(adapters.size() * sizeof(MIB_IFROW));
    // With no adapters, needed is 0, so a null rows pointer succeeds with zero entries.
    if (*size < needed || (rows == nullptr && needed > 0)) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const std::span<MIB_IFROW> table(rows, adapters.size());
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const Adapter& a = adapters[i];
        MIB_IFROW row;
        row.dwIndex = a.index;
        row.dwType = a.type;
        row.dwMtu = a.mtu;
        const std::size_t len = std::min(a.hardwareAddress.size(), row.bPhysAddr.size());
        row.dwPhysAddrLen = static_cast<DWORD>(len);
        std::copy_n(a.hardwareAddress.begin(), len, row.bPhysAddr.begin());
        row.dwAdminStatus = a.adminStatus;
        row.dwOperStatus = a.operStatus;
        // The description is cut to bDescr without a terminator, and dwDescrLen carries its
        // length.
        const std::size_t dlen = std::min(a.description.size(), row.bDescr.size());
        row.dwDescrLen = static_cast<DWORD>(dlen);
        std::copy_n(a.description.begin(), dlen, row.bDescr.begin());
        table[i] = row;
    }
    if (order != 0) {
        // The rows are sorted in place by index only when order is nonzero. Otherwise they keep
        // the source's order: kernel order for the system, fixture order for a fixture.
        std::sort(table.begin(), table.end(),
                  [](const MIB_IFROW& x, const MIB_IFROW& y) { return x.dwIndex < y.dwIndex; });
    }
    *numEntries = static_cast<DWORD>(adapters.size());
    return NO_ERROR;
}

DWORD GetUdpTable(MIB_UDPROW* rows, ULONG* size, DWORD* numEntries, BOOL order) {
    if (size == nullptr || numEntries == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<MIB_UDPROW> endpoints;
    if (!ReadUdpEndpoints("udp", false, endpoints)) {
        // Only a missing IPv4 file fails the call. The IPv6 read below ignores its own failure.
        return ERROR_NOT_SUPPORTED;
    }
    ReadUdpEndpoints("udp6", true, endpoints);  // absent when IPv6 is off
    const auto needed = static_cast<ULONG>(endpoints.size() * sizeof(MIB_UDPROW));
    if (*size < needed || (rows == nullptr && needed > 0)) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (order != 0) {
        std::sort(endpoints.begin(), endpoints.end(), [](const MIB_UDPROW& x, const MIB_UDPROW& y) {
            return std::pair(ntohl(x.dwLocalAddr), ntohs(static_cast<std::uint16_t>(x.dwLocalPort))) <
                   std::pair(ntohl(y.dwLocalAddr), ntohs(static_cast<std::uint16_t>(y.dwLocalPort)));
        });
    }
    // The copy is skipped when there is nothing to copy, so a null rows pointer is never written
    // through.
    if (!endpoints.empty()) {
        std::copy(endpoints.begin(), endpoints.end(), rows);
    }
    *numEntries = static_cast<DWORD>(endpoints.size());
    return NO_ERROR;
}

}  // namespace win
