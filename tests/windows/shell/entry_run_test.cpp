// The entry's normal run: the title, the lock and the activation channel held while the windows are made and
// the loop runs, both gone afterwards; a copy started while another holds the lock ends without a window; an
// exception out of the window creation shown in the exception box.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/win_main.h"
#include "test_support/stderr_capture.h"
#include "vcl/forms.h"
#include "vcl/ui_script.h"
#include "win/registry.h"
#include "win/single_instance.h"

using namespace win;

namespace {

const std::string kTitle(kLiteralAppTitle);

struct Seen {
    int calls = 0;
    std::string title;
    std::string language;
    bool locked = false;
    bool reachable = false;
};
Seen g_seen;

void LookAroundAndEnd() {
    ++g_seen.calls;
    g_seen.title = vcl::Application->Title();
    g_seen.language = CurrentLanguage.Get();
    g_seen.locked = InstanceMutex::Exists(kTitle);
    g_seen.reachable = SendActivation(kTitle);  // the activation channel listens before any window exists
    vcl::TForm* main = nullptr;
    vcl::Application->CreateForm(main);
    vcl::Application->Terminate();
}

void ThrowError() {
    throw std::runtime_error("window creation failed");
}

void ThrowSomethingElse() {
    throw 42;
}

void CreateNothing() {
    ++g_seen.calls;
}

class EntryRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"); old != nullptr) {
            saved_ = old;
        }
        char tmpl[] = "/tmp/entry-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        ASSERT_TRUE(store_.SetString(HKEY_CURRENT_USER, std::string(kRegProgramKey), "Language", "Korean"));
        vcl::SetCommandLine(std::vector<std::string>{"portavo"});
        g_seen = {};
    }
    void TearDown() override {
        EntryCreateForms = nullptr;
        if (saved_) {
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(folder_);
    }

    RegistryStore store_;
    vcl::testing::UiScript script_;
    std::string folder_;
    std::optional<std::string> saved_;
};

TEST_F(EntryRun, TheWindowsAreMadeWithTheTitleLanguageLockAndChannelInPlace) {
    EntryCreateForms = &LookAroundAndEnd;
    EXPECT_EQ(RunEntry(), EntryOutcome::kRan);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.title, kTitle);
    EXPECT_EQ(g_seen.language, "Korean");
    EXPECT_TRUE(g_seen.locked);
    EXPECT_TRUE(g_seen.reachable);
    EXPECT_EQ(AppTitle.Get(), kTitle);
    // Afterwards: the lock released, nobody listening, the application object gone.
    EXPECT_FALSE(InstanceMutex::Exists(kTitle));
    EXPECT_FALSE(SendActivation(kTitle));
    EXPECT_EQ(vcl::Application, nullptr);
    EXPECT_TRUE(script_.Shown().empty());
}

TEST_F(EntryRun, ACopyStartedWhileTheLockIsHeldEndsWithoutAWindow) {
    InstanceMutex first;
    ASSERT_TRUE(first.Create(kTitle));
    EntryCreateForms = &LookAroundAndEnd;
    vcl::TApplication app;  // so what the entry did to the application can be seen
    EXPECT_EQ(RunEntry(), EntryOutcome::kSecondCopy);
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_TRUE(app.Forms().empty());
    EXPECT_EQ(app.WindowCaption(), "");  // cannot be found as the running copy
    EXPECT_EQ(app.Title(), kTitle);
    EXPECT_FALSE(app.ShowMainForm);
    EXPECT_TRUE(app.Terminated());
    EXPECT_TRUE(InstanceMutex::Exists(kTitle));  // still the first copy's
    EXPECT_EQ(CurrentLanguage.Get(), "Korean");  // the language check ran before
}

TEST_F(EntryRun, ASecondStartSaysWhatBecameOfIt) {
    InstanceMutex first;
    ASSERT_TRUE(first.Create(kTitle));
    {
        // The first copy does not answer (nothing listens): the second says so and ends.
        const test_support::StderrCapture err;
        EXPECT_EQ(RunEntry(), EntryOutcome::kSecondCopy);
        EXPECT_EQ(err.LinesWith("already running, but the running copy does not answer"), 1) << err.Text();
        EXPECT_EQ(err.LinesWith("brought it forward"), 0) << err.Text();
    }
    ActivationListener listener;
    ASSERT_TRUE(listener.Start(kTitle, [] {}));
    {
        const test_support::StderrCapture err;
        EXPECT_EQ(RunEntry(), EntryOutcome::kSecondCopy);
        EXPECT_EQ(err.LinesWith("already running: brought it forward"), 1) << err.Text();
    }
}

TEST_F(EntryRun, AnExceptionOutOfTheWindowCreationIsShownAndTheEntryEndsInOrder) {
    struct Case {
        const char* what;
        CreateFormsFunction create;
        const char* shown;
    };
    const Case cases[] = {
        {"an exception", &ThrowError, "box [Quillon ZOZ Orozu Zedire Portavo] window creation failed."},
        {"anything else: an empty message", &ThrowSomethingElse, "box [Quillon ZOZ Orozu Zedire Portavo] "},
    };
    for (const Case& c : cases) {
        vcl::testing::UiScript script;
        script.MessageBox("", vcl::IDOK);
        EntryCreateForms = c.create;
        EXPECT_EQ(RunEntry(), EntryOutcome::kRan) << c.what;
        EXPECT_EQ(script.Shown(), std::vector<std::string>{c.shown}) << c.what;
        EXPECT_FALSE(InstanceMutex::Exists(kTitle)) << c.what;
    }
}

TEST_F(EntryRun, WithoutAMainWindowTheEntryEndsInsteadOfWaitingForever) {
    const CreateFormsFunction creations[] = {nullptr, &CreateNothing};
    for (const CreateFormsFunction create : creations) {
        EntryCreateForms = create;
        EXPECT_EQ(RunEntry(), EntryOutcome::kRan);
        EXPECT_FALSE(InstanceMutex::Exists(kTitle));
    }
    EXPECT_EQ(g_seen.calls, 1);
}

}  // namespace
