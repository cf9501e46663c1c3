// The adapter sockets fill slots 0..macn-1 of the socket table and nothing after them, on loopback addresses
// (no datagram is sent).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/network.h"
#include "link_state.h"
#include "win/sockets.h"
#include "win/test_hooks.h"

namespace {

using link_test::LinkStateTest;

std::vector<win::testing::FixtureAdapter> LoopbackAdapters(int count) {
    std::vector<win::testing::FixtureAdapter> adapters;
    for (int n = 0; n < count; ++n) {
        win::testing::FixtureAdapter a;
        a.name = "eth" + std::to_string(n);
        a.address = {0x02, 0, 0, 0, 0, static_cast<win::BYTE>(n + 1)};
        a.addresses = {"127.0.0.1"};
        adapters.push_back(a);
    }
    return adapters;
}

using AdapterSlotsTest = LinkStateTest;

// With twelve adapters, ten are recorded. Reopening with a TCP socket already in slot 10 must fill
// slots 0..9, leave slot 10 as it is and leave 11..29 empty.
TEST_F(AdapterSlotsTest, TwelveAdaptersNeverReachTheConfigurationSlot) {
    const win::testing::ScopedAdapters fixture(LoopbackAdapters(12));
    NetInit();
    // A configuration window holds its TCP socket in slot 10 while the sockets are reopened.
    const win::SOCKET config = win::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(config, win::INVALID_SOCKET);
    SocketTable[kConfigSocketSlot] = config;

    // Opened with true, every bind address comes out with port 0, unlike the opening with false in
    // the sandbox tests, which binds 7443.
    ASSERT_TRUE(OpenSocket(true));
    EXPECT_TRUE(bNetReady);
    win::SOCKET highest = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_NE(SocketTable[i], 0u) << i;
        highest = std::max<win::SOCKET>(highest, SocketTable[i]);
        EXPECT_EQ(ntohl(BroadcastAddrTable[i].sin_addr.s_addr), INADDR_BROADCAST);
        EXPECT_EQ(ntohs(BroadcastAddrTable[i].sin_port), 7443);
        EXPECT_EQ(BindAddrTable[i].sin_port, 0) << "ephemeral";
    }
    EXPECT_EQ(SocketTable[kConfigSocketSlot], config);
    for (std::size_t i = 11; i < 30; ++i) {
        EXPECT_EQ(SocketTable[i], 0u) << i;
    }
    EXPECT_EQ(BindAddrTable[10].sin_family, 0) << "no bind address beyond the tenth adapter";
    // sk_max is the highest of the ten adapter sockets; the configuration socket in slot 10 is not
    // counted.
    EXPECT_EQ(sk_max, highest);
}

// CloseAllSockets closes and zeroes every slot, the configuration slot included. It clears the
// ready state and sk_max but leaves CurrentSocketIndex as it was.
TEST_F(AdapterSlotsTest, CloseAllSocketsEmptiesTheTableAndClearsTheReadyState) {
    const win::testing::ScopedAdapters fixture(LoopbackAdapters(2));
    NetInit();
    ASSERT_TRUE(OpenSocket(true));
    const win::SOCKET first = SocketTable[0];
    SocketTable[kConfigSocketSlot] = win::socket(AF_INET, SOCK_STREAM, 0);
    CurrentSocketIndex = 10;

    CloseAllSockets();
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(SocketTable[i], 0u) << i;
    }
    EXPECT_FALSE(bNetReady);
    EXPECT_EQ(sk_max, 0u) << "nothing may wait on descriptors that are closed";
    EXPECT_EQ(CurrentSocketIndex, 10u);
    EXPECT_EQ(win::closesocket(first), win::SOCKET_ERROR) << "closed already";

    // A second call finds every slot empty and changes nothing.
    CloseAllSockets();  // on an empty table: nothing to do
    EXPECT_EQ(sk_max, 0u);
}

TEST_F(AdapterSlotsTest, NothingToOpenWithoutAdapters) {
    const win::testing::ScopedAdapters fixture({});
    NetInit();
    // A nonzero start value shows that OpenSocket resets sk_max even when it has no adapter to
    // open.
    sk_max = 77;
    EXPECT_FALSE(OpenSocket(false));
    EXPECT_EQ(sk_max, 0u);
    EXPECT_FALSE(bNetReady);
}

}  // namespace
