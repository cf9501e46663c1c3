// Window messages to a form (posted from any thread, through a WndProc override, the library's default
// handling), timers on the virtual clock, and worker threads handing work to the UI thread.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "vcl/forms.h"
#include "vcl/thread.h"
#include "vcl/ui_script.h"

namespace {

// A private message number above WM_USER that only TrayForm records.
constexpr vcl::UINT kTrayMessage = vcl::WM_USER + 101;

// A main window that keeps its close box from closing and records its own message.
class TrayForm : public vcl::TForm {
  public:
    explicit TrayForm(vcl::TComponent* owner) : TForm(owner, "MainFm") { WindowClass = "TMainFm"; }
    void WndProc(vcl::TMessage& m) override {
        // SC_CLOSE is taken here and never passed on, so the form only hides; default handling
        // would close it.
        if (m.Msg == vcl::WM_SYSCOMMAND && m.WParam == vcl::SC_CLOSE) {
            Hide();
            return;
        }
        if (m.Msg == kTrayMessage) {
            // Records "WParam/LParam" and still passes the message on to default handling.
            seen.push_back(std::to_string(m.WParam) + "/" + std::to_string(m.LParam));
        }
        TForm::WndProc(m);
    }
    std::vector<std::string> seen;
};

class VclMessages : public ::testing::Test {
  protected:
    vcl::TApplication app;
    vcl::TForm* plain = nullptr;
    TrayForm* main = nullptr;
    void SetUp() override {
        // main is created first, which makes it the main form; its close at the end of the session
        // test ends the program.
        app.CreateForm(main);
        app.CreateForm(plain);
        main->Show();
    }
};

TEST_F(VclMessages, APostedMessageArrivesThroughWndProcOnTheLoop) {
    ASSERT_TRUE(vcl::PostMessage(main->Handle(), kTrayMessage, 119, 119));
    // PostMessage only queues the message; nothing arrives until the loop is served.
    EXPECT_TRUE(main->seen.empty());
    app.ProcessMessages();
    EXPECT_EQ(main->seen, std::vector<std::string>{"119/119"});
}

TEST_F(VclMessages, AMessagePostedFromAWorkerArrivesOnTheUiThread) {
    class Poster : public vcl::TThread {
      public:
        explicit Poster(vcl::HWND w) : wnd(w) {}
        vcl::HWND wnd;

      protected:
        // The LParam is WM_LBUTTONDBLCLK, recorded by its numeric value, 515.
        void Execute() override { vcl::PostMessage(wnd, kTrayMessage, 1, vcl::WM_LBUTTONDBLCLK); }
    };
    auto poster = vcl::NewThread<Poster>(false, main->Handle());
    // WaitFor makes sure the post has happened before the loop is served on this thread.
    poster->WaitFor();
    app.ProcessMessages();
    EXPECT_EQ(main->seen, std::vector<std::string>{"1/515"});
}

TEST_F(VclMessages, AMessageToAGoneWindowIsRefusedOrDropped) {
    // No window has this handle, so the post is refused at once.
    EXPECT_FALSE(vcl::PostMessage(0x7FFFFFF0, kTrayMessage, 0, 0));
    auto gone = std::make_unique<TrayForm>(&app);
    ASSERT_TRUE(vcl::PostMessage(gone->Handle(), kTrayMessage, 0, 0));
    gone.reset();
    // The form is destroyed with its message still queued; serving the loop drops the message.
    app.ProcessMessages();  // nothing to deliver to, no crash
    EXPECT_EQ(vcl::FindForm(0x7FFFFFF0), nullptr);
}

TEST_F(VclMessages, TheOverrideKeepsTheCloseBoxFromClosing) {
    // Perform delivers at once, through the override, without the queue.
    main->Perform(vcl::WM_SYSCOMMAND, vcl::SC_CLOSE, 0);
    EXPECT_FALSE(main->Visible());
    EXPECT_FALSE(app.Terminated());
}

TEST_F(VclMessages, DefaultHandlingClosesAndAnswersTheEndOfTheSession) {
    plain->Show();
    // A plain form's default handling of SC_CLOSE hides it.
    plain->Perform(vcl::WM_SYSCOMMAND, vcl::SC_CLOSE, 0);
    EXPECT_FALSE(plain->Visible());
    bool allow = false;
    plain->OnCloseQuery = [&](vcl::TObject*, bool& can_close) { can_close = allow; };
    // The answer to WM_QUERYENDSESSION follows OnCloseQuery: 0 when it refuses, 1 when it allows.
    EXPECT_EQ(plain->Perform(vcl::WM_QUERYENDSESSION, 0, 0), 0);
    allow = true;
    EXPECT_EQ(plain->Perform(vcl::WM_QUERYENDSESSION, 0, 0), 1);
    // TrayForm intercepts only SC_CLOSE, so WM_CLOSE reaches the default handling and, on the main
    // form, terminates the application.
    main->Perform(vcl::WM_CLOSE, 0, 0);
    EXPECT_TRUE(app.Terminated());  // the main window's close ends the program
}

TEST_F(VclMessages, AnExceptionInAPostedMessageGoesToTheExceptionDialog) {
    vcl::testing::UiScript ui;
    // The posted SC_CLOSE hides the form, OnHide throws, and the loop shows the exception's
    // message with a full stop added, as scripted here.
    ui.MessageBox("tray broke.");
    main->OnHide = [](vcl::TObject*) { throw vcl::Exception("tray broke"); };
    vcl::PostMessage(main->Handle(), vcl::WM_SYSCOMMAND, vcl::SC_CLOSE, 0);
    app.ProcessMessages();
}

TEST(VclTimer, FiresOnTheVirtualClockEachPeriodWhileEnabled) {
    runtime::VirtualClock clock;
    vcl::TApplication app;
    vcl::TTimer timer(&app, "Timer_MBusUpdate");
    std::vector<std::uint64_t> fired;
    timer.OnTimer = [&](vcl::TObject*) {
        fired.push_back(runtime::NowMs());
        if (fired.size() == 3) {
            timer.SetEnabled(false);
        }
    };
    timer.SetInterval(500);
    // The timer has not been enabled yet, so advancing past two intervals fires nothing.
    clock.Advance(1000);
    EXPECT_TRUE(fired.empty());  // made disabled
    timer.SetEnabled(true);
    clock.Advance(5000);
    // Enabled at 1000, it fires each 500 ms: 1500, 2000, 2500. The handler disables it on the
    // third call, so the rest of the advance fires nothing.
    EXPECT_EQ(fired, (std::vector<std::uint64_t>{1500, 2000, 2500}));
}

TEST(VclTimer, AnExceptionInAHandlerIsShownAndTheTimerGoesOn) {
    runtime::VirtualClock clock;
    vcl::TApplication app;
    vcl::testing::UiScript ui;
    // Ticks at 100 and 200 each throw; two boxes show that the timer kept firing after the first
    // exception.
    ui.MessageBox("tick failed.").MessageBox("tick failed.");
    vcl::TTimer timer(&app);
    timer.OnTimer = [](vcl::TObject*) { throw vcl::Exception("tick failed"); };
    timer.SetInterval(100);
    timer.SetEnabled(true);
    clock.Advance(200);
}

class Counter : public vcl::TThread {
  public:
    std::vector<int>* out = nullptr;

  protected:
    void Execute() override {
        for (int i = 0; i < 3 && !Terminated(); ++i) {
            // The lambda takes i by reference, so 0, 1, 2 come out only because Synchronize
            // returns after the UI thread has run it.
            Synchronize([&] { out->push_back(i); });
        }
    }
};

TEST(VclThread, ASuspendedThreadRunsOnlyAfterResumeAndHandsItsWorkOver) {
    vcl::TApplication app;
    std::vector<int> got;
    // true creates the thread suspended, so out and Priority can be set before Execute can run.
    auto t = vcl::NewThread<Counter>(true);
    t->out = &got;
    t->Priority = vcl::TThreadPriority::tpHigher;
    EXPECT_FALSE(t->Started());
    t->Resume();
    // WaitFor is called on the UI thread and serves the worker's Synchronize calls while waiting.
    t->WaitFor();
    EXPECT_TRUE(t->Finished());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

}  // namespace
