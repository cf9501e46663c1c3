// The settings file: names without regard to case, the last line winning, and the driver's default for
// anything missing, malformed or out of range. And the owner-only key file check.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "iokit/settings.h"
#include "iokit/testing.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a directory named after the process ID, so test processes running at the same
// time never share or delete each other's files. TearDown unsets the variable and then reloads, in
// that order, so that no values read from this test's file carry over into the next test.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("iokit-settings-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        ::unsetenv(iokit::kSettingsFileVariable);
        iokit::ReloadSettings();
        fs::remove_all(dir_);
    }
    // Writes the text, points the variable at the file and reloads, so every lookup after Use
    // reads exactly this text. Calling it again replaces the file and the loaded values.
    void Use(const std::string& text) {
        const fs::path path = dir_ / "settings.conf";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before ReloadSettings reads it.
        std::ofstream(path) << text;
        ::setenv(iokit::kSettingsFileVariable, path.c_str(), 1);
        iokit::ReloadSettings();
    }

    fs::path dir_;
};

// One SettingNumber lookup: the name to look up, the fallback, the bounds the value must fall
// within, and the answer the test expects.
struct NumberCase {
    const char* name;
    std::int64_t fallback;
    std::int64_t min;
    std::int64_t max;
    std::int64_t expected;
};

// Lets gtest print a failing case by its setting name instead of dumping the struct's bytes.
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

// Each line exercises one parsing rule. The comment line, the blank line, the line without '=' and
// the line with an empty name sit among real settings, so mishandling any of them would disturb
// the lookups of their neighbours.
constexpr const char* kFile =
    "# test settings\n"
    "\n"
    "server_port = 30005\n"
    "  Debug_Port=0x4E25  \n"
    "probe_port = 8080\n"
    "probe_port = 8081\n"
    "bus_cap = -3\n"
    "receive_timeout_ms = 12abc\n"
    "huge = 99999999999999999999\n"
    "keep_alive_ms =\n"
    "this line has no equals sign\n"
    "= 5\n"
    "host name = test pc  \n"
    "flag_yes = Yes\n"
    "flag_off = off\n"
    "flag_bad = maybe\n";

// Each case calls Use(kFile) again, so every case starts from a fresh load rather than from the
// one before it.
class Numbers : public SettingsFile, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(Numbers, ReadAsTheFileSaysOrTheDefault) {
    Use(kFile);
    const NumberCase& c = GetParam();
    // For example, probe_port appears as 8080 and then 8081, so with fallback 80 the expected
    // answer is 8081.
    EXPECT_EQ(iokit::SettingNumber(c.name, c.fallback, c.min, c.max), c.expected);
}

// A range from kMin to kMax rejects nothing, so cases using it test parsing alone. "huge" has 20
// digits, and the int64 maximum has 19, so its lookup gets the fallback 7.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The test name includes the index because bus_cap appears twice, and gtest needs every name to be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Lines, Numbers,
    ::testing::Values(NumberCase{"server_port", 20005, 1, 65535, 30005},
                      NumberCase{"DEBUG_PORT", 20005, 1, 65535, 0x4E25},      // case and blanks do not matter
                      NumberCase{"probe_port", 80, 1, 65535, 8081},           // the later line wins
                      NumberCase{"bus_cap", 64, kMin, kMax, -3},              // a sign is fine where allowed
                      NumberCase{"bus_cap", 64, 1, 1000, 64},                 // out of range: the default
                      NumberCase{"receive_timeout_ms", 5000, 0, kMax, 5000},  // trailing text
                      NumberCase{"huge", 7, kMin, kMax, 7},                   // does not fit
                      NumberCase{"keep_alive_ms", 5000, 0, kMax, 5000},       // empty
                      NumberCase{"discovery_port", 7443, 1, 65535, 7443}),    // absent
    [](const auto& case_info) { return std::to_string(case_info.index) + "_" + case_info.param.name; });

