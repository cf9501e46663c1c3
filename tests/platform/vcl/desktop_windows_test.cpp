// Other programs' windows on the X servers of the desktop tests, bare and with a window manager: found by
// their exact title with their process, asked to close, kept above the others, and walked from the
// application's window upwards past this program's own windows; this program's own windows come first and
// are never taken for another program's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/x_desktop.h"
#include "test_support/x_window_program.h"
#include "vcl/desktop_windows.h"
#include "vcl/qt_backend.h"
#include "vcl/vcl.h"

namespace {

using test_support::XWindowProgram;

// Every test in this fixture starts on the test desktop, and window_ keeps the X window id each
// started program reported, so a test can build the handle it expects without asking the code
// under test.
class DesktopWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string error = test_support::UseTestDesktop();
        // UseTestDesktop gives an empty string when the desktop is ready and an error text
        // otherwise; stopping here keeps a missing desktop from showing up as failed lookups
        // later.
        ASSERT_TRUE(error.empty()) << error;
    }

    // Another program with its window shown.
    std::unique_ptr<XWindowProgram> Other(const std::string& title, std::vector<std::string> more = {}) {
        auto program = test_support::ShowOtherProgram(X_WINDOW_PROGRAM, title, std::move(more));
        // The id comes from the program's own report, so a FindWindowA result can be checked
        // against a value the library did not produce.
        window_[program.get()] = program->Shown();
        return program;
    }
    vcl::HWND HandleOf(const std::unique_ptr<XWindowProgram>& program) {
        // The expected handle is the X window id with vcl::kForeignWindow or-ed in; a program
        // never passed through Other gets a zero id inserted by operator[], so only the flag
        // remains.
        return window_[program.get()] | vcl::kForeignWindow;
    }
    static std::string Title(vcl::HWND w) {
        char text[256];
        // For a window that has gone, the test below expects an empty string back in this buffer.
        vcl::GetWindowTextA(w, text, sizeof text);
        return text;
    }

    std::map<const XWindowProgram*, std::uint32_t> window_;
};

TEST_F(DesktopWindowsTest, AnotherProgramsWindowIsFoundByItsExactTitleWithItsProcess) {
    const auto dialog = Other("Office Laser:  USB001");
    const auto clip = Other("SEG CLIP");
    const auto anonymous = Other("SEG CLIP 2", {"--no-pid"});
    // Starting the programs can record failures without stopping the test; this stops it before
    // the lookups would fail for an unrelated reason.
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(vcl::FindWindowA(nullptr, "SEG CLIP"), HandleOf(clip));
    EXPECT_EQ(vcl::FindWindowA(nullptr, "Office Laser:  USB001"), HandleOf(dialog));
    EXPECT_EQ(vcl::FindWindowA(nullptr, "SEG CLIP 2"), HandleOf(anonymous));
    // The near misses are a prefix, other letter case, one space where the title has two, and the
    // empty string; each must find nothing.
    for (const char* near : {"SEG", "seg clip", "Office Laser: USB001", ""}) {
        EXPECT_EQ(vcl::FindWindowA(nullptr, near), 0u) << '"' << near << '"';
    }
    // A non-null class name finds nothing, even though a window with this title exists.
    EXPECT_EQ(vcl::FindWindowA("AnyClass", "SEG CLIP"), 0u) << "only windows of any class are looked for";
    EXPECT_EQ(Title(HandleOf(dialog)), "Office Laser:  USB001");

    vcl::DWORD pid = 0;
    // The process id comes back both as the return value and through the out parameter.
    EXPECT_EQ(vcl::GetWindowThreadProcessId(HandleOf(clip), &pid), static_cast<vcl::DWORD>(clip->Pid()));
    EXPECT_EQ(pid, static_cast<vcl::DWORD>(clip->Pid()));
    // The program started with --no-pid shows its window without naming its process, so both the
    // result and pid are 0.
    EXPECT_EQ(vcl::GetWindowThreadProcessId(HandleOf(anonymous), &pid), 0u)
        << "a window that names no process of this computer has none";
    EXPECT_EQ(pid, 0u);

    // Gone with its program.
    const vcl::HWND gone = HandleOf(clip);
    ::kill(clip->Pid(), SIGKILL);
    clip->Ended();
    // The window leaves the X server some time after the kill, so the lookup is polled rather than
    // checked once.
    ASSERT_TRUE(test_support::WaitUntil([] { return vcl::FindWindowA(nullptr, "SEG CLIP") == 0; }));
    EXPECT_EQ(vcl::GetWindowThreadProcessId(gone, &pid), 0u);
    EXPECT_EQ(Title(gone), "");
}

