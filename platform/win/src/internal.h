#pragma once
// What the stand-ins share among themselves; not part of the public surface.

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "win/test_hooks.h"
#include "win/types.h"

namespace win::detail {

// Windows socket error number for a POSIX errno value.
int WsaErrorFromErrno(int err);

// One network interface of the calling thread's namespace as the kernel reports it.
struct LocalLink {
    std::string name;
    unsigned index = 0;
    unsigned flags = 0;  // IFF_*
    UINT type = MIB_IF_TYPE_OTHER;
    std::vector<BYTE> hardwareAddress;
    struct Ipv4 {
        in_addr address{};
        in_addr mask{};
        std::optional<in_addr> broadcast;
    };
    std::vector<Ipv4> ipv4;
    unsigned mtu = 0;
};

// Every interface in the kernel's order; empty when they cannot be read.
std::vector<LocalLink> ReadLocalLinks();

// Test settings (nullopt: not set, the real answer applies).
std::optional<std::vector<testing::FixtureAdapter>> AdapterFixture();
std::optional<std::optional<std::string>> ComputerNameSetting();
testing::VersionAnswer CurrentVersionAnswer();
std::optional<int> SendFailureSetting();
// True (and one refusal fewer) when a test has this bind to `port` refused as taken.
bool TakePortTakenAtBind(unsigned short port);

}  // namespace win::detail
