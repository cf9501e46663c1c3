// portavo-installer's window through its states: start-up and its texts, the wait for the Mac utility,
// the authorization, Tool's report (success: the restart offered and asked for once; failure: an error and
// Cancel), reopening, and the whole installation with the real Tool in a staged root.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "appkit/foundation.h"
#include "appkit/security.h"
#include "appkit_testing/alert_script.h"
#include "frontend/app_controller.h"
#include "frontend/console.h"
#include "installer_fixture.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/process.h"
#include "runtime/trace.h"
#include "test_support/run_program.h"
#include "test_support/wait.h"

namespace {

using namespace installer_test;
using frontend::InstallerState;

// Keeps observers in a list and delivers notifications by name. `Arrive` delivers at once. `Hold`
// queues a note until `deliverPending` runs, which models a notification that has reached the
// process but has not yet been handed to the controller.
class FakeNotifications : public appkit::DistributedNotificationCenter {
  public:
    void addObserver(const void* observer, const std::string& name, Handler handler) override {
        // Registrations are not merged, so an owner that registers twice for one name is called
        // twice for each note.
        observers_.push_back({observer, name, std::move(handler)});
    }
    void removeObserver(const void* observer) override {
        // Removes every registration of this owner, whatever name it was for.
        std::erase_if(observers_, [&](const Observer& o) { return o.owner == observer; });
    }
    void deliverPending() override {
        std::vector<appkit::NSNotification> held;
        // The queue is emptied before delivery begins. A note held by a handler during delivery
        // waits for the next `deliverPending` instead of joining this loop.
        held.swap(held_);
        for (const auto& note : held) {
            Arrive(note);
        }
    }
    // A notification delivered now, as the center does on the main thread.
    void Arrive(const appkit::NSNotification& note) {
        // Delivery runs over a copy, so a handler that adds or removes observers does not disturb
        // the loop. An observer removed during delivery still receives the current note.
        const std::vector<Observer> observers = observers_;
        for (const Observer& o : observers) {
            if (o.name == note.name) {
                o.handler(note);
            }
        }
    }
    // A notification that has arrived and waits for the main thread.
    void Hold(const appkit::NSNotification& note) { held_.push_back(note); }
    // The tests use this count to see that the controller registers once at start and removes
    // itself when it quits.
    std::size_t observers() const { return observers_.size(); }

  private:
    struct Observer {
        const void* owner;
        std::string name;
        Handler handler;
    };
    std::vector<Observer> observers_;
    std::vector<appkit::NSNotification> held_;
};

// Counts calls to `Restart`, so that tests can see the restart was asked for exactly once.
class CountingRestart : public frontend::Restarter {
  public:
    void Restart() override { ++restarts; }
    int restarts = 0;
};

// Records every right requested, the last flags, and each tool run with its path and arguments. It
// answers with the statuses a test sets beforehand, which default to success.
class FakePrivileges : public appkit::PrivilegeBackend {
  public:
    appkit::OSStatus Obtain(std::string_view right, appkit::AuthorizationFlags flags) override {
        rights.emplace_back(right);
        obtainFlags = flags;
        return obtainAnswer;
    }
    appkit::OSStatus Execute(const std::string& t, const std::vector<std::string>& a) override {
        ++executes;
        tool = t;
        args = a;
        return executeAnswer;
    }
    appkit::OSStatus obtainAnswer = appkit::errAuthorizationSuccess;
    appkit::OSStatus executeAnswer = appkit::errAuthorizationSuccess;
    std::vector<std::string> rights;
    appkit::AuthorizationFlags obtainFlags = 0;
    int executes = 0;
    std::string tool;
    std::vector<std::string> args;
};

// Builds the report `Tool` sends when it ends. In these tests a status of "0" means success and
// "1" means failure.
appkit::NSNotification ToolRet(const char* status) {
    return {"toolRet", {{"status", status}}};
}

// The installer's bundle with the string tables it ships.
fs::path MakeFrontEndBundle(const fs::path& folder, const std::string& name = "Portavo Installer.app") {
    // Copies the shipped string tables into the bundle, so that the tests see the real texts in
    // each language.
    const fs::path bundle = MakeInstallerBundle(folder, name);
    fs::copy(PORTAVO_BUNDLE_RESOURCES, bundle / "Contents/Resources", fs::copy_options::recursive);
    return bundle;
}

// An installer window of its own: its application, the bundle at `bundlePath` and the controller.
struct Session {
    // Gives a test case an application, a notification center and a controller of its own. This
    // suits loops in which every case ends with the application terminated, or needs a bundle at a
    // path of its own.
    Session(const fs::path& bundlePath, appkit::RunningApplications& applications,
            frontend::Restarter& restart)
        : bundle(appkit::Bundle::AtPath(bundlePath)) {
        // Throws before any controller is built, so a bundle that cannot be opened is never
        // dereferenced.
        if (!bundle) {
            throw std::runtime_error("no bundle at " + bundlePath.string());
        }
        controller = std::make_unique<frontend::AppController>(
            application, frontend::FrontEndServices{*bundle, applications, notifications, restart, "/h"});
        application.setDelegate(controller.get());
        controller->LoadInterface();
    }
    // Detaches the controller, so the shared application does not keep a pointer to a controller
    // about to be destroyed.
    ~Session() { application.setDelegate(nullptr); }

