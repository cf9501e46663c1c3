// A close asked for while work pumps messages further down the stack (a rebuild, a bus build, a modal window)
// waits for that work to return: nothing it still uses is freed under it, and the shutdown then runs in full
// from the outermost loop, the event thread joined.
#include <gtest/gtest.h>

#include "link/find_thread.h"
#include "link/uds_function.h"
#include "main_window_fixture.h"
#include "shell/forms.h"
#include "shell/main_form.h"

namespace shell_test {
namespace {

class ShutdownDeferred : public MainWindowFixture {
  protected:
    void ExpectNothingFreed() {
        EXPECT_FALSE(MainFm->ShutdownDone());
        EXPECT_FALSE(ProgramTerminated());
        EXPECT_EQ(DevListBuffer.size(), kDevListBufferSize);
        EXPECT_NE(ReadThread, nullptr);
        EXPECT_NE(FindMorvaneThread, nullptr);
        EXPECT_NE(masterBusHandle.load(), win::INVALID_HANDLE_VALUE);
        EXPECT_NE(ServerNode(kAlphaIp), nullptr);
        EXPECT_NE(MsgBoxMutex, nullptr);
    }
    void ExpectShutDown() {
        EXPECT_TRUE(MainFm->ShutdownDone());
        EXPECT_TRUE(ProgramTerminated());
        EXPECT_EQ(ReadThread, nullptr);
        EXPECT_EQ(FindMorvaneThread, nullptr);
        EXPECT_EQ(masterBusHandle.load(), win::INVALID_HANDLE_VALUE);
        EXPECT_TRUE(Trace().Contains(" ReadThread WaitFor(1)"));
        EXPECT_FALSE(Trace().Contains("not waitfor"));
    }
};

TEST_F(ShutdownDeferred, ExitDuringNestedWorkRunsOnceTheWorkHasReturned) {
    ASSERT_TRUE(StartProgram());
    AddServerNode(kAlphaIp, "SIM-ALPHA", "1");
    {
        TMainFm::NestedWork rebuild(*MainFm);
        {
            TMainFm::NestedWork busBuild(*MainFm);  // work nests: only the outermost end lets the close run
            ChooseExit();
            EXPECT_TRUE(MainFm->CloseDeferred());
            EXPECT_EQ(MainFm->bClosing, 1) << "the work below sees the close and winds up";
            Pump(2000);
            ExpectNothingFreed();
        }
        Pump(500);
        ExpectNothingFreed();
        ChooseExit();  // asked again meanwhile: still one shutdown, still later
        ExpectNothingFreed();
    }
    ASSERT_TRUE(PumpUntil([] { return MainFm->ShutdownDone(); }));
    ExpectShutDown();
    EXPECT_EQ(MainFm->UDSTreeView->Count(), 0);
}

TEST_F(ShutdownDeferred, ExitFromAModalWindowEndsItFirst) {
    ASSERT_TRUE(StartProgram());
    AddServerNode(kAlphaIp, "SIM-ALPHA", "1");
    Ui().Modal("AboutBox", [this](vcl::TForm&) {
        ChooseExit();
        EXPECT_TRUE(MainFm->CloseDeferred());
        ExpectNothingFreed();
    });
    EXPECT_EQ(AboutBox->ShowModal(), vcl::mrCancel);
    ExpectNothingFreed();
    ASSERT_TRUE(PumpUntil([] { return MainFm->ShutdownDone(); }));
    ExpectShutDown();
}

}  // namespace
}  // namespace shell_test
