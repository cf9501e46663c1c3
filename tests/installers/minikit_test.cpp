// The model under the Mac installer pair: formats, notifications between programs of one user, bundles and
// their string tables, running applications, and who may be run with the administrator's rights.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>

#include "installer_fixture.h"
#include "minikit/bundle.h"
#include "minikit/foundation.h"
#include "minikit/notifications.h"
#include "minikit/security.h"
#include "runtime/message_loop.h"
#include "runtime/process.h"
#include "test_support/wait.h"

namespace {

using namespace installer_test;

// Each case checks how StringWithFormat treats one kind of placeholder. Every %@ takes the next
// argument in order, %% becomes a single %, and %s, %d and %n are copied as they are. An argument
// whose own text is "%s" is not expanded again. A %@ left with no argument becomes empty, so "%@
// and %@" with only "one" gives "one and ".
TEST(MinikitFormatTest, ObjectPlaceholdersAreFilledAndNothingElse) {
    const struct {
        const char* format;
        std::initializer_list<std::string_view> args;
        const char* expected;
    } cases[] = {
        {"%@ is running", {"Portavo"}, "Portavo is running"},
        {"%@ %@", {"Name", "1.0"}, "Name 1.0"},
        {"100%% of %@", {"it"}, "100% of it"},
        {"%s %d %@ %n", {"%s"}, "%s %d %s %n"},
        {"%@ and %@", {"one"}, "one and "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(minikit::StringWithFormat(c.format, c.args), c.expected);
    }
}

TEST(MinikitNotificationTest, LinesCarryAnyTextAndBrokenLinesAreRefused) {
    // The reason holds a tab, a newline, an equals sign and a backslash, so the round trip shows
    // that field text containing the encoding's own separators comes back unchanged.
    const minikit::NSNotification note{"toolRet", {{"status", "1"}, {"reason", "a\tb\nc=d\\e"}}};
    const std::optional<minikit::NSNotification> back =
        minikit::DecodeNotification(minikit::EncodeNotification(note));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, note.name);
    EXPECT_EQ(back->userInfo, note.userInfo);
    // Refused lines: empty input, a name with no line end, a bare line end, a field with no '=', a
    // backslash followed by 'x', and a backslash just before the line end.
    for (const char* broken : {"", "toolRet", "\n", "toolRet\tstatus\n", "toolRet\ts=\\x\n", "toolRet\\\n"}) {
        EXPECT_FALSE(minikit::DecodeNotification(broken)) << broken;
    }
}

// The fixture gives each test a notification folder with mode 0700.
// FoldersOthersCouldReachAreNotUsed shows that a folder others can reach is never listened on or
// posted to.
class MinikitSocketTest : public ::testing::Test {
  protected:
    MinikitSocketTest() {
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
    }
    // scratch_ must be declared before folder_, because members are initialised in declaration
    // order and folder_ is built from scratch_.
    test_support::ScratchFolder scratch_;
    fs::path folder_ = scratch_ / "notifications";
};

// Delivery is checked on the message loop's thread. Observers run only while that loop processes
// messages, so the wait below has to pump the loop itself.
TEST_F(MinikitSocketTest, PostReachesObserversOnTheMainThread) {
    runtime::MessageLoop loop;
    minikit::SocketNotificationCenter center(folder_);
    ASSERT_TRUE(center.listening());
    std::vector<minikit::NSNotification> heard;
    // Observers are registered under an owner pointer, so removeObserver(this) later drops both of
    // them at once.
    center.addObserver(this, "toolRet", [&](const minikit::NSNotification& n) {
        EXPECT_TRUE(loop.IsLoopThread());
        heard.push_back(n);
    });
    // This observer is registered under a different name and must never fire for a toolRet post.
    center.addObserver(this, "other", [&](const minikit::NSNotification&) { ADD_FAILURE() << "wrong name"; });
    // The post returns 1 here because there is exactly one listening center in the folder.
    EXPECT_EQ(minikit::PostDistributedNotification({"toolRet", {{"status", "0"}}}, folder_), 1);
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
            // Nothing reaches the observer unless the loop runs, so ProcessMessages is called on
            // every poll until something is heard or ten seconds pass.
            loop.ProcessMessages();
            return !heard.empty();
        },
        std::chrono::seconds(10)));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].userInfo.at("status"), "0");

    // After removal the post still reaches the center's socket and counts 1, but deliverPending
    // must hand it to no observer, so heard stays at one.
    center.removeObserver(this);
    EXPECT_EQ(minikit::PostDistributedNotification({"toolRet", {}}, folder_), 1);
    center.deliverPending();
    EXPECT_EQ(heard.size(), 1u);
}

