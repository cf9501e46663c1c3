// devserver-sim's command line without any server running: --help, wrong arguments and a configuration file
// that cannot be read, each with its exit code and a message that says what to mend.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/run_program.h"

namespace {

TEST(SimProgramUsage, HelpWrongArgumentsAndUnreadableFiles) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out;  // in standard output, or "" for none
        const char* err;  // in standard error, or "" for none
    };
    const Case cases[] = {
        {{"--help"}, 0, "--make-bus-key FILE", ""},
        {{"--config", "x.conf", "-h"}, 0, "usage: devserver-sim --config FILE", ""},
        {{"--bogus"}, 2, "", "unexpected argument '--bogus'"},
        {{}, 2, "", "--config FILE is required"},
        {{"--config", "/nonexistent/servers.conf"},
         2,
         "",
         "/nonexistent/servers.conf: cannot be read: No such file or directory"},
        {{"--config", "/"}, 2, "", "/: cannot be read: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
        const auto run = test_support::RunProgram(DEVSERVER_SIM_PATH, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (*c.out != '\0') {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        if (*c.err != '\0') {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

}  // namespace
