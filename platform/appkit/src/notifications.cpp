/*
 * Carries notifications between processes of the same user over Unix stream sockets kept in a
 * private per-user folder. Each SocketNotificationCenter binds "<pid>.sock" in that folder. A
 * poster lists the folder, connects to every socket with such a name, sends one encoded line, and
 * removes any socket whose connect is refused. A line holds escaped tab-separated fields: the name
 * first, then key=value pairs, then a newline. The center's State (listener, observers, mutex) is
 * shared with a Watcher thread, which polls the listener and posts Drain to the message loop
 * captured at construction, then waits for Drain to finish before it polls again.
 */
#include "appkit/notifications.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "appkit/foundation.h"
#include "runtime/files.h"
#include "runtime/message_loop.h"
#include "runtime/sync.h"
#include "runtime/thread.h"

namespace appkit {

namespace {

// Used as the folder's name under a runtime base, and as the prefix of the /tmp fallback.
constexpr const char* kFolderName = "portavo-notifications";
// Longest encoded line, newline included, that is posted; a reader stops asking for more once it
// holds more than this.
constexpr std::size_t kLongestLine = 4096;
// Limit for each poll of a connected peer, so a slow peer costs at most this much per chunk it
// sends.
constexpr int kPeerReadMs = 1000;

using Fd = runtime::UniqueFd;

// A folder of the calling user that only they may enter, opened without following a link.
Fd OpenPrivateFolder(const std::filesystem::path& folder, int extraFlags) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_DIRECTORY
    // makes it fail for anything but a directory; callers add O_PATH or O_RDONLY.
    Fd fd(::open(folder.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | extraFlags));
    if (fd.get() < 0) {
        return Fd();
    }
    struct stat st {};
    // The checks use fstat on the opened descriptor, so they describe exactly what was opened. The
    // mask rejects any group or other bit: 0700 passes, 0750 and 0701 fail.
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        return Fd();
    }
    return fd;
}

bool IsUsersFolder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link to a directory fails S_ISDIR here.
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string ThroughDescriptor(int dirfd, std::string_view name) {
    // Reaches `name` through the already checked folder's descriptor instead of walking the
    // folder's path again: descriptor 7 and "123.sock" give "/proc/self/fd/7/123.sock". This
    // depends on /proc being mounted.
    return "/proc/self/fd/" + std::to_string(dirfd) + "/" + std::string(name);
}

bool FillAddress(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path leaves no room for the terminating NUL, hence >=; memcpy
    // below copies that NUL too.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool IsSocketName(std::string_view name) {
    constexpr std::string_view suffix = ".sock";
    // Only digits followed by ".sock" pass, the shape of the names the constructor makes from a
    // pid. "1234.sock" passes; ".sock" (no digits), "12a.sock" and "1.sock.old" fail.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
        return false;
    }
    for (char c : name.substr(0, name.size() - suffix.size())) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A field of the line: escaped as a tab-separated field is, and '=' as \e so that a key ends at its first
// '='.
void AppendEscaped(std::string& out, std::string_view text) {
    for (const char c : EscapeText(text)) {
        // An '=' coming out of EscapeText becomes the two characters backslash and 'e'; Unescaped
        // maps "\e" back to '='.
        if (c == '=') {
            out += "\\e";
        } else {
            out.push_back(c);
        }
    }
}

// Undoes the field escaping: "\\", "\t", "\n" and "\e" are the only escapes. Any other escape, or
// a backslash as the last character, rejects the whole field. For example "a\eb" gives "a=b".
std::optional<std::string> Unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // A trailing backslash has nothing left to escape.
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'e':
                out.push_back('=');
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// Fields come in userInfo's iteration order. For example name "Done" with {"k": "v"} gives
// "Done\tk=v\n". DecodeNotification splits on raw tabs and on the first raw '=' of each field.
std::string EncodeNotification(const NSNotification& note) {
    std::string line;
    AppendEscaped(line, note.name);
    for (const auto& [key, value] : note.userInfo) {
        line.push_back('\t');
        AppendEscaped(line, key);
        line.push_back('=');
        AppendEscaped(line, value);
    }
    line.push_back('\n');
    return line;
}

