// The interface and address lists, walked the way the driver builds its local address table.

#include <arpa/inet.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iokit/kpi_interface.h"
#include "iokit/testing.h"

namespace {

using iokit::testing::FixtureInterface;
using iokit::testing::ScopedInterfaces;

// One IPv4 address and its mask as text, with its interface's name. The defaulted comparison lets
// a whole list be checked with one EXPECT_EQ.
struct Entry {
    std::string interface;
    std::string address;
    std::string netmask;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.interface << " " << e.address << "/" << e.netmask;
}

// Gives the dotted IPv4 form in a buffer of INET_ADDRSTRLEN bytes, which starts zeroed.
std::string Text(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// Every IPv4 address with its netmask, in the order found; both kinds of list are given back, the
// interface list first.
std::vector<Entry> Ipv4Addresses() {
    ifnet_t* interfaces = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(ifnet_list_get(IFNET_FAMILY_ANY, &interfaces, &count), 0);
    // Address lists are only freed after the interface list, so each one is kept here until then.
    std::vector<ifaddr_t*> address_lists;
    std::vector<Entry> found;
    for (std::uint32_t i = 0; i < count; ++i) {
        ifaddr_t* addresses = nullptr;
        EXPECT_EQ(ifnet_get_address_list(interfaces[i], &addresses), 0);
        address_lists.push_back(addresses);
        // An address list ends with a null entry.
        for (ifaddr_t* a = addresses; *a != nullptr; ++a) {
            // Only IPv4 entries are kept, so the fixture's IPv6 addresses never show up in the
            // result.
            if (ifaddr_address_family(*a) != AF_INET) {
                continue;
            }
            sockaddr_in address{};
            sockaddr_in netmask{};
            EXPECT_EQ(ifaddr_address(*a, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(ifaddr_netmask(*a, reinterpret_cast<sockaddr*>(&netmask), sizeof netmask), 0);
            found.push_back({ifnet_name(interfaces[i]), Text(address), Text(netmask)});
        }
    }
    // The interface array holds count handles followed by a null one.
    EXPECT_EQ(interfaces[count], nullptr);
    ifnet_list_free(interfaces);
    for (ifaddr_t* list : address_lists) {
        ifnet_free_address_list(list);  // still valid after the interface list went
    }
    return found;
}

TEST(InterfaceList, ListsTheIpv4AddressesInOrderWithTheirMasks) {
    // lo and eth0 mix IPv6 with IPv4, wlan0 has two IPv4 addresses and down0 has none. The
    // expected list therefore checks the filtering, the order within one interface, and an
    // interface that adds nothing.
    const ScopedInterfaces fixture({
        FixtureInterface{"lo",
                         {{"127.0.0.1", "255.0.0.0"}, {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
        FixtureInterface{"eth0", {{"fe80::1", "ffff:ffff:ffff:ffff::"}, {"10.0.0.5", "255.0.0.0"}}},
        FixtureInterface{"wlan0", {{"192.168.1.7", "255.255.255.0"}, {"192.168.1.8", "255.255.255.0"}}},
        FixtureInterface{"down0", {}},
    });
    EXPECT_EQ(Ipv4Addresses(), (std::vector<Entry>{{"lo", "127.0.0.1", "255.0.0.0"},
                                                   {"eth0", "10.0.0.5", "255.0.0.0"},
                                                   {"wlan0", "192.168.1.7", "255.255.255.0"},
                                                   {"wlan0", "192.168.1.8", "255.255.255.0"}}));
}

TEST(InterfaceList, EndsTheFixtureWithItsScope) {
    {
        // With an empty fixture the list functions see no interfaces at all.
        const ScopedInterfaces none({});
        EXPECT_TRUE(Ipv4Addresses().empty());
    }
    // Every real system has at least its loopback address.
    const std::vector<Entry> real = Ipv4Addresses();
    EXPECT_NE(std::find_if(real.begin(), real.end(), [](const Entry& e) { return e.address == "127.0.0.1"; }),
              real.end());
}

TEST(InterfaceList, ACopyIntoTooSmallASpaceIsRefused) {
    // The only address is IPv6, and its sockaddr_in6 is larger than the sockaddr_in offered first.
    const ScopedInterfaces fixture({FixtureInterface{"eth0", {{"fe80::1", "ffff:ffff:ffff:ffff::"}}}});
    ifnet_t* interfaces = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(ifnet_list_get(IFNET_FAMILY_ANY, &interfaces, &count), 0);
    ASSERT_EQ(count, 1u);
    ifaddr_t* addresses = nullptr;
    ASSERT_EQ(ifnet_get_address_list(interfaces[0], &addresses), 0);
    ASSERT_NE(addresses[0], nullptr);
    sockaddr_in too_small{};
    // A space smaller than the address is answered with EMSGSIZE.
    EXPECT_EQ(ifaddr_address(addresses[0], reinterpret_cast<sockaddr*>(&too_small), sizeof too_small),
              EMSGSIZE);
    sockaddr_in6 fits{};
    // The same call with a sockaddr_in6 succeeds and writes the AF_INET6 family.
    EXPECT_EQ(ifaddr_address(addresses[0], reinterpret_cast<sockaddr*>(&fits), sizeof fits), 0);
    EXPECT_EQ(fits.sin6_family, AF_INET6);
    ifnet_free_address_list(addresses);
    ifnet_list_free(interfaces);
}

// This runs against the system's own interfaces and needs at least one. A handle kept past
// ifnet_list_free is answered with EINVAL, so no handle is usable after its list is gone.
TEST(InterfaceList, AnInterfaceOfAListGivenBackHasNoAddresses) {
    ifnet_t* interfaces = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(ifnet_list_get(IFNET_FAMILY_ANY, &interfaces, &count), 0);
    ASSERT_GT(count, 0u);
    const ifnet_t stale = interfaces[0];
    ifnet_list_free(interfaces);
    ifaddr_t* addresses = nullptr;
    EXPECT_EQ(ifnet_get_address_list(stale, &addresses), EINVAL);
}

}  // namespace