    // A fresh application for the session.
    appkit::NSApplication& application = (appkit::NSApplication::shared() = appkit::NSApplication());
    FakeNotifications notifications;
    std::optional<appkit::Bundle> bundle;
    // Declared last, so it is destroyed first, before the notification center and the bundle it
    // was handed.
    std::unique_ptr<frontend::AppController> controller;
};

class FrontEndTest : public ::testing::Test {
  protected:
    // Every test of the fixture runs against `privileges_`. The backend it replaces is kept so
    // that the destructor can put it back.
    FrontEndTest() : previousPrivileges_(appkit::SetPrivilegeBackend(&privileges_)) {}
    ~FrontEndTest() override {
        // The delegate is cleared before the backend is restored, so nothing reaches the
        // controller while the fixture is taken down.
        application_.setDelegate(nullptr);
        appkit::SetPrivilegeBackend(previousPrivileges_);
    }

    void Start(std::vector<std::string> languages = {"en"}, const fs::path& bundleFolder = {},
               bool asksForPassword = true) {
        // The previous language scope ends before the new one begins, so the scopes never overlap
        // when one test calls `Start` several times.
        languages_.reset();
        languages_ = std::make_unique<appkit::testing::ScopedPreferredLanguages>(std::move(languages));
        // Tests that call `Start` more than once pass separate folders, so each bundle is made
        // fresh rather than over an earlier one.
        bundlePath_ = MakeFrontEndBundle(bundleFolder.empty() ? scratch_ / "dmg" : bundleFolder);
        std::optional<appkit::Bundle> bundle = appkit::Bundle::AtPath(bundlePath_);
        ASSERT_TRUE(bundle);
        controller_ = std::make_unique<frontend::AppController>(
            application_, frontend::FrontEndServices{*bundle, applications_, notifications_, restart_,
                                                     "/home/tester", asksForPassword});
        application_.setDelegate(controller_.get());
        controller_->LoadInterface();
    }

    // The question asked while the Mac utility runs, in the bundle's words.
    std::string UtilityIsRunning() const {
        // `AlertScript` matches alert texts exactly, so the expected text is built from the
        // bundle's own `CloseStr1` format and the utility's name.
        return appkit::FormatObjects(appkit::Bundle::AtPath(bundlePath_)->LocalizedString("CloseStr1"),
                                     {"USB Device Server Portavo"});
    }

    // The click itself runs the whole chain of utility check, authorization and `Tool` start, so
    // the state can be asserted right after it returns.
    void ClickInstallUntilToolRuns() {
        ASSERT_TRUE(controller_->InstallBtn->performClick());
        ASSERT_EQ(controller_->state(), InstallerState::ToolRunning);
    }

