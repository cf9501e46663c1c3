// Whether the computer's name resolves to an address other than the loopback one. In the sandbox, so that a
// name that goes to a resolver reaches none.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "link/network.h"
#include "link_state.h"
#include "win/sockets.h"
#include "win/test_hooks.h"

namespace {

using link_test::LinkSandboxTest;

using HostAddressTest = LinkSandboxTest;

TEST_F(HostAddressTest, TrueOnlyForAnAddressOtherThanLoopback) {
    const struct {
        std::optional<std::string> name;
        bool expected;
    } cases[] = {
        {std::string("10.77.0.1"), true},
        {std::string("127.0.0.1"), false},
        {std::string("no-such-host.invalid"), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("(no name)"));
        // The hook object lives for one iteration only, so each case sees its own name.
        const win::testing::ScopedComputerName name(c.name);
        EXPECT_EQ(HasNetworkAddress(), c.expected);
    }
}

// HasNetworkAddress undoes its own socket-library start: afterwards bWinsockStarted is still false
// and a new socket fails with WSANOTINITIALISED.
TEST_F(HostAddressTest, StartsAndStopsTheLibraryForItselfOnly) {
    const win::testing::ScopedComputerName name(std::string("10.77.0.1"));
    EXPECT_TRUE(HasNetworkAddress());
    EXPECT_FALSE(bWinsockStarted);
    EXPECT_EQ(win::socket(AF_INET, SOCK_DGRAM, 0), win::INVALID_SOCKET) << "the library was stopped again";
    EXPECT_EQ(win::WSAGetLastError(), win::WSANOTINITIALISED);

    // Once NetStartup has run, the same call must leave the program's start in force.
    ASSERT_TRUE(NetStartup());
    EXPECT_TRUE(HasNetworkAddress());
    EXPECT_TRUE(bWinsockStarted);
    const win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, win::INVALID_SOCKET) << "the program's own start is still in force";
    win::closesocket(s);
}

}  // namespace
