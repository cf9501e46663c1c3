// SIGTERM and SIGINT end portavo in order: the main window closes through its close query and the shutdown
// runs whole (threads joined, geometry stored), never a bare end of the message loop; a signal that comes
// while the windows are still being made waits for the main window; one that comes while a modal window or a
// message box is open closes those first, as their Close or Cancel would, whatever work they sit on.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "configure_fixture.h"
#include "link/find_thread.h"
#include "link/read_thread.h"
#include "main_window_fixture.h"
#include "shell/main_form.h"
#include "vcl/end_signals.h"

namespace shell_test {
namespace {

class EndSignal : public MainWindowFixture, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignal, ClosesTheMainWindowThroughItsShutdown) {
    ASSERT_TRUE(StartProgram());
    ShowMainWindow();
    ASSERT_TRUE(WaitForDriverServers(2));
    const vcl::EndOnSignals ends;

    ASSERT_EQ(std::raise(GetParam()), 0);
    ASSERT_TRUE(PumpUntil([&] { return ProgramTerminated(); }));

    EXPECT_EQ(ends.Served(), 1);
    EXPECT_TRUE(MainFm->ShutdownDone()) << "the loop ended without the close query's shutdown";
    EXPECT_TRUE(Trace().Contains("end requested by a signal"));
    EXPECT_TRUE(Trace().Contains(" FindMorvaneThread WaitFor()"));
    EXPECT_EQ(FindMorvaneThread, nullptr);
    EXPECT_EQ(ReadThread, nullptr);
    EXPECT_EQ(Setting("ToolBar Order"), "123");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

class EndSignalAtStart : public MainWindowFixture {};

TEST_F(EndSignalAtStart, WaitsForTheMainWindowAndThenShutsDown) {
    const vcl::EndOnSignals ends;
    ASSERT_EQ(std::raise(SIGTERM), 0);
    // The request reaches the loop before any window exists.
    ASSERT_TRUE(PumpUntil([&] { return ends.Waiting(); }));
    EXPECT_FALSE(ProgramTerminated()) << "ended before the windows existed: their shutdown could not run";

    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(PumpUntil([&] { return ProgramTerminated(); }));
    EXPECT_EQ(ends.Served(), 1);
    EXPECT_FALSE(ends.Waiting());
    EXPECT_TRUE(MainFm->ShutdownDone());
}

class EndSignalInAModalRun : public ConfigureFixture {
  protected:
    // SIGTERM, then the loop served until the modal run `form` has been given a result.
    void EndWhileOpen(vcl::TForm& form) {
        ASSERT_EQ(std::raise(SIGTERM), 0);
        EXPECT_TRUE(PumpUntil([&] { return form.ModalResult() != vcl::mrNone; }))
            << form.Name << " stayed open: the end never reached it";
        EXPECT_FALSE(MainFm->ShutdownDone()) << "the shutdown ran under an open " << form.Name;
    }
    void ExpectShutDown(const vcl::EndOnSignals& ends) {
        ASSERT_TRUE(PumpUntil([&] { return ProgramTerminated(); }));
        EXPECT_EQ(ends.Served(), 1);
        EXPECT_TRUE(MainFm->ShutdownDone());
        EXPECT_EQ(FindMorvaneThread, nullptr);
        EXPECT_EQ(ReadThread, nullptr);
        EXPECT_TRUE(Ui().Done());
    }
};

// The settings window runs under the configure command's work (the login's socket, the held search).
TEST_F(EndSignalInAModalRun, TheSettingsWindowClosesAndThenTheProgramEnds) {
    const vcl::EndOnSignals ends;
    LoginWith(kUser, kPassword);
    Ui().Modal("PortavoForm", [&](vcl::TForm& f) { EndWhileOpen(f); });
    Configure(AlphaNode("0"));
    ExpectShutDown(ends);
}

// A message box over the configure command: closed as its OK would close it.
TEST_F(EndSignalInAModalRun, AMessageBoxClosesAndThenTheProgramEnds) {
    const vcl::EndOnSignals ends;
    LoginWith(kUser, "wrong", [] { ASSERT_EQ(std::raise(SIGTERM), 0); });
    Ui().MessageBoxLeftOpen("User Name or Password is incorrect !");
    Configure(AlphaNode("0"));
    EXPECT_FALSE(MainFm->ShutdownDone()) << "the shutdown ran under the open box";
    ExpectShutDown(ends);
}

// The login window and the options window, each in a program of its own: closed as their Cancel would.
class EndSignalInAMenuWindow : public EndSignalInAModalRun,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(EndSignalInAMenuWindow, ClosesAsCancelWouldAndThenTheProgramEnds) {
    const vcl::EndOnSignals ends;
    const std::string window = GetParam();
    Ui().Modal(window, [&](vcl::TForm& f) { EndWhileOpen(f); });
    if (window == "LoginDlg") {
        Configure(AlphaNode("0"));
        EXPECT_TRUE(LoginDlg->LoginName.empty()) << "closed as Cancel: nothing to log in with";
    } else {
        MainFm->ConfigureClick(MainFm);
    }
    ExpectShutDown(ends);
}

INSTANTIATE_TEST_SUITE_P(Windows, EndSignalInAMenuWindow, ::testing::Values("LoginDlg", "ConfigureDlg"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

}  // namespace
}  // namespace shell_test
