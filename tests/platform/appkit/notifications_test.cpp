// Distributed notifications between the programs of one user: the line each is sent as, the observer's socket
// in a private folder, and the folders that are refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "appkit/notifications.h"
#include "runtime/message_loop.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

namespace fs = std::filesystem;

// lstat reads the path itself, not what a link at it names; if the call fails, st stays zeroed and
// the mode reads 0.
mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(NotificationTest, LinesCarryAnyTextAndBrokenLinesAreRefused) {
    // The reason holds a tab, a newline, an equals sign and a backslash, each of which must
    // survive the encoding and decoding.
    const appkit::NSNotification note{"toolRet", {{"status", "1"}, {"reason", "a\tb\nc=d\\e"}}};
    const std::optional<appkit::NSNotification> back =
        appkit::DecodeNotification(appkit::EncodeNotification(note));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, note.name);
    EXPECT_EQ(back->userInfo, note.userInfo);
    // Refused: an empty line, a name with no line end, a bare newline, a key without '=', an
    // unknown escape, and a backslash right before the line's end.
    for (const char* broken : {"", "toolRet", "\n", "toolRet\tstatus\n", "toolRet\ts=\\x\n", "toolRet\\\n"}) {
        EXPECT_FALSE(appkit::DecodeNotification(broken)) << broken;
    }
}

class SocketTest : public ::testing::Test {
  protected:
    // The folder is made private (0700) before each test; the last tests show that a folder others
    // could reach is not used.
    SocketTest() {
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
    }
    test_support::ScratchFolder scratch_;
    fs::path folder_ = scratch_ / "notifications";
};

TEST_F(SocketTest, PostReachesObserversOnTheMainThread) {
    runtime::MessageLoop loop;
    appkit::SocketNotificationCenter center(folder_);
    ASSERT_TRUE(center.listening());
    std::vector<appkit::NSNotification> heard;
    // Both observers are registered under this owner, so removeObserver(this) below drops both of
    // them.
    center.addObserver(this, "toolRet", [&](const appkit::NSNotification& n) {
        EXPECT_TRUE(loop.IsLoopThread());
        heard.push_back(n);
    });
    center.addObserver(this, "other", [&](const appkit::NSNotification&) { ADD_FAILURE() << "wrong name"; });
    // The post answers with the number of sockets it reached, here the one center's.
    EXPECT_EQ(appkit::PostDistributedNotification({"toolRet", {{"status", "0"}}}, folder_), 1);
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
            // The notification reaches the observer only through the loop, so the loop is turned
            // until the callback has run.
            loop.ProcessMessages();
            return !heard.empty();
        },
        std::chrono::seconds(10)));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].userInfo.at("status"), "0");

    center.removeObserver(this);
    EXPECT_EQ(appkit::PostDistributedNotification({"toolRet", {}}, folder_), 1);
    // With no observer left, anything delivered now must not reach heard.
    center.deliverPending();
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(SocketTest, SocketOfAnEndedProgramIsRemovedWhenPosting) {
    {
        // A socket bound but never listening leaves a socket file that nobody accepts on.
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder_ / "999999.sock").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);  // bound, never listening: as a program that ended
    }
    // The post reaches no one and removes the socket file of the ended program.
    EXPECT_EQ(appkit::PostDistributedNotification({"toolRet", {}}, folder_), 0);
    EXPECT_FALSE(fs::exists(folder_ / "999999.sock"));
}

TEST_F(SocketTest, FoldersOthersCouldReachAreNotUsed) {
    const fs::path open = scratch_ / "open";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0755);
    const fs::path linked = scratch_ / "linked";
    fs::create_symlink(folder_, linked);
    // A folder others can read and a link to the private folder are each refused, both for
    // listening and for posting.
    for (const fs::path& bad : {open, linked}) {
        SCOPED_TRACE(bad);
        appkit::SocketNotificationCenter center(bad);
        EXPECT_FALSE(center.listening());
        EXPECT_EQ(appkit::PostDistributedNotification({"toolRet", {}}, bad), 0);
    }
    // No socket appears in either refused folder, nor in the private folder behind the link.
    EXPECT_TRUE(fs::is_empty(open));
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(SocketTest, NotificationFolderIsPrivateAndMadeInTheRuntimeFolder) {
    const fs::path runtimeFolder = scratch_ / "run";
    fs::create_directories(runtimeFolder);
    ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    // With true, the folder is made in XDG_RUNTIME_DIR with mode 0700; once its mode is widened,
    // the same call gives no folder.
    const std::optional<fs::path> folder = appkit::NotificationDirectory(true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, runtimeFolder / "portavo-notifications");
    EXPECT_EQ(ModeOf(*folder), 0700u);
    ::chmod(folder->c_str(), 0750);
    EXPECT_FALSE(appkit::NotificationDirectory(true));
}

}  // namespace
