#include "vcl/end_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "vcl/classes.h"
#include "vcl/forms.h"

namespace vcl {

namespace {

constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';
constexpr std::uint32_t kRetryMs = 100;

// The write end of the live object's pipe, for the handler; -1 while none lives.
std::atomic<int> g_signal_fd{-1};

extern "C" void OnEndSignal(int) {
    const int saved = errno;
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const char b = kSignalByte;
        // A full pipe already holds requests enough.
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

}  // namespace

struct EndOnSignals::State {
    bool alive = true;  // UI thread only, as the rest
    bool closing = false;
    std::atomic<int> served{0};
    // Looks again while the program's windows are still being made.
    runtime::Timer retry{{}, kRetryMs, false};
};

namespace {

void Serve(const std::shared_ptr<EndOnSignals::State>& state) {
    if (!state->alive || state->closing || Application == nullptr || Application->Terminated()) {
        return;
    }
    TForm* main = Application->MainForm();
    if (main == nullptr) {
        // The main window is still being made (its creation may pump messages): closing it now would run
        // its shutdown under its own start-up. The request waits until the window exists.
        std::weak_ptr<EndOnSignals::State> weak = state;
        state->retry.SetOnTimer([weak] {
            if (const auto s = weak.lock(); s != nullptr) {
                Serve(s);
            }
        });
        state->retry.SetEnabled(true);
        return;
    }
    state->retry.SetEnabled(false);
    ++state->served;
    DebugLog("end requested by a signal");
    state->closing = true;
    Guarded([main] { main->Close(); });
    state->closing = false;
}

}  // namespace

EndOnSignals::EndOnSignals() : state_(std::make_shared<State>()) {
    static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the descriptor without a lock");
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw EInvalidOperation("no pipe for the end signals");
    }
    int expected = -1;
    if (!g_signal_fd.compare_exchange_strong(expected, pipe_[1])) {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        throw EInvalidOperation("a second watcher of the end signals");
    }
    try {
        watcher_ = std::thread([this] { Watch(); });
    } catch (...) {
        g_signal_fd.store(-1);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        throw;
    }
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGINT, &action, &oldInt_);
}

EndOnSignals::~EndOnSignals() {
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    g_signal_fd.store(-1);
    const char b = kQuitByte;
    // The watcher polls, so a full pipe only delays the quit byte until it has read.
    while (::write(pipe_[1], &b, 1) != 1 && errno == EAGAIN) {
        ::usleep(1000);
    }
    watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    state_->alive = false;
    state_->retry.SetEnabled(false);
}

int EndOnSignals::Served() const {
    return state_->served.load();
}

bool EndOnSignals::Waiting() const {
    return state_->retry.Enabled();
}

void EndOnSignals::Watch() {
    for (;;) {
        pollfd p{pipe_[0], POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        char bytes[64];
        const ssize_t n = ::read(pipe_[0], bytes, sizeof bytes);
        bool request = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == kQuitByte) {
                return;
            }
            request = request || bytes[i] == kSignalByte;
        }
        if (!request) {
            continue;
        }
        runtime::MessageLoop* loop = runtime::MessageLoop::Current();
        if (loop == nullptr) {
            DebugLog("end requested by a signal, but no message loop runs");
            continue;
        }
        loop->Post([state = state_] { Serve(state); });
    }
}

}  // namespace vcl
