// A second start brings the running copy forward: the running copy's answer in each state of its main window,
// and the whole way with two processes, the second being the real program, through the activation channel in
// the user's runtime folder.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/message_loop.h"
#include "shell/win_main.h"
#include "test_support/wait.h"
#include "vcl/forms.h"
#include "vcl/ui_script.h"
#include "win/registry.h"
#include "win/single_instance.h"

// Declared so that posix_spawn can hand the second copy this process's environment, including the
// runtime and registry folders that SetUp points at the temporary folder.
extern char** environ;

using namespace win;

namespace {

// The program's literal title; the titled window in the hidden-splash test gets a caption that
// begins with it.
const std::string kTitle(kLiteralAppTitle);

// Holds each activation message a test window received, as its WParam/LParam pair; every test or
// case clears it first and compares it with the expected pairs.
std::vector<std::pair<vcl::WPARAM, vcl::LPARAM>> g_activations;  // UI thread only

// A main window that answers the activation as the program's does: it shows itself.
class TestMainFm : public vcl::TForm {
  public:
    // The window class is settable so the same activation answer can sit under another class; by
    // default it is TMainFm.
    explicit TestMainFm(vcl::TComponent* owner, std::string windowClass = "TMainFm")
        : vcl::TForm(owner, "MainFm") {
        WindowClass = std::move(windowClass);
    }
    // The activation message is recorded and answered by showing the form, and is not passed on to
    // TForm; every other message goes to the base WndProc.
    void WndProc(vcl::TMessage& m) override {
        if (m.Msg == kActivationMessage) {
            g_activations.emplace_back(m.WParam, m.LParam);
            Show();
            return;
        }
        vcl::TForm::WndProc(m);
    }
};

// Same answer under the window class TSplashFm; created first in its test, it is the main form of
// another class.
class OtherMainFm : public TestMainFm {
  public:
    explicit OtherMainFm(vcl::TComponent* owner) : TestMainFm(owner, "TSplashFm") {}
};

// Each test gets a fresh temporary folder as its runtime folder and registry folder, so the
// activation channel and the settings written live there; both variables are restored afterwards.
class SecondStart : public ::testing::Test {
  protected:
    // Old values are saved before setenv overwrites them; an unset variable is saved as nullopt so
    // TearDown unsets it rather than setting it empty.
    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "PORTAVO_REGISTRY_DIR"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the folder it
        // created.
        char tmpl[] = "/tmp/second-start-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        setenv("PORTAVO_REGISTRY_DIR", (folder_ + "/registry").c_str(), 1);
        g_activations.clear();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::filesystem::remove_all(folder_);
    }

