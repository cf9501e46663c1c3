/*
 * Hosts one driver controller in user space and runs the process around it until told to stop.
 * KernelHost creates a root service named IOResources and builds the controller with the options'
 * factory. Load then initializes it with the option properties, attaches it and starts it. Unload
 * stops and detaches it, then reports kernel threads and sockets still alive. RunKernelHost first
 * blocks the stop signals and starts the media and audio layers. It then loads the driver and
 * serves user clients until a signal or "quit". Teardown runs in reverse order. The exit code is 0
 * for a clean unload, 1 for a failed start and 2 for leftovers.
 */
#include "iokit/host.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "iokit/audio.h"
#include "iokit/kernel.h"
#include "iokit/kpi_socket.h"
#include "iokit/media.h"
#include "iokit/user_client_server.h"
#include "runtime/trace.h"

namespace iokit {

KernelHost::KernelHost(HostOptions options) : options_(std::move(options)) {}

// A host destroyed while loaded stops its driver first; the report is discarded.
KernelHost::~KernelHost() {
    if (started_) {
        Unload();
    }
}

bool KernelHost::Load() {
    // A second Load on a loaded host is refused, as is a host without a factory.
    if (started_ || !options_.create) {
        return false;
    }
    // The root provider is created on every attempt and kept even when the load fails below.
    provider_ = OSRef<IOService>(OSTypeAlloc(IOService));
    provider_->init(nullptr);
    provider_->setName("IOResources");

    OSRef<IOService> controller(options_.create());
    if (!controller) {
        DebugLog("kernel host: the factory made no controller");
        return false;
    }
    OSRef<OSDictionary> properties(
        OSDictionary::withCapacity(static_cast<unsigned>(options_.properties.size())));
    for (const auto& [key, value] : options_.properties) {
        properties->setValue(key.c_str(), value);
    }
    if (!controller->init(properties.get())) {
        DebugPrint("kernel host: %s init failed", controller->getName());
        return false;
    }
    if (!controller->attach(provider_.get())) {
        DebugPrint("kernel host: %s cannot attach", controller->getName());
        return false;
    }
    if (!controller->start(provider_.get())) {
        DebugPrint("kernel host: %s start failed", controller->getName());
        // Undoes the attach so that a failed start leaves the provider without a child.
        controller->detach(provider_.get());
        return false;
    }
    controller_ = std::move(controller);
    started_ = true;
    return true;
}

bool KernelHost::Loaded() const {
    return started_;
}

IOService* KernelHost::Controller() const {
    // Callers get nullptr unless a load succeeded and no unload has happened since.
    return started_ ? controller_.get() : nullptr;
}

IOService* KernelHost::Provider() const {
    return provider_.get();
}

UnloadReport KernelHost::Unload() {
    UnloadReport report;
    if (started_) {
        // Cleared before stop so that a second Unload (for example from the destructor) does not
        // stop the controller twice. Thread and socket checks still run even when nothing was
        // loaded.
        started_ = false;
        controller_->stop(provider_.get());
        controller_->detach(provider_.get());
        controller_.reset();
    }
    report.threads_left = JoinAllKernelThreads(options_.thread_grace_ms);
    if (!report.threads_left.empty()) {
        for (const std::string& name : report.threads_left) {
            DebugPrint("kernel host: kernel thread %s is still running after the driver stopped",
                       name.c_str());
        }
        // Threads asked to end are woken out of every wait: a well-formed one ends at once.
        TerminateAllKernelThreads();
        // The second wait is bounded by the grace period but at most one second: a grace of 5000
        // ms waits 1000, a grace of 200 waits 200. Its result is dropped, so `threads_left` names
        // the threads that outlived the first grace period.
        JoinAllKernelThreads(std::min<std::int64_t>(options_.thread_grace_ms, 1000));
    }
    report.sockets_left = OpenSocketCount();
    if (report.sockets_left != 0) {
        DebugPrint("kernel host: %d sockets are still open after the driver stopped", report.sockets_left);
    }
    return report;
}

namespace {

// Waits for SIGTERM, SIGINT or a line "quit" on standard input. The signals are blocked in every thread (the
// mask is set before any kernel thread starts) and taken here through a signalfd.
void WaitForStop(int signal_fd) {
    bool stdin_open = true;
    std::string pending;
    for (;;) {
        // A negative descriptor makes poll ignore that entry, so once stdin is closed only the
        // signal descriptor is watched.
        std::array<pollfd, 2> fds{{{signal_fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any poll failure other than an interrupt ends the wait, and the host then shuts
            // down.
            return;
        }
        if (fds[0].revents != 0) {
            // The pending signal is not read; returning is enough to begin shutdown.
            return;
        }
        if (fds[1].revents != 0) {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // An empty read means end of input, and a failed read is treated the same way.
            if (n <= 0) {
                stdin_open = false;  // no console: only a signal stops the host
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Trailing carriage returns and spaces are trimmed, so "quit \r\n" matches;
                // leading spaces are not, so " quit" does not.
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
                    line.pop_back();
                }
                if (line == "quit") {
                    return;
                }
            }
            // A partial line kept past 4096 bytes without a newline is thrown away to bound
            // memory.
            if (pending.size() > 4096) {
                pending.clear();
            }
        }
    }
}

}  // namespace

int RunKernelHost(HostOptions options) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // The mask must be set before any other thread exists, because threads inherit it; otherwise a
    // signal could go to a thread that is not watching.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::fprintf(stderr, "kernel host: cannot watch for stop signals\n");
        return 1;
    }

    // The disks of mass-storage devices that the driver connects are published as they come.
    StartMediaLayer();
    // So are the audio outputs of the USB audio devices it connects.
    StartAudioLayer();
    // The layers are started before Load so that devices registered while the driver starts are
    // already seen.
    KernelHost host(std::move(options));
    if (!host.Load()) {
        StopAudioLayer();
        StopMediaLayer();
        std::printf("load failed\n");
        std::fflush(stdout);
        ::close(signal_fd);
        return 1;
    }
    std::printf("loaded %s\n", host.Controller()->getMetaClass()->getClassName());
    std::fflush(stdout);

    // Client programs reach the driver's user clients through the local socket while the driver is loaded.
    UserClientServer userClients{UserClientServerOptions()};
    std::string problem;
    // A failed user-client server is reported but is not fatal; the driver keeps running without
    // clients.
    if (!userClients.Start(problem)) {
        std::fprintf(stderr, "kernel host: no user clients: %s\n", problem.c_str());
    }

    WaitForStop(signal_fd);
    ::close(signal_fd);
    // Clients and layers are stopped before the unload, so no request or publication reaches a
    // controller that is being stopped.
    userClients.Stop();
    StopAudioLayer();
    StopMediaLayer();

    const UnloadReport report = host.Unload();
    if (report.clean()) {
        std::printf("unloaded clean\n");
        std::fflush(stdout);
        return 0;
    }
    for (const std::string& name : report.threads_left) {
        std::printf("thread left behind: %s\n", name.c_str());
    }
    if (report.sockets_left != 0) {
        std::printf("sockets left open: %d\n", report.sockets_left);
    }
    std::fflush(stdout);
    // Exit code 2 tells the caller that the driver unloaded but left threads or sockets behind.
    return 2;
}

}  // namespace iokit
