// Trace lines reach every live capture from any thread; formatted lines are cut at the buffer, never overrun.

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/trace.h"
#include "test_support/stderr_capture.h"

namespace {

// first lives for the whole test and second only inside the block, so "two 2" reaches both
// captures while "one" and "three" reach only first.
TEST(Trace, EveryLiveCaptureSeesEveryLineAndOnlyWhileItLives) {
    runtime::TraceCapture first;
    DebugLog("one");
    {
        runtime::TraceCapture second;
        DebugPrint("two %d", 2);
        EXPECT_EQ(second.Lines(), (std::vector<std::string>{"two 2"}));
    }
    DebugLog("three\n");  // a trailing line break is not part of the line
    EXPECT_EQ(first.Lines(), (std::vector<std::string>{"one", "two 2", "three"}));
    EXPECT_TRUE(first.Contains("wo "));
    EXPECT_FALSE(first.Contains("four"));
    first.Clear();
    EXPECT_TRUE(first.Lines().empty());
}

// Each case is traced twice, once as a std::string through DebugLog and once through DebugPrint's
// %s; both lines must arrive escaped in the capture and on stderr.
TEST(Trace, ControlCharactersFromOutsideAreEscapedInEveryLine) {
    struct Case {
        const char* what;
        std::string text;
        const char* traced;
    };
    const Case cases[] = {
        {"a line break inside", "name\nforged line", "name\\nforged line"},
        {"a carriage return and a tab", "a\rb\tc", "a\\rb\\tc"},
        {"a terminal escape", "\x1b]0;title\x07x", "\\x1b]0;title\\x07x"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"plain text and UTF-8 stay", "Drucker \xc3\xbc \\ 100%", "Drucker \xc3\xbc \\ 100%"},
    };
    // The old value is kept so the environment can be put back after the loop; trace output to
    // stderr is switched on in between.
    const char* old = std::getenv("PORTAVO_TRACE");
    const std::string keep = old != nullptr ? old : "";
    ::setenv("PORTAVO_TRACE", "1", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime::TraceCapture capture;
        const test_support::StderrCapture err;
        DebugLog("server " + c.text);
        DebugPrint("boot-up %s", c.text.c_str());
        // For the NUL case, %s sees only "a", the first character of the text, and its escaped
        // form is just the first character of traced ("a").
        const std::string printed = c.text.find('\0') != std::string::npos
                                        ? std::string(c.traced).substr(0, 1)  // %s ends at the NUL
                                        : std::string(c.traced);
        EXPECT_EQ(capture.Lines(),
                  (std::vector<std::string>{"server " + std::string(c.traced), "boot-up " + printed}));
        // Stderr gets the same escaped lines, each followed by a line break.
        EXPECT_EQ(err.Text(), "server " + std::string(c.traced) + "\nboot-up " + printed + "\n");
    }
    old != nullptr ? ::setenv("PORTAVO_TRACE", keep.c_str(), 1) : ::unsetenv("PORTAVO_TRACE");
}

// Lines from different threads may interleave, but each one must parse whole and keep its own
// thread's order from 0 to 499.
TEST(Trace, LinesFromSeveralThreadsArriveWholeAndInEachThreadsOrder) {
    runtime::TraceCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < kLines; ++n) {
                DebugPrint("thread %d line %d", t, n);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::map<int, int> next;  // thread -> the line number expected next
    for (const std::string& line : capture.Lines()) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &n), 2) << line;
        EXPECT_EQ(n, next[t]) << line;
        next[t] = n + 1;
    }
    // Ending at 500 for every thread means that no line was lost or repeated.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kLines);
    }
}

// The cut keeps 1023 characters: "<" plus 5000 x's becomes "<" and 1022 x's, 1023 y's fit exactly,
// and 1024 z's lose the last one.
TEST(Trace, FormattedOutputIsCutAt1023Characters) {
    runtime::TraceCapture capture;
    const std::string long_text(5000, 'x');
    DebugPrint("<%s>", long_text.c_str());
    DebugPrint("%s", std::string(1023, 'y').c_str());
    DebugPrint("%s", std::string(1024, 'z').c_str());
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<" + std::string(1022, 'x'));
    EXPECT_EQ(lines[1], std::string(1023, 'y'));
    EXPECT_EQ(lines[2], std::string(1023, 'z'));
}

TEST(Trace, PrefixedOutputKeeps1020CharactersBehindThePrefix) {
    runtime::TraceCapture capture;
    // The prefix takes 3 of the 1023 characters, so 2000 x's keep 1020; the trailing line break of
    // the second line is dropped as usual.
    runtime::SetDebugPrintPrefix("Pv:");
    DebugPrint("%s", std::string(2000, 'x').c_str());
    DebugPrint("value %d\n", 7);
    // Setting an empty prefix removes it, so "plain" arrives unchanged.
    runtime::SetDebugPrintPrefix("");
    DebugPrint("plain");
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Pv:" + std::string(1020, 'x'));
    EXPECT_EQ(lines[1], "Pv:value 7");
    EXPECT_EQ(lines[2], "plain");
}

TEST(Trace, DebugLogTakesAnyLength) {
    runtime::TraceCapture capture;
    const std::string long_text(5000, 'x');
    // DebugLog is not formatted, so the 1023-character cut does not apply and all 5000 characters
    // arrive in one line.
    DebugLog(long_text);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{long_text}));
}

}  // namespace
