#pragma once
// Test settings of the kernel stand-ins: each holds while its object lives and restores what was there
// before.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "iokit/semaphore.h"

namespace iokit::testing {

// Delivers one kernel event of the network class and IPv4 subclass (KEV_INET_NEW_ADDR and kin) with the
// IPv4 address `address` (network byte order) to every open kernel-event socket whose filter passes it, as if
// the system had reported it. Answers how many sockets it reached.
int InjectNetworkEvent(std::uint32_t event_code, in_addr_t address);

// How many threads wait on `semaphore` now (-1: no such semaphore).
int SemaphoreWaiters(semaphore_t semaphore);

struct FixtureAddress {
    std::string address;  // IPv4 or IPv6 text
    std::string netmask;  // in the same family
};
struct FixtureInterface {
    std::string name;
    std::vector<FixtureAddress> addresses;
};

// Replaces this computer's interfaces, in ifnet_list_get and the lists under it, with `interfaces`. Sockets
// are not affected.
class ScopedInterfaces {
  public:
    explicit ScopedInterfaces(std::vector<FixtureInterface> interfaces);
    ~ScopedInterfaces();
    ScopedInterfaces(const ScopedInterfaces&) = delete;
    ScopedInterfaces& operator=(const ScopedInterfaces&) = delete;

  private:
    std::optional<std::vector<FixtureInterface>> previous_;
};

// Sets one setting (see iokit/settings.h) over whatever the file says.
class ScopedSetting {
  public:
    ScopedSetting(std::string name, std::string value);
    ~ScopedSetting();
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Runs `pause` on a printer output's writing thread each time it is about to hand a transfer to the printer's
// pipe, as a writer the system held back just there would wait.
class ScopedPrinterHandOverPause {
  public:
    explicit ScopedPrinterHandOverPause(std::function<void()> pause);
    ~ScopedPrinterHandOverPause();
    ScopedPrinterHandOverPause(const ScopedPrinterHandOverPause&) = delete;
    ScopedPrinterHandOverPause& operator=(const ScopedPrinterHandOverPause&) = delete;

  private:
    std::function<void()> previous_;
};

}  // namespace iokit::testing
