// The foundation of the Mac programs: "%@" formats, bundles and their strings tables, the preferred
// languages, and user defaults written whole and never through a link planted in their folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appkit/foundation.h"
#include "runtime/files.h"
#include "test_support/scratch.h"

namespace {

namespace fs = std::filesystem;

// FormatObjects replaces each %@ in turn with the next text and turns %% into %, leaving every
// other directive as it stands. Texts go in unscanned, so a %@ inside one stays as it is, and a %@
// with no text left becomes empty.
TEST(FormatTest, ObjectPlaceholdersTakeTheirTextsAsTheyAreAndNothingElseIsRead) {
    const struct {
        const char* format;
        std::initializer_list<std::string_view> args;
        const char* expected;
    } cases[] = {
        {"%@ is running", {"Portavo"}, "Portavo is running"},
        {"%@ %@", {"Name", "1.0"}, "Name 1.0"},
        {"100%% of %@", {"it"}, "100% of it"},
        {"100%% %s %d", {"x"}, "100% %s %d"},
        {"%s %d %@ %n", {"%s"}, "%s %d %s %n"},
        {"Eject %@ now?", {"Disk %@ 1"}, "Eject Disk %@ 1 now?"},
        {"%@ and %@", {"one"}, "one and "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appkit::FormatObjects(c.format, c.args), c.expected) << c.format;
    }
}

TEST(BundleTest, StringsComeFromThePreferredLanguage) {
    test_support::ScratchFolder scratch;
    const fs::path bundle = scratch / "X.app";
    test_support::WriteBundleInfo(bundle, "com.example.x", "x");
    // Writes a Localizable.strings for one language under Contents/Resources/<language>.lproj.
    const auto table = [&](const std::string& language, const std::string& text) {
        test_support::WriteText(bundle / "Contents/Resources" / (language + ".lproj") / "Localizable.strings",
                                text);
    };
    table("en",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>CancelBtn</key><string>Cancel</string>\n</dict>\n</plist>\n");
    table("ja",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>CancelBtn</key><string>キャンセル</string>\n</dict>\n</plist>\n");
    // A table of lines, as the Mac utility's are.
    table("fr", "// French\n\"CancelBtn\" = \"Annuler\";\n");
    // In each case a language the bundle lacks is passed over for the next one; when none of them
    // match, en is taken.
    const struct {
        std::vector<std::string> languages;
        const char* localization;
        const char* cancel;
    } cases[] = {{{"ja"}, "ja", "キャンセル"},
                 {{"de", "ja"}, "ja", "キャンセル"},
                 {{"de"}, "en", "Cancel"},
                 {{"fr"}, "fr", "Annuler"}};
    for (const auto& c : cases) {
        // The preferred languages hold only for this iteration's scope, so each case starts from
        // its own list.
        appkit::testing::ScopedPreferredLanguages languages(c.languages);
        std::optional<appkit::Bundle> b = appkit::Bundle::AtPath(bundle);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->Localization(), c.localization);
        EXPECT_EQ(b->LocalizedString("CancelBtn"), c.cancel);
        // A key missing from the table is answered with the key itself.
        EXPECT_EQ(b->LocalizedString("NoSuchKey"), "NoSuchKey");
        EXPECT_EQ(b->Identifier(), "com.example.x");
        EXPECT_EQ(b->Name(), "Test Product");
        EXPECT_EQ(b->InfoValue("CFBundleShortVersionString"), "9.9");
    }
    // A path with no bundle at it gives an empty optional.
    EXPECT_FALSE(appkit::Bundle::AtPath(scratch / "none.app"));
}

TEST(LanguagesTest, PreferredLanguagesFromTheEnvironment) {
    const struct {
        const char* language;
        const char* lang;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "ja_JP.UTF-8", {"ja"}},
        {"fr:de_DE", "en_US.UTF-8", {"fr", "de", "en"}},
        {"", "C", {"en"}},
        {"", "", {"en"}},
    };
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    // LANGUAGE, a colon list, comes first and LANG's language follows, each without its region:
    // "fr:de_DE" with "en_US.UTF-8" gives fr, de, en. A C or empty LANG gives en, and LC_ALL and
    // LC_MESSAGES are cleared so that only these two variables are in play.
    for (const auto& c : cases) {
        ::setenv("LANGUAGE", c.language, 1);
        ::setenv("LANG", c.lang, 1);
        EXPECT_EQ(appkit::PreferredLanguages(), c.expected) << c.language << " " << c.lang;
    }
}

TEST(UserDefaultsTest, UserDefaultsAreWrittenWholeAndReadBack) {
    test_support::ScratchFolder scratch;
    ::setenv("PORTAVO_MAC_DEFAULTS_DIR", scratch.path().c_str(), 1);
    appkit::UserDefaults first;
    // A fresh folder holds no domain, so the first read finds none.
    EXPECT_FALSE(first.PersistentDomainForName("com.quillon.portavo").has_value());
    // The key and the value carry a tab, a newline and a backslash, which must come back unchanged
    // from the file.
    first.SetPersistentDomain({{"ScannerId", "7a11:0020"}, {"odd\tkey", "line\nbreak\\"}},
                              "com.quillon.portavo");
    ASSERT_TRUE(first.Synchronize());
    // The fixed temporary name must not be left behind, and the count that follows allows only the
    // domain's own file.
    EXPECT_FALSE(fs::exists(scratch / "com.quillon.portavo.defaults.tmp"));
    EXPECT_EQ(test_support::SnapshotTree(scratch.path()).size(), 1u);  // nothing beside the domain's file
    // A second object has to read the domain from the folder, not from the first object's memory.
    appkit::UserDefaults second;
    const auto domain = second.PersistentDomainForName("com.quillon.portavo");
    ASSERT_TRUE(domain.has_value());
    EXPECT_EQ(domain->at("odd\tkey"), "line\nbreak\\");
    EXPECT_EQ(domain->at("ScannerId"), "7a11:0020");
    // A domain name cannot leave the folder.
    second.SetPersistentDomain({{"a", "b"}}, "../escape");
    ASSERT_TRUE(second.Synchronize());
    // The domain's file must not appear one folder up.
    EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "escape.defaults"));
    ::unsetenv("PORTAVO_MAC_DEFAULTS_DIR");
}

