/*
 * Keeps one running copy per name for the current user: an exclusive flock on a .lock file in a
 * private runtime folder marks the holder, and a Unix socket beside it lets a later copy ask the
 * holder to come forward. InstancePath builds both paths from a sanitized name. ActivationListener
 * binds the .sock file and runs a thread that accepts connections, checks the peer's user and its
 * twelve message bytes, and then runs the activation callback; SendActivation connects and writes
 * those same bytes. Start unlinks any old socket first, so the caller is expected to hold the
 * InstanceMutex before starting the listener.
 */
#include "win/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/message_loop.h"
#include "runtime/thread.h"

namespace win {

namespace {

// Three 32-bit words of four bytes each.
constexpr std::size_t kMessageSize = 12;

std::array<unsigned char, kMessageSize> ActivationBytes() {
    std::array<unsigned char, kMessageSize> out{};
    const std::uint32_t words[3] = {kActivationMessage, kActivationWParam, kActivationLParam};
    for (std::size_t w = 0; w < 3; ++w) {
        for (std::size_t b = 0; b < 4; ++b) {
            // Little-endian: byte b of word w holds bits 8b to 8b+7, so a word 0x0102 becomes the
            // bytes 02 01 00 00.
            out[w * 4 + b] = static_cast<unsigned char>((words[w] >> (8 * b)) & 0xFF);
        }
    }
    return out;
}

// A folder of this user that nobody else may enter.
bool PrivateFolder(const std::string& path) {
    struct stat st {};
    // lstat, not stat, so a symbolic link to a directory is refused rather than followed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // Owned by the effective user, with no group or other permission bits at all.
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Owns one descriptor and closes it on destruction or reset; release hands it out without closing,
// which is how Create and Start keep the descriptor once everything has succeeded.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // A path that would not fit with its terminating zero is refused rather than cut; the memset
    // supplies that zero.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

std::string UserRuntimeFolder() {
    // The XDG folder is taken only if it passes the same private check; otherwise a per-user
    // folder under /tmp is made or reused, and refused unless it is private, so one made by
    // another user is never used.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        if (PrivateFolder(xdg)) {
            return xdg;
        }
    }
    const std::string fallback = "/tmp/portavo-" + std::to_string(geteuid());
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return PrivateFolder(fallback) ? fallback : std::string();
}

std::string InstancePath(const std::string& name, const std::string& suffix) {
    const std::string folder = UserRuntimeFolder();
    if (folder.empty()) {
        return {};
    }
    std::string file;
    for (const char c : name) {
        // Each byte other than an ASCII letter or digit becomes an underscore, so a name cannot
        // put slashes or dots into the path; different names can meet, as "a.b" and "a-b" both
        // give "a_b".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        file += plain ? c : '_';
    }
    return folder + "/" + file + suffix;
}

// ---- mutex

InstanceMutex::~InstanceMutex() {
    Release();
}

bool InstanceMutex::Exists(const std::string& name) {
    const std::string path = InstancePath(name, ".lock");
    if (path.empty()) {
        return false;
    }
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return false;  // never created: nobody holds it
    }
    // A shared non-blocking lock fails only while someone holds the exclusive one; EWOULDBLOCK
    // means a holder exists, while any other failure is read as no holder.
    if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    // The probe's own shared lock is dropped at once so it cannot stop a later Create.
    flock(fd.get(), LOCK_UN);
    return false;
}

bool InstanceMutex::Create(const std::string& name) {
    // Any lock this object already holds is let go first, so calling Create again moves the mutex
    // to the new name.
    Release();
    const std::string path = InstancePath(name, ".lock");
    if (path.empty()) {
        return false;
    }
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Non-blocking: a second copy fails at once instead of waiting. The file stays on disk after
    // Release; only the lock marks ownership.
    if (fd.get() < 0 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    fd_ = fd.release();
    return true;
}

void InstanceMutex::Release() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
        fd_ = -1;
    }
}

