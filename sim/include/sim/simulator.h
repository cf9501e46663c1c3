#pragma once
// The simulated device servers of one network namespace: one server object per configured server, served by
// one socket loop on a thread of its own. Start() opens the sockets in the network namespace of the thread
// that calls it; commands may come from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus_server.h"
#include "sim/config.h"
#include "sim/config_service.h"
#include "sim/journal.h"
#include "sim/web_page.h"

namespace sim {

// Where Start() found a server's address.
struct ServerPlace {
    std::string label;
    Ipv4 address{};
    std::string interface;
    int ifindex = 0;
};

class Simulator {
  public:
    explicit Simulator(SimConfig config);
    ~Simulator();  // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Finds each server's address on an interface of the calling thread's namespace, opens the discovery
    // socket (UDP 0.0.0.0:7443) and each server's bus port, and starts the loops. False with the reason when
    // an address is on no interface, a port cannot be bound, a bus key file cannot be read or it is running
    // already.
    bool Start(std::string& error);
    // Ends the loop and closes the sockets; replies still waiting out a delay are dropped. Idempotent.
    void Stop();
    bool Running() const;

    std::vector<ServerPlace> Places() const;
    const SimConfig& Config() const;
    Journal& GetJournal();
    // The bus connection side (TCP port 20005): devices, hot-plug, bus faults, connections.
    BusServer& Bus();
    // The configuration protocol (UDP 7443, TCP 7305): settings blocks, login sessions, fault switches.
    ConfigService& ConfigSide();

    // Broadcasts the server's record tagged "QANNOU" to 255.255.255.255:7443 from its own address, out of its
    // interface: `length` 173 is the full record; shorter cuts it, longer pads it with zero bytes (1 to
    // 4096).
    bool Announce(std::string_view server, std::size_t length, std::string& error);
    // Broadcasts a "QBOOTUP" notice carrying the server name (see kBootUpLength).
    bool BootUp(std::string_view server, std::string& error);

    bool SetFaults(std::string_view server, const ReplyFaults& faults, std::string& error);
    std::optional<ReplyFaults> Faults(std::string_view server) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