// Another user of the folder plants links where the defaults are written: at the domain's file, at the
// temporary file it is written to first, or at the fixed temporary name of earlier versions. What the links
// name stays as it was; the domain is stored in a file of its own.
TEST(UserDefaultsTest, PlantedLinksAreNeverWrittenThrough) {
    const std::string file = "com.quillon.portavo.defaults";
    // The name the runtime derives from the domain's file for the temporary file it writes first.
    const std::string temporary = runtime::TemporaryNameOf(file);
    const struct {
        const char* where;
        std::vector<std::string> planted;
    } cases[] = {
        {"the file", {file}},
        {"the temporary file", {temporary}},
        {"the fixed temporary name", {file + ".tmp"}},
        {"all of them", {file, temporary, file + ".tmp"}},
    };
    // Each case gets its own scratch folder and victim, so links from one case never meet the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        test_support::ScratchFolder scratch;
        const fs::path folder = scratch / "defaults";
        const fs::path victim = scratch / "victim";
        test_support::WriteText(victim, "untouched");
        fs::create_directories(folder);
        for (const std::string& name : c.planted) {
            // Every planted name is a link to the victim file outside the defaults folder.
            fs::create_symlink(victim, folder / name);
        }
        ::setenv("PORTAVO_MAC_DEFAULTS_DIR", folder.c_str(), 1);
        appkit::UserDefaults defaults;
        defaults.SetPersistentDomain({{"ScannerId", "7a11:0020"}}, "com.quillon.portavo");
        EXPECT_TRUE(defaults.Synchronize());
        ::unsetenv("PORTAVO_MAC_DEFAULTS_DIR");
        EXPECT_EQ(test_support::ReadText(victim), "untouched");
        EXPECT_FALSE(fs::is_symlink(folder / file));
        // The link at the domain's file is replaced by a regular file holding the one key and its
        // value as a tab-separated line.
        EXPECT_EQ(test_support::ReadText(folder / file), "ScannerId\t7a11:0020\n");
        // symlink_status does not follow a link, so a planted link left at the temporary name
        // would still count here.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / temporary)));
    }
}

}  // namespace
