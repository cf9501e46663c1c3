// The stand-ins against a real network stack, in the private sandbox: the interface list shows the sandbox's
// adapters, and adding or removing an address is reported on the kernel-event socket through rtnetlink.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iokit/kpi_interface.h"
#include "iokit/kpi_socket.h"
#include "loopback.h"
#include "test_support/sandbox.h"

namespace {

using iokit_test::Socket;

// Adds (or deletes) an IPv4 address on an adapter of the sandbox through rtnetlink, and waits for the
// system's acknowledgement.
bool ChangeAddress(bool add, const char* adapter, const char* address, unsigned char prefix) {
    // A raw NETLINK_ROUTE socket carries address requests to the kernel. Each call opens its own
    // socket and closes it before returning.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return false;
    }
    // 64 bytes is more than enough: a 16-byte nlmsghdr, an 8-byte ifaddrmsg, a 4-byte rtattr and a
    // 4-byte address make 32.
    std::array<std::uint8_t, 64> request{};
    const std::size_t header = NLMSG_ALIGN(sizeof(nlmsghdr));
    const std::size_t body = NLMSG_ALIGN(sizeof(ifaddrmsg));
    // The attribute's length covers its aligned header plus the 4-byte address. That is 8, already
    // a multiple of 4, so nlmsg_len needs no trailing padding.
    const std::size_t attribute = RTA_ALIGN(sizeof(rtattr)) + sizeof(in_addr_t);
    nlmsghdr nl{};
    nl.nlmsg_len = static_cast<std::uint32_t>(header + body + attribute);
    nl.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
    // NLM_F_ACK asks the kernel for a reply even on success, which the recv below waits for. On
    // add, CREATE|EXCL makes an address that is already present an error.
    nl.nlmsg_flags =
        static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0));
    nl.nlmsg_seq = 1;
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_prefixlen = prefix;
    info.ifa_index = ::if_nametoindex(adapter);
    rtattr local{};
    local.rta_len = static_cast<unsigned short>(attribute);
    local.rta_type = IFA_LOCAL;
    const in_addr_t value = inet_addr(address);
    // The four pieces are laid out at their aligned offsets: 0, 16, 24 and 28, 32 bytes in all.
    std::memcpy(request.data(), &nl, sizeof nl);
    std::memcpy(request.data() + header, &info, sizeof info);
    std::memcpy(request.data() + header + body, &local, sizeof local);
    std::memcpy(request.data() + header + body + RTA_ALIGN(sizeof(rtattr)), &value, sizeof value);
    // A short or failed send counts as failure, and the receive below is then skipped.
    bool ok = ::send(fd, request.data(), nl.nlmsg_len, 0) == static_cast<ssize_t>(nl.nlmsg_len);
    std::array<std::uint8_t, 512> answer{};
    const ssize_t n = ok ? ::recv(fd, answer.data(), answer.size(), 0) : -1;
    // The reply must hold at least a header and an nlmsgerr. Its error field is 0 for a successful
    // acknowledgement and a negative errno otherwise.
    if (n >= static_cast<ssize_t>(header + sizeof(nlmsgerr))) {
        nlmsgerr error{};
        std::memcpy(&error, answer.data() + header, sizeof error);
        ok = error.error == 0;
    } else {
        // A failed or short reply gives false, even if the send succeeded.
        ok = false;
    }
    ::close(fd);
    return ok;
}

// The next event on `so` for `address`, skipping others; bounded by the socket's receive time-out.
std::uint32_t NextEventFor(socket_t so, in_addr_t address) {
    // At most 16 records are examined. Events for other addresses are skipped, and 0 tells the
    // caller that no match was found.
    for (int i = 0; i < 16; ++i) {
        kern_event_msg event{};
        std::size_t got = 0;
        // A blocking receive: the SO_RCVTIMEO that the test sets bounds each call, so a missing
        // event ends in an error instead of a hang.
        const errno_t result = iokit_test::Receive(so, &event, sizeof event, 0, &got);
        if (result != 0) {
            ADD_FAILURE() << "receive failed: " << result;
            return 0;
        }
        // A record shorter than kern_event_msg is not read for its address.
        if (got == sizeof event && event.event_data[0] == address) {
            return event.event_code;
        }
    }
    return 0;
}

TEST(SandboxNetwork, AddressChangesAreReportedAsKernelEvents) {
    REQUIRE_NETWORK_SANDBOX();
    Socket so;
    ASSERT_EQ(sock_socket(PF_SYSTEM, SOCK_RAW, SYSPROTO_EVENT, nullptr, nullptr, so.out()), 0);
    // Only inet-subclass events reach the socket, so other kinds of events do not use up
    // NextEventFor's 16 tries.
    kev_request filter{KEV_VENDOR_APPLE, KEV_NETWORK_CLASS, KEV_INET_SUBCLASS};
    ASSERT_EQ(sock_ioctl(so.get(), SIOCSKEVFILT, &filter), 0);
    // Each receive on the socket gives up after 30 seconds.
    const timeval bound = iokit_test::Seconds(30);
    ASSERT_EQ(sock_setsockopt(so.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);

    const char* adapter = test_support::kSandboxAdapters[0].name;
    ASSERT_TRUE(ChangeAddress(true, adapter, "10.77.0.50", 24));
    EXPECT_EQ(NextEventFor(so.get(), inet_addr("10.77.0.50")), KEV_INET_NEW_ADDR);
    // The delete names the same address and prefix that were added above.
    ASSERT_TRUE(ChangeAddress(false, adapter, "10.77.0.50", 24));
    EXPECT_EQ(NextEventFor(so.get(), inet_addr("10.77.0.50")), KEV_INET_ADDR_DELETED);
}

TEST(SandboxNetwork, TheInterfaceListShowsTheSandboxAdapters) {
    REQUIRE_NETWORK_SANDBOX();
    ifnet_t* interfaces = nullptr;
    std::uint32_t count = 0;
    // The returned array must be released with ifnet_list_free once the loop has finished with it.
    ASSERT_EQ(ifnet_list_get(IFNET_FAMILY_ANY, &interfaces, &count), 0);
    std::vector<std::string> found;
    for (std::uint32_t i = 0; i < count; ++i) {
        ifaddr_t* addresses = nullptr;
        // The address list ends with a null entry and is freed per interface after the inner loop.
        ASSERT_EQ(ifnet_get_address_list(interfaces[i], &addresses), 0);
        for (ifaddr_t* a = addresses; *a != nullptr; ++a) {
            sockaddr_in address{};
            sockaddr_in netmask{};
            // Entries that are not IPv4, or whose address or netmask cannot be copied into a
            // sockaddr_in, are skipped. The short-circuit means the netmask is read only for IPv4
            // entries.
            if (ifaddr_address_family(*a) != AF_INET ||
                ifaddr_address(*a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ifaddr_netmask(*a, reinterpret_cast<sockaddr*>(&netmask), sizeof netmask) != 0) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            char mask[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            inet_ntop(AF_INET, &netmask.sin_addr, mask, sizeof mask);
            // Each entry is recorded as "name address/netmask", the form compared against below.
            found.push_back(std::string(ifnet_name(interfaces[i])) + " " + text + "/" + mask);
        }
        ifnet_free_address_list(addresses);
    }
    ifnet_list_free(interfaces);
    for (const auto& adapter : test_support::kSandboxAdapters) {
        // Each sandbox adapter must appear with its host IP and the mask 255.255.255.0. Other
        // interfaces in the list are ignored.
        const std::string expected = std::string(adapter.name) + " " + adapter.hostIp + "/255.255.255.0";
        EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end()) << expected;
    }
}

}  // namespace
