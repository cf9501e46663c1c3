// The start-up against the bus driver: without a driver the program ends with its message (or, where the
// system needs a restart after installing it, with the restart question), and a driver older than the
// minimum ends it with the version warning, the version compared part by part as numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link/uds_function.h"
#include "main_window_fixture.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "test_support/scratch.h"
#include "win/known_folders.h"

namespace shell_test {
namespace {

// Uses the fixture as it stands: each test passes its own ProgramSettings to StartProgram.
class StartupDriver : public MainWindowFixture {};

TEST_F(StartupDriver, NoDriverEndsWithTheInstallationMessage) {
    // Scripts the one message box expected and answers it with OK.
    Ui().MessageBox("Portavo installation is incomplete! Please reinstall again.", vcl::IDOK);
    ProgramSettings settings;
    settings.driverInstalled = false;
    // Start-up fails, yet the program ends with exit code 0.
    EXPECT_FALSE(StartProgram(settings));
    EXPECT_EQ(ExitCode(), 0);
    EXPECT_TRUE(ProgramTerminated());
    EXPECT_TRUE(Ui().Done());
    ASSERT_EQ(Ui().Shown().size(), 1u);
    // The shown box's record must begin with "box [" and the literal application title, so the
    // title of the box is checked as well as its count.
    EXPECT_EQ(Ui().Shown()[0].find(std::string("box [") + std::string(kLiteralAppTitle) + "]"), 0u)
        << Ui().Shown()[0];
    EXPECT_EQ(ReadThread, nullptr);
    EXPECT_EQ(FindMorvaneThread, nullptr);
    EXPECT_EQ(WaitCloseFm, nullptr) << "no other window is made once the start-up ended the program";
    EXPECT_TRUE(Firewall().Entries().empty()) << "nothing after the driver check runs";
}

class StartupRestartOffer : public MainWindowFixture, public testing::WithParamInterface<int> {};

TEST_P(StartupRestartOffer, NoDriverWhereARestartIsNeededAsksForIt) {
    const int answer = GetParam();
    Ui().MessageBox("Please reboot your computer.\nDo you want to restart your computer now?", answer);
    ProgramSettings settings;
    settings.driverInstalled = false;
    // A system version of 6.2 is what turns the missing-driver message into the restart question.
    settings.windowsVersion = win::testing::VersionAnswer::Of(6, 2);
    EXPECT_FALSE(StartProgram(settings));
    EXPECT_EQ(ExitCode(), 0);
    // Yes hands the restart to the system's restart, which here writes it down instead of restarting.
    const std::vector<std::string> restarts =
        test_support::ReadLines(std::filesystem::path(win::GetWindowsDirectoryA()) / "restart-requests");
    // Only OK leaves a restart line. Cancel leaves the file without lines.
    EXPECT_EQ(restarts, answer == vcl::IDOK ? std::vector<std::string>{"restart requested by portavo"}
                                            : std::vector<std::string>{});
    EXPECT_TRUE(Ui().Done());
}

INSTANTIATE_TEST_SUITE_P(Answers, StartupRestartOffer, testing::Values(vcl::IDCANCEL, vcl::IDOK),
                         [](const auto& p) { return p.param == vcl::IDOK ? "Ok" : "Cancel"; });

// The driver version as three bytes. The short form joins the first and third parts, so 1, 0, 35
// reads "1.35" and 0, 9, 99 reads "0.99".
struct VersionCase {
    std::array<std::uint8_t, 3> driver;
    bool runs;
    const char* shortForm;
};

class StartupDriverVersion : public MainWindowFixture, public testing::WithParamInterface<VersionCase> {};

TEST_P(StartupDriverVersion, OlderThanTheMinimumEndsWithTheWarning) {
    const VersionCase& c = GetParam();
    // The warning is scripted only for versions that end the program, so a warning shown for a
    // passing version leaves Ui() unfinished.
    if (!c.runs) {
        Ui().MessageBox(std::string("Warning !!!\n\nCurrent Driver Version is : ") + c.shortForm +
                            "\n\nPlease change Driver Version to 1.35",
                        vcl::IDOK);
    }
    ProgramSettings settings;
    settings.driverVersion = c.driver;
    EXPECT_EQ(StartProgram(settings), c.runs);
    // The short form is set whether or not the start-up goes on.
    EXPECT_EQ(MainFm->DriverVersionText, c.shortForm);
    EXPECT_TRUE(Ui().Done());
    if (c.runs) {
        EXPECT_NE(ReadThread, nullptr);
        EXPECT_NE(FindMorvaneThread, nullptr);
        EXPECT_FALSE(ExitCode().has_value());
    } else {
        EXPECT_EQ(ExitCode(), 0);
        EXPECT_EQ(ReadThread, nullptr);
        EXPECT_EQ(FindMorvaneThread, nullptr);
    }
}

// These cases show the parts are compared as numbers. 1.100 runs although "1.100" sorts before
// "1.35" as text, and 1.4 stops because 4 is below 35. 2.0 runs and 0.99 stops on the first part
// alone.
INSTANTIATE_TEST_SUITE_P(
    Versions, StartupDriverVersion,
    testing::Values(VersionCase{{1, 0, 35}, true, "1.35"}, VersionCase{{1, 0, 36}, true, "1.36"},
                    VersionCase{{1, 0, 100}, true, "1.100"}, VersionCase{{2, 0, 0}, true, "2.0"},
                    VersionCase{{1, 0, 34}, false, "1.34"}, VersionCase{{1, 0, 4}, false, "1.4"},
                    VersionCase{{0, 9, 99}, false, "0.99"}),
    [](const auto& p) {
        // Names use all three bytes, because the short form drops the middle one.
        const auto& v = p.param.driver;
        return "v" + std::to_string(v[0]) + "_" + std::to_string(v[1]) + "_" + std::to_string(v[2]);
    });

}  // namespace
}  // namespace shell_test
