// portavo-mac's command line, and what it says when the servers' port is held: --help prints the usage and
// ends before anything starts; an argument it does not know prints the usage as an error and ends with 2.
// Where another program holds UDP port 7443 without sharing it (portavo, in the same network namespace),
// kudsquillon-host's driver cannot listen there and hears no server: the utility says so on standard error
// instead of showing an empty tree with no word. The driver's own way of holding the port (shared) is no
// reason to say anything.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portavo_mac/discovery_port.h"
#include "test_support/held_udp_port.h"
#include "test_support/run_program.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/started_program.h"

namespace {

using namespace std::chrono_literals;

TEST(PortavoMacProgram, HelpAndUnknownArgumentsEndBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool onStdout;  // the usage on standard output, else on standard error
        const char* also;
    };
    const Case cases[] = {
        {{"--help"}, 0, true, "IOKIT_USER_CLIENT_SOCKET"},
        {{"-h"}, 0, true, "select TEXT"},
        {{"--bogus"}, 2, false, "unknown argument '--bogus'"},
        {{"extra"}, 2, false, "unknown argument 'extra'"},
        {{"bad\x1b[2Jname"}, 2, false, "unknown argument 'bad\\x1b[2Jname'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const test_support::ScratchFolder scratch;
        const auto defaults = scratch / "defaults";
        const auto run =
            test_support::RunProgram(PORTAVO_MAC_BINARY, c.args,
                                     {"PORTAVO_UI=text", "PORTAVO_MAC_DEFAULTS_DIR=" + defaults.string(),
                                      "IOKIT_USER_CLIENT_SOCKET=" + (scratch / "uc.sock").string()},
                                     30s);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const std::string& usage = c.onStdout ? run.out : run.err;
        const std::string& other = c.onStdout ? run.err : run.out;
        EXPECT_NE(usage.find("usage: portavo-mac"), std::string::npos) << usage;
        EXPECT_NE(usage.find("To stop it"), std::string::npos) << usage;
        EXPECT_NE(usage.find(c.also), std::string::npos) << usage;
        // Nothing of the program ran: no window printed, no alert about the driver, no preferences.
        EXPECT_EQ(other, "");
        EXPECT_FALSE(std::filesystem::exists(defaults));
    }
}

TEST(PortavoMacProgram, APortHeldWithoutSharingIsTold) {
    REQUIRE_NETWORK_SANDBOX();
    struct Case {
        const char* how;
        bool shared;
        const char* adapter;
        bool told;
    };
    const Case cases[] = {
        {"nobody", false, nullptr, false},
        {"shared, as the driver holds it", true, "", false},
        {"on every address, not shared", false, "", true},
        {"on one adapter, not shared, as portavo holds it", false, "h0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::optional<test_support::HeldUdpPort> other;
        if (c.adapter != nullptr) {
            other.emplace(7443, c.shared, c.adapter);
            ASSERT_TRUE(other->held());
        }
        EXPECT_EQ(UdpPortHeldUnshared(7443), c.told);
        EXPECT_EQ(DiscoveryPortNotice().empty(), !c.told);
        if (!c.told) {
            continue;
        }
        const test_support::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
        test_support::StartedProgram mac(
            PORTAVO_MAC_BINARY, {},
            {"PORTAVO_UI=none", "PORTAVO_MAC_DEFAULTS_DIR=" + (scratch / "d").string(),
             "IOKIT_USER_CLIENT_SOCKET=" + (scratch / "uc.sock").string()});
        ASSERT_TRUE(mac.Started());
        EXPECT_TRUE(mac.WaitForErr("portavo-mac: UDP port 7443 is held by another program", 30s))
            << mac.Err();
        mac.Send("quit");
        EXPECT_EQ(mac.Wait(), 0) << mac.Err();
    }
}

}  // namespace
