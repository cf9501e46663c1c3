// SIGTERM and SIGINT end portavo in order: the main window closes through its close query and the shutdown
// runs whole (threads joined, geometry stored), never a bare end of the message loop; a signal that comes
// while the windows are still being made waits for the main window.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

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

}  // namespace
}  // namespace shell_test
