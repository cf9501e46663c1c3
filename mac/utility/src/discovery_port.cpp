#include "portavo_mac/discovery_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/discovery.h"

bool UdpPortHeldUnshared(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        return false;
    }
    // Sharing it as the driver does: only a holder that does not share the port refuses this bind. The socket
    // lives for the bind alone; the servers' announcements are broadcasts, which the driver gets all the
    // same.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool held =
        ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
    ::close(s);
    return held;
}

std::string DiscoveryPortNotice() {
    const std::uint16_t port = protocol::kDiscoveryPort;
    if (!UdpPortHeldUnshared(port)) {
        return {};
    }
    return "UDP port " + std::to_string(port) +
           " is held by another program in this network namespace (portavo listens there too): the driver "
           "cannot hear the servers, and the tree stays empty. End that program, then start kudsquillon-host "
           "again.";
}
