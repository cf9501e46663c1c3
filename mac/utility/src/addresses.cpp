/*
 * Reads this computer's network interfaces, from getifaddrs or from a source set in their place,
 * and pairs each IPv4 address with its interface's hardware address and mask. From that list it
 * derives this Mac's address, the no-network alert, the interface table of baseParser, subnet
 * checks, the short host name and the system version. ReadInterfaces copies the source under its
 * mutex and calls it outside. baseParser needs myQuery before myParse: the query picks the
 * interfaces (from PORTAVO_MAC_INTERFACES, or every non-loopback one with both addresses), and the
 * parse fills up to kMost slots from that pick.
 */
#include "portavo_mac/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "appkit/core_services.h"
#include "portavo_mac/lanvio.h"
#include "runtime/trace.h"

namespace {

// Allocated and never freed, so the reference stays valid for any call made while other statics
// are being destroyed at exit.
std::mutex& SourceMutex() {
    static std::mutex& mu = *new std::mutex;
    return mu;
}

// Also never freed, for the same reason; an empty function here means the system's interfaces are
// read.
InterfaceSource& Source() {
    static InterfaceSource& source = *new InterfaceSource;
    return source;
}

// Two passes over one getifaddrs list: the first maps interface names to their 6-byte link-layer
// addresses, the second emits one entry per IPv4 address. An interface with two IPv4 addresses
// therefore gives two entries with the same MAC. A failed getifaddrs gives an empty list.
std::vector<LocalInterface> FromSystem() {
    std::vector<LocalInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        ::DebugLog("getifaddrs failed");
        return out;
    }
    std::map<std::string, std::string> macs;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) {
            continue;
        }
        // 17 characters for "xx:xx:xx:xx:xx:xx" plus the terminator.
        char text[18];
        std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        // A later link-layer entry with the same interface name replaces the earlier one.
        macs[a->ifa_name] = text;
    }
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                    sizeof(text));
        // Stays empty when the interface reports no IPv4 netmask.
        char mask[INET_ADDRSTRLEN] = {};
        if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, mask,
                        sizeof(mask));
        }
        const auto mac = macs.find(a->ifa_name);
        // A loopback interface gets an empty MAC even when it has a link-layer entry, so myQuery's
        // default pick leaves it out.
        const bool loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(
            LocalInterface{a->ifa_name, text, mac != macs.end() && !loopback ? mac->second : "", mask});
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

void SetInterfaceSource(InterfaceSource source) {
    std::lock_guard<std::mutex> lock(SourceMutex());
    Source() = std::move(source);
}

// The source is copied under the lock and called outside it, so a slow source holds nobody up and
// a source that calls SetInterfaceSource cannot deadlock.
std::vector<LocalInterface> ReadInterfaces() {
    InterfaceSource source;
    {
        std::lock_guard<std::mutex> lock(SourceMutex());
        source = Source();
    }
    return source ? source() : FromSystem();
}

void GetIPAddressesByOTA() {
    ::DebugLog("GetIPAddressesByOTA");
    std::string address = "0.0.0.0";
    for (const LocalInterface& i : ReadInterfaces()) {
        address = i.ipv4;
    }
    ::DebugLog("MacIPAddress=" + address);
    SetMacIPAddress(address);
}

void IPChanged() {
    GetIPAddressesByOTA();
    const std::string address = MacIPAddress();
    if ((address == "0.0.0.0" || address == "127.0.0.1") && Hooks().noNetworkAlert) {
        Hooks().noNetworkAlert();
    }
}

// Each %02x reads at most two hex digits. When fewer than six fields parse, macChar_ is returned
// as it was before the call.
std::array<std::uint8_t, 6> ipmac::getMACchar() {
    unsigned v[6] = {};
    if (std::sscanf(mac_.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) == 6) {
        for (int i = 0; i < 6; ++i) {
            macChar_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v[i]);
        }
    }
    return macChar_;
}

bool ipmac::OnSubnet(std::uint32_t address) const {
    in_addr own{};
    in_addr mask{};
    if (::inet_pton(AF_INET, ip_.c_str(), &own) != 1 || ::inet_pton(AF_INET, mask_.c_str(), &mask) != 1 ||
        mask.s_addr == 0) {
        return false;
    }
    return (own.s_addr & mask.s_addr) == (address & mask.s_addr);
}

// Every name in the comma list is queued in list order, even one that matches no interface (an
// empty name from ",," included). Such an entry carries only its name, so myParse skips it.
void baseParser::myQuery() {
    queried_.clear();
    std::vector<std::string> chosen;
    if (const char* names = std::getenv("PORTAVO_MAC_INTERFACES"); names != nullptr && *names != '\0') {
        std::stringstream in(names);
        std::string name;
        while (std::getline(in, name, ',')) {
            chosen.push_back(name);
        }
    }
    const std::vector<LocalInterface> all = ReadInterfaces();
    if (chosen.empty()) {
        for (const LocalInterface& i : all) {
            if (!i.mac.empty() && !i.ipv4.empty() && i.ipv4 != "127.0.0.1") {
                queried_.push_back(i);
            }
        }
    } else {
        for (const std::string& name : chosen) {
            // Name only, with empty IPv4, MAC and mask, until a matching interface replaces it.
            LocalInterface found{name, {}, {}};
            for (const LocalInterface& i : all) {
                if (i.name == name) {
                    found = i;
                    break;
                }
            }
            queried_.push_back(found);
        }
    }
}

// count_ restarts at 0 and each used slot is reset before it is filled, so no field from an
// earlier parse survives. Entries missing an IPv4 address or a MAC take no slot, and at most kMost
// slots are filled.
baseParser& baseParser::myParse() {
    count_ = 0;
    for (const LocalInterface& i : queried_) {
        if (count_ == kMost) {
            break;
        }
        if (i.ipv4.empty() || i.mac.empty()) {
            continue;
        }
        ipmac& slot = base_[static_cast<std::size_t>(count_++)];
        slot = ipmac{};
        slot.setIP(i.ipv4);
        slot.setMAC(i.mac);
        slot.setName(i.name);
        slot.setMask(i.mask);
    }
    return *this;
}

// Null for any index outside [0, count_), including every index after a parse that found nothing.
ipmac* baseParser::getBase(int index) {
    return index >= 0 && index < count_ ? &base_[static_cast<std::size_t>(index)] : nullptr;
}

std::string LocalHostName() {
    char name[256] = {};
    // Passing one byte less than the buffer leaves its last byte zero, so the text is terminated
    // even when gethostname truncates it.
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    std::string text(name);
    // With no '.', find gives npos and the whole name is kept; "mac.local" gives "mac".
    return text.substr(0, text.find('.'));
}

SystemVersion getSystemVersionMajor() {
    const appkit::SystemVersionNumbers v = appkit::GestaltSystemVersion();
    return SystemVersion{static_cast<unsigned>(v.major), static_cast<unsigned>(v.minor),
                         static_cast<unsigned>(v.bugFix)};
}