TEST_F(DesktopWindowsTest, ThisProgramsOwnVisibleWindowComesFirstAndAHiddenOneIsNotThere) {
    const auto clip = Other("SEG CLIP");
    ASSERT_FALSE(HasFailure());
    vcl::TApplication app;
    vcl::TForm* form = nullptr;
    app.CreateForm(form);
    form->SetCaption("SEG CLIP");
    // The form has the same caption but is not shown yet, so the lookup still returns the other
    // program's window.
    EXPECT_EQ(vcl::FindWindowA(nullptr, "SEG CLIP"), HandleOf(clip)) << "a hidden window is not looked at";
    form->Show();
    // Once it is shown, this program's own window is found before the other program's window with
    // the same title.
    EXPECT_EQ(vcl::FindWindowA(nullptr, "SEG CLIP"), form->Handle());
    vcl::DWORD pid = 0;
    vcl::GetWindowThreadProcessId(form->Handle(), &pid);
    EXPECT_EQ(pid, static_cast<vcl::DWORD>(::getpid()));
}

TEST_F(DesktopWindowsTest, ACloseAsksTheWindowToClose) {
    const auto dialog = Other("Office Laser:  USB001");
    ASSERT_FALSE(HasFailure());
    // The foreign program reports "closed" on its output and exits with status 0, which Ended
    // returns.
    vcl::SendMessage(HandleOf(dialog), vcl::WM_CLOSE, 0, 0);
    EXPECT_TRUE(dialog->Says("closed")) << dialog->Out();
    EXPECT_EQ(dialog->Ended(), 0);
}

TEST_F(DesktopWindowsTest, ATopmostWindowComesAboveTheOthersWhereItIs) {
    const auto scanner = Other("Scanner TWAIN");
    const auto later = Other("Another program");
    ASSERT_FALSE(HasFailure());
    // The helper reports "covered" once the later window is stacked over it; only then does the
    // absence of "on top" mean anything.
    ASSERT_TRUE(scanner->Says("covered")) << scanner->Out();
    EXPECT_FALSE(scanner->SaidYet("on top"));
    // An insert-after handle of 0 asks for a plain restack, and SetWindowPos refuses it for a
    // foreign window.
    EXPECT_FALSE(vcl::SetWindowPos(HandleOf(scanner), 0, 0, 0, 0, 0, vcl::SWP_NOMOVE | vcl::SWP_NOSIZE))
        << "only the topmost place is offered";

    EXPECT_TRUE(vcl::SetWindowPos(HandleOf(scanner), vcl::HWND_TOPMOST, 0, 0, 0, 0,
                                  vcl::SWP_NOMOVE | vcl::SWP_NOSIZE));
    EXPECT_TRUE(scanner->Says("on top")) << scanner->Out();
}

// The walk from the application's window goes through this program's windows, then through the other
// programs' windows stacked above the lowest of them: one opened before it, below, is not reached.
TEST_F(DesktopWindowsTest, TheWalkFromTheApplicationsWindowReachesTheWindowsAboveIt) {
    const auto below = Other("Below TWAIN");
    ASSERT_FALSE(HasFailure());
    vcl::TApplication app;
    vcl::TForm* form = nullptr;
    app.CreateForm(form);
    form->SetCaption("Scan window");
    form->SetBounds(40, 40, 320, 200);
    vcl::QtBackend backend;
    form->Show();
    // Sync lets the backend create the widget for the shown form, so WindowOf has a QWidget with a
    // native X id to wait on.
    backend.Sync();
    QWidget* shown = backend.WindowOf(*form);
    ASSERT_NE(shown, nullptr);
    test_support::XScreen screen;
    ASSERT_EQ(screen.Error(), "");
    // The loop is served while polling until the server reports the form's window viewable, so
    // "Above TWAIN" is opened only after it and stacks over it.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        app.ProcessMessages();
        return screen.Viewable(static_cast<std::uint32_t>(shown->winId()));
    })) << "the program's own window never showed";
    const auto above = Other("Above TWAIN");
    ASSERT_FALSE(HasFailure());

    std::vector<std::string> walked;
    // The limit of 100 steps ends the walk if GW_HWNDPREV ever returned to a window already seen.
    for (vcl::HWND w = vcl::GetWindow(app.Handle(), vcl::GW_HWNDPREV); w != 0 && walked.size() < 100;
         w = vcl::GetWindow(w, vcl::GW_HWNDPREV)) {
        walked.push_back(Title(w));
    }
    // "Below TWAIN" was opened before the form and sits under it, so the walk never reaches it.
    EXPECT_EQ(walked, (std::vector<std::string>{"Scan window", "Above TWAIN"}));
}

}  // namespace
