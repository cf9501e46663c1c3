// Datagram sockets on loopback: options, exchange, short buffers, non-blocking and timed receives.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "runtime/clock.h"
#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using win_test::Addr;
using win_test::BoundAddress;
using win_test::OwnedSocket;
using win_test::SetOption;
using win_test::WinsockSession;

// Before each test, both UDP sockets are bound to loopback port 0. session_ comes first among the
// members, so the sockets are created after the start and closed before the cleanup.
class DatagramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the library choose a free port. Tests learn the chosen port later through
        // BoundAddress. A failed ASSERT here ends SetUp, and the test body does not run.
        for (const OwnedSocket* s : {&a_, &b_}) {
            const sockaddr_in local = win_test::Ipv4("127.0.0.1", 0);
            ASSERT_EQ(win::bind(s->get(), Addr(local), sizeof local), 0);
        }
    }
    // Reads b_'s port again on each call and sends text from a_ as one datagram. Returns sendto's
    // byte count, or SOCKET_ERROR.
    int SendToB(const std::string& text) {
        const sockaddr_in to = BoundAddress(b_.get());
        return win::sendto(a_.get(), text.data(), static_cast<int>(text.size()), 0, Addr(to), sizeof to);
    }

    WinsockSession session_;
    OwnedSocket a_{AF_INET, SOCK_DGRAM, IPPROTO_UDP};
    OwnedSocket b_{AF_INET, SOCK_DGRAM, IPPROTO_UDP};
};

