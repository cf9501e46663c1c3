#pragma once
// What the simulator received and what its servers did about it, in order, for tests and for the program's
// output. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/config.h"

namespace sim {

struct Endpoint {
    Ipv4 address{};
    std::uint16_t port = 0;

    std::string ToString() const;
    bool operator==(const Endpoint&) const = default;
};

enum class EntryKind {
    // Datagrams received on the discovery port (`server` is empty).
    Probe,      // a valid probe
    NotAProbe,  // anything else: ignored
    OwnEcho,    // a datagram sent from one of our servers' addresses (our own broadcast looped back): ignored
    // What a server did (`server` is its label).
    ReplySent,
    ReplyWithheld,  // the silent fault
    ReplyDelayed,   // the late fault: a ReplySent follows when the delay has passed
    AnnouncementSent,
    BootUpSent,
    SendFailed,
    BroadcastRefused,  // the broadcast guard said no
    // The configuration protocol (UDP 7443 and TCP 7305; sim/config_service.h). Login fields and wireless
    // blocks are never kept in `bytes`.
    ConfigRequest,        // a request for one of our servers (`server`), or a probe over TCP
    ConfigIgnored,        // a request nobody here answers; `detail` says why
    ConfigReplySent,      // a server answered
    ConfigReplyWithheld,  // a fault kept the answer back
    ConfigReplyDelayed,   // the late fault: a ConfigReplySent follows when the delay has passed
    ConfigConnection,     // a TCP connection to port 7305 was accepted or closed (`detail`)
    // A server's web page: one entry per connection to its web port, when it ends; `detail` is the request
    // line, or how the connection ended without one (a liveness check connects and closes).
    WebVisit,
    WebListening,  // the web port listens again after a restart (`peer` is where), or cannot (`detail`)
    // The bus connections (TCP port 20005): `server` is the server, `peer` the host's end, `connection` the
    // connection's number and `host` the host name it gave in its handshake. Handshake bytes are never kept.
    BusAccepted,         // a host connected
    BusNoKey,            // the server has no bus key: the connection is closed at once
    BusHandshake,        // the handshake succeeded (version, host name, capabilities in `detail`)
    BusHandshakeFailed,  // it failed; `detail` says why
    BusSilent,           // a silence fault struck: the server sends nothing more on the connection
    BusReceived,         // a whole message from the host, decoded in `detail`, its bytes in `bytes`
    BusBadMessage,       // a message the decoder refused (consumed whole, or unframeable)
    BusIgnored,          // a received message the server did nothing with; `detail` says why
    BusSent,             // a message to the host, described in `detail`, its bytes in `bytes`
    BusClosed,           // the connection ended; `detail` says why
    BusDevice,           // a device was plugged or unplugged, or its locks ran out
    BusTransfer,         // what a simulated USB function did beyond its answers (held, cancelled, counted,
                         // stalled, a fault that struck), in `detail`
    BusListening,        // the bus port listens again after a restart (`peer` is where), or cannot (`detail`)
};

const char* KindName(EntryKind kind);
bool IsReceived(EntryKind kind);  // something a host sent: a datagram on the discovery port, a request
bool IsBus(EntryKind kind);

struct JournalEntry {
    std::uint64_t seq = 0;     // position in the journal, from 0, never reused
    std::uint64_t timeMs = 0;  // runtime::NowMs() when it happened
    EntryKind kind = EntryKind::NotAProbe;
    std::string server;               // the server that acted; empty for what was received
    Endpoint peer;                    // source of what was received, destination of what was sent
    std::string interface;            // the interface it arrived on or left by
    std::size_t length = 0;           // the datagram's full length
    std::vector<std::uint8_t> bytes;  // its first kMaxKeptBytes bytes
    std::string detail;
    std::uint64_t connection = 0;  // bus entries: the connection's number, from 1
    std::string host;              // bus entries: the host name of the connection
    bool broadcast = false;        // configuration requests over UDP: sent to a broadcast address

    std::string ToString() const;  // one line, as the program prints it
};

class Journal {
  public:
    static constexpr std::size_t kMaxKeptBytes = 2048;
    static constexpr std::size_t kMaxEntries = 10000;  // the oldest go first

    using Match = std::function<bool(const JournalEntry&)>;

    // Appends `entry` (its seq and time are filled in) and returns its seq.
    std::uint64_t Add(JournalEntry entry);

    std::vector<JournalEntry> Entries() const;
    std::vector<JournalEntry> Matching(const Match& match, std::uint64_t from_seq = 0) const;
    std::uint64_t NextSeq() const;  // the seq the next entry will get
    void Clear();                   // drops the entries; seq numbers go on

    // Waits until an entry with seq >= `from_seq` matches, and returns the first that does. `bound` is
    // wall-clock time and only ends a wait that would otherwise hang; nothing in the simulator's behaviour
    // depends on it.
    std::optional<JournalEntry> WaitFor(const Match& match, std::uint64_t from_seq = 0,
                                        std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
    // Waits until `count` entries with seq >= `from_seq` match; returns them (fewer when the bound ran out).
    std::vector<JournalEntry> WaitForCount(const Match& match, std::size_t count, std::uint64_t from_seq = 0,
                                           std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

    // Called for every entry, in journal order, on the thread that adds it, while the journal is locked: it
    // must not call back into the journal.
    void SetListener(std::function<void(const JournalEntry&)> listener);

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::deque<JournalEntry> entries_;
    std::uint64_t next_seq_ = 0;
    std::function<void(const JournalEntry&)> listener_;
};

// Matchers for WaitFor and Matching.
Journal::Match OfKind(EntryKind kind);
Journal::Match OfKind(EntryKind kind, std::string server);
// A bus message of `kind` (BusReceived, BusSent ...) of that server whose first byte is `op`.
Journal::Match BusMessage(EntryKind kind, std::string server, std::uint8_t op);

}  // namespace sim