// A socket file that was bound but never listened on stands in for the file of a program that has
// ended. Posting must count it as unreached and delete it.
TEST_F(MinikitSocketTest, SocketOfAnEndedProgramIsRemovedWhenPosting) {
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder_ / "999999.sock").string();
        // sun_path must also hold the terminating NUL, so the path length has to be strictly less
        // than its size.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // bind is what creates the socket file in the folder. Closing the socket afterwards leaves
        // the file with nothing listening on it.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);  // bound, never listening: as a program that ended
    }
    EXPECT_EQ(minikit::PostDistributedNotification({"toolRet", {}}, folder_), 0);
    EXPECT_FALSE(fs::exists(folder_ / "999999.sock"));
}

// Two kinds of folder are refused: one with mode 0755, and a symlink even when it points at the
// private folder. The center does not listen and a post reaches nothing. The checks on both
// folders at the end show nothing was created through either one.
TEST_F(MinikitSocketTest, FoldersOthersCouldReachAreNotUsed) {
    const fs::path open = scratch_ / "open";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0755);
    const fs::path linked = scratch_ / "linked";
    fs::create_symlink(folder_, linked);
    for (const fs::path& bad : {open, linked}) {
        SCOPED_TRACE(bad);
        minikit::SocketNotificationCenter center(bad);
        EXPECT_FALSE(center.listening());
        EXPECT_EQ(minikit::PostDistributedNotification({"toolRet", {}}, bad), 0);
    }
    EXPECT_TRUE(fs::is_empty(open));
    EXPECT_TRUE(fs::is_empty(folder_));
}

// XDG_RUNTIME_DIR is set for the rest of the process, not only for this test.
// NotificationDirectory(true) creates portavo-notifications there with mode 0700, and refuses the
// same folder once group rights have been added.
TEST_F(MinikitSocketTest, NotificationFolderIsPrivateAndMadeInTheRuntimeFolder) {
    const fs::path runtimeFolder = scratch_ / "run";
    fs::create_directories(runtimeFolder);
    ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    const std::optional<fs::path> folder = minikit::NotificationDirectory(true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, runtimeFolder / "portavo-notifications");
    EXPECT_EQ(ModeOf(*folder), 0700u);
    ::chmod(folder->c_str(), 0750);
    EXPECT_FALSE(minikit::NotificationDirectory(true));
}

