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

// The gateway of the host's default route when the sandbox was made with --default-route ("10.77.0.254", an
// address of h0's subnet that nobody holds), else empty: as on an office computer, whatever the host sends to
// an address of no subnet of its own goes there and is lost.
std::string SandboxGateway();

// Addresses of a subnet that is not the host's, on the servers' side of each link (--other-subnets).
inline constexpr const char* kOtherSubnetIpOnH0 = "10.77.9.10";  // .10 to .19 on the link of h0
inline constexpr const char* kOtherSubnetIpOnH1 = "10.78.9.10";  // .10 to .19 on the link of h1
bool OtherSubnetsAvailable();

// Fails the current test unless the sandbox gives the host a default route and the peers addresses of other
// subnets: what a test of choosing a destination has to see.
#define REQUIRE_ROUTED_SANDBOX()                                                                     \
    do {                                                                                             \
        REQUIRE_NETWORK_SANDBOX();                                                                   \
        if (::test_support::SandboxGateway().empty() || !::test_support::OtherSubnetsAvailable()) {  \
            GTEST_FAIL() << "this program runs in tools/netsandbox --default-route --other-subnets"; \
        }                                                                                            \
    } while (0)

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
