#include "link/server_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/discovery_send.h"
#include "protocol/config.h"
#include "runtime/clock.h"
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

// What the table knows of each record beyond its bytes, at the same index. Guarded by ServerListMutex.
struct RecordAge {
    std::uint64_t heardMs = 0;
    bool confirmed = false;  // a probe reply came from its sender
};
std::array<RecordAge, kServerRecordCapacity> RecordAges{};

// The notice-started probe batches. Guarded by ProbeMutex.
std::mutex ProbeMutex;
std::optional<std::uint64_t> LastNoticeBatchMs;
bool NoticeBatchOwed = false;

// Removes the record at `index`, keeping the others in their order. The caller holds ServerListMutex.
void RemoveRecord(int index) {
    for (int i = index; i + 1 < ServerRecordCount; ++i) {
        ServerRecordTable[static_cast<std::size_t>(i)] = ServerRecordTable[static_cast<std::size_t>(i + 1)];
        RecordAges[static_cast<std::size_t>(i)] = RecordAges[static_cast<std::size_t>(i + 1)];
    }
    --ServerRecordCount;
    ServerRecordTable[static_cast<std::size_t>(ServerRecordCount)] = {};
    RecordAges[static_cast<std::size_t>(ServerRecordCount)] = {};
}

// Makes room in a full table for a new record: unconfirmed records silent for too long go, and for a probe
// reply the unconfirmed record silent longest goes when no record is that old. Whether there is room now. The
// caller holds ServerListMutex.
bool MakeRoom(bool forReply, std::uint64_t now) {
    for (int i = ServerRecordCount - 1; i >= 0; --i) {
        const RecordAge& age = RecordAges[static_cast<std::size_t>(i)];
        if (!age.confirmed && now - age.heardMs >= kUnconfirmedRecordAgeMs) {
            RemoveRecord(i);
        }
    }
    if (ServerRecordCount < kServerRecordCapacity || !forReply) {
        return ServerRecordCount < kServerRecordCapacity;
    }
    int silent = -1;
    for (int i = 0; i < ServerRecordCount; ++i) {
        const RecordAge& age = RecordAges[static_cast<std::size_t>(i)];
        if (!age.confirmed &&
            (silent < 0 || age.heardMs < RecordAges[static_cast<std::size_t>(silent)].heardMs)) {
            silent = i;
        }
    }
    if (silent < 0) {
        return false;
    }
    RemoveRecord(silent);
    return true;
}

// A notice from an unknown sender: a probe batch now, or one owed when the last one was too recent.
bool StartNoticeBatch() {
    {
        std::lock_guard lock(ProbeMutex);
        const std::uint64_t now = runtime::NowMs();
        if (LastNoticeBatchMs && now - *LastNoticeBatchMs < kNoticeProbeSpacingMs) {
            NoticeBatchOwed = true;
            return false;
        }
        LastNoticeBatchMs = now;
        NoticeBatchOwed = false;
    }
    FindMorvaneSend();
    return true;
}

// Server records that came while the table was busy (a rebuild holds it for a long time): the newest of each
// sender, stored as soon as the table is free. A server may answer a probe batch once and then stay silent
// for minutes, so a record dropped here would leave it out of the table until then.
struct DeferredRecord {
    Record record;
    bool reply = false;  // a probe reply, which confirms its sender
    std::uint64_t heardMs = 0;
};
std::mutex DeferredMutex;
std::vector<DeferredRecord> DeferredRecords;

void DeferRecord(const DeferredRecord& deferred, const std::array<std::uint8_t, 4>& address) {
    std::lock_guard lock(DeferredMutex);
    const auto same =
        std::find_if(DeferredRecords.begin(), DeferredRecords.end(),
                     [&address](const DeferredRecord& d) { return RecordIsFrom(d.record, address); });
    if (same != DeferredRecords.end()) {
        same->record = deferred.record;
        same->reply = same->reply || deferred.reply;
        same->heardMs = deferred.heardMs;
    } else if (DeferredRecords.size() < static_cast<std::size_t>(kServerRecordCapacity)) {
        DeferredRecords.push_back(deferred);
    }
}