    // A virtual clock, so the waits between utility checks cost no real time and their total can
    // be read back.
    runtime::VirtualClock clock_;
    runtime::MessageLoop loop_;
    appkit::NSApplication& application_ = (appkit::NSApplication::shared() = appkit::NSApplication());
    test_support::ScratchFolder scratch_;
    fs::path bundlePath_;
    ScriptedApplications applications_;
    FakeNotifications notifications_;
    CountingRestart restart_;
    FakePrivileges privileges_;
    appkit::PrivilegeBackend* previousPrivileges_;
    std::unique_ptr<appkit::testing::ScopedPreferredLanguages> languages_;
    std::unique_ptr<frontend::AppController> controller_;
};

// The second line names the password only when Install will ask for one. Each case starts on its
// own bundle folder.
TEST_F(FrontEndTest, StartsReadyWithTheBundlesTexts) {
    // The password is named only where Install will ask for it.
    const struct {
        bool asksForPassword;
        const char* second;
    } cases[] = {{true, "Click Install to go on. You will be asked for an administrator's password."},
                 {false, "Click Install to go on."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asksForPassword);
        // The shared application's menu is cleared for each case, so the rendered menu line comes
        // from this `Start` alone.
        application_.mainMenu() = appkit::NSMenu();
        Start({"en"}, scratch_ / (c.asksForPassword ? "asks" : "staged"), c.asksForPassword);
        EXPECT_EQ(frontend::RenderWindow(*controller_->MainWindow, controller_->MainMenu),
                  std::string("[window] Test Product 9.9\n"
                              "  This installs Test Product on this computer.\n"
                              "  ") +
                      c.second +
                      "\n"
                      "  [Cancel]\n"
                      "  [Install]\n"
                      "  menu: Window Help\n");
        EXPECT_EQ(frontend::ProductName, "Test Product");
        // Exactly one observer, the controller waiting for `Tool`'s report, is registered at
        // start.
        EXPECT_EQ(notifications_.observers(), 1u);
        EXPECT_EQ(controller_->state(), InstallerState::Ready);
    }
}

// Japanese first gives the Japanese table, whose line uses the fixed product name instead of the
// bundle's. English first gives English. French has no table and falls back to English.
TEST_F(FrontEndTest, JapaneseUserSeesTheFixedProductName) {
    const struct {
        std::vector<std::string> languages;
        const char* line;
        const char* install;
    } cases[] = {
        {{"ja", "en"}, "このコンピュータに USB Device Server Portavo をインストールします。", "インストール"},
        {{"en", "ja"}, "This installs Test Product on this computer.", "Install"},
        {{"fr"}, "This installs Test Product on this computer.", "Install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languages.front());
        application_.mainMenu() = appkit::NSMenu();
        Start(c.languages, scratch_ / c.languages.front());
        EXPECT_EQ(controller_->TextField1->stringValue(), c.line);
        EXPECT_EQ(controller_->InstallBtn->title(), c.install);
    }
}

TEST_F(FrontEndTest, RunningUtilityIsAskedToQuitEverySecondThenToolStarts) {
    Start();
    const std::vector<std::string> utility{"com.morvane.portavo"};
    // The process list is answered three times in turn: the utility alone, the utility among
    // others, then nothing. The first two answers each bring up the alert, and the third lets
    // `Tool` start.
    applications_.Script({utility, {"com.other", "com.morvane.portavo"}, {}});
    appkit_testing::AlertScript alerts;
    // Both alerts are answered with OK. An answer of Cancel quits instead, as the next test shows.
    alerts.Expect(UtilityIsRunning(), appkit::NSAlertDefaultReturn);
    alerts.Expect(UtilityIsRunning(), appkit::NSAlertDefaultReturn);
    ClickInstallUntilToolRuns();
    // The virtual clock must read 3000 once the polling has ended, with no real time spent.
    EXPECT_EQ(clock_.Now(), 3000u);
    const appkit::AlertPanel shown = alerts.Shown().front();
    EXPECT_EQ(
        shown.title + " | " + shown.message + " | " + shown.defaultButton + " | " + shown.alternateButton,
        "Test Product | USB Device Server Portavo is running. Quit it, then click OK. | OK | Cancel");
    EXPECT_EQ(privileges_.rights, std::vector<std::string>{"system.privilege.admin"});
    EXPECT_EQ(privileges_.obtainFlags, 19u);
    EXPECT_EQ(privileges_.executes, 1);
    // `Tool` is taken from `.Data` beside the bundle in the disk image folder. It is passed the
    // bundle path and the Desktop folder under the home given to the services.
    EXPECT_EQ(privileges_.tool, (scratch_ / "dmg/.Data/Tool").string());
    EXPECT_EQ(privileges_.args, (std::vector<std::string>{bundlePath_.string(), "/home/tester/Desktop"}));
    // Both buttons stay disabled while `Tool` runs, so neither can interrupt it.
    EXPECT_FALSE(controller_->InstallBtn->isEnabled());
    EXPECT_FALSE(controller_->CancelBtn->isEnabled());
}

// Cancel in the utility question ends the application before any authorization or `Tool` run, and
// the controller removes its observer.
TEST_F(FrontEndTest, CancelInTheUtilityQuestionQuits) {
    Start();
    applications_.Script({{"com.morvane.portavo"}});
    appkit_testing::AlertScript alerts;
    alerts.Expect(UtilityIsRunning(), appkit::NSAlertAlternateReturn);
    controller_->InstallBtn->performClick();
    EXPECT_TRUE(application_.terminated());
    EXPECT_EQ(privileges_.executes, 0);
    EXPECT_EQ(notifications_.observers(), 0u);
}

// A refused authorization, whether cancelled or denied, never reaches `Execute`. A `Tool` that
// cannot start was tried once. Every case quits and logs its status.
TEST_F(FrontEndTest, RefusedAuthorizationOrToolThatCannotStartQuits) {
    const struct {
        appkit::OSStatus obtain;
        appkit::OSStatus execute;
        const char* logged;
        int executes;
    } cases[] = {
        {appkit::errAuthorizationCanceled, 0, "Status: -60006", 0},
        {appkit::errAuthorizationDenied, 0, "Status: -60005", 0},
        {0, appkit::errAuthorizationToolExecuteFailure, "Status: -60031", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        FakePrivileges privileges;
        privileges.obtainAnswer = c.obtain;
        privileges.executeAnswer = c.execute;
        // The case's backend replaces the fixture's for this session only and is put back at the
        // end of the case.
        appkit::PrivilegeBackend* previous = appkit::SetPrivilegeBackend(&privileges);
        Session session(MakeFrontEndBundle(scratch_ / c.logged), applications_, restart_);
        // Trace capture starts after the session is built, so only lines from the click onward are
        // searched.
        runtime::TraceCapture trace;
        session.controller->InstallBtn->performClick();
        EXPECT_TRUE(session.application.terminated());
        EXPECT_TRUE(trace.Contains(c.logged));
        EXPECT_EQ(privileges.executes, c.executes);
        appkit::SetPrivilegeBackend(previous);
    }
}

// Success changes the window into a restart offer, with `Cancel` disabled and the Install button
// relabelled Restart.
TEST_F(FrontEndTest, SuccessOffersTheRestartWhichIsAskedForOnce) {
    Start();
    ClickInstallUntilToolRuns();
    notifications_.Arrive(ToolRet("0"));
    EXPECT_EQ(controller_->state(), InstallerState::RestartOffered);
    EXPECT_EQ(controller_->TextField1->stringValue(), "The installation is complete.");
    EXPECT_EQ(controller_->TextField2->stringValue(), "Restart the computer to start using the driver.");
    EXPECT_EQ(controller_->InstallBtn->title(), "Restart");
    EXPECT_TRUE(controller_->InstallBtn->isEnabled());
    EXPECT_FALSE(controller_->CancelBtn->isEnabled());

    EXPECT_TRUE(controller_->InstallBtn->performClick());
    EXPECT_EQ(restart_.restarts, 1);
    // The second click is refused, and a repeated success report does not enable the button again.
    // The restart count stays at 1 and `Tool` ran only once.
    EXPECT_FALSE(controller_->InstallBtn->performClick());
    notifications_.Arrive(ToolRet("0"));
    EXPECT_FALSE(controller_->InstallBtn->isEnabled());
    EXPECT_EQ(restart_.restarts, 1);
    EXPECT_EQ(controller_->state(), InstallerState::RestartRequested);
    EXPECT_EQ(privileges_.executes, 1);
}

// `handleToolEnd` reports that `Tool`'s process ended with the given code. A report already held
// at that moment must decide the outcome. A `Tool` that ended with no report at all counts as a
// failure.
TEST_F(FrontEndTest, FailureIsShownInsteadOfTheRestart) {
    const struct {
        const char* name;
        void (*happen)(FakeNotifications&, frontend::AppController&);
        InstallerState expected;
    } cases[] = {
        {"reported failure", [](FakeNotifications& n, frontend::AppController&) { n.Arrive(ToolRet("1")); },
         InstallerState::Failed},
        {"ended without a report", [](FakeNotifications&, frontend::AppController& c) { c.handleToolEnd(2); },
         InstallerState::Failed},
        // The report came before the end but had not been handed over yet: the report counts.
        {"ended after reporting",
         [](FakeNotifications& n, frontend::AppController& c) {
             // The report is queued but not delivered, so a success can only be seen if the
             // controller hands over pending notes when it handles the end.
             n.Hold(ToolRet("0"));
             c.handleToolEnd(0);
         },
         InstallerState::RestartOffered},
        {"ended after reporting a failure",
         [](FakeNotifications& n, frontend::AppController& c) {
             n.Hold(ToolRet("1"));
             c.handleToolEnd(1);
         },
         InstallerState::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(MakeFrontEndBundle(scratch_ / c.name), applications_, restart_);
        frontend::AppController& controller = *session.controller;
        ASSERT_TRUE(controller.InstallBtn->performClick());
        c.happen(session.notifications, controller);
        EXPECT_EQ(controller.state(), c.expected);
        // After a failure, Install stays disabled and `Cancel` is the way out.
        if (c.expected == InstallerState::Failed) {
            EXPECT_EQ(controller.TextField1->stringValue(), "The installation could not be completed.");
            EXPECT_FALSE(controller.InstallBtn->isEnabled());
            EXPECT_TRUE(controller.CancelBtn->performClick());
            EXPECT_TRUE(session.application.terminated());
        }
    }
    // `restart_` is shared by all cases, so none of them, including the one offering a restart,
    // asked for it.
    EXPECT_EQ(restart_.restarts, 0);
}

// A report that arrives while nothing is being installed leaves the window ready as it was.
TEST_F(FrontEndTest, NotificationWithoutAnInstallationIsIgnored) {
    Start();
    notifications_.Arrive(ToolRet("0"));
    EXPECT_EQ(controller_->state(), InstallerState::Ready);
    EXPECT_EQ(controller_->InstallBtn->title(), "Install");
    EXPECT_TRUE(controller_->CancelBtn->isEnabled());
}

TEST_F(FrontEndTest, ReopeningShowsTheClosedWindow) {
    Start();
    controller_->MainWindow->close();
    EXPECT_FALSE(application_.hasVisibleWindows());
    // `reopen` returns true when it shows the closed window again. With the window already
    // visible, it returns false and does nothing.
    EXPECT_TRUE(application_.reopen());
    EXPECT_TRUE(controller_->MainWindow->isVisible());
    EXPECT_FALSE(application_.reopen());
    EXPECT_FALSE(application_.terminated());
}

TEST_F(FrontEndTest, CancelWhileReadyQuits) {
    Start();
    EXPECT_TRUE(controller_->CancelBtn->performClick());
    EXPECT_TRUE(application_.terminated());
    EXPECT_EQ(notifications_.observers(), 0u);
}

TEST_F(FrontEndTest, BundlePathTooLongIsRefusedNotCut) {
    // A bundle just past the longest path passed on, its own files still within the system's reach.
    const std::string name = "/Portavo Installer.app";
    fs::path deep = scratch_.path();
    // Builds directory names until the bundle path passes the limit. Each name aims 5 characters
    // past the limit and is capped at 200, under the usual 255-byte limit on one name. With a
    // limit of 300, a 40-character start and the 22-character name, for instance: 200 characters
    // are added (241), then 42 (284), and the bundle path ends at 306.
    while (deep.string().size() + name.size() <= frontend::kLongestBundlePath) {
        const std::size_t left = frontend::kLongestBundlePath + 5 - deep.string().size() - name.size();
        deep /= std::string(std::min<std::size_t>(left, 200), 'd');
    }
    const fs::path longBundle = deep.string() + name;
    // The long bundle is written by hand with its info and the English tables only.
    WriteBundleInfo(longBundle, "com.quillon.Portavo_Installer", "portavo-installer");
    fs::create_directories(longBundle / "Contents/Resources/en.lproj");
    fs::copy(fs::path(PORTAVO_BUNDLE_RESOURCES) / "en.lproj", longBundle / "Contents/Resources/en.lproj");
    Session session(longBundle, applications_, restart_);
    // Asserts that the path really passed the limit, so the refusal tested below is not the result
    // of a short path.
    ASSERT_GT(session.bundle->Path().size(), frontend::kLongestBundlePath);
    runtime::TraceCapture trace;
    session.controller->InstallBtn->performClick();
    // The path is refused with a trace line instead of being shortened. No `Tool` runs, and the
    // application quits.
    EXPECT_EQ(privileges_.executes, 0);
    EXPECT_TRUE(session.application.terminated());
    EXPECT_TRUE(trace.Contains("too long"));
}

// The front end's own writes beneath a staged root (the recorded restart, the staged Desktop) go through no
// link planted there: they fail with the reason, and nothing outside the root changes.
TEST(FrontEndStagedRootTest, NothingIsMadeOrWrittenThroughALinkUnderTheRoot) {
    // Each case puts the link at a parent folder or at the final folder of the restart record or
    // of the staged Desktop.
    const struct {
        const char* link;
        bool restart;  // the recorded restart, else the staged Desktop of /home/tester
    } cases[] = {
        {"var", true},
        {"var/lib/portavo", true},
        {"home", false},
        {"home/tester/Desktop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        test_support::ScratchFolder scratch;
        const fs::path root = scratch / "root";
        const fs::path outside = scratch / "outside";
        // A file with the record's name lies outside the root, so a write that followed the link
        // would change the snapshot.
        test_support::WriteText(outside / "restart-requests", "outside");
        // The whole chain of folders is created first. Its last folder is then replaced by a link
        // pointing outside the root.
        fs::create_directories(root / c.link);
        fs::remove(root / c.link);
        fs::create_symlink(outside, root / c.link);
        const std::vector<std::string> before = test_support::SnapshotTree(outside);
        const std::string why = (root / c.link).string() + " is a link";
        // The restart reports the link through the trace. `MakeStagedDesktop` returns false and
        // puts the reason into `failure`.
        if (c.restart) {
            runtime::TraceCapture trace;
            frontend::RecordedRestart(root).Restart();
            EXPECT_TRUE(trace.Contains(why)) << ::testing::PrintToString(trace.Lines());
        } else {
            std::string failure;
            EXPECT_FALSE(frontend::MakeStagedDesktop(root.string(), "/home/tester", failure));
            EXPECT_NE(failure.find(why), std::string::npos) << failure;
        }
        EXPECT_EQ(test_support::SnapshotTree(outside), before);
    }
    // Without links both are made beneath the root.
    test_support::ScratchFolder scratch;
    const fs::path root = scratch / "root";
    std::string failure;
    // Without links, `MakeStagedDesktop` returns the Desktop path it made under the root, and the
    // restart adds one line to the record there.
    EXPECT_EQ(frontend::MakeStagedDesktop(root.string(), "/home/tester", failure),
              (root / "home/tester/Desktop").string());
    EXPECT_TRUE(fs::is_directory(root / "home/tester/Desktop"));
    frontend::RecordedRestart(root).Restart();
    EXPECT_EQ(test_support::ReadLines(root / "var/lib/portavo/restart-requests"),
              std::vector<std::string>{"restart requested by portavo-installer"});
}

TEST(InstallerTextsTest, EveryTextTheInstallerShowsIsInBothTables) {
    test_support::ScratchFolder scratch;
    const fs::path bundle = MakeFrontEndBundle(scratch.path());
    for (const char* language : {"en", "ja"}) {
        appkit::testing::ScopedPreferredLanguages languages({language});
        std::optional<appkit::Bundle> b = appkit::Bundle::AtPath(bundle);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->Localization(), language);
        for (const char* key :
             {"InstallStr1", "InstallStr2", "InstallStr2Password", "CancelBtn", "InstallBtn", "OKBtn",
              "CloseStr1", "RestartStr1", "RestartStr2", "RestartBtn", "FailStr1", "FailStr2"}) {
            // The check counts a text as present only when `LocalizedString` returns something
            // other than the key itself.
            EXPECT_NE(b->LocalizedString(key), key) << language << " " << key;
        }
    }
}

// The whole road with the real Tool, staged: real notifications over the user's socket, the real end of
// the tool watched, the restart recorded.
TEST(FrontEndStagedTest, InstallsWithTheRealToolAndRecordsTheRestart) {
    // The spoiled case removes the kext from the bundle's staged `Root`, so the real `Tool`
    // reports a failure and no restart is offered.
    const struct {
        const char* name;
        bool spoil;
        InstallerState expected;
    } cases[] = {{"complete", false, InstallerState::RestartOffered},
                 {"kext missing", true, InstallerState::Failed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchFolder scratch;
        const fs::path runtimeFolder = scratch / "run";
        // A private runtime folder with mode 0700 is created and `XDG_RUNTIME_DIR` set before the
        // socket notification center is made, which it must be listening on.
        fs::create_directories(runtimeFolder);
        ::chmod(runtimeFolder.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
        const fs::path root = scratch / "root";
        const fs::path home = scratch / "home";
        fs::create_directories(root);
        fs::create_directories(home / "Desktop");
        const fs::path bundlePath = MakeFrontEndBundle(scratch / "dmg");
        if (c.spoil) {
            fs::remove_all(bundlePath / "Root/System/Library/Extensions/kudsquillon_109.kext");
        }
        test_support::CopyProgram(TOOL_PROGRAM, scratch / "dmg/.Data/Tool");

        runtime::MessageLoop loop;
        appkit::NSApplication& application = (appkit::NSApplication::shared() = appkit::NSApplication());
        appkit::SocketNotificationCenter notifications(*appkit::NotificationDirectory(true));
        ASSERT_TRUE(notifications.listening());
        appkit::ProcessTable applications;
        frontend::RecordedRestart restart(root);
        std::optional<appkit::Bundle> bundle = appkit::Bundle::AtPath(bundlePath);
        frontend::AppController controller(
            application,
            frontend::FrontEndServices{*bundle, applications, notifications, restart, home.string()});
        // Runs `Tool` against the staged root and system version. The end of `Tool`'s process is
        // handed to `handleToolEnd` together with its exit code.
        appkit::StagedPrivileges privileges({"--root", root.string(), "--system-version", "10.9"},
                                            [&](int code) { controller.handleToolEnd(code); });
        appkit::PrivilegeBackend* previous = appkit::SetPrivilegeBackend(&privileges);
        application.setDelegate(&controller);
        controller.LoadInterface();
        runtime::TraceCapture trace;

        ASSERT_TRUE(controller.InstallBtn->performClick());
        // Messages are pumped until the controller leaves `ToolRunning`, for at most 60 seconds.
        // The report and the end of `Tool` both arrive through the message loop.
        EXPECT_TRUE(test_support::WaitUntil(
            [&] {
                runtime::ProcessMessages();
                return controller.state() != InstallerState::ToolRunning;
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(controller.state(), c.expected);
        if (c.expected == InstallerState::RestartOffered) {
            EXPECT_TRUE(fs::is_directory(root.string() + kAppInRoot));
            EXPECT_TRUE(fs::is_symlink(home / "Desktop/Quillon ZOZ Orozu Zedire Portavo"));
            // A click on Restart writes exactly one line to the record under the root.
            EXPECT_TRUE(controller.InstallBtn->performClick());
            EXPECT_EQ(test_support::ReadLines(root / "var/lib/portavo/restart-requests").size(), 1u);
        } else {
            EXPECT_TRUE(trace.Contains("Tool reports a failure")) << ::testing::PrintToString(trace.Lines());
            EXPECT_FALSE(fs::exists(root / "var/lib/portavo/restart-requests"));
        }
        // The delegate and the backend are reset for each case, so the next case starts with
        // neither of them pointing at objects that are gone.
        application.setDelegate(nullptr);
        appkit::SetPrivilegeBackend(previous);
    }
}

// The program of the build's own bundle, as the README tells to run it.
TEST(FrontEndProgramTest, StagedInstallOfTheBuiltBundle) {
    test_support::ScratchFolder scratch;
    const fs::path runtimeFolder = scratch / "run";
    fs::create_directories(runtimeFolder);
    ::chmod(runtimeFolder.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    const fs::path root = scratch / "root";
    std::error_code error;
    // With `--yes`, the program installs without a window. Its working folder is the scratch
    // folder.
    runtime::ChildProcess installer = runtime::ChildProcess::Start(
        INSTALLER_PROGRAM, {"portavo-installer", "--root", root.string(), "--yes"}, error,
        scratch.path().string());
    ASSERT_TRUE(installer.Valid()) << error.message();
    EXPECT_EQ(runtime::ExitCodeOf(installer.Wait()), 0);
    for (const char* program : {"/Applications/Quillon/portavo",
                                "/Library/Extensions/kudsquillon.kext/Contents/MacOS/kudsquillon-host"}) {
        // Both installed programs must be executable with mode 0755.
        EXPECT_EQ(ModeOf(root.string() + program), 0755u) << program;
    }
    EXPECT_TRUE(fs::is_regular_file(root / "Applications/Quillon/Language.txt"));
    EXPECT_TRUE(fs::is_regular_file(root / "Applications/Quillon/AFPrinter.ini"));
    // The Desktop link lies under the root at the full path of the home folder, since the home is
    // absolute.
    EXPECT_TRUE(
        fs::is_symlink(root.string() + (scratch / "home/Desktop/Quillon ZOZ Orozu Zedire Portavo").string()));
    EXPECT_TRUE(fs::is_regular_file(root / "etc/xdg/autostart/com.morvane.portavo.desktop"));
    EXPECT_EQ(test_support::ReadLines(root / "var/lib/portavo/restart-requests").size(), 1u);
}

// The program's command line: --help and its words, a value left out, an argument it does not know.
TEST(FrontEndProgramTest, ArgumentsAreAnsweredBeforeAnythingStarts) {
    const struct {
        std::vector<std::string> args;
        int status;
        // Every case must also print the usage line, and none may render a window.
        const char* says;  // on standard output for status 0, else on standard error
    } cases[] = {
        {{"--help"}, 0, "--root PREFIX             stage the installation"},
        {{"--yes", "-h"}, 0, "quit while installing waits for the installation to end"},
        {{"--help"}, 0, "LANGUAGE, LC_ALL, LC_MESSAGES, LANG"},
        {{"--help"}, 0, "PORTAVO_TRACE=1"},
        {{"--root"}, 2, "portavo-installer: --root needs a value"},
        {{"--yes", "--system-version"}, 2, "portavo-installer: --system-version needs a value"},
        {{"--elevate"}, 2, "portavo-installer: --elevate needs a value"},
        {{"--elevate", "doas"}, 2, "--elevate takes pkexec or sudo"},
        {{"--root", "relative"}, 2, "--root needs an absolute path"},
        {{"--force"}, 2, "portavo-installer: unknown argument '--force'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const test_support::ProgramRun run = test_support::RunProgram(INSTALLER_PROGRAM, c.args);
        EXPECT_EQ(run.exitCode, c.status) << run.err;
        EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos)
            << "out: " << run.out << "\nerr: " << run.err;
        EXPECT_NE((c.status == 0 ? run.out : run.err).find("usage: portavo-installer"), std::string::npos);
        EXPECT_EQ(run.out.find("[window]"), std::string::npos) << "no window was shown";
    }
}

// A user who types install, then quit before the installation has ended: the installer says that it waits,
// and quits with the installation done, never in the middle of it. A staged installation asks for no
// password, and its window does not say that it will. The installer's own end is waited for: its Tool, which
// writes to the same output, lives on while any installer of this bundle's kind runs on the computer (another
// test's, or another build's).
TEST(FrontEndProgramTest, QuitWhileInstallingWaitsForTheEnd) {
    test_support::ScratchFolder scratch;
    const fs::path runtimeFolder = scratch / "run";
    fs::create_directories(runtimeFolder);
    ::chmod(runtimeFolder.c_str(), 0700);
    const fs::path root = scratch / "root";
    // The shell pipes "install" then "quit" into the program and replaces itself with it through
    // `exec`, so the run ends when the installer ends. `$0` is the installer and `$1` the root.
    const test_support::ProgramRun run = test_support::RunProgram(
        "/bin/sh",
        {"-c", "printf 'install\\nquit\\n' | exec \"$0\" --root \"$1\"", INSTALLER_PROGRAM, root.string()},
        {"XDG_RUNTIME_DIR=" + runtimeFolder.string(), "HOME=" + (scratch / "home").string()},
        std::chrono::seconds(60), test_support::RunUntil::ProgramEnds);
    EXPECT_FALSE(run.killedAtBound) << "the installer had not ended" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("The installation is under way: the installer quits once it has ended."),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("The installation is complete."), std::string::npos) << run.out;
    // A staged run asks for no password, so its window must not mention one.
    EXPECT_EQ(run.out.find("administrator's password"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_regular_file(root / "Applications/Quillon/portavo"));
    EXPECT_TRUE(fs::is_regular_file(root / "etc/xdg/autostart/com.morvane.portavo.desktop"));
}

}  // namespace
