#include "link/server_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "link/discovery_send.h"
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
        {
            std::unique_lock lock(ServerListMutex, std::try_to_lock);
            if (!lock.owns_lock()) {
                return result;  // the tree is being rebuilt; the server's next record brings it back
            }
            const std::uint64_t now = runtime::NowMs();
            const bool reply = result.kind == protocol::DatagramKind::Reply;
            int index = FindIndex(address);
            if (index < 0 && (ServerRecordCount < kServerRecordCapacity || MakeRoom(reply, now))) {
                index = ServerRecordCount++;
                RecordAges[static_cast<std::size_t>(index)] = {};
            }
            if (index >= 0) {
                auto& slot = ServerRecordTable[static_cast<std::size_t>(index)];
                slot = record;
                std::copy(address.begin(), address.end(), slot.begin() + kSenderOffset);
                RecordAge& age = RecordAges[static_cast<std::size_t>(index)];
                age.heardMs = now;
                age.confirmed = age.confirmed || reply;
                result.stored = true;
            } else {
                DebugPrint("TFindMorvaneThread : record table full, %s not stored",
                           AddressText(sender).c_str());
            }
        }
        result.handOver = protocol::MakeForwardedAnnouncement(record);
        result.handOverLength = protocol::kReplySize;
        return result;
    }

    // A boot-up notice or a short announcement: only a sender we do not know yet is worth a new probe batch.
    bool known = false;
    {
        std::unique_lock lock(ServerListMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            return result;
        }
        known = FindIndex(address) >= 0;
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

std::optional<std::array<std::uint8_t, protocol::kReplySize>> FindServerRecord(in_addr sender) {
    std::lock_guard lock(ServerListMutex);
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
    RecordAges = {};
    std::lock_guard probe(ProbeMutex);
    LastNoticeBatchMs.reset();
    NoticeBatchOwed = false;
}
