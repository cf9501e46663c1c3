// The registry store kept in files: what one run writes the next reads, writes replace the file whole, a
// damaged file is set aside and reported, and the text form reads back exactly what was written.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/files.h"
#include "test_support/scratch.h"
#include "test_support/stderr_capture.h"
#include "win/registry.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

// Writes text exactly, truncating any earlier file. Binary mode keeps the newlines as given.
void WriteFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test works in its own folder, made by mkdtemp and removed in TearDown.
class RegistryFiles : public ::testing::Test {
  protected:
    fs::path folder;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "registry-files-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the folder
        // it made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Each root has its own file, whose name comes from RegistryStore::FileOf.
    fs::path HkcuFile() const { return RegistryStore::FileOf(folder, HKEY_CURRENT_USER); }
    fs::path HklmFile() const { return RegistryStore::FileOf(folder, HKEY_LOCAL_MACHINE); }

    // Collects the files the store set aside: every entry in the folder whose name contains
    // .damaged-.
    std::vector<fs::path> SetAside() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
};

TEST_F(RegistryFiles, WhatOneRunWritesTheNextReads) {
    {
        // The first store lives only in this block, and the second store is made after it is gone.
        RegistryStore first(folder);
        EXPECT_TRUE(first.Problems().empty());
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("Software\\Quillon\\USB Device Server", true));
        reg.WriteString("Language", "Deutsch");
        reg.WriteInteger("Count", 3);
        reg.CloseKey();  // closing the changed key writes the file
        EXPECT_NE(test_support::ReadText(HkcuFile()).find("\"Language\"=\"Deutsch\""), std::string::npos);
        // These HKEY_LOCAL_MACHINE changes come after CloseKey, yet the second store sees them. So
        // ending the first store writes whatever is still pending.
        ASSERT_TRUE(first.CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Locked"));
        ASSERT_TRUE(first.SetRights(HKEY_LOCAL_MACHINE, "SYSTEM\\Locked", 0));
    }
    RegistryStore second(folder);
    EXPECT_TRUE(second.Problems().empty());
    EXPECT_EQ(second.GetString(HKEY_CURRENT_USER, "Software\\Quillon\\USB Device Server", "Language"),
              "Deutsch");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Quillon\\USB Device Server", false));
    EXPECT_EQ(reg.ReadInteger("Count"), 3);
    // Rights persist across runs. Locked keeps its explicit 0, while SYSTEM, given no rights,
    // reads as KEY_READ.
    EXPECT_EQ(second.RightsOf(HKEY_LOCAL_MACHINE, "SYSTEM\\Locked"), REGSAM{0});
    EXPECT_EQ(second.RightsOf(HKEY_LOCAL_MACHINE, "SYSTEM"), KEY_READ);
}

TEST_F(RegistryFiles, AWriteReplacesTheFileWholeOrLeavesTheOldOne) {
    RegistryStore store(folder);
    ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "old"));
    ASSERT_TRUE(store.Flush());
    // before holds the flushed file so the failed write below can be compared with it byte for
    // byte.
    const std::string before = test_support::ReadText(HkcuFile());

    // The temporary file cannot be made (a folder sits where it would go): the write fails and the old file
    // stays exactly as it was; nothing half-written appears.
    const fs::path temp = HkcuFile().parent_path() / runtime::TemporaryNameOf(HkcuFile().filename().string());
    fs::create_directory(temp);
    ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "new"));
    EXPECT_FALSE(store.Flush());
    EXPECT_EQ(test_support::ReadText(HkcuFile()), before);

    fs::remove(temp);
    EXPECT_TRUE(store.Flush());  // still pending, so the next flush writes it
    EXPECT_NE(test_support::ReadText(HkcuFile()).find("\"v\"=\"new\""), std::string::npos);
    // After the successful write, no entry with .tmp- in its name remains in the folder.
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(RegistryFiles, ADamagedFileIsReportedAndSetAsideNeverEmptied) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text damages the HKEY_CURRENT_USER file in one way. The text is not the format, lacks
    // the closing ; end line, has a value that does not parse, or has keys of the other root.
    const Case cases[] = {
        {"garbage", "this is not a registry\n"},
        {"cut off before its end line", "[HKEY_CURRENT_USER\\Software]\n\"a\"=\"1\"\n"},
        {"a broken value", "[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:xyz\n; end\n"},
        {"keys of the other root", "[HKEY_LOCAL_MACHINE\\SYSTEM]\n; end\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh folder holding one damaged user file and one sound machine
        // file.
        fs::remove_all(folder);
        fs::create_directory(folder);
        WriteFile(HkcuFile(), c.text);
        WriteFile(HklmFile(), "[HKEY_LOCAL_MACHINE\\SYSTEM]\n\"Kept\"=\"yes\"\n; end\n");
        {
            // err captures what the store's constructor writes to standard error.
            const test_support::StderrCapture err;
            RegistryStore store(folder);
            // The user is told, in one line, which file it was and where it went.
            EXPECT_EQ(err.LinesWith("settings file " + HkcuFile().string()), 1) << err.Text();
            EXPECT_EQ(err.LinesWith("set aside as " + HkcuFile().string() + ".damaged-"), 1) << err.Text();
            // There is exactly one problem, naming the file and where it was set aside. The
            // set-aside copy holds the damaged text unchanged, and the original name no longer
            // exists.
            ASSERT_EQ(store.Problems().size(), 1u);
            EXPECT_EQ(store.Problems()[0].file, HkcuFile());
            const auto aside = SetAside();
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(store.Problems()[0].setAsideAs, aside[0]);
            EXPECT_EQ(test_support::ReadText(aside[0]), c.text);
            EXPECT_FALSE(fs::exists(HkcuFile()));
            // The other root is not touched; the damaged one starts empty and is written anew.
            EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, "SYSTEM", "Kept"), "yes");
            EXPECT_TRUE(store.SubKeyNames(HKEY_CURRENT_USER, "").empty());
            ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "Software", "fresh", "1"));
        }
        // The next store reads the new value with no problem, and no second file has been set
        // aside.
        RegistryStore next(folder);
        EXPECT_TRUE(next.Problems().empty());
        EXPECT_EQ(next.GetString(HKEY_CURRENT_USER, "Software", "fresh"), "1");
        EXPECT_EQ(SetAside().size(), 1u);
    }
}

