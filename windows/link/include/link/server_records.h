#pragma once
// The servers this computer has heard from: the latest discovery record of each, keyed by the sender's
// address, and what the search thread makes of one datagram on an adapter socket (store, hand on to the bus
// driver, or start a new probe batch).

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/discovery.h"
#include "runtime/sync.h"

inline constexpr int kServerRecordCapacity = 100;
// Notices from unknown senders start at most one probe batch per kNoticeProbeSpacingMs; a notice inside that
// time leaves a batch owed, sent once the time is over (SendOwedProbeBatch).
inline constexpr std::uint64_t kNoticeProbeSpacingMs = 3000;
// A record that no probe reply ever confirmed (it came in an announcement only, which anyone can send) gives
// up its place in a full table once its sender has been silent this long, and a probe reply to a full table
// takes the place of the unconfirmed record silent longest.
inline constexpr std::uint64_t kUnconfirmedRecordAgeMs = 60000;

// Records as received, with bytes 125..128 replaced by the sender's IPv4 address (network order). Unique by
// that address; replaced in place by every later record of the same sender. Records confirmed by a probe
// reply stay while the program runs; others may make room as told above.
extern std::array<std::array<std::uint8_t, protocol::kReplySize>, kServerRecordCapacity> ServerRecordTable;
extern int ServerRecordCount;
// Guards the table (and, later, the rebuild of the server tree). The search thread only ever tries it without
// waiting, so it never blocks on the user-interface thread.
extern runtime::RecursiveMutex ServerListMutex;

// What one datagram amounts to.
struct DiscoveryDatagramResult {
    protocol::DatagramKind kind = protocol::DatagramKind::Other;
    bool stored = false;        // a server record was added or replaced
    bool probeStarted = false;  // a notice from an unknown sender started a probe batch
    // The bytes to hand to the bus driver with the sender's address (empty: nothing to hand over).
    std::array<std::uint8_t, protocol::kReplySize> handOver{};
    std::size_t handOverLength = 0;
};

// Handles one received datagram of `datagram.size()` bytes from `sender` (its source address, network order).
// Never reads past the datagram: a datagram without a zero byte or longer than the receive buffer is
// classified within its own length. Everything is handed on even while the record table is busy; a server
// record that came then is stored once the table is free (at the next datagram, StoreDeferredServerRecords or
// FindServerRecord). A full table takes a new server only where an unconfirmed record makes room (above);
// otherwise the record is only handed on.
DiscoveryDatagramResult HandleDiscoveryDatagram(std::span<const std::uint8_t> datagram, in_addr sender);

// Stores the records that came while the table was busy, when it is free now (never waits for it).
void StoreDeferredServerRecords();

// Sends the probe batch that a notice inside the spacing left owed, once the spacing is over; whether it sent
// one. The search thread calls it after every wait.
bool SendOwedProbeBatch();

// The record stored for `sender` (a copy, taken under the lock), if any.
std::optional<std::array<std::uint8_t, protocol::kReplySize>> FindServerRecord(in_addr sender);

// The address at which a record of this identity was heard last (network order); none when no record carries
// it, or the identity is all zero. A server that moved keeps its old record: only the newest tells where it
// is now.
std::optional<in_addr_t> LastHeardAddressOf(const protocol::ServerIdentify& id);
// The addresses other than `except` at which a record of this identity was heard within the last `withinMs`:
// other servers that answer to the same identity (a server that moved stops being heard at its old address).
std::vector<in_addr_t> OtherAddressesHeardOf(const protocol::ServerIdentify& id, in_addr_t except,
                                             std::uint64_t withinMs);

// Empties the table and forgets the last notice batch (tests only; the program never clears it).
void ResetServerRecordsForTest();
