// The adapter list, interface table and UDP endpoint table as the sandbox's host side has them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support/sandbox.h"
#include "win/ip_helper.h"
#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using test_support::kSandboxAdapters;

// Uses EXPECT rather than ASSERT so that it can return; on failure the test records the error but
// still gets a possibly empty buffer, and callers then fail on counts or lookups.
std::vector<win::IP_ADAPTER_INFO> ReadAdapters() {
    win::ULONG size = 0;
    EXPECT_EQ(win::GetAdaptersInfo(nullptr, &size), win::ERROR_BUFFER_OVERFLOW);
    std::vector<win::IP_ADAPTER_INFO> buffer(size / sizeof(win::IP_ADAPTER_INFO));
    EXPECT_EQ(win::GetAdaptersInfo(buffer.data(), &size), win::NO_ERROR);
    return buffer;
}

// A linear search by AdapterName; the pointer it returns points into list, is only valid while
// list lives, and is nullptr when no adapter has that name.
const win::IP_ADAPTER_INFO* Find(const std::vector<win::IP_ADAPTER_INFO>& list, const std::string& name) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const win::IP_ADAPTER_INFO& a) {
        return std::string(a.AdapterName.data()) == name;
    });
    return it == list.end() ? nullptr : &*it;
}

class LocalAdaptersTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_NETWORK_SANDBOX(); }
};

TEST_F(LocalAdaptersTest, TheAdapterListShowsBothAdaptersAndLoopback) {
    const auto list = ReadAdapters();
    // Exactly loopback plus the two sandbox adapters, with nothing else visible.
    ASSERT_EQ(list.size(), 3u) << "lo, h0, h1";
    const win::IP_ADAPTER_INFO* lo = Find(list, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->Type, win::MIB_IF_TYPE_LOOPBACK);
    // Loopback's hardware address reads as all zero bytes.
    EXPECT_TRUE(std::all_of(lo->Address.begin(), lo->Address.end(), [](win::BYTE b) { return b == 0; }));
    for (const auto& adapter : kSandboxAdapters) {
        SCOPED_TRACE(adapter.name);
        const win::IP_ADAPTER_INFO* a = Find(list, adapter.name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->Type, win::MIB_IF_TYPE_ETHERNET);
        EXPECT_EQ(a->AddressLength, 6u);
        // Compares the sandbox's host MAC with the leading bytes of the reported address.
        EXPECT_TRUE(std::equal(std::begin(adapter.hostMac), std::end(adapter.hostMac), a->Address.begin()));
        EXPECT_STREQ(a->IpAddressList.IpAddress.String.data(), adapter.hostIp);
        // Each sandbox adapter has a single address with a /24 mask, so its chain ends at the
        // first entry.
        EXPECT_STREQ(a->IpAddressList.IpMask.String.data(), "255.255.255.0");
        EXPECT_EQ(a->IpAddressList.Next, nullptr);
    }
}

TEST_F(LocalAdaptersTest, EachThreadSeesItsOwnNamespace) {
    std::vector<std::string> names;
    // The read runs inside RunInPeerNamespace, so the adapter list follows the calling thread's
    // namespace: the names come back as p0 and p1 rather than h0 and h1.
    test_support::RunInPeerNamespace([&] {
        for (const auto& a : ReadAdapters()) {
            names.emplace_back(a.AdapterName.data());
        }
    });
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "p0", "p1"}));
}

TEST_F(LocalAdaptersTest, TheInterfaceTableShowsBothAdaptersOperational) {
    win::ULONG size = 0;
    win::DWORD count = 0;
    // A null buffer is the size probe.
    ASSERT_EQ(win::GetIfTable(nullptr, &size, &count, 1), win::ERROR_INSUFFICIENT_BUFFER);
    std::vector<win::MIB_IFROW> rows(size / sizeof(win::MIB_IFROW));
    ASSERT_EQ(win::GetIfTable(rows.data(), &size, &count, 1), win::NO_ERROR);
    ASSERT_EQ(count, 3u);
    for (const auto& adapter : kSandboxAdapters) {
        SCOPED_TRACE(adapter.name);
        // Rows are matched by hardware address, since the row's name is not used here.
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const win::MIB_IFROW& r) {
            return std::equal(std::begin(adapter.hostMac), std::end(adapter.hostMac), r.bPhysAddr.begin());
        });
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(it->dwType, win::MIB_IF_TYPE_ETHERNET);
        EXPECT_EQ(it->dwOperStatus, win::MIB_IF_OPER_STATUS_OPERATIONAL);
        EXPECT_EQ(it->dwMtu, 1500u);
    }
}

TEST_F(LocalAdaptersTest, TheUdpTableListsBoundPortsInNetworkOrder) {
    const win_test::WinsockSession session;
    const win_test::OwnedSocket loopback(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in local = win_test::Ipv4("127.0.0.1", 5555);
    ASSERT_EQ(win::bind(loopback.get(), win_test::Addr(local), sizeof local), 0);
    const win_test::OwnedSocket adapter(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in h0 = win_test::Ipv4(kSandboxAdapters[0].hostIp, 7443);
    // Binding to h0's host address on 7443 is what makes this row the adapter's.
    ASSERT_EQ(win::bind(adapter.get(), win_test::Addr(h0), sizeof h0), 0);

    win::ULONG size = 0;
    win::DWORD count = 0;
    // Only these two sockets exist, so the probe asks for exactly two rows; it gives the same size
    // whether its last argument is 0 or 1.
    ASSERT_EQ(win::GetUdpTable(nullptr, &size, &count, 0), win::ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(size, 2 * sizeof(win::MIB_UDPROW));
    std::vector<win::MIB_UDPROW> rows(2);
    ASSERT_EQ(win::GetUdpTable(rows.data(), &size, &count, 1), win::NO_ERROR);
    ASSERT_EQ(count, 2u);
    // Sorted: the adapter socket holds the wildcard address (bound to its adapter), then loopback.
    EXPECT_EQ(rows[0].dwLocalAddr, 0u);
    // The port and address fields are in network byte order, so they are compared through htons
    // and inet_addr.
    EXPECT_EQ(rows[0].dwLocalPort, htons(7443));
    EXPECT_EQ(rows[1].dwLocalAddr, inet_addr("127.0.0.1"));
    EXPECT_EQ(rows[1].dwLocalPort, htons(5555));
}

}  // namespace
