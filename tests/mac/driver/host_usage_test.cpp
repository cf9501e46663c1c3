// kudsquillon-host's command line: --help prints the usage and ends without loading the driver; an argument
// it does not know prints the usage as an error and ends with 2.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/run_program.h"

namespace {

TEST(HostUsage, HelpAndUnknownArgumentsEndWithoutLoadingTheDriver) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool onStdout;
        const char* also;
    };
    const Case cases[] = {
        {{"--help"}, 0, true, "KUDSQUILLON_KEY_FILE"},
        {{"-h"}, 0, true, "\"quit\" on standard input"},
        {{"--config", "x"}, 2, false, "unknown argument '--config'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto run = test_support::RunProgram(KUDSQUILLON_HOST_PATH, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const std::string& usage = c.onStdout ? run.out : run.err;
        EXPECT_NE(usage.find("usage: kudsquillon-host"), std::string::npos) << usage;
        EXPECT_NE(usage.find("To stop it: SIGTERM"), std::string::npos) << usage;
        EXPECT_NE(usage.find("IOKIT_USER_CLIENT_SOCKET"), std::string::npos) << usage;
        EXPECT_NE(usage.find(c.also), std::string::npos) << usage;
        // The driver was never loaded.
        EXPECT_NE(run.out.rfind("loaded ", 0), 0u) << run.out;
        EXPECT_EQ(run.out.find("\nloaded "), std::string::npos) << run.out;
        EXPECT_EQ((c.onStdout ? run.err : run.out), "");
    }
}

}  // namespace
