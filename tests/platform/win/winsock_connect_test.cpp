// Connecting toward the servers' side where nothing listens: a refused attempt is never reported writable.

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "test_support/sandbox.h"
#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using test_support::kSandboxAdapters;
using win_test::Addr;
using win_test::OwnedSocket;
using win_test::WinsockSession;

// The fixture runs only inside the network sandbox and keeps a Winsock session for each test.
// StartRefusedConnect makes a socket non-blocking and starts a connect to port 7305 on the first
// sandbox adapter's peer. SocketError reads the pending SO_ERROR, and reading it clears it. The
// tests show that a refused attempt never enters select's writable set: asking only for
// writability waits out the full limit, while adding the exception set reports the socket there. A
// blocking connect returns the refusal directly.
class ConnectTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_NETWORK_SANDBOX(); }

    // Starts a non-blocking connect to a peer port where nothing listens.
    void StartRefusedConnect(const OwnedSocket& s) {
        win::u_long on = 1;
        // With FIONBIO set, connect returns at once, and WSAEWOULDBLOCK means the attempt is in
        // progress, not failed.
        ASSERT_EQ(win::ioctlsocket(s.get(), FIONBIO, &on), 0);
        const sockaddr_in peer = win_test::Ipv4(kSandboxAdapters[0].peerIp, 7305);
        ASSERT_EQ(win::connect(s.get(), Addr(peer), sizeof peer), win::SOCKET_ERROR);
        ASSERT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    }

    int SocketError(const OwnedSocket& s) {
        // The value starts at -1, so a failed getsockopt that leaves it untouched is not mistaken
        // for no error.
        int error = -1;
        int len = sizeof error;
        EXPECT_EQ(win::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len), 0);
        return error;
    }

    WinsockSession session_;
};

TEST_F(ConnectTest, ARefusedConnectTimesOutWhenOnlyWritabilityIsAsked) {
    const OwnedSocket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    StartRefusedConnect(s);
    runtime::VirtualClock clock;
    clock.SetUiWaitGrace(200);
    win::fd_set writable;
    win::FdSet(s.get(), writable);
    const win::timeval limit{3, 0};
    const std::uint64_t start = runtime::NowMs();
    // Winsock ignores the first argument. A result of 0 means the limit passed without the socket
    // becoming writable.
    EXPECT_EQ(win::select(0, nullptr, &writable, nullptr, &limit), 0);
    // The limit of 3 seconds is 3000 ms, so at least that much time must have passed.
    EXPECT_GE(runtime::NowMs() - start, 3000u);
    EXPECT_EQ(SocketError(s), win::WSAECONNREFUSED);
    EXPECT_EQ(SocketError(s), 0) << "reading the error clears it";
}

TEST_F(ConnectTest, ARefusedConnectShowsInTheExceptionSet) {
    const OwnedSocket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    StartRefusedConnect(s);
    win::fd_set writable;
    win::FdSet(s.get(), writable);
    win::fd_set failed;
    win::FdSet(s.get(), failed);
    const win::timeval limit{30, 0};
    // Once the refusal is known, select returns 1 for the socket, which stays in the exception set
    // only. The 30-second limit just bounds the wait.
    EXPECT_EQ(win::select(0, nullptr, &writable, &failed, &limit), 1);
    EXPECT_EQ(writable.fd_count, 0u);
    EXPECT_TRUE(win::FdIsSet(s.get(), failed));
    EXPECT_EQ(SocketError(s), win::WSAECONNREFUSED);
}

TEST_F(ConnectTest, ABlockingConnectReportsTheRefusal) {
    const OwnedSocket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Without FIONBIO, connect blocks until the second adapter's peer refuses.
    const sockaddr_in peer = win_test::Ipv4(kSandboxAdapters[1].peerIp, 7305);
    EXPECT_EQ(win::connect(s.get(), Addr(peer), sizeof peer), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAECONNREFUSED);
}

}  // namespace
