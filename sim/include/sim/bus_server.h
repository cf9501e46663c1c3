#pragma once
// The servers' side of the bus connection (TCP port 20005): one listening socket per server address, any
// number of host connections each, the handshake, the devices' attach messages, claims, releases, locks,
// requests to use and device masters, served by one loop on a thread of its own. What the server does where
// the hosts' side leaves it open is told in sim/README.md ("The bus connection"); both hosts follow it.
//
// Calls may come from any thread. Everything a connection receives and everything the server sends on it
// (past the handshake) goes into the simulator's journal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/config.h"
#include "sim/journal.h"
#include "sim/usb_function.h"

namespace sim {

struct ServerPlace;

enum class BusConnectionState {
    Handshake,  // the handshake is under way
    Open,       // past the handshake: messages flow
    Silent,     // a silence fault struck: what arrives is dropped and nothing is sent
};
const char* BusConnectionStateName(BusConnectionState state);

struct BusConnectionInfo {
    std::uint64_t id = 0;  // the number journal entries carry
    Endpoint peer;
    BusConnectionState state = BusConnectionState::Handshake;
    std::string hostName;      // from the handshake; empty before
    std::uint8_t version = 0;  // 5 or 3 once the handshake has passed the hello
    std::uint64_t keepAlives = 0;
    std::optional<std::uint64_t> lastKeepAliveMs;  // on the runtime clock
};

struct BusDeviceInfo {
    std::string label;
    std::uint8_t number = 0;
    bool plugged = false;
    std::uint64_t holder = 0;  // the connection that holds it; 0 when it is free
    std::string holderName;
    std::uint8_t lockType = 0;     // as USB_IN_LOCK_STATUS reports it: the highest type of its live locks
    std::uint8_t lockCounter = 0;  // the number of its live locks
    std::uint64_t master = 0;      // the connection that is its device master; 0 when none
};

class BusServer {
  public:
    BusServer(const SimConfig& config, Journal& journal);
    ~BusServer();  // stops
    BusServer(const BusServer&) = delete;
    BusServer& operator=(const BusServer&) = delete;

    // Reads each server's key file and listens on its address and bus port, in the calling thread's network
    // namespace; then starts the loop. False with the reason when a key file cannot be read or a port cannot
    // be bound.
    bool Start(const std::vector<ServerPlace>& places, std::string& error);
    // Closes every connection and listening socket and ends the loop. Idempotent.
    void Stop();

    // Hot-plug and removal: every connected host gets the attach or removal message. `device` is the
    // device's NAME or its number.
    bool Plug(std::string_view server, std::string_view device, std::string& error);
    bool Unplug(std::string_view server, std::string_view device, std::string& error);

    bool SetFaults(std::string_view server, const BusFaults& faults, std::string& error);
    std::optional<BusFaults> Faults(std::string_view server) const;

    // Puts these bytes as they are on every connection of the server that is past its handshake.
    bool SendRaw(std::string_view server, std::span<const std::uint8_t> bytes, std::string& error);
    // Closes every connection of the server, as a server that restarts would.
    bool DropConnections(std::string_view server, std::string& error);
    // The server restarts: its connections are closed and nothing listens on its bus port until `untilMs` on
    // the runtime clock; then it listens on `address` (journaled as BusListening).
    bool Restart(std::string_view server, const Ipv4& address, std::uint64_t untilMs, std::string& error);

    std::vector<BusConnectionInfo> Connections(std::string_view server) const;
    std::vector<BusDeviceInfo> Devices(std::string_view server) const;

    // Queues a report for the interrupt IN endpoint of a device of function "interrupt"; a transfer waiting
    // there is answered with it at once.
    bool QueueReport(std::string_view server, std::string_view device, std::span<const std::uint8_t> report,
                     std::string& error);
    // Bytes a device of function "scanner" sends as its answer to the next page command, instead of a page of
    // its own (a scanner whose header lies, or whose picture stops); fed while that answer is being read,
    // they continue it.
    bool FeedScannerPage(std::string_view server, std::string_view device,
                         std::span<const std::uint8_t> bytes, std::string& error);
    // How slowly a device of function "scanner" sends its own pages from its next page on (a trickle that is
    // never silent for long, yet never ends a page in any time a user waits).
    bool SetScannerTrickle(std::string_view server, std::string_view device, const ScannerTrickle& trickle,
                           std::string& error);
    // What the simulated USB function of a device did and holds; none for function "none" or no such device.
    std::optional<UsbFunctionState> UsbState(std::string_view server, std::string_view device) const;
    // The same without the bytes the function keeps (a printer's `printed` stays empty). UsbState copies
    // them, up to kMaxPrintedKept, under the lock the serving loop takes for every message: a test that polls
    // how much was printed while a job flows asks here, or its looks starve the transfers it waits for.
    std::optional<UsbFunctionState> UsbCounts(std::string_view server, std::string_view device) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Writes a new key file of two random 16-byte values (mode 0600; an existing file is never replaced), for a
// demo whose hosts and servers read the same file.
bool WriteNewBusKeyFile(const std::string& path, std::string& error);

}  // namespace sim