// "host name" shows that a name may contain a space and that trailing blanks are cut from the
// value. flag_bad is looked up with both fallbacks to show that an unrecognized word yields
// whichever default is passed.
TEST_F(SettingsFile, TextAndFlags) {
    Use(kFile);
    EXPECT_EQ(iokit::SettingText("host name", "testpc"), "test pc");
    EXPECT_EQ(iokit::SettingText("absent", "testpc"), "testpc");
    EXPECT_TRUE(iokit::SettingFlag("flag_yes", false));
    EXPECT_FALSE(iokit::SettingFlag("flag_off", true));
    EXPECT_TRUE(iokit::SettingFlag("flag_bad", true));
    EXPECT_FALSE(iokit::SettingFlag("flag_bad", false));
}

// Overrides are matched regardless of case, as "Server_Port" shows. They nest, and ending the
// inner one restores the outer value, not the file's.
TEST_F(SettingsFile, ATestSettingOverridesTheFileForItsScope) {
    Use(kFile);
    {
        const iokit::testing::ScopedSetting port("Server_Port", "40005");
        EXPECT_EQ(iokit::SettingNumber("server_port", 20005, 1, 65535), 40005);
        {
            const iokit::testing::ScopedSetting inner("server_port", "50005");
            EXPECT_EQ(iokit::SettingNumber("server_port", 20005, 1, 65535), 50005);
        }
        EXPECT_EQ(iokit::SettingNumber("server_port", 20005, 1, 65535), 40005);
    }
    EXPECT_EQ(iokit::SettingNumber("server_port", 20005, 1, 65535), 30005);
}

// An unset variable and a variable naming a file that does not exist both leave every lookup at
// its default.
TEST_F(SettingsFile, WithoutAFileEveryDefaultStands) {
    Use(kFile);
    ::unsetenv(iokit::kSettingsFileVariable);
    iokit::ReloadSettings();
    EXPECT_EQ(iokit::SettingNumber("server_port", 20005, 1, 65535), 20005);
    ::setenv(iokit::kSettingsFileVariable, (dir_ / "missing.conf").c_str(), 1);
    iokit::ReloadSettings();
    EXPECT_EQ(iokit::SettingNumber("server_port", 20005, 1, 65535), 20005);
}

// The file's permission bits, its length in bytes, whether it is reached through a link, and
// whether ReadOwnerOnlyFile should accept it.
struct KeyFileCase {
    const char* name;
    mode_t mode;
    std::size_t size;
    bool symlink;
    bool accepted;
};

void PrintTo(const KeyFileCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyFile : public SettingsFile, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(KeyFile, IsReadOnlyWhenOnlyItsOwnerMayUseIt) {
    const KeyFileCase& c = GetParam();
    const fs::path real = dir_ / "keys.bin";
    std::ofstream(real, std::ios::binary) << std::string(c.size, '\x5a');
    // The mode is set after writing, because the stream creates the file with whatever mode the
    // umask gives.
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    fs::path path = real;
    if (c.symlink) {
        path = dir_ / "link.bin";
        // The link points to a file that passes on its own (0600, 32 bytes), so rejecting this
        // case can only come from the link itself.
        fs::create_symlink(real, path);
    }
    std::vector<std::uint8_t> content;
    std::string problem;
    // The limit is 32: the TooLong case with 33 bytes is refused while 32 bytes are accepted. The
    // problem text is streamed so a failing expectation shows why.
    EXPECT_EQ(iokit::ReadOwnerOnlyFile(path, 32, content, problem), c.accepted) << problem;
    if (c.accepted) {
        EXPECT_EQ(content, std::vector<std::uint8_t>(c.size, 0x5a));
    } else {
        EXPECT_TRUE(content.empty());
        EXPECT_FALSE(problem.empty());
        // The fill byte '\x5a' is the character Z, so four of them in the message would mean file
        // content leaked into it.
        EXPECT_EQ(problem.find("ZZZZ"), std::string::npos) << "the content must not appear in the problem";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, KeyFile,
                         ::testing::Values(KeyFileCase{"Owner600", 0600, 32, false, true},
                                           KeyFileCase{"Owner400", 0400, 32, false, true},
                                           KeyFileCase{"GroupReadable", 0640, 32, false, false},
                                           KeyFileCase{"WorldReadable", 0604, 32, false, false},
                                           KeyFileCase{"TooLong", 0600, 33, false, false},
                                           KeyFileCase{"ThroughASymlink", 0600, 32, true, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