// The bundle copies the real resources, so the same test also checks the shipped string tables.
TEST(MinikitBundleTest, StringsComeFromThePreferredLanguage) {
    test_support::ScratchFolder scratch;
    const fs::path bundle = scratch / "X.app";
    WriteInfo(bundle, "com.example.x", "x");
    fs::copy(PORTAVO_BUNDLE_RESOURCES, bundle / "Contents/Resources", fs::copy_options::recursive);
    const struct {
        std::vector<std::string> languages;
        const char* localization;
        const char* cancel;
    } cases[] = {{{"ja"}, "ja", "キャンセル"}, {{"de", "ja"}, "ja", "キャンセル"}, {{"de"}, "en", "Cancel"}};
    for (const auto& c : cases) {
        minikit::testing::ScopedPreferredLanguages languages(c.languages);
        std::optional<minikit::NSBundle> b = minikit::NSBundle::bundleWithPath(bundle);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->localization(), c.localization);
        EXPECT_EQ(b->localizedStringForKey("CancelBtn"), c.cancel);
        // An unknown key comes back as itself. The loop below relies on this: a key equal to its
        // own result means it is missing from that table.
        EXPECT_EQ(b->localizedStringForKey("NoSuchKey"), "NoSuchKey");
        EXPECT_EQ(b->bundleIdentifier(), "com.example.x");
    }
    // Every text the installer shows is in both tables.
    for (const char* language : {"en", "ja"}) {
        minikit::testing::ScopedPreferredLanguages languages({language});
        std::optional<minikit::NSBundle> b = minikit::NSBundle::bundleWithPath(bundle);
        for (const char* key :
             {"InstallStr1", "InstallStr2", "InstallStr2Password", "CancelBtn", "InstallBtn", "OKBtn",
              "CloseStr1", "RestartStr1", "RestartStr2", "RestartBtn", "FailStr1", "FailStr2"}) {
            EXPECT_NE(b->localizedStringForKey(key), key) << language << " " << key;
        }
    }
    // A path with no bundle yields no NSBundle at all.
    EXPECT_FALSE(minikit::NSBundle::bundleWithPath(scratch / "none.app"));
}

// LANGUAGE is a colon list read before LANG. Region and encoding are cut off, so fr:de_DE with
// en_US.UTF-8 gives fr, de, en. The C locale and an empty LANG both give en.
TEST(MinikitLanguagesTest, PreferredLanguagesFromTheEnvironment) {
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
    // LC_ALL and LC_MESSAGES are unset above so that only each case's LANGUAGE and LANG are in
    // play.
    for (const auto& c : cases) {
        ::setenv("LANGUAGE", c.language, 1);
        ::setenv("LANG", c.lang, 1);
        EXPECT_EQ(minikit::PreferredLanguages(), c.expected) << c.language << " " << c.lang;
    }
}

// The program sits in the bundle's Contents/MacOS. isRunning must find it by the bundle identifier
// while it runs, and not before it starts or after it ends.
TEST(MinikitWorkspaceTest, ApplicationsAreKnownByTheirBundlesIdentifier) {
    test_support::ScratchFolder scratch;
    const fs::path app = scratch / "Some Utility.app";
    WriteInfo(app, "com.example.utility", "utility");
    const fs::path program = app / "Contents/MacOS/utility";
    test_support::PlaceFakeProgram(FAKE_PROGRAM, program, true);
    minikit::ProcessTable table;
    EXPECT_FALSE(table.isRunning("com.example.utility"));
    std::error_code error;
    runtime::ChildProcess child = runtime::ChildProcess::Start(program.string(), {}, error);
    ASSERT_TRUE(child.Valid());
    // The program's argument file appearing is taken as the sign that it has started.
    ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(test_support::ArgsOf(program)); },
                                        std::chrono::seconds(10)));
    EXPECT_TRUE(table.isRunning("com.example.utility"));
    // ReleaseFakeProgram lets the program end, and Wait reaps it, before the table is asked again.
    ASSERT_TRUE(test_support::ReleaseFakeProgram(program));
    child.Wait();
    EXPECT_FALSE(table.isRunning("com.example.utility"));
}

