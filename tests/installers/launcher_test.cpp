// Install: the driver installer of the right width is started from Install's folder with its two
// parameters, Install waits for it and always ends with 1; a folder path too long for the platform is
// refused before anything starts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/install.h"
#include "runtime/process.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"
#include "vcl/forms.h"
#include "vcl/ui_script.h"
#include "win/test_hooks.h"

namespace {

namespace fs = std::filesystem;
using test_support::ArgsOf;
using test_support::ScratchFolder;

const std::vector<std::string> kParameters = {"quillonuds", "install"};

class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::PlaceFakeProgram(FAKE_PROGRAM, installer32_);
        test_support::PlaceFakeProgram(FAKE_PROGRAM, installer64_);
    }

    vcl::TApplication application_;
    ScratchFolder scratch_;
    fs::path installer32_ = scratch_ / "LvDrvInst.exe";
    fs::path installer64_ = scratch_ / "LvDrvInst64.exe";
    win::testing::ScopedModuleFileName module_{(scratch_ / "Install").string()};
};

struct WidthCase {
    const char* name;
    win::testing::MachineAnswer machine;
    bool expect64;
};

void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class LauncherWidthTest : public LauncherTest, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(LauncherWidthTest, StartsTheInstallerOfTheSystemsWidth) {
    const WidthCase& c = GetParam();
    win::testing::ScopedMachine machine(c.machine);
    EXPECT_EQ(launcher::StartDriverInstaller(c.machine.programBits == 64), 1);
    const fs::path started = c.expect64 ? installer64_ : installer32_;
    const fs::path other = c.expect64 ? installer32_ : installer64_;
    EXPECT_EQ(test_support::ReadLines(ArgsOf(started)), kParameters);
    EXPECT_FALSE(fs::exists(ArgsOf(other)));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, LauncherWidthTest,
    ::testing::Values(
        WidthCase{"Build64OnSystem64", {64, 64, true}, true},
        // A 64-bit program is never a 32-bit program on a 64-bit system, whatever the system says.
        WidthCase{"Build64WithoutIsWow64Process", {64, 64, false}, true},
        WidthCase{"Build32OnSystem64", {64, 32, true}, true},
        WidthCase{"Build32OnSystem32", {32, 32, true}, false},
        WidthCase{"Build32OnOldSystem32", {32, 32, false}, false}),
    [](const ::testing::TestParamInfo<WidthCase>& p) { return std::string(p.param.name); });

TEST_F(LauncherTest, WaitsUntilTheInstallerHasEnded) {
    test_support::PlaceFakeProgram(FAKE_PROGRAM, installer64_, true);
    win::testing::ScopedMachine machine({64, 64, true});
    std::atomic<bool> returned{false};
    std::atomic<int> result{0};
    std::thread install([&] {
        result = launcher::StartDriverInstaller(true);
        returned = true;
    });
    const bool started =
        test_support::WaitUntil([&] { return fs::exists(ArgsOf(installer64_)); }, std::chrono::seconds(10));
    EXPECT_TRUE(started);
    EXPECT_FALSE(returned) << "Install ended while the installer still ran";
    EXPECT_TRUE(test_support::ReleaseFakeProgram(installer64_));
    install.join();
    EXPECT_EQ(result, 1);
}

TEST_F(LauncherTest, MissingInstallerEndsAtOnceWithOne) {
    fs::remove(installer64_);
    win::testing::ScopedMachine machine({64, 64, true});
    EXPECT_EQ(launcher::StartDriverInstaller(true), 1);
    EXPECT_FALSE(fs::exists(ArgsOf(installer32_)));
}

// Folders whose path the platform cannot hold. Where a cut path would name another program, that program
// is there, so that a launcher which cut the path would start it.
TEST(LauncherLongPathTest, TooLongFolderIsRefusedAndNothingStarts) {
    vcl::TApplication application;
    win::testing::ScopedMachine machine({64, 64, true});
    ScratchFolder scratch;
    const std::size_t base = scratch.path().string().size() + 1;

    // The program's own path does not fit: cut, its folder part would be `parent`.
    const fs::path parent = scratch / std::string(win::MAX_PATH - 40 - base, 'p');
    const fs::path deepFolder = parent / std::string(60, 'd');
    test_support::PlaceFakeProgram(FAKE_PROGRAM, parent / "LvDrvInst64.exe");
    test_support::PlaceFakeProgram(FAKE_PROGRAM, deepFolder / "LvDrvInst64.exe");

    // The program's path fits, the installer's does not: cut, it would name "LvDrvInst".
    const std::size_t folderLength = win::MAX_PATH - 1 - std::string("\\LvDrvInst").size();
    const fs::path nearFolder = scratch / std::string(folderLength - base, 'n');
    test_support::PlaceFakeProgram(FAKE_PROGRAM, nearFolder / "LvDrvInst");
    test_support::PlaceFakeProgram(FAKE_PROGRAM, nearFolder / "LvDrvInst64.exe");

    for (const fs::path& folder : {deepFolder, nearFolder}) {
        SCOPED_TRACE(folder.string().size());
        win::testing::ScopedModuleFileName module((folder / "Install").string());
        vcl::testing::UiScript script;
        script.MessageBox("too long", vcl::IDOK);
        EXPECT_EQ(launcher::StartDriverInstaller(true), 1);
        EXPECT_TRUE(script.Done());
    }
    for (const fs::path& p : {parent / "LvDrvInst64.exe", deepFolder / "LvDrvInst64.exe",
                              nearFolder / "LvDrvInst", nearFolder / "LvDrvInst64.exe"}) {
        EXPECT_FALSE(fs::exists(ArgsOf(p))) << p << " was started";
    }
}

// The program itself, from its own folder, with a fake installer beside it.
TEST(LauncherProgramTest, InstallBesideAFakeInstallerStartsItAndEndsWithOne) {
    ScratchFolder scratch;
    const fs::path folder = scratch / "setup files";
    test_support::CopyProgram(INSTALL_PROGRAM, folder / "Install");
    // This computer is a 64-bit one and Install a 64-bit program.
    test_support::PlaceFakeProgram(FAKE_PROGRAM, folder / "LvDrvInst64.exe");
    test_support::PlaceFakeProgram(FAKE_PROGRAM, folder / "LvDrvInst.exe");
    std::error_code error;
    runtime::ChildProcess install = runtime::ChildProcess::Start((folder / "Install").string(),
                                                                 {"Install", "ignored", "arguments"}, error);
    ASSERT_TRUE(install.Valid()) << error.message();
    EXPECT_EQ(runtime::ExitCodeOf(install.Wait()), 1);
    EXPECT_EQ(test_support::ReadLines(ArgsOf(folder / "LvDrvInst64.exe")), kParameters);
    EXPECT_FALSE(fs::exists(ArgsOf(folder / "LvDrvInst.exe")));
}

}  // namespace
