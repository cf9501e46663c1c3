#pragma once
// Another program's window on the X server of DISPLAY (tests/support/x_window_program.cpp), for tests of what
// the programs do to other programs' windows: it shows a window with the given title and says on its output
// when the window was asked to close ("closed"), when it came to the top of the stack ("on top") and when
// another window came above it ("covered"). Header
// only; the test names the program's path (X_WINDOW_PROGRAM, from the build).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_support/started_program.h"
#include "test_support/wait.h"

namespace test_support {

class XWindowProgram {
  public:
    XWindowProgram(const std::string& program, const std::string& title, std::vector<std::string> more = {})
        : program_(program, Args(title, std::move(more))) {}

    // Waits until its window is shown (and in the window manager's list, where one runs): the window's id,
    // 0 when it never came.
    std::uint32_t Shown() {
        WaitUntil([&] { return Out().find("window 0x") != std::string::npos || !Running(); }, kWaitBound,
                  std::chrono::milliseconds(10));
        const std::string out = Out();
        const std::size_t at = out.find("window 0x");
        return at == std::string::npos
                   ? 0
                   : static_cast<std::uint32_t>(std::strtoul(out.c_str() + at + 7, nullptr, 16));
    }
    // Whether it says `what` (a line of its own) within the bound.
    bool Says(const std::string& what) {
        return WaitUntil([&] { return Out().find("\n" + what + "\n") != std::string::npos; }, kWaitBound,
                         std::chrono::milliseconds(10));
    }
    bool SaidYet(const std::string& what) const {
        return Out().find("\n" + what + "\n") != std::string::npos;
    }
    std::string Out() const { return "\n" + program_.Out(); }
    pid_t Pid() const { return program_.Pid(); }
    bool Running() const { return program_.Pid() > 0 && ::kill(program_.Pid(), 0) == 0 && !Zombie(); }
    // Waits for its end: the exit code (-1 when a signal ended it, EndSignal() then says which).
    int Ended() { return program_.Wait(); }
    int EndSignal() const { return program_.EndSignal(); }

  private:
    static std::vector<std::string> Args(const std::string& title, std::vector<std::string> more) {
        std::vector<std::string> args{"--title", title};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    bool Zombie() const {
        const std::string status = ReadText("/proc/" + std::to_string(program_.Pid()) + "/stat");
        const std::size_t close = status.rfind(')');
        return close != std::string::npos && close + 2 < status.size() && status[close + 2] == 'Z';
    }

    StartedProgram program_;
};

// Another program started with its window shown; a test failure is added when the window never came.
inline std::unique_ptr<XWindowProgram> ShowOtherProgram(const std::string& program, const std::string& title,
                                                        std::vector<std::string> more = {}) {
    auto started = std::make_unique<XWindowProgram>(program, title, std::move(more));
    EXPECT_NE(started->Shown(), 0u) << title << " never showed: " << started->Out();
    return started;
}

}  // namespace test_support
