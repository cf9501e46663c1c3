/*
 * Holds the shared network state and a reset that returns it to initial values. sk_max and
 * CurrentSocketIndex are references to SocketTable slots 30 and 31, so they share storage with the
 * table.
 */
#include <algorithm>

#include "link/host_info.h"
#include "link/network.h"

AdapterTableData AdapterTable;
std::array<std::atomic<win::SOCKET>, kSocketSlots> SocketTable{};
std::atomic<win::SOCKET>& sk_max = SocketTable[30];
std::atomic<win::SOCKET>& CurrentSocketIndex = SocketTable[31];
std::array<sockaddr_in, kAddressTableSize> BindAddrTable{};
std::array<sockaddr_in, kAddressTableSize> BroadcastAddrTable{};
std::atomic<bool> bWinsockStarted{false};
std::atomic<bool> bNetReady{false};

void ResetNetworkStateForTest() {
    CloseAllSockets();
    // Zeroing all slots clears 30 and 31 too, which CloseAllSockets skips.
    for (auto& slot : SocketTable) {
        slot = 0;
    }
    for (auto& text : AdapterTable.ipText) {
        text.fill('\0');
    }
    for (auto& text : AdapterTable.ipMask) {
        text.fill('\0');
    }
    for (auto& mac : AdapterTable.mac) {
        mac.fill(0);
    }
    AdapterTable.macn = 0;
    BindAddrTable.fill(sockaddr_in{});
    BroadcastAddrTable.fill(sockaddr_in{});
    if (bWinsockStarted) {
        NetCleanup();
    }
    bWinsockStarted = false;
    bNetReady = false;
    WinVersionFlags = 0;
}
