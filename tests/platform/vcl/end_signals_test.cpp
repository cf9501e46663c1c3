// The end asked for by a signal: the main form's close query decides, on the UI thread; one watcher at a
// time; the handlers in place before it come back when it goes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "test_support/wait.h"
#include "vcl/end_signals.h"
#include "vcl/forms.h"

namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t g_previous_handler_calls = 0;
extern "C" void PreviousHandler(int) {
    g_previous_handler_calls = g_previous_handler_calls + 1;
}

class EndSignals : public ::testing::Test {
  protected:
    EndSignals() {
        app.CreateForm(main);
        main->OnCloseQuery = [this](vcl::TObject*, bool& CanClose) {
            ++queries;
            CanClose = allowClose;
        };
    }
    // Serves the loop until `done` holds; the bound is real time against a hang, never a measurement.
    bool ServeUntil(const std::function<bool()>& done) {
        return test_support::WaitUntil(
            [&] {
                if (done()) {
                    return true;
                }
                app.ProcessMessages();
                return false;
            },
            10s, 1ms);
    }

    vcl::TApplication app;
    vcl::TForm* main = nullptr;
    int queries = 0;
    bool allowClose = true;
};

TEST_F(EndSignals, TheCloseQueryDecidesAndEachSignalAsksAgain) {
    const vcl::EndOnSignals ends;
    allowClose = false;
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_TRUE(ServeUntil([&] { return ends.Served() == 1; }));
    EXPECT_EQ(queries, 1);
    EXPECT_FALSE(app.Terminated());

    allowClose = true;
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(ServeUntil([&] { return app.Terminated(); }));
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(ends.Served(), 2);
}

TEST_F(EndSignals, OneWatcherAtATime) {
    const vcl::EndOnSignals ends;
    EXPECT_THROW(vcl::EndOnSignals second, vcl::EInvalidOperation);
}

TEST_F(EndSignals, ThePreviousHandlersComeBack) {
    struct sigaction previous {};
    previous.sa_handler = PreviousHandler;
    sigemptyset(&previous.sa_mask);
    struct sigaction savedTerm {};
    struct sigaction savedInt {};
    ASSERT_EQ(::sigaction(SIGTERM, &previous, &savedTerm), 0);
    ASSERT_EQ(::sigaction(SIGINT, &previous, &savedInt), 0);
    {
        const vcl::EndOnSignals ends;
        ASSERT_EQ(std::raise(SIGTERM), 0);
        EXPECT_EQ(g_previous_handler_calls, 0);
        ASSERT_TRUE(ServeUntil([&] { return ends.Served() == 1; }));
    }
    app.ProcessMessages();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(g_previous_handler_calls, 2);
    ::sigaction(SIGTERM, &savedTerm, nullptr);
    ::sigaction(SIGINT, &savedInt, nullptr);
}

}  // namespace
