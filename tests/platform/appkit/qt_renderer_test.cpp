// The Qt renderer of the window model on Qt's offscreen platform: a sync brings every window and control up
// to the model (shown, hidden, retitled, enabled, gone with its model); the main thread's loop syncs whenever
// it waits; a click on a widget reaches the model only through the loop, once.

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "appkit/appkit.h"
#include "appkit/main_queue.h"
#include "appkit/qt_renderer.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "test_support/stderr_capture.h"
#include "test_support/wait.h"

namespace {

class QtRendererTest : public ::testing::Test {
  protected:
    QtRendererTest() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        appkit::ResetShutdown();
        appkit::NSApplication::shared() = appkit::NSApplication();
        loop_.emplace();
        renderer_ = std::make_unique<appkit::QtRenderer>();
        apply_.setTitle("Apply");
        apply_.setEnabled(false);
        window_.setTitle("Server settings");
        window_.addControl("Apply", &apply_);
    }
    ~QtRendererTest() override {
        renderer_.reset();
        loop_.reset();
    }

    QPushButton* ApplyWidget() const { return dynamic_cast<QPushButton*>(renderer_->ControlOf(apply_)); }

    // Runs the main thread's loop until it has waited once (a timer of its own ends the run then). On a
    // loaded machine the timer can be due before the loop ever waits: a run ended by its first tick would not
    // have waited at all.
    void RunUntilTheLoopWaits() {
        CountingWaiter counting(loop_->SetWaiter(nullptr));
        loop_->SetWaiter(&counting);
        runtime::Timer end(
            [&] {
                if (counting.waits > 0) {
                    loop_->Quit();
                }
            },
            1, true);
        {
            const test_support::HangGuard guard("a run of the loop ended by its own timer once it waited");
            loop_->Run();
        }
        loop_->SetWaiter(counting.inner);
    }

    // The renderer's waiter, counting the loop's waits in it.
    struct CountingWaiter : runtime::LoopWaiter {
        explicit CountingWaiter(runtime::LoopWaiter* waiter) : inner(waiter) {}
        void Pump() override { inner->Pump(); }
        void Wait(std::optional<std::uint64_t> deadlineMs) override {
            inner->Wait(deadlineMs);
            ++waits;
        }
        void Wake() override { inner->Wake(); }
        runtime::LoopWaiter* inner;
        int waits = 0;
    };

    std::optional<runtime::MessageLoop> loop_;
    std::unique_ptr<appkit::QtRenderer> renderer_;
    appkit::NSWindow window_{"SettingsWindow"};
    appkit::NSButton apply_;
};

TEST_F(QtRendererTest, ASyncBringsWindowsAndControlsUpToTheModel) {
    window_.makeKeyAndOrderFront();
    renderer_->Sync();
    QWidget* shown = renderer_->WindowOf(window_);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->windowTitle().toStdString(), "Server settings");
    ASSERT_NE(ApplyWidget(), nullptr);
    EXPECT_EQ(ApplyWidget()->text().toStdString(), "Apply");
    EXPECT_FALSE(ApplyWidget()->isEnabled());

    window_.setTitle("Server settings of alpha");
    apply_.setTitle("Apply now");
    apply_.setEnabled(true);
    renderer_->Sync();
    EXPECT_EQ(renderer_->WindowOf(window_), shown) << "the same window, brought up to date";
    EXPECT_EQ(shown->windowTitle().toStdString(), "Server settings of alpha");
    EXPECT_EQ(ApplyWidget()->text().toStdString(), "Apply now");
    EXPECT_TRUE(ApplyWidget()->isEnabled());

    window_.orderOut();
    renderer_->Sync();
    EXPECT_FALSE(shown->isVisible());

    // A window whose model goes is taken down with it.
    QPointer<QWidget> gone;
    {
        appkit::NSWindow passing("PassingWindow");
        passing.makeKeyAndOrderFront();
        renderer_->Sync();
        gone = renderer_->WindowOf(passing);
        ASSERT_FALSE(gone.isNull());
    }
    renderer_->Sync();
    EXPECT_TRUE(gone.isNull());
}

TEST_F(QtRendererTest, TheLoopSyncsWhenItWaitsAndAClickReachesTheModelThroughIt) {
    int clicks = 0;
    apply_.setEnabled(true);
    apply_.setAction([&] {
        EXPECT_TRUE(appkit::IsMainThread());
        ++clicks;
    });
    window_.makeKeyAndOrderFront();
    RunUntilTheLoopWaits();
    ASSERT_NE(ApplyWidget(), nullptr) << "the loop's wait showed the window without a sync by hand";
    EXPECT_TRUE(renderer_->WindowOf(window_)->isVisible());

    apply_.setTitle("Apply again");
    RunUntilTheLoopWaits();
    EXPECT_EQ(ApplyWidget()->text().toStdString(), "Apply again");

    ApplyWidget()->click();
    EXPECT_EQ(clicks, 0) << "the click waits for the main thread's loop";
    runtime::ProcessMessages();
    EXPECT_EQ(clicks, 1);
    runtime::ProcessMessages();
    EXPECT_EQ(clicks, 1) << "once";
}

}  // namespace

namespace {

// A window the user could not see whole is refused: a sheet of no size, or in a window laid out by its
// controls' frames, a control of no size or one reaching out of the content. The renderer says so on standard
// error and in the trace, once per showing, and leaves it unshown; a sound window shows.
TEST_F(QtRendererTest, AWindowTheUserCouldNotSeeWholeIsRefusedLoudly) {
    window_.makeKeyAndOrderFront();
    struct Case {
        const char* name;
        appkit::NSSize content;
        appkit::NSRect frame;  // of its one button
        bool sheet;
        const char* why;
    };
    const Case cases[] = {
        {"FlatSheet", {0, 0}, {10, 10, 80, 28}, true, "it is a sheet of no size"},
        {"NoSizeButton", {300, 120}, {10, 10, 0, 28}, false, "its control OK has no size"},
        {"OutsideButton", {300, 120}, {250, 90, 80, 28}, false, "its control OK reaches out of its content"},
        {"SoundSheet", {300, 120}, {210, 82, 80, 28}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appkit::NSWindow window(c.name);
        window.setContentSize(c.content);
        appkit::NSButton ok;
        ok.setTitle("OK");
        window.addControl("OK", &ok, c.frame);
        test_support::StderrCapture stderrText;
        runtime::TraceCapture trace;
        if (c.sheet) {
            ASSERT_TRUE(appkit::NSApplication::shared().beginSheet(window, window_));
        } else {
            window.makeKeyAndOrderFront();
        }
        // Asked as the renderer asks it, of the window as it is to be shown (a sheet once it is one).
        EXPECT_EQ(appkit::ShowFault(window), c.why);
        for (int i = 0; i < 3; ++i) {
            renderer_->Sync();
        }
        QWidget* shown = renderer_->WindowOf(window);
        ASSERT_NE(shown, nullptr);
        const bool sound = std::string(c.why).empty();
        EXPECT_EQ(shown->isVisible(), sound);
        EXPECT_EQ(stderrText.LinesWith(std::string("the window ") + c.name + " cannot be shown: " + c.why),
                  sound ? 0 : 1)
            << stderrText.Text();
        EXPECT_EQ(trace.Contains("cannot be shown"), !sound);
        if (c.sheet) {
            appkit::NSApplication::shared().endSheet(window);
        }
        window.orderOut();
        renderer_->Sync();
    }
}

}  // namespace
