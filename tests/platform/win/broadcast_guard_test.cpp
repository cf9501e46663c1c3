// Outside the network sandbox a broadcast is refused before it is sent. The socket is bound to the loopback
// address, so that even a broadcast let through could only go out on the loopback interface.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "runtime/trace.h"
#include "test_support/sandbox.h"
#include "test_support/stderr_capture.h"
#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using win_test::Addr;
using win_test::BoundAddress;
using win_test::OwnedSocket;
using win_test::SetOption;
using win_test::WinsockSession;

TEST(BroadcastGuard, RefusesABroadcastOutsideTheSandbox) {
    if (test_support::InNetworkSandbox()) {
        GTEST_SKIP() << "this case is about running outside the sandbox";
    }
    const WinsockSession session;
    const OwnedSocket s(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const OwnedSocket receiver(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in loopback = win_test::Ipv4("127.0.0.1", 0);
    ASSERT_EQ(win::bind(s.get(), Addr(loopback), sizeof loopback), 0);
    ASSERT_EQ(win::bind(receiver.get(), Addr(loopback), sizeof loopback), 0);
    ASSERT_EQ(SetOption(s.get(), SO_BROADCAST, 1), 0);

    const runtime::TraceCapture trace;
    const test_support::StderrCapture err;
    const std::string text = "test_udp";
    const sockaddr_in broadcast = win_test::Ipv4("255.255.255.255", 7443);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(win::sendto(s.get(), text.data(), static_cast<int>(text.size()), 0, Addr(broadcast),
                              sizeof broadcast),
                  win::SOCKET_ERROR);
        EXPECT_EQ(win::WSAGetLastError(), win::WSAEACCES);
    }
    EXPECT_TRUE(trace.Contains("broadcast to 255.255.255.255:7443 refused"));
    // Without tracing the user still learns why nothing is found, once, and how to run it.
    EXPECT_EQ(err.LinesWith("broadcasts refused"), 1) << err.Text();
    EXPECT_EQ(err.LinesWith("tools/netsandbox"), 1) << err.Text();

    // A datagram to a single address is not a broadcast and goes.
    const sockaddr_in to = BoundAddress(receiver.get());
    EXPECT_EQ(win::sendto(s.get(), text.data(), static_cast<int>(text.size()), 0, Addr(to), sizeof to),
              static_cast<int>(text.size()));
    std::array<char, 16> buffer{};
    EXPECT_EQ(win::recv(receiver.get(), buffer.data(), buffer.size(), 0), static_cast<int>(text.size()));
}

}  // namespace
