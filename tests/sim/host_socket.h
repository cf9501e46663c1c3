#pragma once
// The host side of the sandbox as a test sees it: UDP sockets on adapter h0 or h1, and the simulator started
// on the servers' side.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/discovery.h"
#include "sim/simulator.h"

namespace sim_test {

using namespace std::chrono_literals;

struct Datagram {
    std::vector<std::uint8_t> bytes;
    sim::Endpoint from;
};

// A UDP socket bound with SO_BINDTODEVICE to one host adapter and INADDR_ANY:port (0: an ephemeral port), so
// that its broadcasts leave by that adapter and it receives what arrives there.
class HostSocket {
  public:
    static std::unique_ptr<HostSocket> Open(const std::string& adapter, std::uint16_t port,
                                            std::string& error);
    ~HostSocket();
    HostSocket(const HostSocket&) = delete;
    HostSocket& operator=(const HostSocket&) = delete;

    std::uint16_t Port() const { return port_; }
    bool SendTo(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> bytes);
    // The next datagram. `bound` is wall-clock time and only ends a wait that would otherwise hang.
    std::optional<Datagram> Receive(std::chrono::milliseconds bound = 10s);
    // What is queued now, without waiting.
    std::vector<Datagram> Drain();

  private:
    explicit HostSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_;
    std::uint16_t port_;
    std::vector<Datagram> queued_;
};

// A TCP connection of plain calls from adapter h0's address to `port` of a server address (by default its
// configuration port).
class HostTcp {
  public:
    explicit HostTcp(const std::string& server, std::uint16_t port = protocol::kConfigTcpPort);
    ~HostTcp();
    HostTcp(const HostTcp&) = delete;
    HostTcp& operator=(const HostTcp&) = delete;

    // The errno of a failed connect (ECONNREFUSED: nothing listens there), 0 when connected.
    int error() const { return error_; }
    bool Send(std::span<const std::uint8_t> bytes);
    // Exactly `n` bytes, or what came before the peer closed or the bound ran out (a bound for a test that
    // fails, not a timing).
    std::vector<std::uint8_t> Read(std::size_t n, std::chrono::milliseconds bound = 10s);
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    int error_ = 0;
    bool closed_ = false;
};

// A probe as adapter `index` of the sandbox (0: h0, 1: h1) sends it, with that adapter's MAC.
std::vector<std::uint8_t> ProbeFrom(int index);

// Runs a Simulator on the servers' side of the sandbox: Start() opens its sockets there.
class PeerSimulator {
  public:
    explicit PeerSimulator(sim::SimConfig config) : simulator_(std::move(config)) {}
    bool Start(std::string& error);
    sim::Simulator& operator*() { return simulator_; }
    sim::Simulator* operator->() { return &simulator_; }

  private:
    sim::Simulator simulator_;
};

sim::SimConfig ParseOrDie(const std::string& text);

// Sends a datagram that is not a probe from `socket` to the servers' side of its link and waits until the
// simulator journaled it. The simulator handles datagrams in order, so by then it has handled everything that
// the socket sent before. Returns the seq of its journal entry.
std::optional<std::uint64_t> Barrier(sim::Simulator& simulator, HostSocket& socket,
                                     const std::string& peer_ip);

}  // namespace sim_test
