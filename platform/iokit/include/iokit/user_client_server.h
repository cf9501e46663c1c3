#pragma once
// The kernel host's side of the user-client transport: a local socket on which client programs (through
// iokit/IOKitLib.h) find services, open user clients and call them.
//
// Only the host's own user may open it: the socket lies in a folder of the host's user that others cannot
// enter (an existing folder of another owner, or one others may enter, is refused), the socket itself is
// 0600, and every connection's peer credentials are checked again (its user must be the owner's). The setting
// "UserClientGroupAccess" opens it to the owner's group as well (folder 0710, socket 0660, a peer whose
// primary group is the owner's). A refused peer is told kIOReturnNotPrivileged at once, before it sends
// anything, and the connection is closed.
//
// One thread serves every connection's socket without blocking; the calls run on a few threads of their own
// ("UserClientCallThreads", 16, and one more for each connection that has no call running, so that no client
// can take every thread from the others). A call whose method waits for something that may never come (an
// event read) is parked instead (IOPendingCall): it holds no thread and no descriptor, and the source of what
// it waits for answers it.
//
// Bounds, each answered kIOReturnBusy at once:
// - "UserClientMaxConnections" (32) connections serving a client; beyond it a new connection is refused at
//   once, before it sends anything, unless an opened connection has sat idle for kIdleClientMs (runtime
//   clock): no request of it running or queued, no call under way, parked or not, nothing asked or answered
//   for that long. Then the new connection's first request closes the one idle longest, whose user client
//   sees clientClose (its client is still there, and a death would end what every client of the driver
//   waits for), and takes its place. A connection that uses a disk or carries a print stream is never idle.
// - "UserClientMaxCalls" (16) calls under way (running or parked) per connection.
// - "UserClientMaxParkedCalls" (64) parked calls in the host, past each connection's first.
// - a call of a connection that has another call running, when every call thread is taken (a connection's
//   only call waits for the next thread that comes free).
// A connection must send its first request within kFirstRequestWaitMs (runtime clock) or it is closed; as
// many connections as the first bound may wait for theirs, and a new one closes the one waiting longest.
// When accepting fails for want of descriptors, the host waits a little (kAcceptBackoffMs on the runtime
// clock) before it tries again.
//
// Each open connection has its user client (IOService::newUserClient of the matched service). A close runs
// clientClose; a connection that ends without a close (the client program died) runs clientDied. Its parked
// calls are dropped; once the calls still running have returned, the user client is detached and released.
//
// A handler that throws (a match, newUserClient, a method, clientClose, clientDied) is traced; its request is
// answered kIOReturnError (a close, a one-shot request or a print then ends its connection), and the
// connection's end and Stop go on as if it had returned.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "iokit/IOService.h"
#include "iokit/IOUserClient.h"

namespace iokit {

struct UserClientServerOptions {
    // Empty: UserClientSocketPath() (iokit/IOKitLib.h).
    std::string socketPath;
    // Who may open; the effective user and group of the host by default.
    uid_t ownerUid;
    gid_t ownerGid;
    // Whether peers of the owner's group may open too; the setting "UserClientGroupAccess" by default.
    bool groupAccess;
    int maxConnections;         // "UserClientMaxConnections"
    int maxCallsPerConnection;  // "UserClientMaxCalls"
    int maxParkedCalls;         // "UserClientMaxParkedCalls"
    int callThreads;            // "UserClientCallThreads"
    // The registered service of `className` (or of a class derived from it); empty when none. By default
    // the first that IOService::getMatchingServices finds.
    std::function<OSRef<IOService>(const std::string& className)> match;

    UserClientServerOptions();
};

inline constexpr int kAcceptBackoffMs = 200;
inline constexpr int kFirstRequestWaitMs = 2000;
inline constexpr int kIdleClientMs = 30000;

// Whether a peer with these credentials may open a connection.
bool PeerMayOpen(const IOUserClientPeer& peer, uid_t ownerUid, gid_t ownerGid, bool groupAccess);

class UserClientServer {
  public:
    explicit UserClientServer(UserClientServerOptions options);
    // Stops when running.
    ~UserClientServer();
    UserClientServer(const UserClientServer&) = delete;
    UserClientServer& operator=(const UserClientServer&) = delete;

    // Makes the folder and the socket and starts accepting; false with the reason in `problem`.
    bool Start(std::string& problem);
    // Stops accepting and ends every connection: each user client still open sees clientDied, and Stop
    // returns once every call under way has returned and every user client is released. The socket file is
    // removed.
    void Stop();

    const std::string& path() const;
    // User clients open now.
    int OpenClients() const;
    // Connections refused for their peer's credentials so far.
    int RefusedPeers() const;
    // Connections and calls answered busy so far.
    int BusyAnswers() const;
    // Accepts that failed so far (for want of descriptors, among others).
    int FailedAccepts() const;
    // Calls parked now.
    int ParkedCalls() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace iokit
