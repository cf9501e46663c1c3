#pragma once
// What the benchmarks stand on, inside the network sandbox: simulated device servers on the servers' side,
// each with a bulk loopback device, and the driver loaded in its kernel host on the host side, with each
// server's bus built, its device claimed, registered with the system and opened by a USB client; and a plain
// TCP peer at a server's address on the same link, the baseline the bus is measured against.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "iokit/usb_client.h"

namespace iokit {
class KernelHost;
namespace testing {
class ScopedSetting;
}
}  // namespace iokit
namespace sim {
class Simulator;
}
class TcpBus;

namespace bench {

// Makes sure the program runs inside tools/netsandbox: outside, it executes itself again through
// `sandboxTool` with the same arguments (and does not come back unless that failed); inside, it answers
// true. False when it cannot get in (the reason is printed); never runs anything outside.
bool EnsureNetworkSandbox(int argc, char** argv, const char* sandboxTool);

// One simulated server with a loopback device (device number 1, bulk OUT 1 and bulk IN 0x81).
struct LoopbackServer {
    std::string name;     // its section name, e.g. "alpha"
    std::string address;  // on the first link of the sandbox, 10.77.0.10 to .19
    std::string mac;
    std::string model;  // the model it announces; it decides the bus's piece size
    std::uint16_t product = 0;
    // A second device (number 2, product + 0x100) of function "interrupt" with its interrupt IN 0x81.
    bool interruptDevice = false;
    // A third device (number 3, product + 0x200, serial "P-" and the name): a printer.
    bool printerDevice = false;
};

struct ClaimedLoopback {
    LoopbackServer server;
    std::uint32_t bulkOutPiece = 0;  // the bus's piece sizes, as the driver chose them
    std::uint32_t bulkInPiece = 0;
    std::unique_ptr<iokit::UsbClient> client;
    std::unique_ptr<iokit::UsbClient> interruptClient;  // when the server has the interrupt device
    // When the server has the printer: registered with the system (and not held open), its IDs and the
    // number of its bulk OUT endpoint.
    bool printer = false;
    std::uint16_t printerProduct = 0;
    std::string printerSerial;
    std::uint8_t printerOut = 0;
};

// CPU time of this process split by side of the sandbox: the threads that entered the servers' side (the
// simulator and the TCP peer) and everything else (the driver, the family, the clients and the benchmark
// itself, with the threads that have ended). Nanoseconds.
struct CpuSplit {
    std::uint64_t hostNs = 0;
    std::uint64_t serverNs = 0;
};
CpuSplit ReadCpuSplit();

class BusRig {
  public:
    BusRig();
    ~BusRig();
    BusRig(const BusRig&) = delete;
    BusRig& operator=(const BusRig&) = delete;

    // Starts the servers and the driver and claims each server's device; false with the reason when a step
    // fails or does not happen within its bound.
    bool Start(const std::vector<LoopbackServer>& servers, std::string& error);
    std::vector<ClaimedLoopback>& Devices() { return devices_; }
    // The bytes the printer of `server` received so far.
    std::uint64_t PrintedTotal(const std::string& server) const;
    // Queues `count` reports of `size` bytes on the interrupt device of `server`.
    bool QueueReports(const std::string& server, int count, std::size_t size, std::string& error);
    // Closes the clients, unloads the driver and stops the servers. False (with what was left behind in
    // `report`) when the driver did not end cleanly.
    bool Stop(std::string& report);

  private:
    bool WriteKeyFile(std::string& error);
    bool Claim(const LoopbackServer& server, std::string& error);
    bool ClaimDevice(TcpBus& bus, int devNO, std::uint16_t product, const std::string& where,
                     std::unique_ptr<iokit::UsbClient>& client, std::string& error);

