#pragma once
// The servers announce themselves on UDP port 7443, where the driver in kudsquillon-host listens. It shares
// the port (SO_REUSEADDR); a program that holds it without sharing it (portavo, which listens there too)
// keeps the driver out, and the driver then hears no server: the utility's tree stays empty with nothing to
// say why.

#include <cstdint>
#include <string>

// Whether a program in this network namespace holds UDP `port` on this computer without sharing it: a bind of
// the port fails even with SO_REUSEADDR. A port nobody holds, or that the driver holds, is not.
bool UdpPortHeldUnshared(std::uint16_t port);

// The notice for the user when the servers' port is held so (empty when it is not).
std::string DiscoveryPortNotice();