// Yields nullopt unless the line ends in '\n', the first field decodes to a non-empty name, and
// every later field has an '=' and decodes. An empty field after a trailing tab has no '=', so it
// fails. For a repeated key, the later value replaces the earlier one.
std::optional<NSNotification> DecodeNotification(std::string_view line) {
    if (line.empty() || line.back() != '\n') {
        return std::nullopt;
    }
    line.remove_suffix(1);
    NSNotification note;
    bool first = true;
    while (true) {
        // With no tab left, substr(0, npos) is the rest of the line, the last field.
        const std::size_t tab = line.find('\t');
        const std::string_view field = line.substr(0, tab);
        if (first) {
            std::optional<std::string> name = Unescaped(field);
            if (!name || name->empty()) {
                return std::nullopt;
            }
            note.name = std::move(*name);
            first = false;
        } else {
            // A key has its '=' escaped, so the first raw '=' ends the key. The value may hold
            // further raw '=' characters, which Unescaped passes through unchanged.
            const std::size_t eq = field.find('=');
            if (eq == std::string_view::npos) {
                return std::nullopt;
            }
            std::optional<std::string> key = Unescaped(field.substr(0, eq));
            std::optional<std::string> value = Unescaped(field.substr(eq + 1));
            if (!key || !value) {
                return std::nullopt;
            }
            note.userInfo[*key] = std::move(*value);
        }
        if (tab == std::string_view::npos) {
            break;
        }
        line.remove_prefix(tab + 1);
    }
    return note;
}

