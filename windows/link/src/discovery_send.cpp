/*
 * Broadcasts a discovery probe, stamped with the local time, out of each recorded adapter. The
 * time is built as an encoded block and decoded back into the probe. The probe is then re-encoded
 * for each adapter with that adapter's hardware address and sent through its socket to its
 * broadcast address.
 */
#include "link/discovery_send.h"

#include <algorithm>
#include <string>

#include "link/network.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

void MakeTimeBlock(std::span<std::uint8_t, protocol::kTimeBlockSize> block) {
    const runtime::LocalDateTime now = runtime::LocalNow();
    const auto bytes = protocol::EncodeTimeBlock(
        protocol::ProbeTimeBlock::Make(now.year, now.month, now.day, now.hour, now.minute, now.second));
    std::copy(bytes.begin(), bytes.end(), block.begin());
}

// Does nothing until bNetReady is set. A negative adapter count sends nothing, and any adapters
// beyond kMaxAdapters are cut off.
void FindMorvaneSend() {
    if (!bNetReady) {
        return;
    }
    std::array<std::uint8_t, protocol::kTimeBlockSize> block{};
    MakeTimeBlock(block);
    protocol::DiscoveryProbe probe;
    probe.time = protocol::DecodeTimeBlock(block);

    const std::int32_t count = std::min<std::int32_t>(AdapterTable.macn, kMaxAdapters);
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(count, 0)); ++i) {
        probe.mac = AdapterTable.mac[i];
        const auto datagram = protocol::EncodeProbe(probe);
        const win::SOCKET s = SocketTable[i];
        const sockaddr_in& to = BroadcastAddrTable[i];
        // Each probe goes out three times; a failed send is logged and the next copy is still
        // tried.
        for (int copy = 0; copy < 3; ++copy) {
            if (win::sendto(s, reinterpret_cast<const char*>(datagram.data()),
                            static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to) == win::SOCKET_ERROR) {
                const int err = win::WSAGetLastError();
                DebugPrint("FindMorvaneSend(%u) : sendto : call failed ! %d %s", s, err,
                           std::string(WsaErrorName(err)).c_str());
            }
        }
    }
}