// Stores one record under ServerListMutex (which the caller holds); false when the table is full.
bool StoreLocked(const DeferredRecord& d) {
    const Record& record = d.record;
    const std::array<std::uint8_t, 4> address{record[kSenderOffset], record[kSenderOffset + 1],
                                              record[kSenderOffset + 2], record[kSenderOffset + 3]};
    int index = FindIndex(address);
    if (index < 0 && (ServerRecordCount < kServerRecordCapacity || MakeRoom(d.reply, d.heardMs))) {
        index = ServerRecordCount++;
        RecordAges[static_cast<std::size_t>(index)] = {};
    }
    if (index < 0) {
        return false;
    }
    ServerRecordTable[static_cast<std::size_t>(index)] = record;
    RecordAge& age = RecordAges[static_cast<std::size_t>(index)];
    age.heardMs = d.heardMs;
    age.confirmed = age.confirmed || d.reply;
    return true;
}

// The caller holds ServerListMutex.
void StoreDeferredLocked() {
    std::vector<DeferredRecord> records;
    {
        std::lock_guard lock(DeferredMutex);
        records.swap(DeferredRecords);
    }
    for (const DeferredRecord& r : records) {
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
        const std::uint64_t now = runtime::NowMs();
        const bool reply = result.kind == protocol::DatagramKind::Reply;
        {
            std::unique_lock lock(ServerListMutex, std::try_to_lock);
            if (!lock.owns_lock()) {
                // The tree is being rebuilt: the record waits, and goes on to the bus driver all the same.
                DeferRecord(DeferredRecord{record, reply, now}, address);
            } else {
                StoreDeferredLocked();
                result.stored = StoreLocked(DeferredRecord{record, reply, now});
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
        result.probeStarted = StartNoticeBatch();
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

bool SendOwedProbeBatch() {
    {
        std::lock_guard lock(ProbeMutex);
        if (!NoticeBatchOwed ||
            (LastNoticeBatchMs && runtime::NowMs() - *LastNoticeBatchMs < kNoticeProbeSpacingMs)) {
            return false;
        }
        LastNoticeBatchMs = runtime::NowMs();
        NoticeBatchOwed = false;
    }
    FindMorvaneSend();
    return true;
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

namespace {

in_addr_t SenderOf(const Record& record) {
    in_addr_t address = 0;
    std::memcpy(&address, record.data() + kSenderOffset, sizeof address);
    return address;
}

bool HasIdentity(const Record& record, const protocol::ServerIdentify& id) {
    return !protocol::IsZeroIdentity(id) && protocol::DecodeReply(record).serverId == id;
}

}  // namespace

std::optional<in_addr_t> LastHeardAddressOf(const protocol::ServerIdentify& id) {
    std::lock_guard lock(ServerListMutex);
    StoreDeferredLocked();
    std::optional<in_addr_t> newest;
    std::uint64_t newestMs = 0;
    for (int i = 0; i < ServerRecordCount; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (HasIdentity(ServerRecordTable[index], id) && (!newest || RecordAges[index].heardMs >= newestMs)) {
            newest = SenderOf(ServerRecordTable[index]);
            newestMs = RecordAges[index].heardMs;
        }
    }
    return newest;
}

std::vector<in_addr_t> OtherAddressesHeardOf(const protocol::ServerIdentify& id, in_addr_t except,
                                             std::uint64_t withinMs) {
    std::lock_guard lock(ServerListMutex);
    StoreDeferredLocked();
    const std::uint64_t now = runtime::NowMs();
    std::vector<in_addr_t> out;
    for (int i = 0; i < ServerRecordCount; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const Record& record = ServerRecordTable[index];
        if (HasIdentity(record, id) && SenderOf(record) != except &&
            now - RecordAges[index].heardMs <= withinMs) {
            out.push_back(SenderOf(record));
        }
    }
    return out;
}

void ResetServerRecordsForTest() {
    std::lock_guard lock(ServerListMutex);
    ServerRecordTable = {};
    ServerRecordCount = 0;
    RecordAges = {};
    std::lock_guard probe(ProbeMutex);
    LastNoticeBatchMs.reset();
    NoticeBatchOwed = false;
    std::lock_guard deferred(DeferredMutex);
    DeferredRecords.clear();
}
