// Every test program runs with a scratch home: the folders where the programs keep the user's settings,
// printers, TWAIN sources and documents all lie inside it, and the user's own home is never written. A
// scratch home made inside it puts the outer one back when it goes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support/scratch.h"
#include "win/known_folders.h"
#include "win/print_spooler.h"
#include "win/registry_store.h"

namespace {

// Returns the marker "<unset>" for an absent variable, so an unset variable and one set to an
// empty value compare differently.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "<unset>";
}

// True only when `path` lies strictly below `folder`: the prefix must be followed by '/'. With
// folder "/h", "/h/x" passes, while "/hx" and "/h" itself fail.
bool Under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

TEST(ScratchHome, TheProgramsDataFoldersLieInsideIt) {
    const std::string home = Env("HOME");
    ASSERT_TRUE(std::filesystem::is_directory(home)) << home;
    // getpwuid may return null, and then the check is skipped; both sides are made canonical so a
    // trailing slash or a link cannot hide that they are the same folder.
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        EXPECT_NE(std::filesystem::weakly_canonical(home), std::filesystem::weakly_canonical(user->pw_dir))
            << "the tests run in the user's real home";
    }
    // Any of these overrides, if set, would point a folder away from the home, and the checks
    // below would then test the override rather than the home.
    for (const char* name :
         {"PORTAVO_REGISTRY_DIR", "PORTAVO_SPOOL_DIR", "PORTAVO_WINDOWS_DIR", "PORTAVO_MAC_DEFAULTS_DIR"}) {
        EXPECT_EQ(Env(name), "<unset>") << name;
    }
    struct Case {
        const char* what;
        std::string path;
    };
    // Each path comes from the programs' own lookups, so a lookup that ignores the scratch home
    // fails here.
    const Case cases[] = {
        {"XDG_CONFIG_HOME", Env("XDG_CONFIG_HOME")},
        {"XDG_DATA_HOME", Env("XDG_DATA_HOME")},
        {"the Windows folder", win::GetWindowsDirectoryA()},
        {"the documents", win::SHGetFolderPathA(win::CSIDL_PERSONAL)},
        {"the pictures", win::SHGetFolderPathA(win::CSIDL_MYPICTURES)},
        {"the registry", win::RegistryStore::DefaultFolder().string()},
        {"the spool folder", win::DefaultSpoolFolder()},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Under(c.path, home)) << c.what << ": " << c.path << " is not under " << home;
    }
}

TEST(ScratchHome, AnInnerOnePutsTheOuterBack) {
    const std::string outer = Env("HOME");
    const std::string outerData = Env("XDG_DATA_HOME");
    std::filesystem::path inner;
    {
        ::setenv("PORTAVO_SPOOL_DIR", "/somewhere/else", 1);
        const test_support::ScratchHome scratch;
        inner = scratch.home();
        EXPECT_EQ(Env("HOME"), inner.string());
        EXPECT_EQ(Env("PORTAVO_SPOOL_DIR"), "<unset>");
        EXPECT_TRUE(Under(win::GetWindowsDirectoryA(), inner.string()));
        // The inner home is left non-empty, so its removal after the scope has to take written
        // files with it.
        test_support::WriteText(inner / "Documents" / "kept.txt", "x");
    }
    EXPECT_EQ(Env("HOME"), outer);
    EXPECT_EQ(Env("XDG_DATA_HOME"), outerData);
    EXPECT_EQ(Env("PORTAVO_SPOOL_DIR"), "/somewhere/else");
    ::unsetenv("PORTAVO_SPOOL_DIR");
    EXPECT_FALSE(std::filesystem::exists(inner)) << "the scratch home is removed with what was written there";
}

}  // namespace
