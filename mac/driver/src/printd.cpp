/*
 * Provides printd, which writes each driver log line to the trace and to a TCP log server that
 * streams lines to at most one connected client. netDebugerServerInit binds a listening socket and
 * starts an accept thread and a keep-alive thread. netDebugerServerStop shuts the socket down,
 * terminates and joins both threads, then closes the sockets. All shared state lives in one
 * DebugLogService, whose dbgLock serialises formatting, replacing the client and sending. Each
 * record on the wire is a little-endian 32-bit length followed by that many bytes of text; the
 * keep-alive sends an empty record.
 */
#include "kudsquillon/printd.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "iokit/kernel.h"
#include "iokit/locks.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/settings.h"
#include "protocol/bytes.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

namespace {

struct DebugLogService {
    iokit::IOLockPtr dbgLock{IOLockAlloc()};
    // These format buffers are shared, so only one printd can format at a time, under dbgLock.
    std::array<char, kDebugLineSize> msgBuf{};
    std::array<char, kDebugLineSize> lineBuf{};
    socket_t serverSocket = nullptr;  // guarded by dbgLock once the threads run
    socket_t clientSocket = nullptr;  // guarded by dbgLock
    std::atomic<bool> stopping{false};
    std::atomic<std::uint16_t> port{0};
    thread_t acceptThread = nullptr;
    thread_t keepAliveThread = nullptr;
    std::uint64_t startedAt = 0;  // the keep-alive counts from here, however late its thread starts
};

DebugLogService& Service() {
    static DebugLogService service;
    return service;
}

// Sends one record (LE32 length, then the text) to the client. A client that cannot take it within the send
// time-out is dropped: the stream it holds is out of step, and it must not hold up the next line. Caller
// holds dbgLock.
void SendRecordLocked(DebugLogService& s, std::string_view text) {
    if (s.clientSocket == nullptr) {
        return;
    }
    std::array<std::uint8_t, 4 + kDebugLineSize> record{};
    // Text is cut to kDebugLineSize minus one bytes, which still fits in record after the 4-byte
    // length.
    const std::size_t n = std::min(text.size(), kDebugLineSize - 1);
    protocol::PutLE32(record, 0, static_cast<std::uint32_t>(n));
    std::copy_n(text.begin(), n, record.begin() + 4);
    if (sockWriteSize(s.clientSocket, record.data(), 4 + n) != 0) {
        sock_close(s.clientSocket);
        s.clientSocket = nullptr;
    }
}

void AcceptThread(void* /*parameter*/, wait_result_t /*result*/) {
    iokit::SetKernelThreadName("netDebugerServerInitThread");
    DebugLogService& s = Service();
    for (;;) {
        sockaddr_in from{};
        socket_t client = nullptr;
        // An accept error ends this thread. During a stop the error is expected and is not logged.
        const errno_t err = sock_accept(s.serverSocket, reinterpret_cast<sockaddr*>(&from), sizeof(from), 0,
                                        nullptr, nullptr, &client);
        if (err != 0) {
            if (!s.stopping.load()) {
                IOLog("DbgServer: sock_accept.....(Error Number: %d)", err);
            }
            return;
        }
        const std::uint32_t ms = kudsquillon::Settings().debugLogSendTimeoutMs;
        // Example: 2500 ms gives 2 s and 500000 us.
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        sock_setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        iokit::IOLockHolder hold(s.dbgLock.get());
        // This is checked under the lock, so a client accepted during a stop is closed rather than
        // installed after Stop has closed the old one.
        if (s.stopping.load()) {
            sock_close(client);
            return;
        }
        // The older client gets nothing more; its connection is closed rather than left open and silent.
        if (s.clientSocket != nullptr) {
            sock_close(s.clientSocket);
        }
        s.clientSocket = client;
        char greeting[64];
        const int n =
            std::snprintf(greeting, sizeof(greeting), "Driver Version:%u.%u\n", MAJOR_VERSION, MINOR_VERSION);
        // Each new client first receives the driver version as a record.
        SendRecordLocked(s, std::string_view(greeting, static_cast<std::size_t>(n)));
    }
}

void KeepAliveThread(void* /*parameter*/, wait_result_t /*result*/) {
    iokit::SetKernelThreadName("keepDebuggerAliveThread");
    DebugLogService& s = Service();
    const std::uint64_t period = kudsquillon::Settings().debugLogKeepAliveMs;
    std::uint64_t last = s.startedAt;
    std::uint64_t counted = 0;
    while (!s.stopping.load()) {
        IOSleep(100);
        const std::uint64_t now = runtime::NowMs();
        iokit::IOLockHolder hold(s.dbgLock.get());
        // Time counts only while a client is connected.
        if (s.clientSocket != nullptr) {
            // Example: with a period of 5000 ms and a client connected for about fifty 100 ms
            // wakes, an empty record goes out. While no client is connected, the count holds its
            // value.
            counted += now - last;
        }
        last = now;
        if (counted >= period) {
            counted = 0;
            SendRecordLocked(s, {});
        }
    }
}

}  // namespace

