/*
 * Listens for UDP discovery datagrams on the configured port and turns them into bus changes.
 * openUdpReceiveSocket binds a socket and stores it in the shared Listener, and udpReceiveThread
 * takes it over, receiving with a 5-second timeout so that it can notice the stopping flag.
 * handleDiscoveryDatagram dispatches announcements, which create a bus for an unknown sender, and
 * boot-ups, which drop or disconnect an existing bus. stopUdpReceiveThread sets stopping and shuts
 * the socket down; ResetDiscoveryListener clears the flag before the next start.
 */
#include "kudsquillon/discovery_listener.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "iokit/kpi_socket.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/tcp_bus.h"
#include "protocol/discovery.h"
#include "runtime/notice.h"

using kudsquillon::Ref;

namespace {

// The socket is guarded by mu; port holds the bound local port, or 0 while no socket is open.
struct Listener {
    std::mutex mu;
    socket_t socket = nullptr;  // gUdpReceiveSocket
    std::atomic<bool> stopping{false};
    std::atomic<std::uint16_t> port{0};
};

Listener& TheListener() {
    static Listener listener;
    return listener;
}

// A sender that already has a bus only has its announce-less counter reset; only an unknown sender
// gets a new bus, which is reached on the configured serverPort.
void Announcement(protocol::ConstBytes datagram, std::uint32_t source) {
    qn_uds_lanvio_controller* controller = gLanvioController.load();
    if (controller == nullptr) {
        printd("udpReceiveThread:controler not ready");
        return;
    }
    if (const Ref<TcpBus> bus = getAndIncRefBusByIP(source)) {
        bus->resetAnnounceLessCount();
        return;
    }
    // A short announcement reads as zero beyond its end.
    std::array<std::uint8_t, protocol::kReplySize> record{};
    std::copy_n(datagram.begin(), std::min(datagram.size(), record.size()), record.begin());
    const protocol::DiscoveryReply reply = protocol::DecodeReply(record);
    const std::string name = protocol::TextOf(reply.name);
    printd("udpReceiveThread:announce %08X:%s new Bus", source, name.c_str());
    BusDetails details;
    const std::string model = protocol::TextOf(reply.model);
    const std::string firmware = protocol::TextOf(reply.firmware);
    details.model = model;
    details.firmware = firmware;
    details.announced = true;
    // A server that shows itself is one the user wants to reach: a key that cannot be had is said now (once),
    // not only when the utility tries to connect.
    std::string problem;
    // The result is ignored; the call is made so that a key problem is reported now.
    static_cast<void>(kudsquillon::LoadBusKeyMaterial(problem));
    newBus(source, htons(kudsquillon::Settings().serverPort), name, reply.mac, controller, reply.networkType,
           reply.storageMode, details);
}

// A boot-up removes a bus located on another subnet and only disconnects any other bus.
void BootUp(protocol::ConstBytes datagram, std::uint32_t source) {
    if (const Ref<TcpBus> bus = getAndIncRefBusByIP(source)) {
        if (bus->location() == kBusOtherSubnet) {
            deleteBus(bus.get());
        } else {
            bus->disconnect();
        }
    }
    printd("udpReceiveThread:bootup %08X:%s", source, protocol::BootUpText(datagram).c_str());
}

}  // namespace

void handleDiscoveryDatagram(protocol::ConstBytes datagram, std::uint32_t sourceIpv4) {
    switch (protocol::ClassifyMacDatagram(datagram)) {
        case protocol::MacDatagramKind::Announcement:
            Announcement(datagram, sourceIpv4);
            break;
        case protocol::MacDatagramKind::BootUp:
            BootUp(datagram, sourceIpv4);
            break;
        case protocol::MacDatagramKind::Other:
            break;
    }
}

