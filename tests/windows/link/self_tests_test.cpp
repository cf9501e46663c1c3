// The start-up self-tests of UDP port 7443 and TCP port 7305.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/network.h"
#include "link_state.h"
#include "peer_udp.h"
#include "runtime/trace.h"
#include "win/sockets.h"
#include "win/test_hooks.h"

namespace {

using link_test::LinkSandboxTest;

using SelfTestsTest = LinkSandboxTest;

// OpenSocket has to come before both checks, and the trace capture is created only after that
// setup has run.
TEST_F(SelfTestsTest, BothPassInTheSandbox) {
    NetInit();
    ASSERT_TRUE(OpenSocket(false));
    const runtime::TraceCapture trace;
    EXPECT_TRUE(CheckUDPSocket());
    EXPECT_TRUE(trace.Contains("CheckUDPSocket() : 10.77.0.1:7443 : test_udp"));
    EXPECT_TRUE(CheckTCPSocket());
    EXPECT_TRUE(trace.Contains("CheckTCPSocket() : 10.77.0.1:"));
    // Listener, client and accepted socket are closed: port 7305 can be listened on again.
    const int listener = OpenTcpListener();
    // A positive descriptor shows that port 7305 is free again. Closing it leaves the port free
    // for later tests.
    EXPECT_GT(listener, 0);
    win::closesocket(static_cast<win::SOCKET>(listener));
}

TEST_F(SelfTestsTest, AFailedSendIsAFailure) {
    NetInit();
    ASSERT_TRUE(OpenSocket(false));
    const runtime::TraceCapture trace;
    // While `failure` is in scope, both the UDP sendto and the TCP send are expected to fail with
    // WSAENETDOWN, and each check must trace that error.
    const win::testing::ScopedSendFailure failure(win::WSAENETDOWN);
    EXPECT_FALSE(CheckUDPSocket());
    EXPECT_TRUE(trace.Contains("CheckUDPSocket() : sendto : call failed ! 10050 WSAENETDOWN"));
    EXPECT_FALSE(CheckTCPSocket());
    EXPECT_TRUE(trace.Contains("CheckTCPSocket() : send : call failed ! 10050 WSAENETDOWN"));
}

// NetInit is called here without OpenSocket, so neither check has a socket to work with.
TEST_F(SelfTestsTest, NothingToTestWithoutOpenSockets) {
    NetInit();
    EXPECT_FALSE(CheckUDPSocket()) << "slot 0 is empty: the send fails";
    EXPECT_FALSE(CheckTCPSocket()) << "the listener refuses while the network is not ready";
}

TEST_F(SelfTestsTest, TcpTestFailsWhenAnotherProgramListensOn7305) {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    const sockaddr_in any = link_test::Endpoint("0.0.0.0", 7305);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    NetInit();
    ASSERT_TRUE(OpenSocket(false));
    EXPECT_EQ(OpenTcpListener(), -6);
    EXPECT_FALSE(CheckTCPSocket());
    ::close(other);
}

}  // namespace
