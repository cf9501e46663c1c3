#pragma once
// The driver's debug log: every unit writes its diagnostics with printd, and the lines go to one debug client
// connected to the driver's debug-log port (20005 on the loopback address by default). On the wire each line
// is a LE32 length (without a NUL) and the text, "%03d.%03d " (seconds modulo 1000, milliseconds) in front;
// a LE32 0 is the keep-alive while a client is connected. The newest client replaces the older, whose
// connection is closed. A client that stalls is dropped after the send time-out, so it never holds up a
// thread that logs.
//
// Each line also goes to the trace (DebugLog), the kernel host's system log. Nothing secret is ever printed:
// no key material, key, challenge or answer.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "iokit/kpi_socket.h"

inline constexpr std::size_t kDebugLineSize = 1024;

// Formats one line (at most 1023 characters before and after the time prefix) and sends it to the client.
void printd(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts the debug-log server on `port` of the configured address (the loopback address by default) with its
// accept thread and keep-alive thread. 0 when they were started, -1 otherwise.
int netDebugerServerInit(std::uint16_t port);

// Ends the debug-log server: closes the listening socket and the client, and joins both threads.
void netDebugerServerStop();

// Sends all `n` bytes on `socket`; 0 success, -1 failure (a send error, a time-out or a short send).
int sockWriteSize(socket_t socket, const void* buffer, std::size_t n);

namespace kudsquillon {
// The port the debug-log server listens on (useful when the settings asked for port 0); 0 when not running.
std::uint16_t DebugLogListeningPort();
}  // namespace kudsquillon
