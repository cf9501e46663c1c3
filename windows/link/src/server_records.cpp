#include "link/server_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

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
            int index = FindIndex(address);
            if (index < 0 && ServerRecordCount < kServerRecordCapacity) {
                index = ServerRecordCount++;
            }
            if (index >= 0) {
                auto& slot = ServerRecordTable[static_cast<std::size_t>(index)];
                slot = record;
                std::copy(address.begin(), address.end(), slot.begin() + kSenderOffset);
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
}
