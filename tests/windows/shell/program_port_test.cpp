// portavo started where another program holds UDP port 7443 (kudsquillon-host, or any other): the servers
// answer on that port, so the program says on standard error why it will find none, whichever way the port
// is held, and still ends cleanly.

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "test_support/held_udp_port.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/started_program.h"

namespace {

using namespace std::chrono_literals;

TEST(PortavoPort, APortHeldByAnotherProgramIsSaidOnStandardError) {
    REQUIRE_NETWORK_SANDBOX();
    struct Case {
        const char* how;
        bool shared;
        const char* adapter;
    };
    const Case cases[] = {
        {"on every address, not shared", false, ""},
        {"on every address, shared as the Mac driver holds it", true, ""},
        {"on the second adapter only", false, "h1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const test_support::HeldUdpPort other(7443, c.shared, c.adapter);
        ASSERT_TRUE(other.held());
        const test_support::ScratchFolder scratch;
        test_support::StartedProgram portavo(
            PORTAVO_BINARY, {},
            {"PORTAVO_UI=none", "PORTAVO_REGISTRY_DIR=" + (scratch / "registry").string(),
             "PORTAVO_SPOOL_DIR=" + (scratch / "spool").string(),
             "XDG_RUNTIME_DIR=" + scratch.path().string()});
        ASSERT_TRUE(portavo.Started());
        EXPECT_TRUE(portavo.WaitForErr("portavo: UDP port 7443 is held by another program", 60s))
            << portavo.Err();
        EXPECT_EQ(portavo.Stop(SIGTERM), 0) << portavo.Err();
    }
}

}  // namespace
