/*
 * Waits on every adapter's discovery socket at once, reads each datagram that arrived, parses it
 * with HandleDiscoveryDatagram, and reports it to a caller-supplied sink along with the adapter
 * index and the sender. The adapter count and socket table come from shared state, and slots still
 * holding 0 are left out of the wait. A separate step passes any hand-over bytes that a parsed
 * datagram carries to the bus driver, but only while the driver's handle is open.
 */
#include "link/discovery_receive.h"

#include <array>
#include <span>

#include "link/network.h"
#include "link/uds_function.h"
#include "runtime/trace.h"
#include "win/sockets.h"

// Returns -1 when select fails. Returns 0 when no socket is open, when sk_max is 0 or when the
// wait times out. Otherwise it returns the number of datagrams parsed; reads that fail are not
// counted.
int ReceiveDiscoveryDatagrams(std::int64_t timeoutMs, const DiscoveryDatagramSink& sink) {
    const int count = AdapterTable.macn.load();
    win::fd_set readable;
    win::FdZero(readable);
    for (int i = 0; i < count; ++i) {
        const win::SOCKET s = SocketTable[static_cast<std::size_t>(i)].load();
        if (s != 0) {
            win::FdSet(s, readable);
        }
    }
    if (readable.fd_count == 0 || sk_max.load() == 0) {
        return 0;
    }
    win::timeval timeout;
    // A timeout of 2500 ms becomes 2 s and 500000 µs.
    timeout.tv_sec = static_cast<long>(timeoutMs / 1000);
    timeout.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    const int ready = win::select(static_cast<int>(sk_max.load() + 1), &readable, nullptr, nullptr, &timeout);
    if (ready == win::SOCKET_ERROR) {
        const int error = win::WSAGetLastError();
        DebugPrint("TFindMorvaneThread(%u) : select : call error! %d %s", sk_max.load(), error,
                   std::string(WsaErrorName(error)).c_str());
        return -1;
    }
    if (ready == 0) {
        return 0;
    }

    // One buffer for every datagram of the pass: it is the receive size, so a longer datagram is cut to it
    // and nothing is ever read past what arrived.
    std::array<std::uint8_t, kDiscoveryReceiveBuffer> buffer;
    int handled = 0;
    // This loop uses the same count as the first one, so only sockets that were put into the set
    // are tested here.
    for (int i = 0; i < count; ++i) {
        const win::SOCKET s = SocketTable[static_cast<std::size_t>(i)].load();
        if (s == 0 || !win::FdIsSet(s, readable)) {
            continue;
        }
        buffer.fill(0);
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n =
            win::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n == win::SOCKET_ERROR) {
            const int error = win::WSAGetLastError();
            if (error == win::WSAETIMEDOUT) {
                DebugLog("TFindMorvaneThread : recvfrom : call failed! [OPCODE_DIALING_TIMEOUT] !");
            } else {
                DebugPrint("TFindMorvaneThread(%u) : recvfrom : call failed! %d - %s", s, error,
                           std::string(WsaErrorName(error)).c_str());
            }
            // A failed read skips only this socket; any other sockets that were ready in the same
            // pass are still read.
            continue;
        }
        const auto result =
            HandleDiscoveryDatagram(std::span(buffer).first(static_cast<std::size_t>(n)), from.sin_addr);
        ++handled;
        if (sink) {
            sink(i, from.sin_addr, result);
        }
    }
    return handled;
}

// Forwards only the first handOverLength bytes, and only when there are some and the bus handle is
// open; otherwise the datagram goes no further than this.
void HandDiscoveryToDriver(in_addr sender, const DiscoveryDatagramResult& result) {
    const win::HANDLE bus = masterBusHandle;
    if (result.handOverLength > 0 && bus != win::INVALID_HANDLE_VALUE) {
        BusUdpExchange(bus, sender, std::span(result.handOver).first(result.handOverLength));
    }
}
