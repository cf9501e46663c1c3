// The interfaces of the calling thread's network namespace, from getifaddrs (a netlink dump made in that
// namespace, unlike /sys, which shows the namespace it was mounted in).

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal.h"

namespace win::detail {

namespace {

// Answers only on wireless interfaces (the wireless extensions' name query).
constexpr unsigned long kWirelessNameQuery = 0x8B01;

// Lets a unique_ptr hand the whole getifaddrs list to freeifaddrs, so every return after
// getifaddrs succeeds frees it.
struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// One datagram socket is shared by all interface queries of a single read, and each ioctl on it
// names its interface in an ifreq. If socket() fails, fd_ stays negative and every Ask returns
// false, so links are still read, only without wireless detection or MTU.
class QuerySocket {
  public:
    QuerySocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~QuerySocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    QuerySocket(const QuerySocket&) = delete;
    QuerySocket& operator=(const QuerySocket&) = delete;

    // Returns false when the socket is missing, the ioctl fails, or the name is IFNAMSIZ
    // characters or longer. A name that long is refused rather than truncated, because ifr_name
    // also needs room for its terminating NUL.
    bool Ask(unsigned long request, const std::string& name, ifreq& answer) const {
        if (fd_ < 0 || name.size() >= IFNAMSIZ) {
            return false;
        }
        // Zeroing first supplies the NUL after the name, since memcpy copies only its characters.
        answer = ifreq{};
        std::memcpy(answer.ifr_name, name.data(), name.size());
        return ::ioctl(fd_, request, &answer) == 0;
    }

  private:
    int fd_;
};

// Maps a link-layer hardware type to a Windows interface type. Wireless cards report Ethernet
// framing, so ARPHRD_ETHER with wireless true gives IF_TYPE_IEEE80211 and with wireless false
// gives MIB_IF_TYPE_ETHERNET. Any type not listed gives MIB_IF_TYPE_OTHER.
UINT TypeOf(unsigned short hardwareType, bool wireless) {
    switch (hardwareType) {
        case ARPHRD_ETHER:
        case ARPHRD_EETHER:
            return wireless ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return IF_TYPE_IEEE80211;
        case ARPHRD_LOOPBACK:
            return MIB_IF_TYPE_LOOPBACK;
        case ARPHRD_PPP:
            return MIB_IF_TYPE_PPP;
        case ARPHRD_SLIP:
        case ARPHRD_CSLIP:
        case ARPHRD_SLIP6:
        case ARPHRD_CSLIP6:
            return MIB_IF_TYPE_SLIP;
        case ARPHRD_IEEE802:
        case ARPHRD_IEEE802_TR:
            return MIB_IF_TYPE_TOKENRING;
        case ARPHRD_FDDI:
            return MIB_IF_TYPE_FDDI;
        case ARPHRD_IEEE1394:
            return IF_TYPE_IEEE1394;
        case ARPHRD_INFINIBAND:
            return IF_TYPE_INFINIBAND;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_NONE:
            return IF_TYPE_TUNNEL;
        default:
            return MIB_IF_TYPE_OTHER;
    }
}

// An alias label ("eth0:1") belongs to its interface.
std::string BaseName(const char* label) {
    std::string name(label);
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(0, colon);
}

// Copies into a sockaddr_in instead of casting the pointer. A null pointer or a non-IPv4 family
// gives a value-initialized in_addr.
in_addr AddressOf(const sockaddr* sa) {
    in_addr a{};
    if (sa != nullptr && sa->sa_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, sa, sizeof sin);
        a = sin.sin_addr;
    }
    return a;
}

}  // namespace

// Makes one LocalLink for each AF_PACKET entry, then attaches each IPv4 entry to the link whose
// name matches the entry's base name. A failed getifaddrs gives an empty vector, and an IPv4 entry
// with no matching packet entry is dropped. The result is ordered by interface index, and the
// stable sort keeps list order for equal indices.
std::vector<LocalLink> ReadLocalLinks() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return {};
    }
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    const QuerySocket query;

    std::vector<LocalLink> links;
    for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
        // Only AF_PACKET entries describe the link itself, and entries with no address at all are
        // skipped.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        sockaddr_ll ll{};
        std::memcpy(&ll, ifa->ifa_addr, sizeof ll);
        LocalLink link;
        link.name = ifa->ifa_name;
        link.index = static_cast<unsigned>(ll.sll_ifindex);
        link.flags = ifa->ifa_flags;
        // sll_halen is clamped to the size of sll_addr, so a larger reported length cannot read
        // past the array.
        const std::size_t len = std::min<std::size_t>(ll.sll_halen, sizeof ll.sll_addr);
        link.hardwareAddress.assign(ll.sll_addr, ll.sll_addr + len);
        ifreq answer{};
        // Ask clears answer before each request, so the same ifreq serves both queries.
        const bool wireless = query.Ask(kWirelessNameQuery, link.name, answer);
        link.type = TypeOf(ll.sll_hatype, wireless);
        // If this query fails, the MTU keeps LocalLink's default.
        if (query.Ask(SIOCGIFMTU, link.name, answer)) {
            link.mtu = static_cast<unsigned>(answer.ifr_mtu);
        }
        links.push_back(std::move(link));
    }
    for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // Aliases such as "eth0:1" attach their address to "eth0".
        const std::string name = BaseName(ifa->ifa_name);
        const auto it =
            std::find_if(links.begin(), links.end(), [&](const LocalLink& l) { return l.name == name; });
        if (it == links.end()) {
            continue;
        }
        LocalLink::Ipv4 v4;
        v4.address = AddressOf(ifa->ifa_addr);
        v4.mask = AddressOf(ifa->ifa_netmask);
        // The broadcast address is read only on broadcast-capable interfaces; without
        // IFF_BROADCAST the field keeps its default.
        if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != nullptr) {
            v4.broadcast = AddressOf(ifa->ifa_broadaddr);
        }
        it->ipv4.push_back(v4);
    }
    std::stable_sort(links.begin(), links.end(),
                     [](const LocalLink& a, const LocalLink& b) { return a.index < b.index; });
    return links;
}

}  // namespace win::detail
