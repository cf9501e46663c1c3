// The running applications of this computer, known by their bundles' identifiers.
#include <gtest/gtest.h>

#include <filesystem>

#include "appkit/workspace.h"
#include "runtime/process.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

namespace fs = std::filesystem;

// The test runs a copy of the fake program inside a scratch bundle and checks that the process
// table only sees the bundle identifier as running while that process is alive.
TEST(WorkspaceTest, ApplicationsAreKnownByTheirBundlesIdentifier) {
    test_support::ScratchFolder scratch;
    const fs::path app = scratch / "Some Utility.app";
    // The identifier written here is the one the table is asked about below, and the program goes
    // under Contents/MacOS with the second name given.
    test_support::WriteBundleInfo(app, "com.example.utility", "utility");
    const fs::path program = app / "Contents/MacOS/utility";
    test_support::PlaceFakeProgram(FAKE_PROGRAM, program, true);
    appkit::ProcessTable table;
    EXPECT_FALSE(table.isRunning("com.example.utility"));
    std::error_code error;
    runtime::ChildProcess child = runtime::ChildProcess::Start(program.string(), {}, error);
    ASSERT_TRUE(child.Valid());
    // The fake program's arguments file appears once it has started, so the table is only asked
    // after that, waiting at most ten seconds.
    ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(test_support::ArgsOf(program)); },
                                        std::chrono::seconds(10)));
    EXPECT_TRUE(table.isRunning("com.example.utility"));
    ASSERT_TRUE(test_support::ReleaseFakeProgram(program));
    child.Wait();
    // The program has been released and its process waited for, so it has ended and the identifier
    // must no longer count as running.
    EXPECT_FALSE(table.isRunning("com.example.utility"));
}

}  // namespace
