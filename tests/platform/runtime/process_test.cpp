// Programs started with an argument vector: every argument arrives as it was given, nothing is interpreted,
// and the caller learns of the end through the wait and the end descriptor.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "runtime/process.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

using test_support::ArgsOf;
using test_support::ScratchFolder;

TEST(ChildProcessTest, ArgumentsArriveAsTheyWereGiven) {
    ScratchFolder scratch;
    const auto program = scratch / "prog";
    test_support::PlaceFakeProgram(FAKE_PROGRAM, program);
    // The entries include a quoted word, a command substitution, backticks, shell separators, a
    // glob, an empty string and a backslash; a shell would change or drop most of them.
    const std::vector<std::string> hostile = {
        "two words", "\"quoted\"", "$(touch made-by-shell)", "`touch tick`", "a;b|c&d", "*",
        "",          "back\\slash"};
    // argv[0] is the program path, and the comparison with ReadLines(ArgsOf(program)) expects only
    // the entries after it.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    std::error_code error;
    runtime::ChildProcess child =
        runtime::ChildProcess::Start(program.string(), argv, error, scratch.path().string());
    ASSERT_TRUE(child.Valid()) << error.message();
    EXPECT_EQ(runtime::ExitCodeOf(child.Wait()), 0);
    EXPECT_EQ(test_support::ReadLines(ArgsOf(program)), hostile);
    // The commands inside "$(...)" and backticks would create these files in scratch, the folder
    // passed last to Start; their absence shows that no shell ran.
    EXPECT_FALSE(std::filesystem::exists(scratch / "made-by-shell"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "tick"));
}

TEST(ChildProcessTest, MissingProgramIsAnErrorAndNoChild) {
    ScratchFolder scratch;
    std::error_code error;
    // A failed start is reported through error, not thrown; the invalid child's Wait returns -1.
    runtime::ChildProcess child = runtime::ChildProcess::Start((scratch / "none").string(), {}, error);
    EXPECT_FALSE(child.Valid());
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_EQ(child.Wait(), -1);
}

TEST(ChildProcessTest, EndIsSeenThroughTheDescriptorAndTheWait) {
    ScratchFolder scratch;
    const auto program = scratch / "held";
    // Placed so that it stays running until it is released and then exits with 7, as the checks
    // below expect.
    test_support::PlaceFakeProgram(FAKE_PROGRAM, program, true, 7);
    std::error_code error;
    runtime::ChildProcess child = runtime::ChildProcess::Start(program.string(), {}, error);
    ASSERT_TRUE(child.Valid());
    // The arguments file appearing shows that the program is running, so an empty TryWait means it
    // is still alive, not that it has not started yet.
    ASSERT_TRUE(test_support::WaitUntil([&] { return std::filesystem::exists(ArgsOf(program)); },
                                        std::chrono::seconds(10)));
    EXPECT_FALSE(child.TryWait().has_value());
    pollfd p{child.EndDescriptor(), POLLIN, 0};
    // A zero timeout makes poll return at once; 0 ready descriptors means the end descriptor is
    // not readable while the child lives.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ASSERT_TRUE(test_support::ReleaseFakeProgram(program));
    // After the release, the descriptor must become readable within 10 s; TryWait called after
    // Wait still gives the same status.
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(runtime::ExitCodeOf(child.Wait()), 7);
    EXPECT_EQ(runtime::ExitCodeOf(*child.TryWait()), 7);
}

}  // namespace