// Returns true only when a bound socket has been stored. It refuses, closing the new socket, while
// stopping is set or a socket is already present.
bool openUdpReceiveSocket() {
    Listener& l = TheListener();
    socket_t so = nullptr;
    errno_t err = sock_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, nullptr, &so);
    if (err != 0) {
        printd("Creating Socket error......(Error Number: %d)", err);
        return false;
    }
    const int on = 1;
    sock_setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kudsquillon::Settings().discoveryPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    err = sock_bind(so, reinterpret_cast<const sockaddr*>(&addr));
    if (err != 0) {
        printd("Binding failed.....Terminated (Error Number : %d)", err);
        if (err == EADDRINUSE) {
            // Without the port the driver hears no server; the person who started it has to know why.
            runtime::Notice(
                "UDP port " + std::to_string(kudsquillon::Settings().discoveryPort) +
                " is held by another program in this network namespace (portavo listens there too): "
                "the driver hears no server, and none is listed. End that program, then start "
                "kudsquillon-host again.");
        }
        sock_close(so);
        return false;
    }
    // The 5-second timeout bounds how long the receive loop waits before it checks stopping.
    const timeval tv{5, 0};
    sock_setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::lock_guard lock(l.mu);
    if (l.stopping.load() || l.socket != nullptr) {
        sock_close(so);
        return false;
    }
    l.socket = so;
    sockaddr_in bound{};
    // The bound port is read back, so a configured port of 0 reports the port the system chose.
    if (sock_getsockname(so, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0) {
        l.port.store(ntohs(bound.sin_port));
    }
    return true;
}

// Returns at once if no socket was opened. finish clears the shared pointer before closing, so
// stop and closeUdpReceiveSocket never touch a socket that has been closed.
void udpReceiveThread() {
    Listener& l = TheListener();
    socket_t so = nullptr;
    {
        std::lock_guard lock(l.mu);
        so = l.socket;
    }
    if (so == nullptr) {
        return;
    }
    const auto finish = [&l, so] {
        {
            std::lock_guard lock(l.mu);
            l.socket = nullptr;
        }
        sock_close(so);
        l.port.store(0);
        printd("udpReceiveThread:terminate");
    };
    errno_t err = 0;

    std::array<std::uint8_t, protocol::kReplySize> buffer{};
    for (;;) {
        sockaddr_in from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::size_t n = 0;
        err = sock_receive(so, &msg, 0, &n);
        // EWOULDBLOCK is the receive timeout; the loop ends only if a stop was requested.
        if (err == EWOULDBLOCK) {
            if (l.stopping.load()) {
                break;
            }
            continue;
        }
        if (err != 0) {
            printd("udpReceiveThread:receive error: %d", err);
            break;
        }
        if (n == 0) {
            // The end of the socket, or an empty datagram, which must not stop the listener.
            if (l.stopping.load()) {
                break;
            }
            continue;
        }
        // Datagrams longer than kReplySize are cut to the buffer size.
        handleDiscoveryDatagram(protocol::ConstBytes(buffer.data(), std::min(n, buffer.size())),
                                from.sin_addr.s_addr);
    }
    finish();
}

// Used when the receive thread never started; the socket is taken under the lock, so only one of
// this function and finish closes it.
void closeUdpReceiveSocket() {
    Listener& l = TheListener();
    socket_t so = nullptr;
    {
        std::lock_guard lock(l.mu);
        so = l.socket;
        l.socket = nullptr;
    }
    if (so != nullptr) {
        sock_close(so);
    }
    l.port.store(0);
}

// Does not close the socket; the receive thread sees the shutdown or a timeout with stopping set,
// and then closes the socket itself.
void stopUdpReceiveThread() {
    Listener& l = TheListener();
    std::lock_guard lock(l.mu);
    l.stopping.store(true);
    if (l.socket != nullptr) {
        sock_shutdown(l.socket, SHUT_RDWR);
    }
}

namespace kudsquillon {
// Returns 0 while no socket is bound.
std::uint16_t DiscoveryListeningPort() {
    return TheListener().port.load();
}
void ResetDiscoveryListener() {
    TheListener().stopping.store(false);
}
}  // namespace kudsquillon
