// The authorization calls and their backends: who may be run with the administrator's rights, the staged
// backend's arguments and the report of a tool's end.
#include <gtest/gtest.h>

#include <filesystem>

#include "appkit/security.h"
#include "runtime/message_loop.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

namespace fs = std::filesystem;

TEST(PrivilegeTest, OnlyAProgramNobodyElseCanChangeIsFit) {
    // UnfitForPrivilege gives nullopt for a fit program and otherwise a reason; its second
    // argument is the account the program must belong to.
    EXPECT_EQ(appkit::UnfitForPrivilege("/usr/bin/env", 0), std::nullopt);
    const struct {
        const char* path;
        unsigned owner;
        const char* why;
    } cases[] = {
        {"usr/bin/env", 0, "not absolute"},
        {"/usr/bin/env", 12345, "belongs to another account"},
        {"/usr/bin/no-such-program", 0, "missing"},
        {"/tmp/no-such-program", 0, "/tmp may be changed by others"},
        {"/bin/sh", 0, "is a link"},  // /bin or /bin/sh, as the system is laid out
        {"/etc/passwd", 0, "not a program"},
        {"/usr/bin", 0, "not a program"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> why = appkit::UnfitForPrivilege(c.path, c.owner);
        ASSERT_TRUE(why) << c.path;
        // Only a part of each reason is matched, so the wording around it may vary.
        EXPECT_NE(why->find(c.why), std::string::npos) << c.path << ": " << *why;
    }
}

TEST(PrivilegeTest, StagedToolGetsTheRootAndItsEndIsReported) {
    test_support::ScratchFolder scratch;
    runtime::MessageLoop loop;
    const fs::path tool = scratch / ".Data/Tool";
    // The fake tool's end must be reported below as 5.
    test_support::PlaceFakeProgram(FAKE_PROGRAM, tool, false, 5);
    std::optional<int> ended;
    // The staged backend puts its own arguments first and reports the tool's end code through this
    // callback.
    appkit::StagedPrivileges staged({"--root", "/stage root", "--system-version", "10.5"},
                                    [&](int code) { ended = code; });
    // The backend in place before is kept so it can be put back at the end.
    appkit::PrivilegeBackend* previous = appkit::SetPrivilegeBackend(&staged);
    appkit::AuthorizationRef ref = nullptr;
    ASSERT_EQ(appkit::AuthorizationCreate(nullptr, nullptr, 0, &ref), appkit::errAuthorizationSuccess);
    std::string bundle = "/b/X.app";
    std::string desktop = "/h/Desktop";
    char* const args[] = {bundle.data(), desktop.data(), nullptr};
    // Not before the right was obtained.
    EXPECT_EQ(appkit::AuthorizationExecuteWithPrivileges(ref, tool.c_str(), 0, args, nullptr),
              appkit::errAuthorizationDenied);
    // The execute right is obtained here; the same execute call that was denied above now
    // succeeds.
    appkit::AuthorizationItem right{appkit::kAuthorizationRightExecute, 0, nullptr, 0};
    appkit::AuthorizationRights rights{1, &right};
    ASSERT_EQ(appkit::AuthorizationCopyRights(ref, &rights, nullptr, 19, nullptr),
              appkit::errAuthorizationSuccess);
    ASSERT_EQ(appkit::AuthorizationExecuteWithPrivileges(ref, tool.c_str(), 0, args, nullptr),
              appkit::errAuthorizationSuccess);
    EXPECT_EQ(appkit::AuthorizationFree(ref, 0), appkit::errAuthorizationSuccess);
    // A second free of the same ref is refused as an invalid ref.
    EXPECT_EQ(appkit::AuthorizationFree(ref, 0), appkit::errAuthorizationInvalidRef);
    // The tool's end is reported through the loop, so the loop is turned until the callback has
    // run.
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
            loop.ProcessMessages();
            return ended.has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(ended, 5);
    // The tool receives the staged arguments, then "--", then the caller's arguments, in that
    // order.
    EXPECT_EQ(test_support::ReadLines(test_support::ArgsOf(tool)),
              (std::vector<std::string>{"--root", "/stage root", "--system-version", "10.5", "--", "/b/X.app",
                                        "/h/Desktop"}));
    appkit::SetPrivilegeBackend(previous);
}

TEST(PrivilegeTest, SystemRoadRunsNothingButAFitHelper) {
    test_support::ScratchFolder scratch;
    const fs::path helper = scratch / "Tool";
    test_support::PlaceFakeProgram(FAKE_PROGRAM, helper);
    // The system backend, elevating through sudo, with its helper in the test's scratch folder.
    appkit::SystemPrivileges system(helper, appkit::Elevation::Sudo, {});
    // The helper lies in a folder of the test, not the administrator's: refused before anything runs.
    EXPECT_EQ(system.Obtain(appkit::kAuthorizationRightExecute, 19), appkit::errAuthorizationDenied);
    // Execute refuses both the unfit helper and any program other than the helper.
    EXPECT_EQ(system.Execute(helper.string(), {"/b", "/d"}), appkit::errAuthorizationToolExecuteFailure);
    EXPECT_EQ(system.Execute((scratch / "Other").string(), {"/b", "/d"}),
              appkit::errAuthorizationToolExecuteFailure);
    // No arguments file was written for the helper, which shows it was never run.
    EXPECT_FALSE(fs::exists(test_support::ArgsOf(helper)));
}

}  // namespace