// ---- activation listener

namespace {

class ListenThread : public runtime::Thread {
  public:
    ListenThread(int fd, std::function<void()> on_activate, std::atomic<int>& refused)
        : fd_(fd), on_activate_(std::move(on_activate)), refused_(refused) {}

  protected:
    void Execute() override {
        while (!Terminated()) {
            pollfd p{fd_, POLLIN, 0};
            // A wait that ends without the socket being ready goes back to the Terminated check.
            if (runtime::WaitFds(std::span<pollfd>(&p, 1), -1) != runtime::WaitResult::Ready) {
                continue;
            }
            Fd client(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0) {
                continue;
            }
            if (Accept(client.get())) {
                // The callback is posted to the message loop that MessageLoop::Current returns
                // here if there is one, otherwise it runs on the listener thread itself.
                if (runtime::MessageLoop* loop = runtime::MessageLoop::Current(); loop != nullptr) {
                    loop->Post(on_activate_);
                } else {
                    on_activate_();
                }
            } else {
                ++refused_;
            }
        }
    }

  private:
    // Only a process of this user, and only the one message, whole, with nothing after it.
    bool Accept(int client) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            return false;
        }
        // One byte larger than the message, so a peer that sends more than twelve bytes fills it
        // and is refused.
        std::array<unsigned char, kMessageSize + 1> got{};
        std::size_t have = 0;
        // Bounded: a peer that stays silent is dropped after a second on the runtime clock.
        while (have < got.size()) {
            pollfd p{client, POLLIN, 0};
            // Each read waits up to a second; end of stream stops the loop early, and the byte
            // count alone then decides.
            if (runtime::WaitFds(std::span<pollfd>(&p, 1), 1000) != runtime::WaitResult::Ready) {
                return false;
            }
            const ssize_t n = read(client, got.data() + have, got.size() - have);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            have += static_cast<std::size_t>(n);
        }
        const auto expected = ActivationBytes();
        return have == kMessageSize && std::memcmp(got.data(), expected.data(), kMessageSize) == 0;
    }

    int fd_;
    std::function<void()> on_activate_;
    std::atomic<int>& refused_;
};

}  // namespace

struct ActivationListener::Impl {
    std::string path;
    Fd fd;
    std::atomic<int> refused{0};
    std::unique_ptr<ListenThread> thread;
};

ActivationListener::ActivationListener() : impl_(std::make_unique<Impl>()) {}

ActivationListener::~ActivationListener() {
    Stop();
}

bool ActivationListener::Start(const std::string& name, std::function<void()> on_activate) {
    Stop();
    const std::string path = InstancePath(name, ".sock");
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        return false;
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return false;
    }
    unlink(path.c_str());  // a socket left by a copy that died; the caller holds the mutex
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 4) != 0) {
        unlink(path.c_str());
        return false;
    }
    impl_->path = path;
    impl_->fd.reset(fd.release());
    impl_->thread =
        runtime::MakeThread<ListenThread>(impl_->fd.get(), std::move(on_activate), impl_->refused);
    impl_->thread->Start();
    return true;
}

void ActivationListener::Stop() {
    // The thread is let go before the descriptor it polls is closed and the socket file removed.
    impl_->thread.reset();
    if (impl_->fd.get() >= 0) {
        impl_->fd.reset();
        unlink(impl_->path.c_str());
    }
}

int ActivationListener::Refused() const {
    return impl_->refused.load();
}

bool SendActivation(const std::string& name) {
    sockaddr_un addr{};
    if (!FillAddress(InstancePath(name, ".sock"), addr)) {
        return false;
    }
    const Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return false;
    }
    const auto bytes = ActivationBytes();
    // Success needs all twelve bytes taken by one send; MSG_NOSIGNAL keeps a listener that has
    // gone away from raising SIGPIPE.
    return send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace win
