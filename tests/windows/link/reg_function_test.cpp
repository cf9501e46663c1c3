// The registry functions of the link: both roads of the string read and write, the four HKEY_LOCAL_MACHINE
// readers, and settings that outlive the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link/reg_function.h"
#include "runtime/trace.h"
#include "win/registry.h"

using namespace win;

namespace {

// Exercises the link's registry helpers against a RegistryStore that SetUp fills from text. The
// program's own key under HKEY_CURRENT_USER is fully accessible, its HKEY_LOCAL_MACHINE twin is
// read-only, Software\Shared may also be written, and Software\Hidden cannot be opened at all.
// RegReadString and RegWriteString are expected to take a first road when the key opens with full
// access and a second road otherwise, and the tests check both the resulting values and the exact
// trace lines of failures. RegReadSz, RegReadDword, RegReadMultiSz and RegEnumSubKeys take paths
// without a root and are fed from HKEY_LOCAL_MACHINE. The last test shows that settings written
// through one folder-backed store are read by the next.
const std::string kOwn = "Software\\Quillon\\USB Device Server";

class RegFunctions : public ::testing::Test {
  protected:
    // The functions under test take no store argument, so the tests look at this member to see
    // what they did.
    RegistryStore store;
    runtime::TraceCapture trace;

    void SetUp() override {
        // HKCU: the program's own key, fully ours. HKLM: readable only, except one key the user may also
        // write.
        ASSERT_TRUE(
            store.LoadText("[HKCU\\Software\\Quillon\\USB Device Server]\n"
                           "\"Language\"=\"Deutsch\"\n"
                           "\"Number\"=dword:00000031\n"
                           "[HKLM\\Software\\Quillon\\USB Device Server]\n"
                           "\"Product Version\"=\"1.0.35\"\n"
                           "\"Number\"=dword:00000031\n"
                           "[HKLM\\Software\\Shared]\n"
                           "access=read+write\n"
                           "[HKLM\\Software\\Hidden]\n"
                           "access=none\n"
                           "\"Secret\"=\"x\"\n"));
        // A 255-character and a 256-character value sit on either side of the read limit. The
        // second road and RegReadSz return the first whole and reject the second.
        ASSERT_TRUE(store.SetString(HKEY_LOCAL_MACHINE, kOwn, "Long255", std::string(255, 'a')));
        ASSERT_TRUE(store.SetString(HKEY_LOCAL_MACHINE, kOwn, "Long256", std::string(256, 'b')));
    }
};

TEST_F(RegFunctions, ReadStringTakesTheFirstRoadWithFullAccessAndTheSecondWithout) {
    struct Case {
        const char* what;
        HKEY root;
        std::string path;
        const char* name;
        std::string expected;  // starting from "default"
        // Null means the case must leave the trace empty.
        const char* traced;
    };
    const Case cases[] = {
        {"first road, present", HKEY_CURRENT_USER, kOwn, "Language", "Deutsch", nullptr},
        {"first road, absent: empty", HKEY_CURRENT_USER, kOwn, "Missing", "", nullptr},
        {"first road, not a string: unchanged", HKEY_CURRENT_USER, kOwn, "Number", "default", nullptr},
        {"second road, present", HKEY_LOCAL_MACHINE, kOwn, "Product Version", "1.0.35", nullptr},
        {"second road, absent: unchanged", HKEY_LOCAL_MACHINE, kOwn, "Missing", "default", nullptr},
        {"second road, 255 characters", HKEY_LOCAL_MACHINE, kOwn, "Long255", std::string(255, 'a'), nullptr},
        {"second road, 256 characters: unchanged", HKEY_LOCAL_MACHINE, kOwn, "Long256", "default", nullptr},
        {"second road takes any type", HKEY_LOCAL_MACHINE, kOwn, "Number", "1", nullptr},
        {"no road", HKEY_LOCAL_MACHINE, "Software\\Hidden", "Secret", "default",
         "OpenKey Fail in ReadString 2 : Software\\Hidden - Secret"},
        {"no key", HKEY_CURRENT_USER, "Software\\Nothing", "Language", "default",
         "OpenKey Fail in ReadString 2 : Software\\Nothing - Language"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so every comparison sees only that case's lines.
        trace.Clear();
        // The sentinel separates the outcomes. An absent value on the first road empties the text,
        // while the other failures leave it as it was.
        std::string text = "default";
        RegReadString(c.root, c.path, c.name, text);
        EXPECT_EQ(text, c.expected) << c.what;
        if (c.traced != nullptr) {
            EXPECT_EQ(trace.Lines(), std::vector<std::string>{c.traced}) << c.what;
        } else {
            EXPECT_TRUE(trace.Lines().empty()) << c.what;
        }
    }
}

TEST_F(RegFunctions, WriteStringTakesTheFirstRoadWithFullAccessAndTheSecondWithout) {
    // First road: creates the key, writes a plain or an expandable string.
    RegWriteString(HKEY_CURRENT_USER, kOwn + "\\New", "Title", "Portavo", true, false);
    // The last argument picks REG_EXPAND_SZ over REG_SZ, as the type checks below confirm.
    RegWriteString(HKEY_CURRENT_USER, kOwn + "\\New", "Dir", "%TEMP%", true, true);
    EXPECT_EQ(store.GetValue(HKEY_CURRENT_USER, kOwn + "\\New", "Title")->type, REG_SZ);
    EXPECT_EQ(store.GetString(HKEY_CURRENT_USER, kOwn + "\\New", "Title"), "Portavo");
    EXPECT_EQ(store.GetValue(HKEY_CURRENT_USER, kOwn + "\\New", "Dir")->type, REG_EXPAND_SZ);

    // Second road: a key the user may write but not fully open; the text with its NUL.
    RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Shared", "Language", "Francais", true, false);
    const auto written = store.GetValue(HKEY_LOCAL_MACHINE, "Software\\Shared", "Language");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->type, REG_SZ);
    EXPECT_EQ(written->data, StringData("Francais"));
    EXPECT_TRUE(trace.Lines().empty());

    // Denied on both roads: only traced, nothing changes, and the second road never creates a key.
    const std::string before = store.DumpText(HKEY_LOCAL_MACHINE);
    RegWriteString(HKEY_LOCAL_MACHINE, kOwn, "Language", "English", true, false);
    RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Quillon\\Absent", "Language", "English", true, false);
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{
                  "OpenKey Fail in WriteString 2 : Software\\Quillon\\USB Device Server - Language",
                  "OpenKey Fail in WriteString 2 : Software\\Quillon\\Absent - Language"}));
    EXPECT_EQ(store.DumpText(HKEY_LOCAL_MACHINE), before);

    // The key opens for writing but the value is refused.
    trace.Clear();
    // A value name this long still lets the key open but makes the set fail, so the trace names
    // RegSetValueEx instead of OpenKey.
    const std::string tooLong(16384, 'n');
    RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Shared", tooLong, "x", true, false);
    EXPECT_EQ(trace.Lines(),
              std::vector<std::string>{"RegSetValueEx Fail in WriteString : Software\\Shared - " + tooLong});
}

