// The single instance on Linux: the named mutex as a lock file in the user's runtime folder, and the
// activation channel that takes only the one fixed message from a process of the same user.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "test_support/wait.h"
#include "win/single_instance.h"

namespace {

constexpr const char* kTitle = "Quillon ZOZ Orozu Zedire Portavo";

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"); old != nullptr) {
            saved_ = old;
            had_ = true;
        }
        char tmpl[] = "/tmp/single-instance-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (had_) {
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(folder_);
    }

    // Runs the UI loop until `done` holds or the wait's bound has passed (no timing is asserted).
    // The bound only stops a hang: a loaded machine may take seconds to schedule the listener's thread.
    static void PumpUntil(runtime::MessageLoop& loop, const std::function<bool()>& done) {
        test_support::WaitUntil([&] {
            if (done()) {
                return true;
            }
            loop.ProcessMessages();
            return false;
        });
        loop.ProcessMessages();
    }

    // Sends raw bytes to the running copy's socket, as any local process could.
    static bool SendRaw(const std::string& bytes) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = win::InstancePath(kTitle, ".sock");
        std::memcpy(addr.sun_path, path.data(), path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) {
            return false;
        }
        const bool ok =
            connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        close(fd);
        return ok;
    }

    std::string folder_;
    std::string saved_;
    bool had_ = false;
};

TEST_F(SingleInstance, TheFirstStartTakesTheMutexAndASecondFindsItHeld) {
    EXPECT_FALSE(win::InstanceMutex::Exists(kTitle));
    win::InstanceMutex first;
    ASSERT_TRUE(first.Create(kTitle));
    EXPECT_TRUE(win::InstanceMutex::Exists(kTitle));
    win::InstanceMutex second;
    EXPECT_FALSE(second.Create(kTitle));
    EXPECT_TRUE(win::InstanceMutex::Exists(kTitle));
    first.Release();
    EXPECT_FALSE(win::InstanceMutex::Exists(kTitle));
    EXPECT_TRUE(second.Create(kTitle));
}

TEST_F(SingleInstance, TheLockLivesInTheUsersRuntimeFolderUnderASafeName) {
    win::InstanceMutex m;
    ASSERT_TRUE(m.Create(kTitle));
    EXPECT_EQ(win::InstancePath(kTitle, ".lock"), folder_ + "/Quillon_ZOZ_Orozu_Zedire_Portavo.lock");
    EXPECT_TRUE(std::filesystem::exists(folder_ + "/Quillon_ZOZ_Orozu_Zedire_Portavo.lock"));
    EXPECT_EQ(win::InstancePath("../x", ".lock"), folder_ + "/___x.lock");
}

TEST_F(SingleInstance, ARuntimeFolderOpenToOthersIsNotUsed) {
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
    const std::string fallback = win::UserRuntimeFolder();
    EXPECT_EQ(fallback, "/tmp/portavo-" + std::to_string(geteuid()));
    struct stat st {};
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, ASecondStartActivatesTheFirstOnItsUiThread) {
    runtime::MessageLoop loop;
    win::InstanceMutex mutex;
    ASSERT_TRUE(mutex.Create(kTitle));
    std::atomic<int> activations{0};
    win::ActivationListener listener;
    ASSERT_TRUE(listener.Start(kTitle, [&] {
        EXPECT_TRUE(loop.IsLoopThread());
        ++activations;
    }));
    struct stat st {};
    ASSERT_EQ(stat(win::InstancePath(kTitle, ".sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(win::SendActivation(kTitle));
    PumpUntil(loop, [&] { return activations == 1; });
    EXPECT_EQ(activations, 1);
}

TEST_F(SingleInstance, AnythingButTheOneMessageIsRefused) {
    runtime::MessageLoop loop;
    std::atomic<int> activations{0};
    win::ActivationListener listener;
    ASSERT_TRUE(listener.Start(kTitle, [&] { ++activations; }));
    const std::string valid("\x65\x04\0\0\x77\0\0\0\x77\0\0\0", 12);
    ASSERT_TRUE(SendRaw("hello"));
    ASSERT_TRUE(SendRaw(valid + "x"));          // one byte too many
    ASSERT_TRUE(SendRaw(valid.substr(0, 11)));  // one too few
    ASSERT_TRUE(SendRaw(valid));                // the same bytes as SendActivation
    PumpUntil(loop, [&] { return activations == 1 && listener.Refused() == 3; });
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(listener.Refused(), 3);
}

TEST_F(SingleInstance, WithoutARunningCopyTheActivationFindsNobody) {
    EXPECT_FALSE(win::SendActivation(kTitle));
    win::ActivationListener listener;
    ASSERT_TRUE(listener.Start(kTitle, [] {}));
    listener.Stop();
    EXPECT_FALSE(win::SendActivation(kTitle));
    EXPECT_FALSE(std::filesystem::exists(win::InstancePath(kTitle, ".sock")));
}

// Runs, as user nobody, a process that connects to `path` and sends the activation. Exit 0: not connected;
// 1: connected. Whether the send went through is left open: the listener may refuse the peer by its
// credentials and close the connection before the message is written.
int ActivateAsNobody(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            _exit(0);
        }
        const char msg[12] = {0x65, 0x04, 0, 0, 0x77, 0, 0, 0, 0x77, 0, 0, 0};
        (void)send(fd, msg, sizeof(msg), MSG_NOSIGNAL);
        _exit(1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(SingleInstance, AProcessOfAnotherUserCannotActivate) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    runtime::MessageLoop loop;
    std::atomic<int> activations{0};
    win::ActivationListener listener;
    ASSERT_TRUE(listener.Start(kTitle, [&] { ++activations; }));
    const std::string path = win::InstancePath(kTitle, ".sock");
    // The folder keeps others out.
    EXPECT_EQ(ActivateAsNobody(path), 0) << "another user reached the activation socket";
    // Opened up by hand, the socket still refuses them by their credentials.
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(ActivateAsNobody(path), 1);
    PumpUntil(loop, [&] { return listener.Refused() == 1; });
    EXPECT_EQ(listener.Refused(), 1);
    EXPECT_EQ(activations, 0);
}

}  // namespace