TEST_F(RegistryFiles, TheTextFormReadsBackExactlyWhatWasWritten) {
    RegistryStore store;
    // These names and data hold brackets, quotes, backslashes and spaces, which the text form must
    // quote and escape to read them back.
    const std::string odd = "Odd] \"name\"";
    ASSERT_TRUE(
        store.SetString(HKEY_LOCAL_MACHINE, "SYSTEM\\Key with spaces ] and bracket", odd, "say \"hi\"\\x"));
    ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "", REG_SZ, StringData("default")));
    ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "expand", REG_EXPAND_SZ, StringData("%X%")));
    ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "newline", REG_SZ, StringData("a\nb")));
    // Some values' data do not match their type: a REG_SZ without terminator, a one-byte
    // REG_DWORD, and a REG_MULTI_SZ without its final zeros. Others are a multi string with an
    // empty member and a bare type 11. Each must come back with the same type and bytes.
    ASSERT_TRUE(
        store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "unterminated", REG_SZ, std::vector<BYTE>{'a', 'b'}));
    ASSERT_TRUE(store.SetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "dword", 0xdeadbeef));
    ASSERT_TRUE(
        store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "short dword", REG_DWORD, std::vector<BYTE>{1}));
    ASSERT_TRUE(store.SetMultiString(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "multi", {"USB\\Class_07", "", "x,y"}));
    ASSERT_TRUE(store.SetMultiString(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "empty multi", {}));
    ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "bad multi", REG_MULTI_SZ,
                               std::vector<BYTE>{'a', 0, 'b'}));
    ASSERT_TRUE(
        store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "binary", REG_BINARY, std::vector<BYTE>{0, 0xff}));
    ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "empty binary", REG_BINARY, {}));
    ASSERT_TRUE(store.SetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", "type 11", 11, std::vector<BYTE>{1, 2}));
    // T has rights of its own, Inherits has none set, and Own gets its own value. So the text must
    // tell inherited rights apart from set ones.
    ASSERT_TRUE(store.SetRights(HKEY_LOCAL_MACHINE, "SYSTEM\\T", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(store.CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\T\\Inherits"));
    ASSERT_TRUE(store.CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\T\\Own"));
    ASSERT_TRUE(store.SetRights(HKEY_LOCAL_MACHINE, "SYSTEM\\T\\Own", 0x1234));

    const std::string text = store.DumpText(HKEY_LOCAL_MACHINE);
    RegistryStore copy;
    std::string error;
    ASSERT_TRUE(copy.LoadText(text, &error)) << error << "\n" << text;
    // Dumping the reloaded copy must give the same text, and every value must match in type and
    // bytes.
    EXPECT_EQ(copy.DumpText(HKEY_LOCAL_MACHINE), text);
    for (const char* name : {"", "expand", "newline", "unterminated", "dword", "short dword", "multi",
                             "empty multi", "bad multi", "binary", "empty binary", "type 11"}) {
        const auto a = store.GetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", name);
        const auto b = copy.GetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\T", name);
        ASSERT_TRUE(a && b) << name;
        EXPECT_EQ(a->type, b->type) << name;
        EXPECT_EQ(a->data, b->data) << name;
    }
    EXPECT_EQ(copy.GetString(HKEY_LOCAL_MACHINE, "SYSTEM\\Key with spaces ] and bracket", odd),
              "say \"hi\"\\x");
    // After the reload, Inherits still reads T's rights, and Own reads its own 0x1234.
    EXPECT_EQ(copy.RightsOf(HKEY_LOCAL_MACHINE, "SYSTEM\\T\\Inherits"), KEY_READ | KEY_WRITE);
    EXPECT_EQ(copy.RightsOf(HKEY_LOCAL_MACHINE, "SYSTEM\\T\\Own"), REGSAM{0x1234});
}

TEST_F(RegistryFiles, AFixtureWithAnErrorNamesTheLineAndChangesNothing) {
    RegistryStore store;
    const std::string fixture =
        "; a fixture\n"
        "[HKLM\\SYSTEM\\A]\n"
        "\"ok\"=\"1\"\n"
        "[HKLM\\SYSTEM\\B]\n"
        "\"bad\"=multi:\"unclosed\n";
    std::string error;
    EXPECT_FALSE(store.LoadText(fixture, &error));
    EXPECT_NE(error.find("line 5"), std::string::npos) << error;
    EXPECT_FALSE(store.KeyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\A"));

    // The fixture form accepts HKCU and HKLM as root names, blanks around =, and comments after ;
    // or #. An access line sets the key's rights, @ names the unnamed value, and expand: gives
    // REG_EXPAND_SZ. No closing ; end line is needed here.
    EXPECT_TRUE(
        store.LoadText("[HKCU\\Software]\n"
                       "access = read  ; a comment\n"
                       "  \"n\" = dword:10   # another\n"
                       "@=expand:\"%TEMP%\"\n",
                       &error))
        << error;
    EXPECT_EQ(store.RightsOf(HKEY_CURRENT_USER, "Software"), KEY_READ);
    // dword:10 is read as hexadecimal, giving 16.
    EXPECT_EQ(store.GetValue(HKEY_CURRENT_USER, "Software", "n")->data, DwordData(16));
    EXPECT_EQ(store.GetValue(HKEY_CURRENT_USER, "Software", "")->type, REG_EXPAND_SZ);
}

// Settings planted by someone else are never read, and nothing is written where others could swap files.
TEST_F(RegistryFiles, AFolderOthersMayWriteToIsRefused) {
    {
        // The value is written while the folder is still private, and each case then reads it back
        // under a new mode.
        RegistryStore store(folder);
        ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "ours"));
    }
    struct Case {
        fs::perms mode;
        bool refused;
    };
    // Owner-only and group read and search are accepted. Once the group or everyone can write, the
    // folder is refused.
    const Case cases[] = {
        {fs::perms::owner_all, false},
        {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false},
        {fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec, true},
        {fs::perms::all, true},
    };
    for (const Case& c : cases) {
        fs::permissions(folder, c.mode, fs::perm_options::replace);
        {
            RegistryStore store(folder);
            // A refused folder gives nothing read and one problem naming the folder.
            EXPECT_EQ(store.GetString(HKEY_CURRENT_USER, "K", "v"), c.refused ? "" : "ours")
                << static_cast<int>(c.mode);
            ASSERT_EQ(store.Problems().size(), c.refused ? 1u : 0u) << static_cast<int>(c.mode);
            if (c.refused) {
                EXPECT_EQ(store.Problems()[0].file, folder);
                EXPECT_NE(store.Problems()[0].reason.find("can be written by other users"),
                          std::string::npos);
                // The new setting is kept in memory and Flush reports success, but the file on
                // disk still holds ours after every case.
                ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "planted over"));
                EXPECT_TRUE(store.Flush());  // a store that keeps nothing has nothing left to write
            }
        }
        EXPECT_NE(test_support::ReadText(HkcuFile()).find("\"v\"=\"ours\""), std::string::npos)
            << static_cast<int>(c.mode);
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // Handing the folder to another uid with chown needs root, so otherwise this part is skipped.
    if (::geteuid() == 0) {  // only root can hand the folder to another user
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        RegistryStore store(folder);
        ASSERT_EQ(store.Problems().size(), 1u);
        EXPECT_NE(store.Problems()[0].reason.find("belongs to another user"), std::string::npos);
        EXPECT_EQ(store.GetString(HKEY_CURRENT_USER, "K", "v"), "");
    }
}

// The temporary file is made afresh: a link planted in its place is removed, not written through.
TEST_F(RegistryFiles, TheTemporaryFileNeverFollowsALink) {
    const fs::path victim = folder / "victim";
    WriteFile(victim, "untouched");
    const fs::path temp = HkcuFile().parent_path() / runtime::TemporaryNameOf(HkcuFile().filename().string());
    // A symlink planted at the temporary name points at victim.
    fs::create_symlink(victim, temp);
    {
        RegistryStore store(folder);
        ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "new"));
        EXPECT_TRUE(store.Flush());
    }
    // The write did not go through the link. victim is unchanged, the settings file is a regular
    // file holding the new value, and nothing remains at the temporary name.
    EXPECT_EQ(test_support::ReadText(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(HkcuFile()));
    EXPECT_NE(test_support::ReadText(HkcuFile()).find("\"v\"=\"new\""), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_F(RegistryFiles, SettingsThatCannotBeStoredAreToldOnce) {
    // A file where the folder should be: no user, root included, can make the folder below it.
    WriteFile(folder / "file", "x");
    // No folder can be made below a regular file.
    const fs::path blocked = folder / "file" / "registry";
    const test_support::StderrCapture err;
    {
        RegistryStore store(blocked);
        // The constructor reports once and names the path. The three failed flushes and the
        // store's end add no further line.
        EXPECT_EQ(err.LinesWith("settings cannot be stored"), 1) << err.Text();
        EXPECT_EQ(err.LinesWith(blocked.string()), 1) << err.Text();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", std::to_string(i)));
            store.Flush();
        }
    }
    EXPECT_EQ(err.LinesWith("settings cannot be stored"), 1) << err.Text();

    // A folder that goes away after the start: the failed write is what is told.
    const test_support::StderrCapture later;
    {
        // Here the start raises no report. Removing the folder makes both flushes fail, and one
        // line naming the folder is written in all.
        RegistryStore store(folder / "gone");
        EXPECT_EQ(later.LinesWith("settings cannot be stored"), 0) << later.Text();
        fs::remove_all(folder / "gone");
        ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "1"));
        EXPECT_FALSE(store.Flush());
        EXPECT_FALSE(store.Flush());
    }
    EXPECT_EQ(later.LinesWith("settings cannot be stored"), 1) << later.Text();
    EXPECT_EQ(later.LinesWith((folder / "gone").string()), 1) << later.Text();
}