TEST_F(RegFunctions, ReadSzAndReadDwordTakeOnlyWhatFitsTheirBuffers) {
    // 256 bytes without a NUL come back whole, whereas the 256-character Long256 reads as empty.
    ASSERT_TRUE(
        store.SetValue(HKEY_LOCAL_MACHINE, "T", "256 bytes, no NUL", REG_SZ, std::vector<BYTE>(256, 'c')));
    ASSERT_TRUE(
        store.SetValue(HKEY_LOCAL_MACHINE, "T", "two words", REG_SZ, StringData(std::string("ab\0cd", 5))));
    ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "T", "8 bytes", REG_BINARY, std::vector<BYTE>(8, 1)));
    ASSERT_TRUE(
        store.SetValue(HKEY_LOCAL_MACHINE, "T", "2 bytes", REG_BINARY, std::vector<BYTE>{0x34, 0x12}));
    struct SzCase {
        std::string path;
        const char* name;
        std::string expected;
    };
    const SzCase sz[] = {
        {kOwn, "Product Version", "1.0.35"},
        {kOwn, "Long255", std::string(255, 'a')},
        {kOwn, "Long256", ""},
        {"T", "256 bytes, no NUL", std::string(256, 'c')},
        {"T", "two words", "ab"},
        {kOwn, "Missing", ""},
        {"Software\\Nothing", "Product Version", ""},
    };
    for (const auto& c : sz) {
        // The sentinel shows that a missing, unopenable or oversized value clears the text to
        // empty instead of leaving it.
        std::string text = "stale";
        RegReadSz(c.path, c.name, text);
        EXPECT_EQ(text, c.expected) << c.name;
    }
    struct DwordCase {
        std::string path;
        const char* name;
        std::uint32_t expected;
    };
    const DwordCase dword[] = {
        {kOwn, "Number", 0x31}, {"T", "2 bytes", 0x1234},     {"T", "8 bytes", 0},
        {kOwn, "Missing", 0},   {kOwn, "Product Version", 0},  // seven bytes: too long
    };
    for (const auto& c : dword) {
        // Starting at 99 shows that every rejected read sets the number to 0.
        std::uint32_t number = 99;
        RegReadDword(c.path, c.name, number);
        EXPECT_EQ(number, c.expected) << c.name;
    }
}

