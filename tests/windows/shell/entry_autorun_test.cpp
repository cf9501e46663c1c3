// The start at logon: "-mini" among the parameters while the user's "AutoRun Check" reads "0" ends the
// program at once, before any window or lock exists; every other combination runs it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/win_main.h"
#include "vcl/forms.h"
#include "vcl/ui_script.h"
#include "win/registry.h"
#include "win/single_instance.h"

using namespace win;

namespace {

// The program's registry key as a std::string, so each RegistryStore call in the table loop can
// take it as it is.
const std::string kKey(kRegProgramKey);
// Written only by CreateOneWindowAndEnd and reset before each case, so after RunEntry it tells
// whether the entry got as far as making windows.
int g_formsCreated = 0;
// Recorded inside the creation callback, so it shows whether the single-instance lock existed
// while the program ran, not before or after RunEntry.
bool g_lockHeldWhileRunning = false;

// Stands in for the program's windows: one main window, and the program ends at once.
void CreateOneWindowAndEnd() {
    ++g_formsCreated;
    g_lockHeldWhileRunning = InstanceMutex::Exists(std::string(kLiteralAppTitle));
    vcl::TForm* main = nullptr;
    // Terminate follows right after the main window is made, so the run that follows this callback
    // ends without waiting for any input.
    vcl::Application->CreateForm(main);
    vcl::Application->Terminate();
}

class EntryAutoRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old XDG_RUNTIME_DIR is kept only when it was set; saved_ stays nullopt otherwise,
        // and TearDown then unsets the variable instead of writing an empty value.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"); old != nullptr) {
            saved_ = old;
        }
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; each
        // test then works in a fresh folder that TearDown removes.
        char tmpl[] = "/tmp/entry-autorun-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        // The entry calls this hook instead of making the program's real windows.
        EntryCreateForms = &CreateOneWindowAndEnd;
    }
    void TearDown() override {
        EntryCreateForms = nullptr;
        // Cleared so a later test does not inherit this test's hook or command line.
        vcl::SetCommandLine(std::vector<std::string>{});
        if (saved_) {
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(folder_);
    }

    std::string folder_;
    std::optional<std::string> saved_;
};

TEST_F(EntryAutoRun, MiniWithAutoRunSwitchedOffEndsAtOnceAndEverythingElseRuns) {
    struct Case {
        const char* what;
        std::vector<std::string> args;       // after the program's path
        std::optional<std::string> autoRun;  // nullopt: absent
        bool dword;
        EntryOutcome expected;
    };
    // Only the two rows with exactly "-mini" among the parameters and the text "0" end early; "0 "
    // with a blank, a DWORD 0, "-MINI" and "mini" all run.
    const Case cases[] = {
        {"-mini, switched off", {"-mini"}, "0", false, EntryOutcome::kAutoRunSwitchedOff},
        {"-mini among others", {"x", "-y", "-mini", "z"}, "0", false, EntryOutcome::kAutoRunSwitchedOff},
        {"-mini, value absent", {"-mini"}, std::nullopt, false, EntryOutcome::kRan},
        {"-mini, switched on", {"-mini"}, "1", false, EntryOutcome::kRan},
        {"-mini, any other text", {"-mini"}, "no", false, EntryOutcome::kRan},
        {"-mini, empty text", {"-mini"}, "", false, EntryOutcome::kRan},
        {"-mini, 0 with a blank", {"-mini"}, "0 ", false, EntryOutcome::kRan},
        {"-mini, a number 0 is no text", {"-mini"}, "0", true, EntryOutcome::kRan},
        {"in capitals", {"-MINI"}, "0", false, EntryOutcome::kRan},
        {"without the dash", {"mini"}, "0", false, EntryOutcome::kRan},
        {"no parameters", {}, "0", false, EntryOutcome::kRan},
    };
    for (const Case& c : cases) {
        // A fresh store and script for each case keep one case's values and shown windows out of
        // the next.
        RegistryStore store;
        vcl::testing::UiScript script;
        // A valid Language gives the language check nothing to repair, so the before/after dump
        // compared below can only change through the autorun path.
        ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, kKey, "Language", "German"));
        if (c.autoRun) {
            if (c.dword) {
                ASSERT_TRUE(store.SetDword(HKEY_CURRENT_USER, kKey, "AutoRun Check", 0));
            } else {
                ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, kKey, "AutoRun Check", *c.autoRun));
            }
        }
        const std::string before = store.DumpText(HKEY_CURRENT_USER);
        // The program's path comes first, so the case's parameters start at the second argument.
        std::vector<std::string> args{"/opt/portavo/portavo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        vcl::SetCommandLine(args);
        g_formsCreated = 0;
        g_lockHeldWhileRunning = false;

        EXPECT_EQ(RunEntry(), c.expected) << c.what;

        const bool ran = c.expected == EntryOutcome::kRan;
        EXPECT_EQ(g_formsCreated, ran ? 1 : 0) << c.what;
        EXPECT_EQ(g_lockHeldWhileRunning, ran) << c.what;
        // Whether or not it ran, the entry must leave no lock and no application object behind,
        // write no setting and show nothing.
        EXPECT_FALSE(InstanceMutex::Exists(std::string(kLiteralAppTitle))) << c.what;
        EXPECT_EQ(vcl::Application, nullptr) << c.what;
        EXPECT_EQ(store.DumpText(HKEY_CURRENT_USER), before) << c.what << ": no setting written";
        EXPECT_TRUE(script.Shown().empty()) << c.what;
    }
}

// With no Language value stored, the switched-off start still ends at once with 0 and no window,
// yet Language is written as English, so the language check comes before the autorun check.
TEST_F(EntryAutoRun, TheSwitchedOffStartStillRepairsTheLanguageFirst) {
    RegistryStore store;
    ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, kKey, "AutoRun Check", "0"));
    vcl::SetCommandLine(std::vector<std::string>{"portavo", "-mini"});
    g_formsCreated = 0;
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(g_formsCreated, 0);
    EXPECT_EQ(store.GetString(HKEY_CURRENT_USER, kKey, "Language"), "English");
    EXPECT_EQ(CurrentLanguage.Get(), "English");
}

}  // namespace
