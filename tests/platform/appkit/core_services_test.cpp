// The system's version as the Mac programs ask for it: the SystemVersion.plist beneath the Mac root, in the
// packed form and number by number, 10.9.0 without one, and a file that gives no version said once and
// taken as 10.9.0, never read through a link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <tuple>

#include "appkit/core_services.h"
#include "test_support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The four answers one query of the version gives; the defaulted equality compares them field by
// field, so a case passes or fails as a whole.
struct Answers {
    appkit::SInt32 sysv, major, minor, bugFix;
    bool operator==(const Answers&) const = default;
};

// Prints the packed form in hex, so a failure shows 0x1039 rather than its decimal 4153, beside
// the dotted numbers.
std::ostream& operator<<(std::ostream& os, const Answers& a) {
    return os << std::hex << "sysv 0x" << a.sysv << std::dec << ", " << a.major << "." << a.minor << "."
              << a.bugFix;
}

// Asks each of the four selectors in turn, and each must answer noErr; a field left unanswered
// stays at the zero of the value initialization, so the comparison fails too.
Answers Ask() {
    Answers a{};
    EXPECT_EQ(appkit::Gestalt(appkit::gestaltSystemVersion, &a.sysv), appkit::noErr);
    EXPECT_EQ(appkit::Gestalt(appkit::gestaltSystemVersionMajor, &a.major), appkit::noErr);
    EXPECT_EQ(appkit::Gestalt(appkit::gestaltSystemVersionMinor, &a.minor), appkit::noErr);
    EXPECT_EQ(appkit::Gestalt(appkit::gestaltSystemVersionBugFix, &a.bugFix), appkit::noErr);
    return a;
}

class GestaltTest : public ::testing::Test {
  protected:
    // Each test points the Mac root variable at a folder in its own scratch folder; TearDown
    // clears it, so no later test reads this root.
    void SetUp() override { ::setenv(appkit::kMacRootVariable, root_.c_str(), 1); }
    void TearDown() override { ::unsetenv(appkit::kMacRootVariable); }

    fs::path VersionFile() const { return root_ / appkit::kSystemVersionFile; }

    test_support::ScratchFolder scratch_;
    // Members are initialized in declaration order, so scratch_ must stay above root_, which is
    // built from it.
    fs::path root_ = scratch_ / "mac";
};

TEST_F(GestaltTest, TheVersionIsTheSystemVersionFileBeneathTheMacRoot) {
    const struct {
        const char* version;
        Answers answers;
    } cases[] = {
        {"10.3.9", {0x1039, 10, 3, 9}},
        {"10.4.11", {0x1049, 10, 4, 11}},  // the packed form's digits stop at
                                           // 9
        {"10.5", {0x1050, 10, 5, 0}},
        {"10.6.8", {0x1068, 10, 6, 8}},
        {"10.15.7", {0x1097, 10, 15, 7}},
        {"11.2.3", {0x1123, 11, 2, 3}},
    };
    // Every case overwrites the same file, so the answers must follow the latest file rather than
    // a value read once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        test_support::WriteSystemVersion(root_, c.version);
        // Minor and bug fix each take one hex digit of the packed form, capped at 9: 10.4.11 gives
        // 0x1049 and 10.15.7 gives 0x1097, while the numbers one by one keep 11 and 15.
        EXPECT_EQ(Ask(), c.answers);
    }
    appkit::SInt32 answer = 0;
    // A selector outside the version ones is refused with gestaltUndefSelectorErr instead of being
    // answered.
    EXPECT_EQ(appkit::Gestalt(appkit::FourCharCode("cput"), &answer), appkit::gestaltUndefSelectorErr);
}

TEST_F(GestaltTest, WithoutTheFileTheSystemIsTenNine) {
    // The root folder exists but holds no version file; further down, the root is moved to a
    // folder that was never made.
    fs::create_directories(root_);
    const Answers standard{0x1090, 10, 9, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Ask(), standard);
    // Nor without the root itself.
    ::setenv(appkit::kMacRootVariable, (scratch_ / "no-such-root").c_str(), 1);
    EXPECT_EQ(Ask(), standard);
    // Both missing cases must stay silent on standard error, unlike the files of the next test
    // that give no version.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a Mac without the file is no fault";
}

