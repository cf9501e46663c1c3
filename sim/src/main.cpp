// devserver-sim: runs the simulated device servers of a configuration file until told to stop.
//
//   devserver-sim --config FILE [--duration SECONDS] [--netns PATH] [--no-commands]
//   devserver-sim --make-bus-key FILE

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/notice.h"
#include "runtime/thread.h"
#include "sim/commands.h"
#include "sim/config.h"
#include "sim/simulator.h"

namespace {

// Used when --duration is not given.
constexpr unsigned kDefaultDurationS = 600;
constexpr unsigned kMaxDurationS = 86400;
// A command line up to this many bytes is kept; a longer one is dropped whole.
constexpr std::size_t kMaxCommandLine = 4096;

// Serializes Print between the journal listener, which runs on whatever thread adds an entry, and
// the main loop, so output lines never interleave.
std::mutex g_out_mu;

// Journal lines carry what hosts sent (their names among it): escaped, so that each stays one line.
void Print(const std::string& raw) {
    const std::string line = runtime::PrintableText(raw);
    std::lock_guard lock(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

constexpr const char* kUsage =
    "usage: devserver-sim --config FILE [--duration SECONDS] [--netns PATH] [--no-commands]\n"
    "       devserver-sim --make-bus-key FILE\n"
    "       devserver-sim --help\n";

// Exits with 2, the same code as a refused configuration.
int Usage(const char* why) {
    std::fprintf(stderr, "devserver-sim: %s\n%s", why, kUsage);
    return 2;
}

int Help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "Runs the simulated device servers of a configuration file (see sim/README.md and\n"
        "sim/examples) until the duration ends (default 600 s), SIGTERM or Ctrl-C, or a line \"quit\".\n"
        "\n"
        "  --config FILE         the servers to run\n"
        "  --duration SECONDS    stop after this long (1 to 86400)\n"
        "  --netns PATH          run in that network namespace (the servers' side of tools/netsandbox)\n"
        "  --no-commands         take no commands on standard input\n"
        "  --make-bus-key FILE   write a new bus key file (mode 0600) and end\n",
        stdout);
    return 0;
}

// Closes a raw descriptor when it goes out of scope; a negative value, as from a failed open, is
// not closed, and copying is barred so each descriptor is closed once.
class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// setns moves only the calling thread; main calls this before Simulator::Start, so the threads and
// sockets created later belong to that namespace. The namespace descriptor can be closed once
// setns is done.
bool EnterNetworkNamespace(const std::string& path, std::string& error) {
    const FdCloser fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (setns(fd.get(), CLONE_NEWNET) != 0) {
        error = "setns " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Splits what standard input delivers into command lines; a line longer than kMaxCommandLine is dropped
// whole.
class LineReader {
  public:
    // Returns the complete lines in `chunk` (and before it).
    std::vector<std::string> Feed(std::string_view chunk) {
        // For example, feeding "ab\ncd" returns {"ab"} and keeps "cd" until a later newline or
        // Flush.
        std::vector<std::string> lines;
        for (const char c : chunk) {
            if (c == '\n') {
                if (overlong_) {
                    Print("error: command line longer than " + std::to_string(kMaxCommandLine) +
                          " bytes ignored");
                } else {
                    lines.push_back(partial_);
                }
                partial_.clear();
                overlong_ = false;
            } else if (partial_.size() < kMaxCommandLine) {
                partial_ += c;
            } else {
                overlong_ = true;
            }
        }
        return lines;
    }
    // The last line when input ends without a newline.
    std::vector<std::string> Flush() { return Feed("\n"); }

  private:
    std::string partial_;
    bool overlong_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::string config_path;
    std::string netns;
    unsigned duration_s = kDefaultDurationS;
    bool read_commands = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that takes a value but comes last falls through to the unexpected-argument
        // error.
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            return Help();
        }
        if (arg == "--config" && has_value) {
            config_path = argv[++i];
        } else if (arg == "--netns" && has_value) {
            netns = argv[++i];
        } else if (arg == "--duration" && has_value) {
            const std::string_view v = argv[++i];
            // The whole value must be a number in 1..86400; text after the digits, 0 or anything
            // larger is refused.
            const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), duration_s);
            if (ec != std::errc{} || ptr != v.data() + v.size() || duration_s == 0 ||
                duration_s > kMaxDurationS) {
                return Usage("--duration takes 1 to 86400 seconds");
            }
        } else if (arg == "--make-bus-key" && has_value && argc == 3) {
            std::string error;
            if (!sim::WriteNewBusKeyFile(argv[++i], error)) {
                std::fprintf(stderr, "devserver-sim: %s\n", error.c_str());
                return 1;
            }
            return 0;
        } else if (arg == "--no-commands") {
            read_commands = false;
        } else {
            return Usage(("unexpected argument '" + std::string(arg) + "'").c_str());
        }
    }
    if (config_path.empty()) {
        return Usage("--config FILE is required");
    }

    sim::SimConfig config;
    std::vector<std::string> errors;
    // Each configuration error is printed on its own line before the program exits with 2.
    if (!sim::LoadConfigFile(config_path, config, errors)) {
        for (const auto& e : errors) {
            std::fprintf(stderr, "%s\n", e.c_str());
        }
        std::fprintf(stderr, "devserver-sim: configuration refused\n");
        return 2;
    }
    std::string error;
    // Entered before the signal setup and Start, so every thread and socket the simulator creates
    // is in the namespace.
    if (!netns.empty() && !EnterNetworkNamespace(netns, error)) {
        std::fprintf(stderr, "devserver-sim: %s\n", error.c_str());
        return 1;
    }

    // Signals arrive on a descriptor that the main loop waits on; blocked before any thread starts, so every
    // thread inherits the mask and none is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked in this thread before Start, so the mask holds in every thread the simulator
    // creates.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const FdCloser sigfd(signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (sigfd.get() < 0) {
        std::fprintf(stderr, "devserver-sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    sim::Simulator simulator(config);
    // Set before Start, so events from server startup are printed too.
    simulator.GetJournal().SetListener([](const sim::JournalEntry& e) { Print("event " + e.ToString()); });
    if (!simulator.Start(error)) {
        std::fprintf(stderr, "devserver-sim: %s\n", error.c_str());
        return 1;
    }
    for (const auto& place : simulator.Places()) {
        const sim::ServerConfig& s = *simulator.Config().Find(place.label);
        Print("server " + s.label + " " + sim::FormatIpv4(s.address) + " on " + place.interface + " mac " +
              sim::FormatMac(s.mac) + " name " + s.name + " configd_type " + std::to_string(s.configdType) +
              " fault " + sim::Describe(s.faults));
        // Which servers refuse every bus handshake is the first thing a failed connection is checked against.
        Print("bus " + s.label + " port " + std::to_string(s.busPort) + " version " +
              std::to_string(s.busVersion) + " device-master " + (s.deviceMaster ? "on" : "off") +
              " devices " + std::to_string(s.devices.size()) +
              (s.busKeyFile.empty() ? " key none: every handshake is refused (set bus_key_file)"
                                    : " key " + s.busKeyFile) +
              " busfault " + sim::Describe(s.busFaults));
    }
    Print("ready " + std::to_string(config.servers.size()) + " servers, for at most " +
          std::to_string(duration_s) + " s");

    // The run ends at this time even while commands keep arriving.
    const std::uint64_t deadline = runtime::NowMs() + std::uint64_t{duration_s} * 1000;
    LineReader reader;
    bool stdin_open = read_commands;
    std::string reason;
    while (reason.empty()) {
        const std::uint64_t now = runtime::NowMs();
        if (now >= deadline) {
            reason = "duration passed";
            break;
        }
        if (!simulator.Running()) {
            reason = "the server loop ended";
            break;
        }
        // Rebuilt on each pass because standard input drops out of the set once it has ended.
        std::vector<pollfd> fds = {{sigfd.get(), POLLIN, 0}};
        if (stdin_open) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        }
        // Waits are cut to a second so that a server loop that died is noticed.
        const auto wait = static_cast<std::int64_t>(std::min<std::uint64_t>(deadline - now, 1000));
        // On a timeout or failed wait, the loop checks the deadline and the server loop again.
        if (runtime::WaitFds(fds, wait) != runtime::WaitResult::Ready) {
            continue;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            // A short read leaves the reason empty, and the loop goes on.
            if (read(sigfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                reason = info.ssi_signo == SIGINT ? "signal SIGINT" : "signal SIGTERM";
            }
        }
        if (stdin_open && fds.size() > 1 && fds[1].revents != 0) {
            char chunk[1024];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            std::vector<std::string> lines;
            if (n > 0) {
                lines = reader.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                lines = reader.Flush();
                stdin_open = false;
            }
            for (const auto& line : lines) {
                const auto outcome = sim::RunCommand(simulator, line);
                for (const auto& out : outcome.lines) {
                    Print(out);
                }
                // Lines after "quit" in the same chunk are not run.
                if (outcome.quit) {
                    reason = "quit";
                    break;
                }
            }
            // A "quit" in the last lines keeps its own reason.
            if (!stdin_open && reason.empty()) {
                reason = "end of input";
            }
        }
    }
    // The listener is still set while the simulator stops, so events raised during shutdown are
    // printed.
    simulator.Stop();
    simulator.GetJournal().SetListener(nullptr);
    Print("stopped: " + reason);
    // Exits with 1 only when the server loop ended without being told to stop.
    return reason == "the server loop ended" ? 1 : 0;
}
