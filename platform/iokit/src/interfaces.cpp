/*
 * Implements the interface-list calls over a snapshot taken on each request. The snapshot comes
 * from a test fixture when one is set, otherwise from getifaddrs. Every array handed out is owned
 * by State under the pointer the caller holds, until the matching free call erases it. An address
 * list can only be made for an interface in a list that is still held. It shares ownership of that
 * interface, so freeing the interface list first does not leave the addresses dangling.
 * ScopedInterfaces installs a fixture for its lifetime and restores the previous one afterwards.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "iokit/kpi_interface.h"
#include "iokit/testing.h"

struct iokit_ifaddr {
    // Both fields hold an IPv4 or IPv6 socket address; `netmask` always carries the same family as
    // `address`.
    sockaddr_storage address{};
    sockaddr_storage netmask{};
};

struct iokit_ifnet {
    std::string name;
    std::vector<std::unique_ptr<iokit_ifaddr>> addresses;
};

namespace {

// Every list handed out and not yet given back, by the array the caller holds. An address list keeps its
// interface alive, so the two kinds of list can be given back in any order.
struct InterfaceList {
    std::vector<std::shared_ptr<iokit_ifnet>> interfaces;
    // The array has one slot more than there are interfaces, and value-initialisation leaves that
    // last slot null: three interfaces give four slots, the fourth being nullptr.
    std::unique_ptr<ifnet_t[]> array;
};
struct AddressList {
    std::shared_ptr<iokit_ifnet> owner;
    std::unique_ptr<ifaddr_t[]> array;
};

struct State {
    std::mutex mu;
    std::map<ifnet_t*, InterfaceList> interface_lists;
    std::map<ifaddr_t*, AddressList> address_lists;
    // When set, listings come from this fixture instead of the system.
    std::optional<std::vector<iokit::testing::FixtureInterface>> fixture;
};

State& Lists() {
    static State& state = *new State;
    return state;
}

std::unique_ptr<iokit_ifaddr> FromFixture(const iokit::testing::FixtureAddress& fixture) {
    auto entry = std::make_unique<iokit_ifaddr>();
    const int family = fixture.address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const auto fill = [family](const std::string& text, sockaddr_storage& out) {
        if (family == AF_INET) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            ::inet_pton(AF_INET, text.c_str(), &in.sin_addr);
            std::memcpy(&out, &in, sizeof in);
        } else {
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
            std::memcpy(&out, &in6, sizeof in6);
        }
    };
    fill(fixture.address, entry->address);
    fill(fixture.netmask, entry->netmask);
    return entry;
}

std::vector<std::shared_ptr<iokit_ifnet>> TakeSnapshot(
    const std::optional<std::vector<iokit::testing::FixtureInterface>>& fixture) {
    std::vector<std::shared_ptr<iokit_ifnet>> interfaces;
    // The fixture is used exactly as given, including interfaces with no addresses.
    if (fixture) {
        for (const auto& f : *fixture) {
            auto ifp = std::make_shared<iokit_ifnet>();
            ifp->name = f.name;
            for (const auto& a : f.addresses) {
                ifp->addresses.push_back(FromFixture(a));
            }
            interfaces.push_back(std::move(ifp));
        }
        return interfaces;
    }
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        // If the system listing fails, an empty list is returned rather than an error.
        return interfaces;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> keep(all, &::freeifaddrs);
    for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        // getifaddrs yields one entry per address, so entries are grouped by interface name in the
        // order names first appear. An interface seen with no address still gets listed.
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [a](const auto& ifp) { return ifp->name == a->ifa_name; });
        if (it == interfaces.end()) {
            auto ifp = std::make_shared<iokit_ifnet>();
            ifp->name = a->ifa_name;
            interfaces.push_back(std::move(ifp));
            it = interfaces.end() - 1;
        }
        if (a->ifa_addr == nullptr) {
            continue;
        }
        const sa_family_t family = a->ifa_addr->sa_family;
        // The size is computed before the family check, but it is only used for AF_INET (16 bytes)
        // or AF_INET6 (28 bytes), because other families are skipped below.
        const std::size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        auto entry = std::make_unique<iokit_ifaddr>();
        std::memcpy(&entry->address, a->ifa_addr, size);
        if (a->ifa_netmask != nullptr) {
            std::memcpy(&entry->netmask, a->ifa_netmask, size);
        }
        // The netmask's family is forced to the address's family. CopyAddress then picks the right
        // length even when the netmask was missing and left zeroed.
        entry->netmask.ss_family = family;
        (*it)->addresses.push_back(std::move(entry));
    }
    return interfaces;
}

errno_t CopyAddress(const sockaddr_storage& from, sockaddr* out, std::uint32_t size) {
    if (out == nullptr) {
        return EINVAL;
    }
    // Any family other than AF_INET is copied with the IPv6 length. A 16-byte buffer for an IPv6
    // address gets EMSGSIZE, because 28 bytes are needed.
    const std::size_t length = from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (size < length) {
        return EMSGSIZE;
    }
    std::memcpy(out, &from, length);
    return 0;
}

}  // namespace

errno_t ifnet_list_get(ifnet_family_t family, ifnet_t** interfaces, std::uint32_t* count) {
    if (interfaces == nullptr || count == nullptr) {
        return EINVAL;
    }
    *interfaces = nullptr;
    *count = 0;
    if (family != IFNET_FAMILY_ANY) {
        return EINVAL;
    }
    State& s = Lists();
    std::optional<std::vector<iokit::testing::FixtureInterface>> fixture;
    {
        std::lock_guard lock(s.mu);
        // The fixture is copied under the lock and the snapshot is taken outside it, so getifaddrs
        // never runs while State is locked.
        fixture = s.fixture;
    }
    InterfaceList list;
    list.interfaces = TakeSnapshot(fixture);
    list.array = std::make_unique<ifnet_t[]>(list.interfaces.size() + 1);
    for (std::size_t i = 0; i < list.interfaces.size(); ++i) {
        list.array[i] = list.interfaces[i].get();
    }
    *interfaces = list.array.get();
    *count = static_cast<std::uint32_t>(list.interfaces.size());
    std::lock_guard lock(s.mu);
    s.interface_lists.emplace(*interfaces, std::move(list));
    return 0;
}

void ifnet_list_free(ifnet_t* interfaces) {
    State& s = Lists();
    std::lock_guard lock(s.mu);
    // Freeing a pointer that is not held, including nullptr, does nothing.
    s.interface_lists.erase(interfaces);
}

errno_t ifnet_get_address_list(ifnet_t interface, ifaddr_t** addresses) {
    if (interface == nullptr || addresses == nullptr) {
        return EINVAL;
    }
    State& s = Lists();
    std::lock_guard lock(s.mu);
    std::shared_ptr<iokit_ifnet> owner;
    // Every held list is searched, because an interface handle is only valid while some list that
    // contains it is held.
    for (const auto& [array, list] : s.interface_lists) {
        for (const auto& ifp : list.interfaces) {
            if (ifp.get() == interface) {
                owner = ifp;
            }
        }
    }
    if (owner == nullptr) {
        return EINVAL;  // not from a list that is still held
    }
    AddressList list;
    // This array also ends in a null slot, one past the last address.
    list.array = std::make_unique<ifaddr_t[]>(owner->addresses.size() + 1);
    for (std::size_t i = 0; i < owner->addresses.size(); ++i) {
        list.array[i] = owner->addresses[i].get();
    }
    // Sharing the interface keeps its addresses alive after its list is freed.
    list.owner = std::move(owner);
    *addresses = list.array.get();
    s.address_lists.emplace(*addresses, std::move(list));
    return 0;
}

void ifnet_free_address_list(ifaddr_t* addresses) {
    State& s = Lists();
    std::lock_guard lock(s.mu);
    s.address_lists.erase(addresses);
}

const char* ifnet_name(ifnet_t interface) {
    // A null interface yields an empty name rather than a failure.
    return interface != nullptr ? interface->name.c_str() : "";
}

sa_family_t ifaddr_address_family(ifaddr_t ifaddr) {
    return ifaddr != nullptr ? ifaddr->address.ss_family : AF_UNSPEC;
}

errno_t ifaddr_address(ifaddr_t ifaddr, sockaddr* out_addr, std::uint32_t addr_size) {
    return ifaddr != nullptr ? CopyAddress(ifaddr->address, out_addr, addr_size) : EINVAL;
}

errno_t ifaddr_netmask(ifaddr_t ifaddr, sockaddr* out_addr, std::uint32_t addr_size) {
    return ifaddr != nullptr ? CopyAddress(ifaddr->netmask, out_addr, addr_size) : EINVAL;
}

namespace iokit::testing {

ScopedInterfaces::ScopedInterfaces(std::vector<FixtureInterface> interfaces) {
    State& s = Lists();
    std::lock_guard lock(s.mu);
    // The previous fixture is saved so nested scopes restore correctly. Lists already handed out
    // keep their own snapshot either way.
    previous_ = s.fixture;
    s.fixture = std::move(interfaces);
}

ScopedInterfaces::~ScopedInterfaces() {
    State& s = Lists();
    std::lock_guard lock(s.mu);
    s.fixture = previous_;
}

}  // namespace iokit::testing
