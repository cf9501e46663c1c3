// portavo started where another program holds UDP port 7443 (kudsquillon-host, or any other): it says so on
// standard error, whichever way the port is held, and still ends cleanly. It searches from other ports, where
// the servers answer its searches, so it finds them; what it loses, and says, is what only ever goes to 7443:
// the servers' announcements and boot-up notices.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "running_portavo.h"
#include "sim/simulator.h"
#include "test_support/held_udp_port.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/servers_in_sandbox.h"
#include "test_support/started_program.h"

namespace {

using namespace std::chrono_literals;

// Each case holds port 7443 in its own way before the start; the program must report it on
// standard error within 60 s and end with code 0 on SIGTERM.
TEST(PortavoPort, APortHeldByAnotherProgramIsSaidOnStandardError) {
    REQUIRE_NETWORK_SANDBOX();
    struct Case {
        const char* how;
        bool shared;
        const char* adapter;
    };
    // An empty adapter holds the port on every address; h1 holds it on the second adapter only.
    const Case cases[] = {
        {"on every address, not shared", false, ""},
        {"on every address, shared as the Mac driver holds it", true, ""},
        {"on the second adapter only", false, "h1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The holder lives for one pass of the loop only, so the next case can hold the port in
        // its own way.
        const test_support::HeldUdpPort other(7443, c.shared, c.adapter);
        ASSERT_TRUE(other.held());
        const test_support::ScratchFolder scratch;
        // PORTAVO_UI=none runs without windows, and the scratch folder keeps the registry, spool
        // and runtime files of each case apart.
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

TEST(PortavoPort, ServersAreStillFoundAndTheNoticeNamesWhatIsLost) {
    REQUIRE_NETWORK_SANDBOX();
    // The port stays held, shared, for the whole test, and the servers are started in the sandbox
    // peer before the program so its searches can reach them.
    const test_support::HeldUdpPort other(7443, true);
    ASSERT_TRUE(other.held());
    std::unique_ptr<sim::Simulator> servers;
    ASSERT_NO_FATAL_FAILURE(test_support::StartServersInPeer(
        "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nname = SIM-ALPHA\n\n"
        "[server beta]\naddress = 10.78.0.10\nmac = 02:5a:00:78:00:10\nname = SIM-BETA\n",
        servers));
    const test_support::ScratchFolder scratch;
    const std::string errors = (scratch / "stderr.txt").string();
    // Standard error goes to a file that is read only after the program has ended, so all of it is
    // there.
    shell_test::RunningPortavo portavo("PORT-PC", scratch.path().string(),
                                       {"PORTAVO_SPOOL_DIR=" + (scratch / "spool").string()}, errors);
    ASSERT_TRUE(portavo.Started());
    // Both servers in the main window show that the search works without port 7443.
    EXPECT_TRUE(portavo.Shows("MainFm", "SIM-ALPHA - 10.77.0.10")) << portavo.Last();
    EXPECT_TRUE(portavo.Shows("MainFm", "SIM-BETA - 10.78.0.10")) << portavo.Last();
    EXPECT_EQ(portavo.End(std::chrono::seconds(30)), 0);
    std::ifstream in(errors);
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(said.find("UDP port 7443 is held by another program"), std::string::npos) << said;
    EXPECT_NE(said.find("announcements and boot-up notices go to port 7443"), std::string::npos) << said;
    // The notice must not claim that no server will be found, since both were.
    EXPECT_EQ(said.find("none will be found"), std::string::npos) << said;
}

}  // namespace