// /usr/bin/env owned by uid 0 is the one fit case. Each unfit case must return a reason that
// contains the given text.
TEST(MinikitPrivilegeTest, OnlyAProgramNobodyElseCanChangeIsFit) {
    EXPECT_EQ(minikit::UnfitForPrivilege("/usr/bin/env", 0), std::nullopt);
    const struct {
        const char* path;
        unsigned owner;
        const char* why;
    } cases[] = {
        {"usr/bin/env", 0, "not absolute"},
        {"/usr/bin/env", 12345, "belongs to another account"},
        {"/usr/bin/no-such-program", 0, "missing"},
        {"/tmp/no-such-program", 0, "/tmp may be changed by others"},
        {"/bin/sh", 0, "is a link"},  // /bin or /bin/sh, as the system is laid out
        {"/etc/passwd", 0, "not a program"},
        {"/usr/bin", 0, "not a program"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> why = minikit::UnfitForPrivilege(c.path, c.owner);
        ASSERT_TRUE(why) << c.path;
        EXPECT_NE(why->find(c.why), std::string::npos) << c.path << ": " << *why;
    }
}

// The staged backend needs the execute right to be obtained first. It runs the tool with --root,
// --system-version and -- placed before the caller's arguments, and reports the exit code through
// the callback on the message loop.
TEST(MinikitPrivilegeTest, StagedToolGetsTheRootAndItsEndIsReported) {
    test_support::ScratchFolder scratch;
    runtime::MessageLoop loop;
    const fs::path tool = scratch / ".Data/Tool";
    test_support::PlaceFakeProgram(FAKE_PROGRAM, tool, false, 5);
    std::optional<int> ended;
    minikit::StagedPrivileges staged("/stage root", "10.5", [&](int code) { ended = code; });
    // The previous backend is kept so it can be put back at the end of the test.
    minikit::PrivilegeBackend* previous = minikit::SetPrivilegeBackend(&staged);
    minikit::AuthorizationRef ref = nullptr;
    ASSERT_EQ(minikit::AuthorizationCreate(nullptr, nullptr, 0, &ref), minikit::errAuthorizationSuccess);
    std::string bundle = "/b/X.app";
    std::string desktop = "/h/Desktop";
    char* const args[] = {bundle.data(), desktop.data(), nullptr};
    // Not before the right was obtained.
    EXPECT_EQ(minikit::AuthorizationExecuteWithPrivileges(ref, tool.c_str(), 0, args, nullptr),
              minikit::errAuthorizationDenied);
    minikit::AuthorizationItem right{minikit::kAuthorizationRightExecute, 0, nullptr, 0};
    minikit::AuthorizationRights rights{1, &right};
    ASSERT_EQ(minikit::AuthorizationCopyRights(ref, &rights, nullptr, 19, nullptr),
              minikit::errAuthorizationSuccess);
    ASSERT_EQ(minikit::AuthorizationExecuteWithPrivileges(ref, tool.c_str(), 0, args, nullptr),
              minikit::errAuthorizationSuccess);
    EXPECT_EQ(minikit::AuthorizationFree(ref, 0), minikit::errAuthorizationSuccess);
    // Freeing the same reference a second time reports an invalid reference.
    EXPECT_EQ(minikit::AuthorizationFree(ref, 0), minikit::errAuthorizationInvalidRef);
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
            loop.ProcessMessages();
            return ended.has_value();
        },
        std::chrono::seconds(10)));
    // The fake program was placed to exit with 5, and that code is what the callback receives.
    EXPECT_EQ(ended, 5);
    // "/stage root" stays a single argument despite its space.
    EXPECT_EQ(test_support::ReadLines(test_support::ArgsOf(tool)),
              (std::vector<std::string>{"--root", "/stage root", "--system-version", "10.5", "--", "/b/X.app",
                                        "/h/Desktop"}));
    minikit::SetPrivilegeBackend(previous);
}

// The sudo road checks the helper before anything runs. Execute fails for the helper and for any
// other path, and the absence of an argument file shows the helper never started.
TEST(MinikitPrivilegeTest, SystemRoadRunsNothingButAFitHelper) {
    test_support::ScratchFolder scratch;
    const fs::path helper = scratch / "Tool";
    test_support::PlaceFakeProgram(FAKE_PROGRAM, helper);
    minikit::SystemPrivileges system(helper, minikit::Elevation::Sudo, {});
    // The helper lies in a folder of the test, not the administrator's: refused before anything runs.
    EXPECT_EQ(system.Obtain(minikit::kAuthorizationRightExecute, 19), minikit::errAuthorizationDenied);
    EXPECT_EQ(system.Execute(helper.string(), {"/b", "/d"}), minikit::errAuthorizationToolExecuteFailure);
    EXPECT_EQ(system.Execute((scratch / "Other").string(), {"/b", "/d"}),
              minikit::errAuthorizationToolExecuteFailure);
    EXPECT_FALSE(fs::exists(test_support::ArgsOf(helper)));
}

}  // namespace
