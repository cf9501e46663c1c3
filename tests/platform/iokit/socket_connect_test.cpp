// A connect reports how it really ended: a refused connect is never "connected", in either form the driver
// uses (waiting, or started with MSG_DONTWAIT and told through the socket's callback).

#include <atomic>
#include <ostream>

#include <gtest/gtest.h>

#include "iokit/kpi_socket.h"
#include "loopback.h"
#include "runtime/sync.h"

namespace {

using iokit_test::Socket;

// What the socket's callback saw.
struct Upcalls {
    // Set by every upcall, so the test can wait for the first one.
    runtime::Event called{true, false};
    std::atomic<int> count{0};
    // The fields are atomic because the upcall may run on a thread other than the test's.
    std::atomic<socket_t> socket{nullptr};
};

// The cookie is the Upcalls passed to sock_socket. The socket is stored and the count raised
// before the event is set, so a waiter that wakes sees both.
void RecordUpcall(socket_t so, void* cookie, int /*waitf*/) {
    auto* upcalls = static_cast<Upcalls*>(cookie);
    upcalls->socket = so;
    ++upcalls->count;
    upcalls->called.Set();
}

struct ConnectCase {
    const char* name;
    bool listening;  // the port is bound either way; only a listening one accepts
    int flags;
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class Connect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(Connect, ReportsTheOutcome) {
    const ConnectCase& c = GetParam();
    // A port that is bound but not listening refuses every connection, and no other program can take it
    // meanwhile.
    Socket target = iokit_test::Bound(SOCK_STREAM, c.listening);
    Upcalls upcalls;
    Socket client;
    ASSERT_EQ(sock_socket(PF_INET, SOCK_STREAM, IPPROTO_TCP, RecordUpcall, &upcalls, client.out()), 0);
    const sockaddr_in to = iokit_test::Loopback(iokit_test::PortOf(target.get()));

    // A waiting connect must return its final result here. With MSG_DONTWAIT it may return
    // EINPROGRESS, and the outcome then arrives through the upcall.
    errno_t result = sock_connect(client.get(), iokit_test::AsAddress(to), c.flags);
    if (result == EINPROGRESS) {
        ASSERT_NE(c.flags & MSG_DONTWAIT, 0) << "only a connect started with MSG_DONTWAIT may be in progress";
        ASSERT_TRUE(upcalls.called.Wait());
        // Exactly one upcall: a connect that ends must not notify twice.
        EXPECT_EQ(upcalls.count, 1);
        EXPECT_EQ(upcalls.socket.load(), client.get());
        // Reset to 0 first, so a connect that succeeded reports 0. Only an unconnected socket is
        // asked for SO_ERROR, which holds the reason it failed, such as ECONNREFUSED.
        result = 0;
        if (!sock_isconnected(client.get())) {
            int length = sizeof result;
            ASSERT_EQ(sock_getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &result, &length), 0);
        }
    }
    if (c.listening) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(sock_isconnected(client.get()));
        Socket accepted;
        // Accepting confirms that the listening side also sees the connection, not just the
        // client.
        EXPECT_EQ(sock_accept(target.get(), nullptr, 0, 0, nullptr, nullptr, accepted.out()), 0);
        EXPECT_TRUE(sock_isconnected(accepted.get()));
    } else {
        EXPECT_EQ(result, ECONNREFUSED);
        EXPECT_FALSE(sock_isconnected(client.get()));
        // A refused socket must behave as unconnected for sends too.
        EXPECT_EQ(iokit_test::Send(client.get(), "x", 1), EPIPE);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Connect,
                         ::testing::Values(ConnectCase{"RefusedWaiting", false, 0},
                                           ConnectCase{"RefusedDontWait", false, MSG_DONTWAIT},
                                           ConnectCase{"AcceptedWaiting", true, 0},
                                           ConnectCase{"AcceptedDontWait", true, MSG_DONTWAIT}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ConnectedSocket, IsNoLongerConnectedOnceThePeerResetsIt) {
    iokit_test::Pair pair = iokit_test::Connected();
    ASSERT_TRUE(sock_isconnected(pair.client.get()));
    // A linger of on with zero seconds makes close reset the connection instead of ending it
    // normally, so the client's receive reports ECONNRESET rather than end of stream.
    const linger abort_on_close{1, 0};
    ASSERT_EQ(
        sock_setsockopt(pair.server.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    pair.server.Close();
    char buffer[1];
    std::size_t got = 0;
    EXPECT_EQ(iokit_test::Receive(pair.client.get(), buffer, 1, 0, &got), ECONNRESET);
    EXPECT_FALSE(sock_isconnected(pair.client.get()));
}

TEST(ConnectedSocket, CarriesBytesBothWaysInOrder) {
    iokit_test::Pair pair = iokit_test::Connected();
    const std::string hello = "hello over loopback";
    ASSERT_EQ(iokit_test::Send(pair.client.get(), hello.data(), hello.size()), 0);
    std::string got(hello.size(), '\0');
    std::size_t n = 0;
    ASSERT_EQ(iokit_test::Receive(pair.server.get(), got.data(), got.size(), MSG_WAITALL, &n), 0);
    EXPECT_EQ(n, hello.size());
    EXPECT_EQ(got, hello);
    sockaddr_in peer{};
    // The server's view of its peer must be the loopback address the client connected from.
    ASSERT_EQ(sock_getpeername(pair.server.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(SocketCalls, RefuseAClosedHandle) {
    Socket so;
    ASSERT_EQ(sock_socket(PF_INET, SOCK_STREAM, 0, nullptr, nullptr, so.out()), 0);
    const socket_t stale = so.get();
    so.Close();
    // Each call below must fail on the stale handle, so the address never matters.
    const sockaddr_in to = iokit_test::Loopback(1);
    EXPECT_EQ(sock_connect(stale, iokit_test::AsAddress(to), 0), EBADF);
    EXPECT_EQ(iokit_test::Send(stale, "x", 1), EBADF);
    EXPECT_EQ(sock_shutdown(stale, SHUT_RDWR), EBADF);
    EXPECT_FALSE(sock_isconnected(stale));
    sock_close(stale);  // a second close does nothing
}

}  // namespace
