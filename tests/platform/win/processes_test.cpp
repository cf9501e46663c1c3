// Starting a program through the shell's execute call: the parameter text is split as a program's run-time
// splits its command line and nothing else happens to it; the wait, the exit code, the module path and the
// system function look-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/clock.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"
#include "win/processes.h"
#include "win/test_hooks.h"

namespace {

using test_support::ArgsOf;
using test_support::ScratchFolder;

// One row of the split table. name becomes the instance's name, parameters is the exact text
// passed as lpParameters, and expected is the argument list the started program must receive, in
// order.
struct SplitCase {
    const char* name;
    const char* parameters;
    std::vector<std::string> expected;
};

// gtest calls this to print a parameter in failure messages, so a failing row shows its name
// rather than the raw bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class ParameterSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ParameterSplitTest, ProgramGetsTheseArguments) {
    ScratchFolder scratch;
    const auto program = scratch / "LvDrvInst.exe";
    // The test reads the program's arguments back from the file ArgsOf(program) names, one per
    // line, so the comparison is with what the started program received.
    test_support::PlaceFakeProgram(FAKE_PROGRAM, program);
    win::SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS makes the call return the process handle in hProcess. The wait and
    // the CloseHandle below both need that handle.
    info.fMask = win::SEE_MASK_NOCLOSEPROCESS;
    // lpFile and lpDirectory only point into these named strings, so the strings must stay alive
    // until ShellExecuteExA returns.
    const std::string file = scratch.path().string() + "\\LvDrvInst.exe";  // a Windows separator
    const std::string directory = scratch.path().string();
    info.lpFile = file.c_str();
    info.lpParameters = GetParam().parameters;
    info.lpDirectory = directory.c_str();
    ASSERT_EQ(win::ShellExecuteExA(&info), win::TRUE);
    ASSERT_NE(info.hProcess, 0);
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, win::INFINITE), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::CloseHandle(info.hProcess), win::TRUE);
    // The arguments file is read only after the infinite wait has returned, so the program has
    // finished with it.
    EXPECT_EQ(test_support::ReadLines(ArgsOf(program)), GetParam().expected);
    // This check runs for every row, but it matters for InterpreterSyntax. No shell saw the text,
    // so $(touch x) and the backquotes ran nothing, and no x appeared in the scratch folder that
    // was given as the working directory.
    EXPECT_FALSE(std::filesystem::exists(scratch / "x"));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParameterSplitTest,
    ::testing::Values(
        SplitCase{"TwoWords", "quillonuds install", {"quillonuds", "install"}},
        SplitCase{"Blanks", "  spaced \t out  ", {"spaced", "out"}},
        SplitCase{"Quoted", "\"two words\" one", {"two words", "one"}},
        SplitCase{"EscapedQuote", "a\\\"b", {"a\"b"}},
        SplitCase{"BackslashBeforeClosingQuote", "\"ends\\\\\" next", {"ends\\", "next"}},
        SplitCase{"PlainBackslash", "back\\slash", {"back\\slash"}},
        SplitCase{"InterpreterSyntax", "$(touch x) `touch x` ;|&", {"$(touch", "x)", "`touch", "x`", ";|&"}},
        SplitCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.name); });

TEST(ShellExecuteTest, MissingProgramFailsAndItsWaitReturnsAtOnce) {
    ScratchFolder scratch;
    const std::string file = (scratch / "none.exe").string();
    win::SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = win::SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    // A missing file makes the call return FALSE with ERROR_FILE_NOT_FOUND and leaves hProcess at
    // 0. Waiting on that 0 handle fails at once with WAIT_FAILED instead of blocking.
    EXPECT_EQ(win::ShellExecuteExA(&info), win::FALSE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(info.hProcess, 0);
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, win::INFINITE), win::WAIT_FAILED);
}