// Puts back the variables that choose the registry folder.
class FolderEnv {
  public:
    // Records each variable's value, or that it was unset, so the destructor can restore either
    // case.
    FolderEnv() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~FolderEnv() {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    // Copying is deleted so that only one object restores the variables.
    FolderEnv(const FolderEnv&) = delete;
    FolderEnv& operator=(const FolderEnv&) = delete;

  private:
    static constexpr const char* kNames[] = {"PORTAVO_REGISTRY_DIR", "XDG_CONFIG_HOME", "HOME"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The dedicated variable is used as given. Without it, XDG_CONFIG_HOME gets the program folder and
// registry appended. Without both, HOME/.config is used the same way.
TEST(RegistryFolder, ComesFromTheEnvironment) {
    const FolderEnv keep;
    ::setenv("PORTAVO_REGISTRY_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(RegistryStore::DefaultFolder(), fs::path("/tmp/elsewhere"));
    ::unsetenv("PORTAVO_REGISTRY_DIR");
    ::setenv("XDG_CONFIG_HOME", "/tmp/config", 1);
    EXPECT_EQ(RegistryStore::DefaultFolder(), fs::path("/tmp/config/portavo/registry"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/tmp/home-of-test", 1);
    EXPECT_EQ(RegistryStore::DefaultFolder(), fs::path("/tmp/home-of-test/.config/portavo/registry"));
}

TEST(RegistryFolder, WithoutHomeIsTheAccountsHomeNeverTheCurrentFolder) {
    const FolderEnv keep;
    ::unsetenv("PORTAVO_REGISTRY_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const fs::path expected = fs::path(account->pw_dir) / ".config" / "portavo" / "registry";
    // Unset, empty and relative values of HOME all name no home folder.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(home != nullptr ? home : "(unset)");
        // Each of these HOME values gives the account's home folder from the password database,
        // never a path relative to the current folder.
        home != nullptr ? ::setenv("HOME", home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(RegistryStore::DefaultFolder(), expected);
    }
}

TEST(RegistryFolder, AnEmptyFolderKeepsTheStoreInMemoryAndSaysSo) {
    const test_support::StderrCapture err;
    // With an empty path the store keeps values in memory and Flush reports success. One line says
    // there is no home folder.
    RegistryStore store{fs::path()};
    EXPECT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "1"));
    EXPECT_TRUE(store.Flush());
    EXPECT_EQ(store.GetString(HKEY_CURRENT_USER, "K", "v"), "1");
    EXPECT_EQ(err.LinesWith("settings cannot be stored: no home folder"), 1) << err.Text();
}

}  // namespace
