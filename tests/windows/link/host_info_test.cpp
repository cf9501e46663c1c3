// The computer's name and the version flags that several parts branch on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "link/host_info.h"
#include "runtime/trace.h"
#include "win/test_hooks.h"

namespace {

using win::testing::VersionAnswer;

// what labels the case, answer is the faked version reply, flags the expected result and trace the
// expected end of the logged line.
struct VersionCase {
    const char* what;
    VersionAnswer answer;
    std::uint32_t flags;
    const char* trace;
};

// Only the major-minor pair picks the flags: 6.2 gives 0x08, while 6.0, 6.1 and 6.3 give 0x03. A
// pair with no entry, such as 4.10 or 10.0, gives 0. A basic-only 5.1 answer matches the full one,
// and a refused query logs 0-0 with flags 0.
TEST(GetWindowsVersion, FlagsFollowOnlyMajorAndMinor) {
    const VersionCase cases[] = {
        {"Windows 8 (6.2) has no bit 2", VersionAnswer::Of(6, 2), 0x08, "6-2, WinVer : 08"},
        {"Vista", VersionAnswer::Of(6, 0), 0x03, "6-0, WinVer : 03"},
        {"Windows 7", VersionAnswer::Of(6, 1), 0x03, "6-1, WinVer : 03"},
        {"Windows 8.1 reporting itself", VersionAnswer::Of(6, 3), 0x03, "6-3, WinVer : 03"},
        {"Windows 2000", VersionAnswer::Of(5, 0), 0x0A, "5-0, WinVer : 0A"},
        {"XP", VersionAnswer::Of(5, 1), 0x02, "5-1, WinVer : 02"},
        {"Server 2003", VersionAnswer::Of(5, 2), 0x02, "5-2, WinVer : 02"},
        {"NT 4.0 and Windows 95", VersionAnswer::Of(4, 0), 0x04, "4-0, WinVer : 04"},
        {"Windows 98", VersionAnswer::Of(4, 10), 0, "4-10, WinVer : 00"},
        {"Windows Me", VersionAnswer::Of(4, 90), 0, "4-90, WinVer : 00"},
        {"NT 3.51", VersionAnswer::Of(3, 51), 0, "3-51, WinVer : 00"},
        {"10.0 as a manifested program sees it", VersionAnswer::Of(10, 0), 0, "10-0, WinVer : 00"},
        {"only the basic record answered", VersionAnswer::BasicOnly(5, 1), 0x02, "5-1, WinVer : 02"},
        {"no answer at all", VersionAnswer::Refused(), 0, "0-0, WinVer : 00"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        const win::testing::ScopedVersionAnswer answer(c.answer);
        const runtime::TraceCapture trace;
        // Starting from all ones shows that the call overwrites the whole value: a case expecting
        // 0 would fail if it only set bits.
        std::uint32_t flags = 0xFFFFFFFF;
        GetWindowsVersion(flags);
        EXPECT_EQ(flags, c.flags);
        // On failure, the last traced line, if any, is printed for comparison.
        EXPECT_TRUE(
            trace.Contains(std::string("GetWindowsVersion() : Windows Version Major-Minor : ") + c.trace))
            << (trace.Lines().empty() ? "" : trace.Lines().back());
    }
}

// GetWindowsVersion writes only the variable it is handed, so the global changes only when the
// global itself is passed.
TEST(GetWindowsVersion, LeavesTheGlobalFlagsToTheCaller) {
    const win::testing::ScopedVersionAnswer answer(VersionAnswer::Of(5, 0));
    WinVersionFlags = 0;
    std::uint32_t local = 0;
    GetWindowsVersion(local);
    EXPECT_EQ(local, 0x0Au);
    EXPECT_EQ(WinVersionFlags, 0u);
    GetWindowsVersion(WinVersionFlags);
    EXPECT_EQ(WinVersionFlags, 0x0Au);
    // The global is reset so that later tests start from zero.
    WinVersionFlags = 0;
}

TEST(GetComputerNameText, GivesTheNameOrNothing) {
    const struct {
        std::optional<std::string> answer;
        std::string text;
    } cases[] = {
        {std::string("DESK-7"), "DESK-7"},
        {std::string("ABCDEFGHIJKLMNO"), "ABCDEFGHIJKLMNO"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const win::testing::ScopedComputerName name(c.answer);
        // Starting from "old" shows that a missing name clears the text to empty rather than
        // leaving it unchanged. The 15-letter name comes back whole.
        std::string text = "old";
        GetComputerNameText(text);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
