// portavo's command line: --help prints the usage and ends without starting anything; an argument it does not
// know prints the usage as an error and ends with 2.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/run_program.h"
#include "test_support/scratch.h"

namespace {

TEST(PortavoUsage, HelpAndUnknownArgumentsEndBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool onStdout;  // the usage on standard output, else on standard error
        std::vector<const char*> also;
    };
    const Case cases[] = {
        // What a user needs: how to stop it (the menu is System), every variable it reads, every command
        // its text backend takes.
        {{"--help"},
         0,
         true,
         {"To stop it: Exit in its System menu", "PORTAVO_SPOOL_DIR", "PORTAVO_UI=qt|text|none",
          "select TEXT", "dblclick TEXT", "rclick TEXT", "click NAME", "type NAME TEXT", "row NAME TEXT",
          "menu NAME", "show FORM"}},
        {{"-h"}, 0, true, {"PORTAVO_BUS_KEY_FILE"}},
        {{"-mini", "--help"}, 0, true, {"PORTAVO_REGISTRY_DIR"}},
        {{"--bogus"}, 2, false, {"unknown argument '--bogus'"}},
        {{"-mini", "extra"}, 2, false, {"unknown argument 'extra'"}},
        {{"-MINI"}, 2, false, {"unknown argument '-MINI'"}},
        {{"bad\x1b[2Jname"}, 2, false, {"unknown argument 'bad\\x1b[2Jname'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const test_support::ScratchFolder scratch;
        const auto registry = scratch / "registry";
        const auto run = test_support::RunProgram(
            PORTAVO_BINARY, c.args,
            {"PORTAVO_REGISTRY_DIR=" + registry.string(), "XDG_RUNTIME_DIR=" + scratch.path().string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const std::string& usage = c.onStdout ? run.out : run.err;
        const std::string& other = c.onStdout ? run.err : run.out;
        EXPECT_NE(usage.find("usage: portavo [-mini]"), std::string::npos) << usage;
        EXPECT_NE(usage.find("PORTAVO_TRACE"), std::string::npos) << usage;
        for (const char* also : c.also) {
            EXPECT_NE(usage.find(also), std::string::npos) << also << " in:\n" << usage;
        }
        EXPECT_EQ(other, "");
        // Nothing of the program ran: no settings folder, no single-instance lock.
        EXPECT_FALSE(std::filesystem::exists(registry));
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    }
}

}  // namespace
