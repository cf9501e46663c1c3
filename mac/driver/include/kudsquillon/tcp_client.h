#pragma once
// The driver's TCP stream client: one per bus connection and one short-lived one per liveness probe. It
// connects with a bounded wait, and reads and writes whole buffers under a read lock and a write lock, so one
// reader and several writers can share a connection and no two writes interleave. Reference-counted: each
// read and write holds a reference, so another thread may delete the client meanwhile.

#include <atomic>
#include <cstdint>
#include <span>

#include "iokit/kpi_socket.h"
#include "iokit/locks.h"
#include "iokit/semaphore.h"
#include "kudsquillon/ref.h"
#include "protocol/bus.h"

// The byte order of every integer on a bus connection.
using protocol::byteOrder;
using protocol::hostToLE16;
using protocol::hostToLE32;
using protocol::LEToHost16;
using protocol::LEToHost32;

class tcpClient {
  public:
    enum State : int {
        TCP_INIT = 0,     // socket made, not connected
        TCP_CLOSED = 1,   // shut down, or no socket could be made
        TCP_CONNECT = 2,  // connected
    };

    // Reads exactly buffer.size() bytes: 0 success, -1 failure. An empty buffer answers 0 at once.
    int readSize(std::span<std::uint8_t> buffer);
    // Waits for at least one byte and reads what has arrived, at most buffer.size(): the count read, or -1
    // on failure (the peer ended the stream, an error, a disconnect). An empty buffer answers 0 at once.
    int readSome(std::span<std::uint8_t> buffer);
    // Writes all of `buffer` in one locked send: 0 success, -1 failure.
    int writeSize(std::span<const std::uint8_t> buffer);
    // Writes `head` and then `tail` as one message: one gathered send, never interleaved with another
    // writer's message.
    int writeSize(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
    // When connected: shuts the socket down in both directions (which wakes a blocked read) and sets state 1.
    // Answers 0.
    int disconnect();
    // Bounds each wait of a read (0: no bound). A read that times out fails.
    int setReceiveTimeout(std::uint32_t ms);

    int state() const { return state_.load(); }
    int lastError() const { return lastError_.load(); }

    void incRef();
    void decRef();  // the release that brings the count to 0 closes the socket and deletes the client

  private:
    // One receive with the read lock held: the count read, or -1 (the stream ended, an error, a disconnect).
    int receiveLocked(std::span<std::uint8_t> buffer, int flags);
    friend kudsquillon::Ref<tcpClient> newTcpClient(std::uint32_t ipv4, std::uint16_t port);
    tcpClient();
    ~tcpClient();
    tcpClient(const tcpClient&) = delete;
    tcpClient& operator=(const tcpClient&) = delete;

    void connect();
    void shutdownLocked();
    static void socketCallback(socket_t so, void* cookie, int waitf);

    std::atomic<int> state_{TCP_CLOSED};
    std::atomic<int> lastError_{0};
    std::atomic<std::int32_t> refCount_{1};
    socket_t socket_ = nullptr;
    sockaddr_in peer_{};
    iokit::IOLockPtr readLock_;
    iokit::IOLockPtr writeLock_;
    iokit::IOLockPtr stateLock_;
    // Signalled by socketCallback when the connect has been made or has failed.
    iokit::SemaphorePtr connectDone_;
};

// Creates a client and connects it to `ipv4`:`port` (both in network byte order, as a socket address holds
// them) within the connect time-out. Always answers a client; it is connected when its state is TCP_CONNECT.
// A refused or reset connect leaves it at TCP_INIT.
kudsquillon::Ref<tcpClient> newTcpClient(std::uint32_t ipv4, std::uint16_t port);

// disconnect, then give back the reference.
void deleteTcpClient(kudsquillon::Ref<tcpClient>& client);
