#pragma once
// What a network test needs of the sandbox that tools/netsandbox made for it.

#include <functional>
#include <string>

namespace test_support {

// True inside tools/netsandbox (the host namespace with adapters h0 and h1).
bool InNetworkSandbox();

// Fails the current test when it does not run inside the sandbox: a network test that cannot have its
// sandbox has not shown anything, and a run must not pass by leaving it out.
#define REQUIRE_NETWORK_SANDBOX()                                                                       \
    do {                                                                                                \
        if (!::test_support::InNetworkSandbox()) {                                                      \
            GTEST_FAIL() << "not inside tools/netsandbox; network tests run through CTest, which puts " \
                            "each in its own sandbox";                                                  \
        }                                                                                               \
    } while (0)

// Runs `body` on a new thread that has entered the servers' side of the sandbox (peer adapters p0 and p1,
// server addresses 10.77.0.10-19 and 10.78.0.10-19), and waits for it. Sockets the body creates live in that
// namespace.
void RunInPeerNamespace(const std::function<void()>& body);

// Moves the calling thread into the servers' side for good; false when it cannot. For threads that a test
// starts itself (a simulated server running next to the code under test).
bool EnterPeerNamespace();

// The second host of tools/netsandbox --second-host: another computer on the first link (adapter s0), which
// reaches the servers there by their addresses and gets none of their broadcasts.
inline constexpr const char* kSecondHostIp = "10.77.0.3";

// True when the sandbox was made with --second-host.
bool SecondHostAvailable();

// Moves the calling thread into the second host's namespace for good; false when it cannot. A program that
// calls it before it starts any thread lives there whole.
bool EnterSecondHostNamespace();

// Sets an adapter of the servers' side (p0, p1, ps0) up or down, as when a cable is pulled and plugged back:
// while it is down, nothing sent to that link is received or acknowledged.
bool SetPeerLinkUp(const std::string& adapter, bool up);

// The host side's adapters as tools/netsandbox lays them out.
struct SandboxAdapter {
    const char* name;
    const char* hostIp;
    const char* peerIp;
    unsigned char hostMac[6];
};
inline constexpr SandboxAdapter kSandboxAdapters[2] = {
    {"h0", "10.77.0.1", "10.77.0.2", {0x02, 0x00, 0x00, 0x77, 0x00, 0x01}},
    {"h1", "10.78.0.1", "10.78.0.2", {0x02, 0x00, 0x00, 0x78, 0x00, 0x01}},
};

}  // namespace test_support
