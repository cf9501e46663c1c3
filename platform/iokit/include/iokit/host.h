#pragma once
// The kernel host: the process that stands in for the kernel. It makes the driver's controller object, runs
// it until told to stop, stops it in order, and checks that the driver left no kernel thread and no socket
// behind.
//
// Load: the controller is made by the factory, init(properties), attached to the host's provider service and
// started. Unload: stop(provider), detach, the host's reference released (free runs when the driver holds no
// other), then the kernel threads get `thread_grace_ms` on the runtime clock to end. Threads still running
// then are reported by name and asked to end (iokit::TerminateAllKernelThreads).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "iokit/IOService.h"

namespace iokit {

struct HostOptions {
    // Makes the controller with one reference (for instance OSTypeAlloc of the driver's class).
    std::function<IOService*()> create;
    // Properties handed to init; may be empty.
    std::vector<std::pair<std::string, PropertyValue>> properties;
    // How long the kernel threads may take to end after the controller is freed.
    std::int64_t thread_grace_ms = 10'000;
};

struct UnloadReport {
    std::vector<std::string> threads_left;  // names of kernel threads still running
    int sockets_left = 0;                   // sockets the driver did not close
    bool clean() const { return threads_left.empty() && sockets_left == 0; }
};

class KernelHost {
  public:
    explicit KernelHost(HostOptions options);
    // Unloads the controller if it is still loaded.
    ~KernelHost();
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

    // init, attach, start; false (and nothing left loaded) when a step fails.
    bool Load();
    bool Loaded() const;
    // The controller while loaded, else nullptr.
    IOService* Controller() const;
    IOService* Provider() const;
    UnloadReport Unload();

  private:
    HostOptions options_;
    OSRef<IOService> provider_;
    OSRef<IOService> controller_;
    bool started_ = false;
};

// The host program's main: loads, prints "loaded <class name>" on standard output, runs until SIGTERM,
// SIGINT or a line "quit" on standard input, unloads, prints "unloaded clean" or what was left behind, and
// answers the exit code: 0 clean, 1 the load failed, 2 something was left behind.
int RunKernelHost(HostOptions options);

}  // namespace iokit
