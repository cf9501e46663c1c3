// The TWAIN scan window's Scan on the X servers of the desktop tests, bare and with a window manager: once
// the source has taken the scan, the scanner software's own windows (those whose caption names the scanner's
// maker and TWAIN) come before every other window; other programs' windows stay where they are.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/trace.h"
#include "test_support/x_desktop.h"
#include "test_support/x_window_program.h"
#include "twain_window_fixture.h"

namespace {

using test_support::XWindowProgram;

class ScannerSoftwareWindows : public scanning_test::TwainWindowOnBus {
  protected:
    void SetUp() override {
        const std::string error = test_support::UseTestDesktop();
        ASSERT_TRUE(error.empty()) << error;
        TwainWindowOnBus::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Source();
    }

    static std::unique_ptr<XWindowProgram> Other(const std::string& title) {
        return test_support::ShowOtherProgram(X_WINDOW_PROGRAM, title);
    }
};

TEST_F(ScannerSoftwareWindows, TheScannerSoftwaresWindowsComeBeforeEveryOtherWhenTheScanStarts) {
    const auto software = Other("Fuji Xerox TWAIN Scan Utility");
    const auto otherTwain = Other("TWAIN Driver Setup");
    const auto otherMaker = Other("Fuji Xerox Printer Tool");
    const auto later = Other("Another program");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(software->Says("covered")) << software->Out();
    ASSERT_FALSE(software->SaidYet("on top"));

    const runtime::TraceCapture trace;
    Window("BMP").ScanBtnClick();
    EXPECT_TRUE(software->Says("on top")) << software->Out();
    // Every window the walk looked at is in the trace, the ones it left where they were too.
    for (const char* title :
         {"Fuji Xerox TWAIN Scan Utility", "TWAIN Driver Setup", "Fuji Xerox Printer Tool"}) {
        EXPECT_TRUE(trace.Contains(std::string("WindowText: ") + title + " ")) << title;
    }
    ASSERT_TRUE(UntilIdle());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Pictures"), {}), 3)
        << "the scan went on";
    for (const auto* program : {&otherTwain, &otherMaker}) {
        EXPECT_FALSE((*program)->SaidYet("on top")) << (*program)->Out();
    }
}

}  // namespace