TEST_F(RegFunctions, ReadMultiSzNeverReadsPastTheValue) {
    struct Case {
        const char* name;
        std::vector<BYTE> data;
        std::vector<std::string> expected;
    };
    const auto bytes = [](std::string s) { return std::vector<BYTE>(s.begin(), s.end()); };
    // Missing terminators are tolerated: a list without its closing double NUL, or with no NUL at
    // all, still splits into its texts. 1024 bytes are taken, but 1025 give an empty list.
    const Case cases[] = {
        {"two texts", bytes(std::string("a\0b\0\0", 5)), {"a", "b"}},
        {"a single NUL", bytes(std::string("\0", 1)), {""}},
        {"no closing NUL NUL", bytes(std::string("a\0b", 3)), {"a", "b"}},
        {"one NUL at the end only", bytes(std::string("a\0b\0", 4)), {"a", "b"}},
        {"no NUL at all", bytes("ab"), {"ab"}},
        {"empty", {}, {}},
        {"1024 bytes without a NUL", std::vector<BYTE>(1024, 'x'), {std::string(1024, 'x')}},
        {"1025 bytes", std::vector<BYTE>(1025, 'x'), {}},
    };
    for (const auto& c : cases) {
        // Each case gets its own value name in key M, so earlier cases do not disturb later ones.
        ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "M", c.name, REG_MULTI_SZ, c.data));
        // The stale entry shows that the list is replaced, not appended to.
        std::vector<std::string> list{"stale"};
        RegReadMultiSz("M", c.name, list);
        EXPECT_EQ(list, c.expected) << c.name;
    }
    std::vector<std::string> list{"stale"};
    // An absent key also empties the list.
    RegReadMultiSz("Software\\Nothing", "x", list);
    EXPECT_TRUE(list.empty());
}

TEST_F(RegFunctions, EnumSubKeysWalksByIndex) {
    // Subkeys of HKEY_LOCAL_MACHINE\Software come back in sorted order: Hidden at 0, the one
    // holding kOwn at 1, and Shared at 2.
    EXPECT_EQ(RegEnumSubKeys("Software", 0), "Hidden");
    EXPECT_EQ(RegEnumSubKeys("Software", 2), "Shared");
    // Index 3 is past the end and -1 is below the start. Both of them, and an absent key, yield an
    // empty name.
    EXPECT_EQ(RegEnumSubKeys("Software", 3), "");
    EXPECT_EQ(RegEnumSubKeys("Software", -1), "");
    EXPECT_EQ(RegEnumSubKeys("Software\\Nothing", 0), "");
}

TEST(RegFunctionSettings, WhatOneRunWritesTheNextReads) {
    std::string pattern = (std::filesystem::temp_directory_path() / "link-settings-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the pattern is passed as mutable data.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    {
        RegistryStore firstRun(folder);
        RegWriteString(HKEY_CURRENT_USER, kOwn, "MainForm Width", "812", true, false);
        RegWriteString(HKEY_CURRENT_USER, kOwn, "ToolBar Order", "3,1,2", true, false);
    }
    {
        RegistryStore secondRun(folder);
        // 640 is replaced only if the first store's value is read back.
        std::string width = "640";
        std::string order;
        RegReadString(HKEY_CURRENT_USER, kOwn, "MainForm Width", width);
        RegReadString(HKEY_CURRENT_USER, kOwn, "ToolBar Order", order);
        EXPECT_EQ(width, "812");
        EXPECT_EQ(order, "3,1,2");
    }
    // Removes the temporary folder and whatever the stores left in it.
    std::filesystem::remove_all(folder);
}

}  // namespace