TEST_F(DatagramTest, ExchangeShowsTheSender) {
    const sockaddr_in bound = BoundAddress(b_.get());
    EXPECT_STREQ(inet_ntoa(bound.sin_addr), "127.0.0.1") << "a loopback address is bound as it is";
    EXPECT_NE(bound.sin_port, 0);

    ASSERT_EQ(SendToB("hello"), 5);
    // The buffer is zero-filled, so the 5 received bytes are followed by a NUL and buffer.data()
    // reads as a C string.
    std::array<char, 32> buffer{};
    sockaddr_in from{};
    int fromlen = sizeof from;
    ASSERT_EQ(win::recvfrom(b_.get(), buffer.data(), buffer.size(), 0, Addr(from), &fromlen), 5);
    EXPECT_EQ(std::string(buffer.data()), "hello");
    EXPECT_EQ(fromlen, static_cast<int>(sizeof(sockaddr_in)));
    // The sender is identified by port, since both sockets share the loopback address.
    EXPECT_EQ(from.sin_port, BoundAddress(a_.get()).sin_port);

    // Nothing is queued at this point. A blocking recvfrom still returns here, so the 4-byte
    // address length, shorter than a sockaddr_in, is refused before any wait.
    int tooShort = 4;
    EXPECT_EQ(win::recvfrom(b_.get(), buffer.data(), buffer.size(), 0, Addr(from), &tooShort),
              win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
}

TEST_F(DatagramTest, ADatagramLongerThanTheBufferFillsItAndFails) {
    const std::string big(100, 'x');
    // One 164-byte datagram (64 'y' then 100 'x'), then a second datagram queued behind it.
    ASSERT_EQ(SendToB(std::string(64, 'y') + big), 164);
    ASSERT_EQ(SendToB("next"), 4);
    std::array<char, 64> buffer{};
    // The 64-byte buffer is filled with the first 64 bytes, yet the call reports SOCKET_ERROR with
    // WSAEMSGSIZE instead of a count.
    EXPECT_EQ(win::recv(b_.get(), buffer.data(), buffer.size(), 0), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEMSGSIZE);
    // The filled buffer has no NUL, so the length is given explicitly.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(64, 'y'));
    // Cleared so that "next", 4 bytes long, is followed by a NUL for the comparison below.
    buffer.fill(0);
    EXPECT_EQ(win::recv(b_.get(), buffer.data(), buffer.size(), 0), 4) << "the rest of the long one is gone";
    EXPECT_EQ(std::string(buffer.data()), "next");
}

TEST_F(DatagramTest, NonBlockingReceiveWithNothingQueued) {
    win::u_long on = 1;
    // FIONBIO with a nonzero value puts b_ in non-blocking mode. With an empty queue, recv then
    // fails at once.
    ASSERT_EQ(win::ioctlsocket(b_.get(), FIONBIO, &on), 0);
    std::array<char, 8> buffer{};
    EXPECT_EQ(win::recv(b_.get(), buffer.data(), buffer.size(), 0), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    // on is reused as the output argument. The test expects FIONREAD to be refused with WSAEINVAL.
    EXPECT_EQ(win::ioctlsocket(b_.get(), FIONREAD, &on), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
}

TEST_F(DatagramTest, TheReceiveTimeOutPassesOnTheInstalledClock) {
    runtime::VirtualClock clock;
    clock.SetUiWaitGrace(20);
    // SO_RCVTIMEO is a DWORD in milliseconds. Reading it back returns the same 700.
    ASSERT_EQ(SetOption(b_.get(), SO_RCVTIMEO, win::DWORD{700}), 0);
    win::DWORD timeout = 0;
    int len = sizeof timeout;
    ASSERT_EQ(win::getsockopt(b_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &len), 0);
    EXPECT_EQ(timeout, 700u);

    // Elapsed time is measured with runtime::NowMs, the clock the time-out is expected to follow,
    // not with wall time.
    const std::uint64_t start = runtime::NowMs();
    std::array<char, 8> buffer{};
    EXPECT_EQ(win::recv(b_.get(), buffer.data(), buffer.size(), 0), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAETIMEDOUT);
    // The receive gave up no earlier than 700 ms after it started.
    EXPECT_GE(runtime::NowMs() - start, 700u);

    // The time-out leaves the socket open: a datagram sent afterwards is received normally.
    ASSERT_EQ(SendToB("late"), 4);
    EXPECT_EQ(win::recv(b_.get(), buffer.data(), buffer.size(), 0), 4) << "the socket is still usable";
}

TEST_F(DatagramTest, Options) {
    const win::SOCKET s = a_.get();
    EXPECT_EQ(SetOption(s, SO_DEBUG, 1), 0) << "accepted and ignored";
    EXPECT_EQ(SetOption(s, SO_BROADCAST, 1), 0);
    int value = 0;
    // len is reused unchanged because all three options read here are int-sized.
    int len = sizeof value;
    ASSERT_EQ(win::getsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&value), &len), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(win::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&value), &len), 0);
    EXPECT_EQ(value, SOCK_DGRAM);
    ASSERT_EQ(win::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len), 0);
    EXPECT_EQ(value, 0);

    // Each row is a setsockopt expected to fail with the given error. Options the library does not
    // take, including a TCP-level option on this datagram socket, give WSAENOPROTOOPT. Lengths of
    // 2 or 0, shorter than the option's value, give WSAEFAULT.
    const struct {
        int level;
        int name;
        int length;
        int error;
    } refused[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 4, win::WSAENOPROTOOPT}, {IPPROTO_TCP, 1, 4, win::WSAENOPROTOOPT},
        {SOL_SOCKET, SO_RCVTIMEO, 2, win::WSAEFAULT},       {SOL_SOCKET, SO_LINGER, 2, win::WSAEFAULT},
        {SOL_SOCKET, SO_BROADCAST, 0, win::WSAEFAULT},
    };
    // Eight zero bytes, enough for every listed length; only the length differs between rows.
    const std::array<char, 8> raw{};
    for (const auto& r : refused) {
        EXPECT_EQ(win::setsockopt(s, r.level, r.name, raw.data(), r.length), win::SOCKET_ERROR) << r.name;
        EXPECT_EQ(win::WSAGetLastError(), r.error) << r.name;
    }
}

}  // namespace
