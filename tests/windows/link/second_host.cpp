/*
 * Runs a helper program as a child process and talks to it one line at a time over two pipes. The
 * constructor spawns the child with its standard input and output redirected, starts a reader
 * thread and waits for the first answer line, which must be "ready". The reader thread splits the
 * child's output into lines: lines starting with "event " go to one queue and all others to the
 * answer queue, and both queues share one mutex and condition variable with the waiters. Command
 * writes a line and takes the next answer, and NextEvent takes event lines until a decoded record
 * matches. The destructor sends quit, reaps the child, joins the reader and only then closes the
 * output pipe.
 */
#include "second_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "test_support/hex.h"
#include "test_support/wait.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace link_test {

namespace {

// Loops until every byte is written, so a partial write (for example 6 of 10 bytes) is followed by
// another write of the remaining 4. It retries after EINTR and returns false on any other error or
// a zero-byte write.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

SecondHost::SecondHost(const std::string& program, const std::string& hostName) {
    std::array<int, 2> toChild{-1, -1};
    std::array<int, 2> fromChild{-1, -1};
    // The pipe ends are close-on-exec so they do not stay open in the child; the dup2 actions give
    // the child copies on stdin and stdout, and those copies do not carry the flag.
    if (::pipe2(toChild.data(), O_CLOEXEC) != 0 || ::pipe2(fromChild.data(), O_CLOEXEC) != 0) {
        problem_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::string name = hostName;
    std::string path = program;
    // posix_spawn takes non-const char pointers, so argv points into local copies rather than into
    // the const parameters.
    std::array<char*, 3> argv{path.data(), name.data(), nullptr};
    const int r = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent's ends are stored before the spawn result is checked, so the destructor closes
    // them whether or not the spawn succeeded.
    in_ = toChild[1];
    out_ = fromChild[0];
    // posix_spawn returns the error number instead of setting errno, hence strerror(r); pid_ goes
    // back to -1 so the destructor skips waiting.
    if (r != 0) {
        pid_ = -1;
        problem_ = program + ": " + std::strerror(r);
        return;
    }
    // The reader must be running before the wait, because Take only sees lines that Read has
    // queued.
    reader_ = std::thread([this] { Read(); });
    // Any first line other than "ready", such as a "failed ..." line from the child, becomes
    // problem_; if no line arrives within 20 s or before the stream ends, problem_ is "no answer".
    const auto first = Take(answers_, 20s);
    started_ = first && *first == "ready";
    if (!started_) {
        problem_ = first ? *first : std::string("no answer");
    }
}

SecondHost::~SecondHost() {
    if (in_ >= 0) {
        WriteAll(in_, "quit\n");
        ::close(in_);
    }
    // With WNOHANG, waitpid returns 0 while the child runs, and its pid once reaped (or -1 on
    // error), so the poll every 5 ms ends on either of the last two.
    if (pid_ > 0) {
        // Bounded in real time: a program that hangs on its way out is killed rather than waited for.
        int status = 0;
        if (!test_support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 10s, 5ms)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // A second computer that crashed or (under the sanitizers) leaked fails the test that ran it.
        if (started_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            // The failure is reported only for a child that started, so a failed start does not
            // add a second failure to the one the test already sees.
            ADD_FAILURE() << "the second host ended with status " << status;
        }
    }
    // The join comes after the child is gone, because Read only returns when read on out_ reports
    // end of input or an error.
    if (reader_.joinable()) {
        reader_.join();
    }
    // out_ is closed only after the join, since the reader thread is still reading it until then.
    if (out_ >= 0) {
        ::close(out_);
    }
}

// Complete lines are cut at each '\n'; a trailing partial line stays in pending until more bytes
// arrive and is dropped at end of input. For example, the chunk "ok\nevent 0a" queues "ok" as an
// answer and keeps "event 0a" waiting. Event lines lose their 6-character prefix.
void SecondHost::Read() {
    std::string pending;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(out_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::lock_guard lock(mu_);
            if (line.rfind("event ", 0) == 0) {
                events_.push_back(line.substr(6));
            } else {
                answers_.push_back(std::move(line));
            }
            cv_.notify_all();
        }
    }
    // ended_ is set under the lock and then notified, so a pending Take returns as soon as the
    // stream closes instead of waiting out its bound.
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

// Returns the oldest queued line, including lines queued before the end of input. It returns
// nullopt only when the queue is still empty once the bound has run out or the stream has ended.
std::optional<std::string> SecondHost::Take(std::deque<std::string>& from, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return !from.empty() || ended_; });
    if (from.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(from.front());
    from.pop_front();
    return line;
}

std::string SecondHost::Command(const std::string& line, std::chrono::milliseconds bound) {
    // An empty result covers three cases the caller cannot tell apart: the child was not started,
    // the write failed, or no answer came.
    if (!started_ || !WriteAll(in_, line + "\n")) {
        return {};
    }
    return Take(answers_, bound).value_or(std::string());
}

std::optional<protocol::DeviceListDecode> SecondHost::Devices(const std::string& ip) {
    const std::string answer = Command("devices " + ip);
    // Only an answer of the form "devices HEX" is decoded, from the text after its 8-character
    // prefix; a "failed ..." answer or an empty one gives nullopt.
    if (answer.rfind("devices ", 0) != 0) {
        return std::nullopt;
    }
    const auto bytes = test_support::FromHex(answer.substr(8));
    return protocol::DecodeDeviceListReply(bytes);
}

std::optional<protocol::DriverEvent> SecondHost::NextEvent(
    const std::function<bool(const protocol::DriverEvent&)>& wanted, std::chrono::milliseconds bound) {
    // One deadline covers every attempt. Each Take gets the remaining time plus 1 ms, so
    // truncation to whole milliseconds cannot produce a zero wait: 0.4 ms left becomes 0 + 1 = 1
    // ms. Records that fail to decode and those that `wanted` rejects are dropped.
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return std::nullopt;
        }
        const auto line =
            Take(events_, std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
        if (!line) {
            return std::nullopt;
        }
        const auto bytes = test_support::FromHex(*line);
        auto e = protocol::DecodeDriverEvent(bytes);
        if (e && wanted(*e)) {
            return e;
        }
    }
}

}  // namespace link_test
