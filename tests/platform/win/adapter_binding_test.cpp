// Datagram sockets bound to an adapter's address in the sandbox: bound to the adapter itself, they share a
// port across adapters, conflict with a socket that holds the port everywhere, and receive the adapter's
// broadcasts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

#include "test_support/sandbox.h"
#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using test_support::kSandboxAdapters;
using win_test::Addr;
using win_test::BoundAddress;
using win_test::OwnedSocket;
using win_test::SetOption;
using win_test::WinsockSession;

// Wraps win::bind for an address given as text. It returns 0, or SOCKET_ERROR with the reason in
// WSAGetLastError.
int Bind(win::SOCKET s, const char* address, std::uint16_t port) {
    const sockaddr_in local = win_test::Ipv4(address, port);
    return win::bind(s, Addr(local), sizeof local);
}

// A plain socket of the servers' side that sends one datagram.
void SendFromPeer(const char* from, const char* to, std::uint16_t port, const std::string& text) {
    // Sends from the peer side with a native socket, outside the win layer under test.
    test_support::RunInPeerNamespace([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Port 0 lets the system pick the sending port; only the source address matters.
        const sockaddr_in local = win_test::Ipv4(from, 0);
        const sockaddr_in dest = win_test::Ipv4(to, port);
        EXPECT_EQ(::bind(fd, Addr(local), sizeof local), 0);
        // The whole datagram must go out in one sendto.
        EXPECT_EQ(::sendto(fd, text.data(), text.size(), 0, Addr(dest), sizeof dest),
                  static_cast<ssize_t>(text.size()));
        ::close(fd);
    });
}

// Reads one datagram of up to 64 bytes, calling recv up to 20 times while it reports WSAETIMEDOUT.
// Any other error gives nullopt, as does running out of tries; with the 700 ms timeout set below,
// that takes at most 14 seconds.
std::optional<std::string> Receive(win::SOCKET s) {
    for (int tries = 0; tries < 20; ++tries) {
        std::array<char, 64> buffer{};
        const int n = win::recv(s, buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        if (win::WSAGetLastError() != win::WSAETIMEDOUT) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

class AdapterBindingTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_NETWORK_SANDBOX(); }
    WinsockSession session_;
};

TEST_F(AdapterBindingTest, SocketsOfTwoAdaptersShareAPort) {
    const OwnedSocket h0(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const OwnedSocket h1(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Both sockets take the same port, each on its own adapter's host address.
    ASSERT_EQ(Bind(h0.get(), kSandboxAdapters[0].hostIp, 7443), 0);
    ASSERT_EQ(Bind(h1.get(), kSandboxAdapters[1].hostIp, 7443), 0);
    for (const auto& [s, adapter] :
         {std::pair{h0.get(), kSandboxAdapters[0]}, std::pair{h1.get(), kSandboxAdapters[1]}}) {
        const sockaddr_in bound = BoundAddress(s);
        // inet_ntoa turns the bound address into dotted text to compare with the adapter's.
        EXPECT_STREQ(inet_ntoa(bound.sin_addr), adapter.hostIp) << "the adapter's address, not the wildcard";
        EXPECT_EQ(ntohs(bound.sin_port), 7443);
    }
    const OwnedSocket again(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // A second socket on the same adapter and port is refused with WSAEADDRINUSE.
    EXPECT_EQ(Bind(again.get(), kSandboxAdapters[0].hostIp, 7443), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEADDRINUSE);
}

TEST_F(AdapterBindingTest, APortHeldOnEveryAddressBlocksTheAdapters) {
    // A native socket bound to the wildcard address holds port 7443 on every address.
    const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = win_test::Ipv4("0.0.0.0", 7443);
    ASSERT_EQ(::bind(other, Addr(any), sizeof any), 0);
    const OwnedSocket s(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_EQ(Bind(s.get(), kSandboxAdapters[0].hostIp, 7443), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEADDRINUSE);
    // After the refused bind, the same socket can still bind to the adapter with port 0.
    EXPECT_EQ(Bind(s.get(), kSandboxAdapters[0].hostIp, 0), 0) << "the failed bind left the socket usable";
    ::close(other);
}

TEST_F(AdapterBindingTest, AnAdapterSocketReceivesWhatArrivesOnItsAdapter) {
    const OwnedSocket s(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(Bind(s.get(), kSandboxAdapters[0].hostIp, 7443), 0);
    // A 700 ms receive timeout lets Receive retry instead of blocking.
    ASSERT_EQ(SetOption(s.get(), SO_RCVTIMEO, win::DWORD{700}), 0);
    // The three sends must be read back in the order they are made: limited broadcast, directed
    // broadcast, then unicast.
    SendFromPeer(kSandboxAdapters[0].peerIp, "255.255.255.255", 7443, "limited broadcast");
    SendFromPeer(kSandboxAdapters[0].peerIp, "10.77.0.255", 7443, "directed broadcast");
    SendFromPeer(kSandboxAdapters[0].peerIp, kSandboxAdapters[0].hostIp, 7443, "unicast");
    EXPECT_EQ(Receive(s.get()), "limited broadcast");
    EXPECT_EQ(Receive(s.get()), "directed broadcast");
    EXPECT_EQ(Receive(s.get()), "unicast");
}

TEST_F(AdapterBindingTest, OtherAddressesBindAsTheyAre) {
    const OwnedSocket foreign(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // An address of no sandbox adapter fails with WSAEADDRNOTAVAIL instead of being bound.
    EXPECT_EQ(Bind(foreign.get(), "10.99.0.1", 7443), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEADDRNOTAVAIL);

    // A stream socket needs no broadcasts: bound to the adapter address itself, it leaves the port free
    // elsewhere.
    const OwnedSocket stream(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(Bind(stream.get(), kSandboxAdapters[0].hostIp, 7305), 0);
    const OwnedSocket other(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The second stream socket takes the same port on the other adapter without conflict.
    EXPECT_EQ(Bind(other.get(), kSandboxAdapters[1].hostIp, 7305), 0);
}

}  // namespace