    RegistryStore store_;
    vcl::testing::UiScript script_;
    std::string folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum class MainState { kShown, kMinimised, kInTray };

// For the minimised state the window state is set before Show, so the window appears minimised;
// the tray state is a hidden window.
void Arrange(vcl::TForm& main, MainState state) {
    switch (state) {
        case MainState::kShown:
            main.Show();
            break;
        case MainState::kMinimised:
            main.SetWindowState(vcl::TWindowState::wsMinimized);
            main.Show();
            break;
        case MainState::kInTray:
            main.Hide();
            break;
    }
}

// In every case the window ends visible, normal and in the foreground, but only the hidden (tray)
// window receives the activation message; the shown and minimised ones are brought forward without
// it.
TEST_F(SecondStart, TheRunningCopyAnswersByTheStateOfItsMainWindow) {
    struct Case {
        const char* what;
        MainState state;
        std::size_t activations;
    };
    const Case cases[] = {
        {"shown: brought to the top", MainState::kShown, 0},
        {"minimised: restored", MainState::kMinimised, 0},
        {"in the tray: asked to show itself", MainState::kInTray, 1},
    };
    for (const Case& c : cases) {
        g_activations.clear();
        // A fresh application per case, so no main window is left from the previous case.
        vcl::TApplication app;
        TestMainFm* main = nullptr;
        app.CreateForm(main);
        Arrange(*main, c.state);
        BringRunningCopyForward();
        // The checks follow ProcessMessages so that whatever BringRunningCopyForward queued has
        // been handled by WndProc.
        app.ProcessMessages();
        // c.activations copies of the same pair: an empty vector for the shown and minimised
        // cases, one pair for the tray case.
        const std::vector<std::pair<vcl::WPARAM, vcl::LPARAM>> expected(c.activations, {119, 119});
        EXPECT_EQ(g_activations, expected) << c.what;
        EXPECT_TRUE(main->Visible()) << c.what;
        EXPECT_EQ(main->WindowState(), vcl::TWindowState::wsNormal) << c.what;
        EXPECT_EQ(vcl::GetForegroundWindow(), app.Handle()) << c.what;
    }
}

// Of three forms only the one whose caption begins with the title receives the message and shows
// itself; the splash and the untitled form stay hidden.
TEST_F(SecondStart, AHiddenMainFormOfAnotherClassPassesTheMessageToTheMainWindowsWithTheTitle) {
    vcl::TApplication app;
    OtherMainFm* splash = nullptr;
    app.CreateForm(splash);
    TestMainFm* titled = nullptr;
    app.CreateForm(titled);
    titled->SetCaption(kTitle + " - Searching...");
    TestMainFm* untitled = nullptr;
    app.CreateForm(untitled);
    untitled->SetCaption("Other");
    BringRunningCopyForward();
    app.ProcessMessages();
    EXPECT_EQ(g_activations.size(), 1u);
    EXPECT_TRUE(titled->Visible());
    EXPECT_FALSE(untitled->Visible());
    EXPECT_FALSE(splash->Visible());
}

// Called once with no application and once with an application but no main form: neither records
// an activation nor puts the application in the foreground.
TEST_F(SecondStart, NothingHappensBeforeTheMainWindowExists) {
    BringRunningCopyForward();  // no application at all
    vcl::TApplication app;
    BringRunningCopyForward();  // no main window yet
    app.ProcessMessages();
    EXPECT_TRUE(g_activations.empty());
    EXPECT_NE(vcl::GetForegroundWindow(), app.Handle());
}

// The first copy for the two-process case, made by the entry's window creation.
MainState g_firstState = MainState::kShown;
// Runs the second copy; joined by the test after RunEntry returns.
std::thread g_secondCopy;
// Stays -1 until the thread stores the second copy's result, so a thread that never finished fails
// the zero check.
int g_secondExit = -1;

// Starts the real program as the second copy and waits for it to end.
int RunProgramAgain() {
    // Copied into a mutable array because posix_spawn takes argv as char*.
    char path[] = PORTAVO_BINARY;
    char* argv[] = {path, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) {
        return -2;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Installed as EntryCreateForms, so RunEntry calls it to build the first copy's forms; it arranges
// the main window by g_firstState and starts the second copy on a thread while the UI thread goes
// on into RunEntry's message loop.
void CreateFirstCopy() {
    TestMainFm* main = nullptr;
    vcl::Application->CreateForm(main);
    // For the tray state the main form is not shown at start.
    vcl::Application->ShowMainForm = g_firstState != MainState::kInTray;
    if (g_firstState == MainState::kMinimised) {
        main->SetWindowState(vcl::TWindowState::wsMinimized);
    }
    g_secondCopy = std::thread([] {
        g_secondExit = RunProgramAgain();
        // The activation was sent before the second copy ended; wait (bounded) for the first copy to act on
        // it, then end the first copy.
        const auto answered = [] {
            // The tray case counts as answered once an activation is recorded; the others once the
            // application is in the foreground.
            return g_firstState == MainState::kInTray
                       ? !g_activations.empty()
                       : vcl::GetForegroundWindow() == vcl::Application->Handle();
        };
        // Polls every 5 ms, up to kWaitBound; the UI state is read through Synchronize on the UI
        // thread, and Terminate follows whether or not the wait succeeded, so RunEntry always
        // returns.
        test_support::WaitUntil(
            [&] {
                bool done = false;
                runtime::Synchronize([&] { done = answered(); });
                return done;
            },
            test_support::kWaitBound, std::chrono::milliseconds(5));
        runtime::Synchronize([] { vcl::Application->Terminate(); });
    });
}

TEST_F(SecondStart, TheSecondProgramActivatesTheFirstAndEndsWithZero) {
    struct Case {
        const char* what;
        MainState state;
        std::size_t activations;
    };
    const Case cases[] = {
        {"in the tray", MainState::kInTray, 1},
        {"minimised", MainState::kMinimised, 0},
        {"shown", MainState::kShown, 0},
    };
    for (const Case& c : cases) {
        g_activations.clear();
        g_firstState = c.state;
        g_secondExit = -1;
        // Set before RunEntry and cleared after the join, so later tests do not create the first
        // copy's forms.
        EntryCreateForms = &CreateFirstCopy;
        vcl::TApplication app;
        bool visible = false;
        // Start as a failing pair, so a missing main form fails the visible and state checks.
        vcl::TWindowState state = vcl::TWindowState::wsMinimized;
        app.OnException = [](vcl::TObject*, const std::exception& e) { ADD_FAILURE() << e.what(); };
        EXPECT_EQ(RunEntry(), EntryOutcome::kRan) << c.what;
        // Joined before g_secondExit and the main form are read, so the second copy's result is
        // complete.
        g_secondCopy.join();
        EntryCreateForms = nullptr;
        if (vcl::TForm* main = app.MainForm(); main != nullptr) {
            visible = main->Visible();
            state = main->WindowState();
        }
        EXPECT_EQ(g_secondExit, 0) << c.what;
        EXPECT_EQ(g_activations.size(), c.activations) << c.what;
        for (const auto& [w, l] : g_activations) {
            EXPECT_EQ(w, 119u) << c.what;
            EXPECT_EQ(l, 119) << c.what;
        }
        EXPECT_TRUE(visible) << c.what;
        EXPECT_EQ(state, vcl::TWindowState::wsNormal) << c.what;
        EXPECT_EQ(vcl::GetForegroundWindow(), app.Handle()) << c.what;
    }
    // The second copy only repaired its own language setting: nothing else was written.
    const RegistryStore written(folder_ + "/registry");
    EXPECT_EQ(written.GetString(HKEY_CURRENT_USER, std::string(kRegProgramKey), "Language"), "English");
}

}  // namespace
