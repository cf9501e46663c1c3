#pragma once
// The servers' side of the configuration protocol: requests on UDP port 7443 (handed over by the discovery
// loop, which owns that socket) and on TCP port 7305 of each server address (served by a loop on a thread of
// its own), the login with its session, the settings blocks each server holds, and the fault switches of the
// answers. What the server does where the clients leave it open is told in sim/README.md ("The configuration
// protocol"); both clients follow it.
//
// Calls may come from any thread. The journal gets every request and answer, with the login name, the
// password and every wireless block left out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/config.h"
#include "sim/config.h"
#include "sim/config_side.h"
#include "sim/journal.h"

namespace sim {

struct ServerPlace;

// The settings blocks a server holds, each at its whole size.
enum class SettingsBlock { General, TcpIp, Services, Wireless };
const char* SettingsBlockName(SettingsBlock block);
std::size_t SettingsBlockSize(SettingsBlock block);
// The block a server starts with, made from its configuration.
std::vector<std::uint8_t> InitialSettingsBlock(const ServerConfig& server, SettingsBlock block);

class ConfigService {
  public:
    // Told when a server begins a restart: its label, the address and name it comes back with and when, on
    // the runtime clock. Called with the service's lock held; it must not call back into the service.
    using RestartHook = std::function<void(std::string_view server, const Ipv4& address,
                                           const std::string& name, std::uint64_t untilMs)>;

    ConfigService(const SimConfig& config, Journal& journal, RestartHook onRestart = {});
    ~ConfigService();  // stops
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    // Listens on TCP port 7305 of each server address (unless its switches refuse) and starts the loop, in
    // the calling thread's network namespace. `udpSocket` is the discovery socket (0.0.0.0:7443 with packet
    // info), through which UDP answers leave; it must stay open until Stop. False with the reason when a port
    // cannot be bound or it runs already.
    bool Start(const std::vector<ServerPlace>& places, const std::map<int, std::set<Ipv4>>& subnetBroadcasts,
               int udpSocket, std::string& error);
    // Closes every connection and listening socket and ends the loop; answers still waiting out a delay are
    // dropped. Idempotent.
    void Stop();

    // A datagram that arrived on UDP port 7443 and is not a probe: true when it is a configuration request,
    // which is then journaled and answered here; false leaves it to the caller.
    bool HandleDatagram(std::span<const std::uint8_t> bytes, std::size_t length, const Endpoint& from,
                        int ifindex, const Ipv4& destination);

    bool SetFaults(std::string_view server, const ConfigFaults& faults, std::string& error);
    std::optional<ConfigFaults> Faults(std::string_view server) const;

    // The bytes the server holds (whole block), and a replacement for them (whole block, or a first part).
    std::optional<std::vector<std::uint8_t>> Block(std::string_view server, SettingsBlock block) const;
    bool SetBlock(std::string_view server, SettingsBlock block, std::span<const std::uint8_t> bytes,
                  std::string& error);

    // A server restarts after new settings (see sim/README.md): true while it is silent, on the runtime
    // clock.
    bool Restarting(std::string_view server) const;
    // The name the server answers probes with: the one of its configuration, or, once it restarted after new
    // general settings, the one they carry.
    std::string AnsweringName(std::string_view server) const;
    // The address it answers probes on and names in its replies: the one of its configuration, or, once it
    // restarted after a TCP/IP block with a static address, that address (which must be on the same
    // interface of the servers' side: the sandbox gives each link ten server addresses). Its configuration
    // port listens there too once the restart is over, and so does its bus (see RestartHook).
    Ipv4 AnsweringAddress(std::string_view server) const;
    // The server's record as it answers a probe or announces itself, with `tag`: its configuration's record
    // under the name and the address it answers with.
    protocol::DiscoveryReply AnsweringRecord(std::string_view server, std::string_view tag) const;

    // The sender MAC of the login that holds the server's login session, if one does.
    std::optional<protocol::MacAddress> LoginHolder(std::string_view server) const;
    bool EndLoginSession(std::string_view server, std::string& error);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
