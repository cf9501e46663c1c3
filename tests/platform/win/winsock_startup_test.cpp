// The socket library's counted start and stop, the per-thread error number and the handles it gives out.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using win_test::WinsockSession;

// Each row makes one call while no WSAStartup is in force. Every call is expected to fail and set
// WSANOTINITIALISED, whatever its arguments.
TEST(WinsockStartup, EveryCallFailsBeforeTheStart) {
    const struct {
        const char* call;
        std::function<bool()> fails;
    } calls[] = {
        {"socket", [] { return win::socket(AF_INET, SOCK_DGRAM, 0) == win::INVALID_SOCKET; }},
        {"closesocket", [] { return win::closesocket(3) == win::SOCKET_ERROR; }},
        {"bind",
         [] {
             const sockaddr_in a = win_test::Ipv4("127.0.0.1", 0);
             return win::bind(3, win_test::Addr(a), sizeof a) == win::SOCKET_ERROR;
         }},
        {"select",
         [] {
             win::fd_set set;
             win::FdSet(3, set);
             const win::timeval zero{};
             return win::select(0, &set, nullptr, nullptr, &zero) == win::SOCKET_ERROR;
         }},
        {"gethostname",
         [] {
             char name[64];
             return win::gethostname(name, sizeof name) == win::SOCKET_ERROR;
         }},
        {"gethostbyname", [] { return win::gethostbyname("127.0.0.1") == nullptr; }},
        {"WSACleanup", [] { return win::WSACleanup() == win::SOCKET_ERROR; }},
    };
    for (const auto& c : calls) {
        // Resets the error first, so each row's check sees the error set by its own call, not one
        // left by the row before.
        win::WSASetLastError(0);
        EXPECT_TRUE(c.fails()) << c.call;
        EXPECT_EQ(win::WSAGetLastError(), win::WSANOTINITIALISED) << c.call;
    }
}

// Two starts need two cleanups. After the first cleanup a socket can still be made; after the
// second the library refuses.
TEST(WinsockStartup, StartsAreCounted) {
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    // MAKEWORD puts the major version in the low byte and the minor in the high byte, so version
    // 2.2 reads back as 0x0202.
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(data.wHighVersion, 0x0202);
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);

    EXPECT_EQ(win::WSACleanup(), 0);
    const win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, win::INVALID_SOCKET) << "one start is still in force";
    EXPECT_EQ(win::closesocket(s), 0);

    EXPECT_EQ(win::WSACleanup(), 0);
    EXPECT_EQ(win::socket(AF_INET, SOCK_DGRAM, 0), win::INVALID_SOCKET);
    EXPECT_EQ(win::WSAGetLastError(), win::WSANOTINITIALISED);
}

TEST(WinsockStartup, RefusesVersionsBelowOnePointOne) {
    win::WSADATA data;
    // Version 1.0 is refused with WSAVERNOTSUPPORTED, and a null WSADATA with WSAEFAULT.
    EXPECT_EQ(win::WSAStartup(win::MAKEWORD(1, 0), &data), win::WSAVERNOTSUPPORTED);
    EXPECT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), nullptr), win::WSAEFAULT);
    EXPECT_EQ(win::WSACleanup(), win::SOCKET_ERROR) << "neither call started the library";
}

TEST(WinsockStartup, TheErrorNumberBelongsToTheThread) {
    win::WSASetLastError(win::WSAETIMEDOUT);
    int seenThere = -1;
    std::thread other([&] {
        seenThere = win::WSAGetLastError();
        win::WSASetLastError(win::WSAECONNRESET);
    });
    other.join();
    // The new thread starts with error 0, and its own write does not reach the main thread's
    // WSAETIMEDOUT.
    EXPECT_EQ(seenThere, 0);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAETIMEDOUT);
}

TEST(WinsockStartup, UnknownHandlesAreNotSockets) {
    const WinsockSession session;
    const win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(win::closesocket(s), 0);
    // After the first close the handle is no longer known, so a second close reports WSAENOTSOCK.
    EXPECT_EQ(win::closesocket(s), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
    // A descriptor that is open but was not made by the library is not a socket either.
    EXPECT_EQ(win::listen(static_cast<win::SOCKET>(STDERR_FILENO), 1), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
}

// 0 marks an empty slot in the product's socket tables.
TEST(WinsockStartup, HandleZeroIsNeverGivenOut) {
    const WinsockSession session;
    // Copies standard input to a descriptor of 3 or above, closed on exec, so it can be restored.
    // Closing 0 then leaves descriptor 0 free for the socket call to pick up.
    const int savedStdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);  // -1: no standard input to begin with
    ::close(STDIN_FILENO);
    const win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, win::INVALID_SOCKET);
    EXPECT_NE(s, 0u);
    win::closesocket(s);
    // Restores standard input only if the copy was made, then drops the copy.
    if (savedStdin >= 0) {
        ASSERT_EQ(::dup2(savedStdin, STDIN_FILENO), STDIN_FILENO);
        ::close(savedStdin);
    }
}

}  // namespace
