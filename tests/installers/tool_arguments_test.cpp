// Tool's command line: what is refused before any step, and paths that a command interpreter would have
// taken apart installing as they are, with nothing run.
#include <gtest/gtest.h>

#include <mutex>

#include "appkit/notifications.h"
#include "installer_fixture.h"
#include "runtime/clock.h"
#include "runtime/process.h"
#include "runtime/trace.h"

namespace {

using namespace installer_test;

// name becomes the test name and is what gets printed. reason must appear in the trace of the
// refusal.
struct RefusalCase {
    const char* name;
    // Tool's arguments for a staged installation with a good bundle `b`, Desktop `d` and root `r`.
    std::vector<std::string> (*args)(const std::string& b, const std::string& d, const std::string& r);
    const char* reason;
};

// Prints only the case name, so gtest does not dump the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class ToolRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A refusal must come before any step: root and Desktop stay empty, the user receives no post, and
// the tool's greeting never reaches the trace.
TEST_P(ToolRefusalTest, RefusedBeforeAnyStep) {
    runtime::VirtualClock clock;
    StagedInstall staged;
    // The link and the file are for the DesktopIsALink and BundleIsAFile cases. Those lambdas
    // reach them by going up two parent_path steps from the Desktop or bundle, so both must sit
    // two levels below the scratch folder.
    fs::create_symlink(staged.desktop, staged.scratch / "linked-Desktop");
    test_support::WriteText(staged.scratch / "a-file", "");
    ScriptedApplications applications;
    RecordingUser user;
    tool::ToolServices services{applications, user, true};
    runtime::TraceCapture trace;
    const auto args = GetParam().args(staged.bundle.string(), staged.desktop.string(), staged.root.string());
    EXPECT_EQ(tool::ToolMain(args, services), tool::kRefused);
    EXPECT_TRUE(fs::is_empty(staged.root));
    EXPECT_TRUE(fs::is_empty(staged.desktop));
    EXPECT_TRUE(user.posts.empty());
    EXPECT_FALSE(trace.Contains("Hello, World!"));
    EXPECT_TRUE(trace.Contains(GetParam().reason)) << ::testing::PrintToString(trace.Lines());
}

// Adds one component made of kLongestPath 'x's. The result is longer than kLongestPath by the
// base's length plus one, whatever the base is.
std::string Long(const std::string& base) {
    return base + "/" + std::string(tool::kLongestPath, 'x');
}

// The case names become test name suffixes, so each one must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToolRefusalTest,
    ::testing::Values(
        RefusalCase{"NoArguments", [](auto&, auto&, auto&) { return std::vector<std::string>{}; },
                    "both needed"},
        RefusalCase{"DesktopMissing",
                    [](auto& b, auto&, auto& r) {
                        // Only one path is given, but the bundle and the Desktop are both needed.
                        return std::vector<std::string>{"--root", r, b};
                    },
                    "both needed"},
        RefusalCase{"ThreePaths",
                    [](auto& b, auto& d, auto& r) {
                        // Three paths is one too many.
                        return std::vector<std::string>{"--root", r, b, d, d};
                    },
                    "too many"},
        RefusalCase{"RelativeBundle",
                    [](auto&, auto& d, auto& r) {
                        return std::vector<std::string>{"--root", r, "dmg/X.app", d};
                    },
                    "absolute"},
        RefusalCase{"BundleIsAFile",
                    [](auto& b, auto& d, auto& r) {
                        // A regular file where the bundle folder should be.
                        return std::vector<std::string>{
                            "--root", r, fs::path(b).parent_path().parent_path() / "a-file", d};
                    },
                    "not a folder"},
        RefusalCase{"DesktopAbsent",
                    [](auto& b, auto& d, auto& r) {
                        // A Desktop that does not exist is refused as not a folder, the same as a
                        // file would be.
                        return std::vector<std::string>{"--root", r, b, d + "/none"};
                    },
                    "not a folder"},
        RefusalCase{"DesktopIsALink",
                    [](auto& b, auto& d, auto& r) {
                        return std::vector<std::string>{
                            "--root", r, b, fs::path(d).parent_path().parent_path() / "linked-Desktop"};
                    },
                    "link"},
        RefusalCase{"RootRelative",
                    [](auto& b, auto& d, auto&) {
                        // --root must be an absolute path.
                        return std::vector<std::string>{"--root", "stage", b, d};
                    },
                    "absolute"},
        RefusalCase{"RootWithoutValue",
                    [](auto& b, auto& d, auto&) {
                        // --root after the paths is still read as an option, so with nothing after
                        // it, it lacks its value.
                        return std::vector<std::string>{b, d, "--root"};
                    },
                    "needs a value"},
        RefusalCase{"BadVersion",
                    [](auto& b, auto& d, auto& r) {
                        // The system version must be a version such as 10.9, not a word.
                        return std::vector<std::string>{"--root", r, "--system-version", "ten", b, d};
                    },
                    "not a system version"},
        RefusalCase{"UnknownOption",
                    [](auto& b, auto& d, auto& r) {
                        // An unknown option is refused even when everything else is correct.
                        return std::vector<std::string>{"--root", r, "--force", b, d};
                    },
                    "unknown option"},
        RefusalCase{"LongBundle",
                    [](auto& b, auto& d, auto& r) {
                        return std::vector<std::string>{"--root", r, Long(b), d};
                    },
                    "too long"},
        RefusalCase{"LongDesktop",
                    [](auto& b, auto& d, auto& r) {
                        return std::vector<std::string>{"--root", r, b, Long(d)};
                    },
                    "too long"},
        RefusalCase{"LongRoot",
                    [](auto& b, auto& d, auto& r) {
                        // Each of the three paths has its own length check.
                        return std::vector<std::string>{"--root", Long(r), b, d};
                    },
                    "too long"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// The program itself, with paths full of what a command interpreter would act on.
TEST(ToolProgramTest, HostilePathsInstallAsTheyAreAndNothingRuns) {
    test_support::ScratchFolder scratch;
    // Quotes, $( ), backticks, ; and & each make a shell run touch. The checks at the end look for
    // the files made, ticked and semi that such a run would leave.
    const std::string hostile = "a b \"c\" 'd' $(touch made) `touch ticked` ; touch semi & |";
    const fs::path work = scratch / "cwd";
    const fs::path root = scratch / ("root " + hostile);
    const fs::path desktop = scratch / ("home " + hostile) / "Desktop";
    fs::create_directories(work);
    fs::create_directories(root);
    fs::create_directories(desktop);
    const fs::path bundle = MakeInstallerBundle(scratch / ("dmg " + hostile), "Portavo " + hostile + ".app");
    // XDG_RUNTIME_DIR is set before the tool starts, so the child inherits it and posts into the
    // folder the center listens on.
    const fs::path notifications = scratch / "runtime";
    fs::create_directories(notifications);
    ::chmod(notifications.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", notifications.c_str(), 1);

    // mu guards heard both in the observer and where heard is read at the end.
    std::mutex mu;
    std::vector<appkit::NSNotification> heard;
    const std::optional<fs::path> folder = appkit::NotificationDirectory(true);
    ASSERT_TRUE(folder);
    appkit::SocketNotificationCenter center(*folder);
    ASSERT_TRUE(center.listening());
    center.addObserver(&heard, "toolRet", [&](const appkit::NSNotification& n) {
        std::lock_guard lock(mu);
        heard.push_back(n);
    });

    std::error_code error;
    // "Tool" is argv[0], and -- ends the options before the two paths. The child runs in work,
    // which must still be empty afterwards.
    runtime::ChildProcess child =
        runtime::ChildProcess::Start(TOOL_PROGRAM,
                                     {"Tool", "--root", root.string(), "--system-version", "10.9", "--",
                                      bundle.string(), desktop.string()},
                                     error, work.string());
    ASSERT_TRUE(child.Valid()) << error.message();
    EXPECT_EQ(runtime::ExitCodeOf(child.Wait()), tool::kInstalled);
    // Hands the tool's toolRet post, which has already arrived on the socket, to the observer.
    center.deliverPending();

    // The two parts are joined as strings, because with operator/ an absolute right-hand path
    // would replace root entirely.
    const fs::path app = root.string() + kAppInRoot;
    EXPECT_EQ(test_support::ReadText(app / "Contents/MacOS/portavo-mac"), "utility 1");
    EXPECT_EQ(
        test_support::ReadText(root / "Library/Extensions/kudsquillon.kext/Contents/MacOS/kudsquillon-host"),
        "kext_109 1");
    // The Desktop link must point at the installed app, even though the path contains the hostile
    // text.
    EXPECT_EQ(fs::read_symlink(desktop / "Quillon ZOZ Orozu Zedire Portavo"), app);
    EXPECT_TRUE(fs::is_empty(work));
    // Each marker file is checked in the working folder, the scratch folder, the root and the
    // Desktop.
    for (const char* made : {"made", "ticked", "semi"}) {
        for (const fs::path& where : {work, scratch.path(), root, desktop}) {
            EXPECT_FALSE(fs::exists(where / made)) << where / made;
        }
    }
    std::lock_guard lock(mu);
    // Exactly one post, with status 0, for the one successful run.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].userInfo.at("status"), "0");
}

// With the Desktop path missing, the real program must exit with the refusal code and create
// nothing under the root.
TEST(ToolProgramTest, MissingArgumentExitsWithTwo) {
    test_support::ScratchFolder scratch;
    const fs::path bundle = MakeInstallerBundle(scratch.path());
    std::error_code error;
    runtime::ChildProcess child = runtime::ChildProcess::Start(
        TOOL_PROGRAM, {"Tool", "--root", scratch.path().string(), bundle.string()}, error);
    ASSERT_TRUE(child.Valid());
    EXPECT_EQ(runtime::ExitCodeOf(child.Wait()), tool::kRefused);
    EXPECT_FALSE(fs::exists(scratch / "Applications"));
}

}  // namespace
