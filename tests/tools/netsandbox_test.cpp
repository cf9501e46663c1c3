// tools/netsandbox starts its command only once every link of the sandbox is up on both of its sides: a veth
// link drops what is sent on it, and shows no link, until the kernel has handled its carrier, which a busy
// machine does late. An `ip` first in PATH passes every call on to the real one but reports the links down to
// the first few looks at them, and counts the looks; the command reads the count as it starts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/run_program.h"
#include "test_support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFakeIp = R"(#!/usr/bin/env bash
if [[ "$*" == "-o link show" ]]; then
    looks=$(cat "$FAKE_LOOKS" 2>/dev/null || echo 0)
    echo $((looks + 1)) >"$FAKE_LOOKS"
    if ((looks < FAKE_DOWN)); then
        "$REAL_IP" "$@" | sed 's/state UP/state DOWN/'
        exit "${PIPESTATUS[0]}"
    fi
fi
exec "$REAL_IP" "$@"
)";

std::string RealIp() {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        if (fs::exists(fs::path(dir) / "ip")) {
            return (fs::path(dir) / "ip").string();
        }
    }
    return "";
}

TEST(NetSandbox, TheCommandStartsOnlyOnceEveryLinkShowsUp) {
    test_support::ScratchFolder scratch;
    const std::string realIp = RealIp();
    ASSERT_FALSE(realIp.empty()) << "no ip program (scripts/setup installs it)";
    fs::create_directories(scratch / "bin");
    test_support::WriteText(scratch / "bin" / "ip", kFakeIp);
    fs::permissions(scratch / "bin" / "ip", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string looks = (scratch / "looks").string();
    // Down to the first three looks: the host's and the servers' side each looked at more than once.
    const int down = 3;
    for (const bool secondHost : {false, true}) {
        SCOPED_TRACE(secondHost ? "with a second host" : "host and servers' side");
        fs::remove(looks);
        std::vector<std::string> args;
        if (secondHost) {
            args.push_back("--second-host");
        }
        args.insert(args.end(), {"/bin/sh", "-c", "cat \"$FAKE_LOOKS\""});
        const test_support::ProgramRun run = test_support::RunProgram(
            (fs::path(PORTAVO_SOURCE_DIR) / "tools" / "netsandbox").string(), args,
            {"PATH=" + (scratch / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
             "REAL_IP=" + realIp, "FAKE_LOOKS=" + looks, "FAKE_DOWN=" + std::to_string(down)},
            120s);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The last round looked at every namespace once more and found them up.
        const int namespaces = secondHost ? 3 : 2;
        EXPECT_GE(std::atoi(run.out.c_str()), down + namespaces)
            << "the command started after " << run.out << " looks at the links";
    }
}

}  // namespace