// Returns 0 only when sock_send took all n bytes in one call. A partial send counts as a failure
// and is logged as -1.
int sockWriteSize(socket_t socket, const void* buffer, std::size_t n) {
    iovec iov{const_cast<void*>(buffer), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::size_t sent = 0;
    const errno_t err = sock_send(socket, &msg, 0, &sent);
    if (err != 0 || sent != n) {
        IOLog("sockWriteSize %d", err != 0 ? err : -1);
        return -1;
    }
    return 0;
}

void printd(const char* format, ...) {
    DebugLogService& s = Service();
    iokit::IOLockHolder hold(s.dbgLock.get());
    s.msgBuf.fill('\0');
    va_list args;
    va_start(args, format);
    std::vsnprintf(s.msgBuf.data(), s.msgBuf.size(), format, args);
    va_end(args);
    clock_sec_t secs = 0;
    clock_usec_t usecs = 0;
    clock_get_system_microtime(&secs, &usecs);
    // The prefix is seconds mod 1000, then milliseconds. Example: 1234 s and 567890 us give
    // "234.567 ".
    const int n =
        std::snprintf(s.lineBuf.data(), s.lineBuf.size(), "%03d.%03d %s", static_cast<int>(secs % 1000),
                      static_cast<int>(usecs / 1000), s.msgBuf.data());
    // snprintf returns the length before any cut, so n is capped to what lineBuf holds. A negative
    // return sends an empty line.
    const std::size_t len = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), s.lineBuf.size() - 1);
    const std::string_view line(s.lineBuf.data(), len);
    DebugLog(line);
    SendRecordLocked(s, line);
}

int netDebugerServerInit(std::uint16_t port) {
    DebugLogService& s = Service();
    // Calling init again while the server is running succeeds and does nothing.
    if (s.acceptThread != nullptr) {
        return 0;
    }
    s.stopping.store(false);
    socket_t server = nullptr;
    errno_t err = sock_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, nullptr, &server);
    if (err != 0) {
        IOLog("DbgServer: Creating Socket error......(Error Number: %d)", err);
        return -1;
    }
    const int on = 1;
    sock_setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only this computer may read the log: it is bound to the loopback address unless the settings say
    // otherwise.
    if (inet_pton(AF_INET, kudsquillon::Settings().debugLogAddress.c_str(), &addr.sin_addr) != 1) {
        // Any address that inet_pton cannot parse falls back to the loopback address.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    err = sock_bind(server, reinterpret_cast<const sockaddr*>(&addr));
    if (err != 0) {
        IOLog("DbgServer: Bind.....(Error Number: %d)", err);
        sock_close(server);
        return -1;
    }
    err = sock_listen(server, 5);
    if (err != 0) {
        IOLog("DbgServer: Listen.....(Error Number: %d)", err);
        sock_close(server);
        return -1;
    }
    // Reading the bound port back means a requested port of 0 gets a free port, which
    // DebugLogListeningPort then reports.
    sockaddr_in bound{};
    if (sock_getsockname(server, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0) {
        s.port.store(ntohs(bound.sin_port));
    }
    s.serverSocket = server;
    s.startedAt = runtime::NowMs();
    if (kernel_thread_start(&AcceptThread, nullptr, &s.acceptThread) != KERN_SUCCESS) {
        s.acceptThread = nullptr;
        // The handle is cleared first, so Stop does not terminate a thread that never started.
        // Stop also closes the server socket.
        netDebugerServerStop();
        return -1;
    }
    if (kernel_thread_start(&KeepAliveThread, nullptr, &s.keepAliveThread) != KERN_SUCCESS) {
        s.keepAliveThread = nullptr;
        netDebugerServerStop();
        return -1;
    }
    return 0;
}

void netDebugerServerStop() {
    DebugLogService& s = Service();
    // stopping is set before the shutdown, so the accept thread's resulting error goes unlogged
    // and the keep-alive loop ends.
    s.stopping.store(true);
    if (s.serverSocket != nullptr) {
        sock_shutdown(s.serverSocket, SHUT_RDWR);
    }
    for (thread_t* t : {&s.acceptThread, &s.keepAliveThread}) {
        if (*t != nullptr) {
            thread_terminate(*t);
            iokit::JoinKernelThread(*t, -1);
            thread_deallocate(*t);
            *t = nullptr;
        }
    }
    // The sockets are closed only after both threads have been joined, and under the lock, so no
    // printd is in the middle of a send to the client.
    iokit::IOLockHolder hold(s.dbgLock.get());
    if (s.clientSocket != nullptr) {
        sock_close(s.clientSocket);
        s.clientSocket = nullptr;
    }
    if (s.serverSocket != nullptr) {
        sock_close(s.serverSocket);
        s.serverSocket = nullptr;
    }
    s.port.store(0);
}

namespace kudsquillon {
std::uint16_t DebugLogListeningPort() {
    return Service().port.load();
}
}  // namespace kudsquillon
