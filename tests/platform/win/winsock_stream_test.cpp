// Stream sockets on loopback: listen, accept, connect, and what an accepted socket takes over from its
// listener.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using win_test::Addr;
using win_test::BoundAddress;
using win_test::OwnedSocket;
using win_test::SetOption;
using win_test::WinsockSession;

// The listener is bound to loopback port 0 and listens with a backlog of 5. Its receive time-out
// of 1000 ms is what the first test expects an accepted socket to take over.
class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const sockaddr_in local = win_test::Ipv4("127.0.0.1", 0);
        ASSERT_EQ(win::bind(listener_.get(), Addr(local), sizeof local), 0);
        ASSERT_EQ(win::listen(listener_.get(), 5), 0);
        ASSERT_EQ(SetOption(listener_.get(), SO_RCVTIMEO, win::DWORD{1000}), 0);
    }

    WinsockSession session_;
    OwnedSocket listener_{AF_INET, SOCK_STREAM, IPPROTO_TCP};
};

TEST_F(StreamTest, BlockingConnectAcceptAndExchange) {
    const OwnedSocket client(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in server = BoundAddress(listener_.get());
    // The blocking connect returns 0 before any accept, because the listener's backlog queues the
    // connection.
    ASSERT_EQ(win::connect(client.get(), Addr(server), sizeof server), 0);

    sockaddr_in peer{};
    int peerlen = sizeof peer;
    // OwnedSocket takes accept's handle, so it is closed when the test ends.
    const OwnedSocket accepted(win::accept(listener_.get(), Addr(peer), &peerlen));
    ASSERT_NE(accepted.get(), win::INVALID_SOCKET);
    // accept fills peer with the client's address; its port matches the one the client was given.
    EXPECT_EQ(peer.sin_port, BoundAddress(client.get()).sin_port);

    win::DWORD timeout = 0;
    int len = sizeof timeout;
    ASSERT_EQ(
        win::getsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &len), 0);
    EXPECT_EQ(timeout, 1000u) << "taken over from the listener";

    const std::string text(9, 't');
    ASSERT_EQ(win::send(client.get(), text.data(), static_cast<int>(text.size()), 0), 9);
    std::array<char, 64> buffer{};
    ASSERT_EQ(win::recv(accepted.get(), buffer.data(), buffer.size(), 0), 9);
    EXPECT_EQ(std::string(buffer.data()), text);

    ASSERT_EQ(win::closesocket(client.get()), 0);
    // After the client closes, recv on the accepted side returns 0, an orderly end of stream
    // rather than an error.
    EXPECT_EQ(win::recv(accepted.get(), buffer.data(), buffer.size(), 0), 0) << "end of the stream";
}

TEST_F(StreamTest, NonBlockingConnectBecomesWritable) {
    const OwnedSocket client(AF_INET, SOCK_STREAM, 0);
    win::u_long on = 1;
    ASSERT_EQ(win::ioctlsocket(client.get(), FIONBIO, &on), 0);
    const sockaddr_in server = BoundAddress(listener_.get());
    // On loopback, a non-blocking connect may finish at once (rc 0) or report WSAEWOULDBLOCK. Both
    // lead to the same select.
    const int rc = win::connect(client.get(), Addr(server), sizeof server);
    if (rc == win::SOCKET_ERROR) {
        ASSERT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    }
    win::fd_set writable;
    win::FdSet(client.get(), writable);
    win::fd_set failed;
    win::FdSet(client.get(), failed);
    const win::timeval limit{10, 0};
    // nfds is passed as 0. select returns the number of ready sockets: 1 here, the client in the
    // writable set. The failed set comes back empty.
    ASSERT_EQ(win::select(0, nullptr, &writable, &failed, &limit), 1);
    EXPECT_TRUE(win::FdIsSet(client.get(), writable));
    EXPECT_EQ(failed.fd_count, 0u);

    // The connection is accepted; once the listener is non-blocking, an accept with nobody waiting returns at
    // once.
    const OwnedSocket accepted(win::accept(listener_.get(), nullptr, nullptr));
    ASSERT_NE(accepted.get(), win::INVALID_SOCKET);
    // The listener is made non-blocking only after the blocking accept has taken the queued
    // connection.
    ASSERT_EQ(win::ioctlsocket(listener_.get(), FIONBIO, &on), 0);
    EXPECT_EQ(win::accept(listener_.get(), nullptr, nullptr), win::INVALID_SOCKET);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
}

// Sockets 1 to 70 are each added twice. Duplicates are ignored and additions past kFdSetSize are
// dropped, so 1 to 64 are kept and 65 to 70 are not. Removing 10 leaves 63, and FdZero empties the
// set.
TEST(FdSetHelpers, KeepEachSocketOnceAndAtMostSixtyFour) {
    win::fd_set set;
    for (win::SOCKET s = 1; s <= 70; ++s) {
        win::FdSet(s, set);
        win::FdSet(s, set);
    }
    EXPECT_EQ(set.fd_count, win::kFdSetSize);
    EXPECT_TRUE(win::FdIsSet(64, set));
    EXPECT_FALSE(win::FdIsSet(65, set));
    win::FdClr(10, set);
    EXPECT_FALSE(win::FdIsSet(10, set));
    EXPECT_TRUE(win::FdIsSet(11, set));
    EXPECT_EQ(set.fd_count, win::kFdSetSize - 1);
    win::FdZero(set);
    EXPECT_FALSE(win::FdIsSet(1, set));
}

}  // namespace
