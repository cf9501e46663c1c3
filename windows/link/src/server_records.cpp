#include "link/server_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "link/discovery_send.h"
#include "runtime/trace.h"

std::array<std::array<std::uint8_t, protocol::kReplySize>, kServerRecordCapacity> ServerRecordTable{};
int ServerRecordCount = 0;
runtime::RecursiveMutex ServerListMutex;

namespace {

using Record = std::array<std::uint8_t, protocol::kReplySize>;
constexpr std::size_t kSenderOffset = protocol::reply_offset::kSenderIpv4;

std::array<std::uint8_t, 4> AddressBytes(in_addr a) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a.s_addr, 4);  // s_addr is already in network order
    return b;
}

bool RecordIsFrom(const Record& record, const std::array<std::uint8_t, 4>& address) {
    return std::equal(address.begin(), address.end(), record.begin() + kSenderOffset);
}

// Index of the sender's record, or -1. The caller holds ServerListMutex.
int FindIndex(const std::array<std::uint8_t, 4>& address) {
    for (int i = 0; i < ServerRecordCount; ++i) {
        if (RecordIsFrom(ServerRecordTable[static_cast<std::size_t>(i)], address)) {
            return i;
        }
    }
    return -1;
}

// Server records that came while the table was busy (a rebuild holds it for a long time): the newest of each
// sender, stored as soon as the table is free. A server may answer a probe batch once and then stay silent
// for minutes, so a record dropped here would leave it out of the table until then.
std::mutex DeferredMutex;
std::vector<Record> DeferredRecords;

void DeferRecord(const Record& record, const std::array<std::uint8_t, 4>& address) {
    std::lock_guard lock(DeferredMutex);
    const auto same = std::find_if(DeferredRecords.begin(), DeferredRecords.end(),
                                   [&address](const Record& r) { return RecordIsFrom(r, address); });
    if (same != DeferredRecords.end()) {
        *same = record;
    } else if (DeferredRecords.size() < static_cast<std::size_t>(kServerRecordCapacity)) {
        DeferredRecords.push_back(record);
    }
}

// Stores one record under ServerListMutex (which the caller holds); false when the table is full.
bool StoreLocked(const Record& record) {
    const std::array<std::uint8_t, 4> address{record[kSenderOffset], record[kSenderOffset + 1],
                                              record[kSenderOffset + 2], record[kSenderOffset + 3]};
    int index = FindIndex(address);
    if (index < 0 && ServerRecordCount < kServerRecordCapacity) {
        index = ServerRecordCount++;
    }
    if (index < 0) {
        return false;
    }
    ServerRecordTable[static_cast<std::size_t>(index)] = record;
    return true;
}

// The caller holds ServerListMutex.
void StoreDeferredLocked() {
    std::vector<Record> records;
    {
        std::lock_guard lock(DeferredMutex);
        records.swap(DeferredRecords);
    }
    for (const Record& r : records) {
        StoreLocked(r);
    }
}

std::string AddressText(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

DiscoveryDatagramResult HandleDiscoveryDatagram(std::span<const std::uint8_t> datagram, in_addr sender) {
    DiscoveryDatagramResult result;
    result.kind = protocol::ClassifyDatagram(datagram);
    if (result.kind == protocol::DatagramKind::Other) {
        return result;
    }
    if (result.kind == protocol::DatagramKind::BootUp) {
        DebugPrint("TFindMorvaneThread : %s => len : %zu %s", AddressText(sender).c_str(), datagram.size(),
                   protocol::BootUpText(datagram).c_str());
    }

    Record record{};
    std::copy_n(datagram.begin(), std::min(datagram.size(), record.size()), record.begin());
    const auto address = AddressBytes(sender);

    if (protocol::IsServerRecord(result.kind, datagram.size())) {
        if (protocol::DecodeReply(record).configdType != 1) {
            return result;
        }
        std::copy(address.begin(), address.end(), record.begin() + kSenderOffset);
        {
            std::unique_lock lock(ServerListMutex, std::try_to_lock);
            if (!lock.owns_lock()) {
                // The tree is being rebuilt: the record waits, and goes on to the bus driver all the same.
                DeferRecord(record, address);
            } else {
                StoreDeferredLocked();
                result.stored = StoreLocked(record);
                if (!result.stored) {
                    DebugPrint("TFindMorvaneThread : record table full, %s not stored",
                               AddressText(sender).c_str());
                }
            }
        }
        result.handOver = protocol::MakeForwardedAnnouncement(record);
        result.handOverLength = protocol::kReplySize;
        return result;
    }

    // A boot-up notice or a short announcement: only a sender we do not know yet is worth a new probe batch.
    // While the table is busy the sender counts as unknown: one probe batch too many costs less than a
    // server missed.
    bool known = false;
    {
        std::unique_lock lock(ServerListMutex, std::try_to_lock);
        if (lock.owns_lock()) {
            StoreDeferredLocked();
            known = FindIndex(address) >= 0;
        }
    }
    if (!known) {
        FindMorvaneSend();
        result.probeStarted = true;
    }
    if (result.kind == protocol::DatagramKind::BootUp) {
        std::copy_n(record.begin(), protocol::kBootUpForwardSize, result.handOver.begin());
        result.handOverLength = protocol::kBootUpForwardSize;
    } else {
        result.handOver = protocol::MakeShortAnnouncementForward(datagram);
        result.handOverLength = protocol::kReplySize;
    }
    return result;
}

void StoreDeferredServerRecords() {
    std::unique_lock lock(ServerListMutex, std::try_to_lock);
    if (lock.owns_lock()) {
        StoreDeferredLocked();
    }
}

std::optional<std::array<std::uint8_t, protocol::kReplySize>> FindServerRecord(in_addr sender) {
    std::lock_guard lock(ServerListMutex);
    StoreDeferredLocked();
    const int index = FindIndex(AddressBytes(sender));
    if (index < 0) {
        return std::nullopt;
    }
    return ServerRecordTable[static_cast<std::size_t>(index)];
}

void ResetServerRecordsForTest() {
    std::lock_guard lock(ServerListMutex);
    ServerRecordTable = {};
    ServerRecordCount = 0;
    std::lock_guard deferred(DeferredMutex);
    DeferredRecords.clear();
}