    std::string keyDir_;
    std::string keyPath_;
    std::vector<std::unique_ptr<iokit::testing::ScopedSetting>> settings_;
    std::unique_ptr<sim::Simulator> sim_;
    std::unique_ptr<iokit::KernelHost> host_;
    std::vector<ClaimedLoopback> devices_;
    bool stopped_ = true;
};

// How a TCP baseline is written. The plain form is what the benchmark's baselines did before: TCP_NODELAY
// and reads that the kernel completes whole (MSG_WAITALL), woken for every batch of segments that arrives.
// The tuned form does what the bus's own ends do and what else measured faster here (bench/README.md says
// what each gave); neither is faster everywhere, so both are measured and the bus is judged against the
// faster.
struct TcpTuning {
    // The client's reads of a known size wait with a receive low-water mark of that size (at most
    // `lowWaterChunk`), so that the kernel wakes the reader once, when all of it is there, as the bus's host
    // reader does; reads of up to `smallRead` bytes (an answer's head) are one blocking receive.
    bool lowWater = false;
    std::size_t lowWaterChunk = 0;
    std::size_t smallRead = 0;
    // The peer's reads wait with the mark too (the simulator's do not).
    bool peerLowWater = true;
    // SO_SNDBUF and SO_RCVBUF of the peer's and the client's sockets; 0 keeps the kernel's (autotuned).
    // The simulator's bus socket has a 1 MiB send buffer.
    int peerSendBuffer = 0;
    int clientSendBuffer = 0;
    int receiveBuffer = 0;
    // The peer waits in its receive rather than in a poll before every message (its stop shuts the
    // connection down to wake it).
    bool peerBlocks = false;
    // An IN answer's head and data are taken by one receive, as the client knows what it asked for.
    bool oneReceivePerAnswer = false;
    // A read waits with the mark only for what has not come yet: it first takes what is there without
    // waiting, unless the last read left the socket empty (as the bus's host reader does).
    bool takeWhatHasCome = false;

    static TcpTuning Untuned() { return {}; }
    static TcpTuning Tuned();
};

// What a connection's reads know of its socket between them.
struct ReadState {
    int mark = 1;          // the receive low-water mark now
    bool drained = false;  // the last read took fewer bytes than it asked: nothing more was there
};

// The TCP congestion control that new connections get on the host's side and on the servers' side of the
// sandbox (each network namespace has its own default); "unknown" where it cannot be read.
struct CongestionControl {
    std::string hostSide;
    std::string serversSide;
};
CongestionControl ReadCongestionControl();

// A TCP peer on the servers' side at `address`:`port`, one connection at a time. It speaks a small protocol
// shaped like the bus's transfer messages, so that both paths move the same bytes in the same directions:
//   'O' LE32 n, n bytes   -> stored at the end of its store; answers 8 bytes (n in bytes 4-7)
//   'I' LE32 n            -> answers 8 bytes (the count m in bytes 4-7) and the m oldest stored bytes
//   'P' 9 bytes, LE16 m   -> a ping of 12 bytes; answers 8 bytes and m bytes
class TcpPeer {
  public:
    TcpPeer() = default;
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool Start(const std::string& address, std::uint16_t port, const TcpTuning& tuning, std::string& error);
    void Stop();

  private:
    void Serve();
    void ServeConnection(int fd);

    TcpTuning tuning_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> connection_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The host side of a TcpPeer connection (TCP_NODELAY, as the driver's bus connection).
class TcpPeerClient {
  public:
    TcpPeerClient() = default;
    ~TcpPeerClient();
    TcpPeerClient(const TcpPeerClient&) = delete;
    TcpPeerClient& operator=(const TcpPeerClient&) = delete;

    bool Connect(const std::string& address, std::uint16_t port, const TcpTuning& tuning, std::string& error);
    // Sends `data` to be stored and waits for the peer's answer; with a `piece` size, one piece at a time,
    // each sent only after the previous one was answered (the bus's stop-and-wait).
    bool Store(std::span<const std::uint8_t> data, std::size_t piece = 0);
    // Asks for `out.size()` stored bytes, in requests of at most `piece` bytes (0: one request) each sent
    // after the previous answer came whole; false when fewer came.
    bool Fetch(std::span<std::uint8_t> out, std::size_t piece = 0);
    // One ping of 12 bytes answered with `answerBytes` bytes after an 8-byte header.
    bool Ping(std::uint16_t answerBytes);

  private:
    TcpTuning tuning_;
    int fd_ = -1;
    ReadState state_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace bench