TEST(ShellExecuteTest, TimedWaitFollowsTheClockAndTheExitCodeIsKept) {
    ScratchFolder scratch;
    const auto program = scratch / "held.exe";
    // The test expects the program placed with true and 3 to keep running until ReleaseFakeProgram
    // is called, and then to exit with code 3.
    test_support::PlaceFakeProgram(FAKE_PROGRAM, program, true, 3);
    runtime::VirtualClock clock;
    clock.SetUiWaitGrace(5);
    const std::string file = program.string();
    win::SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = win::SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    ASSERT_EQ(win::ShellExecuteExA(&info), win::TRUE);
    // The arguments file appearing shows the program has started before the timed wait is tried.
    ASSERT_TRUE(test_support::WaitUntil([&] { return std::filesystem::exists(ArgsOf(program)); },
                                        std::chrono::seconds(10)));
    // The 60000 ms timeout passes on the VirtualClock rather than in real time. The wait times out
    // while the program is held, and the clock then reads exactly 60000.
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, 60000), win::WAIT_TIMEOUT);
    EXPECT_EQ(clock.Now(), 60000u);
    win::DWORD code = 0;
    EXPECT_EQ(win::GetExitCodeProcess(info.hProcess, &code), win::TRUE);
    // While the process runs, its exit code reads STILL_ACTIVE. After the release, code 3 stays
    // readable from the handle until CloseHandle, and a wait on the closed handle fails.
    EXPECT_EQ(code, win::STILL_ACTIVE);
    ASSERT_TRUE(test_support::ReleaseFakeProgram(program));
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, win::INFINITE), win::WAIT_OBJECT_0);
    EXPECT_EQ(win::GetExitCodeProcess(info.hProcess, &code), win::TRUE);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(win::CloseHandle(info.hProcess), win::TRUE);
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, win::INFINITE), win::WAIT_FAILED);
}

TEST(ModuleTest, OwnPathWholeOrCutToTheBuffer) {
    // The expected value is this test program's own path, read through /proc/self/exe.
    const std::string own = std::filesystem::read_symlink("/proc/self/exe").string();
    // The buffer is large enough for the whole path, so the returned count is the path length
    // without its terminator.
    char buffer[win::MAX_PATH + 4096] = {};
    EXPECT_EQ(win::GetModuleFileNameA(0, buffer, sizeof buffer), own.size());
    EXPECT_EQ(std::string(buffer), own);

    char small[8] = {};
    // With 8 bytes the call copies 7 characters and a terminator, returns the full size 8, and
    // sets ERROR_INSUFFICIENT_BUFFER. This relies on the path being longer than 7 characters.
    EXPECT_EQ(win::GetModuleFileNameA(0, small, sizeof small), sizeof small);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), own.substr(0, 7));
}

TEST(ModuleTest, IsWow64ProcessIsFoundOnlyWhereTheSystemHasIt) {
    // Each row sets what ScopedMachine answers for one loop pass. The table expects IsWow64Process
    // to be found exactly when the row's last MachineAnswer value is true, and to report TRUE only
    // for the 64, 32 row.
    const struct {
        win::testing::MachineAnswer machine;
        bool found;
        win::BOOL wow64;
    } cases[] = {
        {{64, 32, true}, true, win::TRUE},
        {{64, 64, true}, true, win::FALSE},
        {{32, 32, true}, true, win::FALSE},
        {{32, 32, false}, false, win::FALSE},
    };
    for (const auto& c : cases) {
        win::testing::ScopedMachine machine(c.machine);
        const win::FARPROC found =
            win::GetProcAddress(win::GetModuleHandleA("KERNEL32.DLL"), "IsWow64Process");
        ASSERT_EQ(found != nullptr, c.found);
        if (found != nullptr) {
            // Starting from 2, which is neither TRUE nor FALSE, proves the call wrote the flag.
            win::BOOL wow64 = 2;
            const auto isWow64Process = reinterpret_cast<win::BOOL (*)(win::HANDLE, win::PBOOL)>(found);
            EXPECT_EQ(isWow64Process(win::GetCurrentProcess(), &wow64), win::TRUE);
            EXPECT_EQ(wow64, c.wow64);
        }
    }
    // Outside the table, a user32 handle comes back as 0 and CreateProcessA is not found through
    // kernel32.
    EXPECT_EQ(win::GetModuleHandleA("user32"), 0);
    EXPECT_EQ(win::GetProcAddress(win::GetModuleHandleA("kernel32"), "CreateProcessA"), nullptr);
}

}  // namespace