TEST_F(GestaltTest, AFileThatGivesNoVersionIsSaidOnceAndTakenAsTenNine) {
    const fs::path elsewhere = scratch_ / "elsewhere";
    // A sound version file outside the root, for the link cases to point at; if a link were
    // followed, the answers would be 10.3.9 instead of 10.9.0.
    test_support::WriteSystemVersion(elsewhere, "10.3.9");
    const struct {
        const char* what;
        // Each case plants its own bad version file at the path given, and gets the sound file's
        // root as its second argument.
        void (*plant)(const fs::path& file, const fs::path& elsewhere);
    } cases[] = {
        {"no property list",
         [](const fs::path& f, const fs::path&) { test_support::WriteText(f, "10.3.9"); }},
        {"no version in it",
         [](const fs::path& f, const fs::path&) {
             test_support::WriteText(f,
                                     "<plist version=\"1.0\"><dict><key>ProductVersion</key>"
                                     "<string>ten.three</string></dict></plist>");
         }},
        {"a link to a version file",
         [](const fs::path& f, const fs::path& e) {
             fs::create_directories(f.parent_path());
             // The version file itself is a link to the sound file.
             fs::create_symlink(e / appkit::kSystemVersionFile, f);
         }},
        {"its folder a link",
         [](const fs::path& f, const fs::path& e) {
             fs::create_directories(f.parent_path().parent_path());
             // Here the file is reached only through its folder, which is a link to the sound
             // file's folder.
             fs::create_symlink(e / "System/Library/CoreServices", f.parent_path());
         }},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The root is emptied before each plant, so no file or link from one case carries into the
        // next.
        fs::remove_all(root_);
        c.plant(VersionFile(), elsewhere);
        EXPECT_EQ(Ask(), (Answers{0x1090, 10, 9, 0}));
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The warning names the file it read and the version taken in its place.
    EXPECT_NE(said.find(VersionFile().string() + " is no property list with a ProductVersion: the system is "
                                                 "taken as 10.9.0"),
              std::string::npos)
        << said;
    // Four planted files and sixteen queries give one line in all, so the warning is not repeated
    // for each query or each file.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "said once: " << said;
}

TEST_F(GestaltTest, AProgramWorkingOnAnotherRootTakesThatRootsSystem) {
    test_support::WriteSystemVersion(root_, "10.6.8");
    const fs::path staged = scratch_ / "staged";
    test_support::WriteSystemVersion(staged, "10.3.9");
    // While SetMacRoot is set, it overrides the root variable; setting it to empty hands the
    // choice back to the variable, so the answers return to 10.6.8.
    appkit::SetMacRoot(staged.string());
    EXPECT_EQ(appkit::MacRoot(), staged.string());
    EXPECT_EQ(Ask(), (Answers{0x1039, 10, 3, 9}));
    appkit::SetMacRoot({});
    EXPECT_EQ(Ask(), (Answers{0x1068, 10, 6, 8}));
}

// What a program makes of the answers: the packed form up to 10.3.15, whose numbers stop at 9, and above it
// the numbers one by one.
TEST_F(GestaltTest, AProgramsQuestionTakesThePackedFormUpToTenThreeAndTheNumbersAboveIt) {
    struct Case {
        const char* file;
        int major, minor, bugFix;
    };
    for (const Case& c : {Case{"10.3.9", 10, 3, 9}, Case{"10.2.8", 10, 2, 8}, Case{"10.12.4", 10, 12, 4},
                          Case{"10.4.11", 10, 4, 11}}) {
        SCOPED_TRACE(c.file);
        test_support::WriteSystemVersion(root_, c.file);
        // GestaltSystemVersion gives the separate numbers for every version, even for 10.4.11,
        // whose bug fix the packed form caps at 9.
        const appkit::SystemVersionNumbers v = appkit::GestaltSystemVersion();
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.bugFix, c.bugFix);
    }
    for (const auto& [sysv, minor, bugFix] : {std::tuple{0x1039u, 3, 9}, std::tuple{0x1028u, 2, 8}}) {
        // SystemVersionFromPacked reads a packed value back into numbers: 0x1039 gives 10, 3, 9
        // and 0x1028 gives 10, 2, 8.
        const appkit::SystemVersionNumbers v = appkit::SystemVersionFromPacked(sysv);
        EXPECT_EQ(v.major, 10) << std::hex << sysv;
        EXPECT_EQ(v.minor, minor) << std::hex << sysv;
        EXPECT_EQ(v.bugFix, bugFix) << std::hex << sysv;
    }
}

}  // namespace
