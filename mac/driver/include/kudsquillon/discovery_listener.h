#pragma once
// The listener of server announcements and boot-up notices (UDP, the discovery port): an announcement of a
// server without a bus makes its bus and keeps an existing one alive; a boot-up notice ends the server's old
// connection so that a fresh bus can follow.

#include <cstdint>

#include "protocol/bytes.h"

// Makes and binds the listener's socket, so that no announcement sent once the controller has started is
// lost; false when it cannot (the reason is logged).
bool openUdpReceiveSocket();
// The listener thread's body on the socket openUdpReceiveSocket made: runs until that socket is shut down
// (stopUdpReceiveThread) or fails; returns at once without one.
void udpReceiveThread();
// Shuts the listener's socket down so that the thread ends.
void stopUdpReceiveThread();
// Closes a socket that no thread took (its thread could not start).
void closeUdpReceiveSocket();

// What the listener does with one datagram from `sourceIpv4` (as inet_addr gives it).
void handleDiscoveryDatagram(protocol::ConstBytes datagram, std::uint32_t sourceIpv4);

namespace kudsquillon {
// The port the listener is bound to; 0 before it is.
std::uint16_t DiscoveryListeningPort();
// Lets a listener run again after a stop (the controller's start).
void ResetDiscoveryListener();
}  // namespace kudsquillon