// Candidates, in order: $XDG_RUNTIME_DIR/<folder> when the variable is absolute and names a
// directory of this user, then /run/user/<uid>/<folder>, then /tmp/<folder>-<uid>. The first one
// OpenPrivateFolder accepts is returned. With `create`, mkdir 0700 is tried first and its result
// is ignored; the open's checks decide.
std::optional<std::filesystem::path> NotificationDirectory(bool create) {
    std::vector<std::filesystem::path> bases;
    if (const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
        runtimeDir != nullptr && *runtimeDir == '/') {
        if (IsUsersFolder(runtimeDir)) {
            bases.emplace_back(runtimeDir);
        }
    }
    const std::string uid = std::to_string(::geteuid());
    if (IsUsersFolder("/run/user/" + uid)) {
        bases.emplace_back("/run/user/" + uid);
    }
    std::vector<std::filesystem::path> candidates;
    for (const auto& base : bases) {
        candidates.push_back(base / kFolderName);
    }
    candidates.emplace_back(std::string("/tmp/") + kFolderName + "-" + uid);
    for (const auto& folder : candidates) {
        if (create) {
            ::mkdir(folder.c_str(), 0700);
        }
        // O_PATH opens the folder only to check it; the descriptor closes at the end of the
        // statement.
        if (OpenPrivateFolder(folder, O_PATH).get() >= 0) {
            return folder;
        }
        if (create) {
            // Only the first place that exists is ours to use; a folder found wrong there is not skipped
            // for a later one, so that nobody can divert the notifications by making it wrong.
            struct stat st {};
            if (::lstat(folder.c_str(), &st) == 0) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// Returns how many peers took the whole line. It returns 0 when the folder fails its checks, the
// line exceeds kLongestLine, or the listing cannot be opened. The names are gathered first, then
// each is connected to in turn.
int PostDistributedNotification(const NSNotification& note, const std::filesystem::path& directory) {
    Fd dir = OpenPrivateFolder(directory, O_RDONLY);
    if (dir.get() < 0) {
        return 0;
    }
    const std::string line = EncodeNotification(note);
    if (line.size() > kLongestLine) {
        return 0;
    }
    std::vector<std::string> names;
    {
        // fdopendir takes over the duplicated descriptor and closedir closes it, so `dir` stays
        // open for ThroughDescriptor and unlinkat below. If dup fails, fdopendir gets -1 and
        // returns null.
        DIR* listing = ::fdopendir(::dup(dir.get()));
        if (listing == nullptr) {
            return 0;
        }
        while (const dirent* entry = ::readdir(listing)) {
            if (IsSocketName(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(listing);
    }
    int delivered = 0;
    for (const std::string& name : names) {
        sockaddr_un address{};
        if (!FillAddress(address, ThroughDescriptor(dir.get(), name))) {
            continue;
        }
        // A non-blocking socket makes connect fail at once instead of waiting on a listener whose
        // queue is full.
        Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (sock.get() < 0) {
            continue;
        }
        // Only ECONNREFUSED removes the socket file; any other failure leaves it for a later post.
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno == ECONNREFUSED) {
                ::unlinkat(dir.get(), name.c_str(), 0);  // its program has ended
            }
            continue;
        }
        // A send that writes only part of the line counts as not delivered. MSG_NOSIGNAL turns a
        // vanished peer into an EPIPE error instead of a SIGPIPE.
        if (::send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            ++delivered;
        }
    }
    return delivered;
}

// Shared through shared_ptr by the center, its Watcher and each Drain closure posted to the loop,
// so it lives while any of them holds it. `mu` guards the observers, `closed`, and the listener's
// use in Drain.
struct SocketNotificationCenter::State {
    std::mutex mu;
    Fd dir;
    Fd listener;
    std::string socketName;
    struct Observer {
        const void* owner;
        std::string name;
        Handler handler;
    };
    std::vector<Observer> observers;
    // Set at the end of each Drain that runs to completion; the Watcher waits on it after posting.
    runtime::Event drained{false, false};
    // Set by the destructor under `mu`; a Drain that finds it set returns at once.
    bool closed = false;

    void Drain();
    std::optional<NSNotification> ReadOne(int connection);
};

std::optional<NSNotification> SocketNotificationCenter::State::ReadOne(int connection) {
    // Only peers whose kernel-reported uid is this process's effective uid, or root, are read.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
        return std::nullopt;
    }
    std::string line;
    char buffer[512];
    // Reading stops at a newline, at EOF or error, at a poll timeout, or, before another recv,
    // once more than kLongestLine bytes are held. Whatever does not end in '\n' is then rejected
    // by DecodeNotification.
    while (line.size() <= kLongestLine && (line.empty() || line.back() != '\n')) {
        pollfd p{connection, POLLIN, 0};
        // A real-time bound: a peer that connects and says nothing must not hold the program.
        if (::poll(&p, 1, kPeerReadMs) <= 0) {
            break;
        }
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return DecodeNotification(line);
}

// Accepts every pending connection under the lock, until accept4 fails on the non-blocking
// listener's empty queue, and reads one notification from each. Each connection closes when its Fd
// leaves scope. Handlers then run with the lock released, so a handler may add or remove observers
// without deadlock.
void SocketNotificationCenter::State::Drain() {
    std::vector<NSNotification> arrived;
    {
        std::lock_guard lock(mu);
        if (closed) {
            return;
        }
        for (;;) {
            Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() < 0) {
                break;
            }
            if (std::optional<NSNotification> note = ReadOne(connection.get())) {
                arrived.push_back(std::move(*note));
            }
        }
    }
    for (const NSNotification& note : arrived) {
        // Handlers are copied per notification. A change a handler makes to the observers applies
        // from the next notification, so an observer removed mid-delivery still gets the current
        // one.
        std::vector<Handler> handlers;
        {
            std::lock_guard lock(mu);
            for (const Observer& o : observers) {
                // Names are matched exactly. An owner that registered the same name twice is
                // called twice.
                if (o.name == note.name) {
                    handlers.push_back(o.handler);
                }
            }
        }
        for (const Handler& h : handlers) {
            h(note);
        }
    }
    drained.Set();
}

// Wakes the UI thread when an observer's socket has something; the UI thread takes it.
struct SocketNotificationCenter::Watcher : runtime::Thread {
    Watcher(std::shared_ptr<State> state, runtime::MessageLoop* loop)
        : state_(std::move(state)), loop_(loop) {}
    // Asks the thread to stop and joins it, so Execute never runs after state_ and loop_ go.
    ~Watcher() override {
        Terminate();
        WaitFor();
    }
    void Execute() override {
        while (!Terminated()) {
            pollfd p{state_->listener.get(), POLLIN, 0};
            // Timeout -1 waits without limit. Results other than Ready and Failed go back to check
            // Terminated.
            const runtime::WaitResult r = runtime::WaitFds(std::span(&p, 1), -1);
            if (r == runtime::WaitResult::Failed) {
                return;
            }
            if (r != runtime::WaitResult::Ready) {
                continue;
            }
            // A center built on a thread with no message loop drains here, so its handlers run on
            // the watcher thread.
            if (loop_ == nullptr) {
                state_->Drain();
                continue;
            }
            loop_->Post([state = state_] { state->Drain(); });
            // Without this wait, the still-readable listener would wake the poll again and post
            // more Drains before the UI thread has accepted the first connection.
            state_->drained.Wait();
        }
    }
    std::shared_ptr<State> state_;
    runtime::MessageLoop* loop_;
};

// If any step fails, the listener stays invalid: listening() is false and no Watcher starts.
SocketNotificationCenter::SocketNotificationCenter(std::filesystem::path directory)
    : state_(std::make_shared<State>()) {
    state_->dir = OpenPrivateFolder(directory, O_PATH);
    if (state_->dir.get() < 0) {
        return;
    }
    state_->socketName = std::to_string(::getpid()) + ".sock";
    sockaddr_un address{};
    if (!FillAddress(address, ThroughDescriptor(state_->dir.get(), state_->socketName))) {
        return;
    }
    ::unlinkat(state_->dir.get(), state_->socketName.c_str(), 0);
    // The listener is non-blocking so that Drain's accept loop ends when the queue is empty. It
    // queues up to 16 pending connections.
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0 ||
        ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(sock.get(), 16) != 0) {
        return;
    }
    state_->listener = std::move(sock);
    // The loop current on the constructing thread is the one whose thread runs the handlers.
    watcher_ = std::make_unique<Watcher>(state_, runtime::MessageLoop::Current());
    watcher_->Start();
}

SocketNotificationCenter::~SocketNotificationCenter() {
    // The Watcher is joined first. A Drain already posted holds State through its shared_ptr and
    // finds `closed` set.
    watcher_.reset();
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    if (state_->listener.get() >= 0) {
        ::unlinkat(state_->dir.get(), state_->socketName.c_str(), 0);
    }
    state_->listener = Fd();
}

bool SocketNotificationCenter::listening() const {
    return state_->listener.get() >= 0;
}

// The owner pointer is only compared; one owner may add several observers, and removeObserver
// drops all of them.
void SocketNotificationCenter::addObserver(const void* observer, const std::string& name, Handler handler) {
    std::lock_guard lock(state_->mu);
    state_->observers.push_back({observer, name, std::move(handler)});
}

void SocketNotificationCenter::removeObserver(const void* observer) {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->observers, [&](const State::Observer& o) { return o.owner == observer; });
}

void SocketNotificationCenter::deliverPending() {
    // Drains on the calling thread, whatever the Watcher is doing; the shared mutex keeps the two
    // from accepting at once.
    if (listening()) {
        state_->Drain();
    }
}

}  // namespace appkit
