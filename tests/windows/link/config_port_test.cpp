// The TCP connection to a server's configuration port 7305.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "link/network.h"
#include "link_state.h"
#include "peer_udp.h"
#include "runtime/clock.h"
#include "test_support/sandbox.h"
#include "win/sockets.h"

namespace {

using link_test::LinkSandboxTest;

// A listening socket of plain calls on the servers' side.
class PeerListener {
  public:
    // The socket is made inside the peer namespace, so it binds an address on the servers' side;
    // listening_ stays false if socket, bind or listen fails, and the && chain stops at the first
    // failure.
    PeerListener(const std::string& address, std::uint16_t port) {
        test_support::RunInPeerNamespace([&] {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in local = link_test::Endpoint(address, port);
            listening_ = fd_ >= 0 &&
                         ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                         ::listen(fd_, 1) == 0;
        });
    }
    ~PeerListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted because two copies would close the same descriptor twice.
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;
    bool listening() const { return listening_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool listening_ = false;
};

using ConfigPortTest = LinkSandboxTest;

// After NetInit alone, without OpenBroadcastSockets, the network is not ready and the connect
// returns -1 without an attempt.
TEST_F(ConfigPortTest, RefusedWhileTheNetworkIsNotReady) {
    NetInit();
    EXPECT_EQ(ConnectConfigPort(test_support::kSandboxAdapters[0].peerIp, 5), -1);
}

TEST_F(ConfigPortTest, APortWhereNothingListens) {
    ASSERT_TRUE(OpenBroadcastSockets());
    runtime::VirtualClock clock;
    clock.SetUiWaitGrace(200);
    const int result = ConnectConfigPort(test_support::kSandboxAdapters[0].peerIp, 5);
    // -8 is the timeout result, as the next test shows; -7 is accepted here as well.
    EXPECT_TRUE(result == -7 || result == -8) << result;
}

TEST_F(ConfigPortTest, AnAddressThatNeverAnswersTimesOutOnTheClock) {
    ASSERT_TRUE(OpenBroadcastSockets());
    runtime::VirtualClock clock;
    clock.SetUiWaitGrace(200);
    // With a timeout argument of 5, at least 5000 ms pass on the clock before -8 comes back, so
    // the argument counts seconds.
    const std::uint64_t start = runtime::NowMs();
    EXPECT_EQ(ConnectConfigPort("10.77.0.99", 5), -8);
    EXPECT_GE(runtime::NowMs() - start, 5000u);
}

TEST_F(ConfigPortTest, ConnectsToAListeningServer) {
    const PeerListener server("10.77.0.10", 7305);
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(OpenBroadcastSockets());

    const int result = ConnectConfigPort("10.77.0.10", 2);
    // A positive result is the connected socket's handle.
    ASSERT_GT(result, 0);
    const auto s = static_cast<win::SOCKET>(result);
    win::DWORD timeout = 0;
    int len = sizeof timeout;
    ASSERT_EQ(win::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &len), 0);
    // The returned socket carries a 1000 ms receive timeout, whatever timeout was given to the
    // connect.
    EXPECT_EQ(timeout, 1000u);

    // Blocking again: the send completes and the server reads it.
    const std::string hello = "hello";
    EXPECT_EQ(win::send(s, hello.data(), static_cast<int>(hello.size()), 0), static_cast<int>(hello.size()));
    // The send above already completed before this accept, since the connection waits in the
    // listen backlog of one.
    const int accepted = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    std::array<char, 16> buffer{};
    EXPECT_EQ(::recv(accepted, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(hello.size()));
    // The buffer starts zeroed and holds 16 bytes, so the 5 bytes received end in a NUL and read
    // as a string.
    EXPECT_EQ(std::string(buffer.data()), hello);
    ::close(accepted);
    win::closesocket(s);
}

}  // namespace
