/*
 * Serves the bus connections of every simulated server. One loop thread polls each server's bus
 * listener and connections, runs each new connection through the key handshake (or takes its
 * opening bytes and closes it when the server has no key), then decodes host messages and answers
 * claims, releases, locks, requests to use, device-master changes and USB transfers, which go to
 * each device's SimulatedUsbDevice. All state sits in Impl under `mu`. The loop releases it only
 * while waiting; the public methods, called from other threads, take it, change devices, faults or
 * connections, then Settle and Wake the loop. Outgoing bytes are queued by Put, bounded by
 * kMaxQueued and the drop-after budget, and sent by Flush, or directly by SendParts when nothing
 * waits before them. Close marks a connection dead and frees what it held, and Settle erases the
 * dead ones, so a Connection pointer lasts only within one turn or one command.
 */
#include "sim/bus_server.h"
#include "datagrams.h"
#include "listen_socket.h"
#include "serve_loop.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "protocol/bus.h"
#include "protocol/bus_handshake.h"
#include "protocol/bus_key_file.h"
#include "protocol/bus_stream.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "sim/simulator.h"
#include "sim/usb_descriptors.h"
#include "sim/usb_function.h"

namespace sim {

namespace {

// Size of the shared receive buffer that ReadFrom uses whenever the message stream offers no room
// of its own; Open allocates it once.
constexpr std::size_t kReadChunk = 65536;
// A field longer than this (the data of a bulk OUT message) is received straight where the stream keeps it.
constexpr std::size_t kDirectReadAtLeast = 4096;
// Reads and accepts per wake-up, so that one busy host cannot keep the loop from the others.
constexpr int kBatch = 16;
// Pending connections the kernel may hold per bus listener before Accept takes them; OpenListener
// passes it to ListenOn.
constexpr int kListenBacklog = 16;
// A host that reads nothing while this much waits for it is let go, so it cannot make the server hoard
// memory.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

// Claim answers: 1 claimed, 226 the server serves its disks itself; the other failures are ours.
constexpr std::uint8_t kResultRefused = 0;
// Also the result byte of a granted lock, unlock or set-device-master answer, where kResultRefused
// is the failure.
constexpr std::uint8_t kResultOk = 1;
// A claim or set-device-master for a device another host holds while one of its locks is still
// live; an unlocked device held by another host is handed over instead.
constexpr std::uint8_t kResultHeld = 2;
// The device number names no plugged device: unknown numbers and unplugged devices are answered
// alike.
constexpr std::uint8_t kResultNoDevice = 3;
constexpr std::uint8_t kResultServerMode = 226;
// The interface class looked for in a device's configuration descriptor. A device that has it is
// marked `storage`, and on a server with storage_mode 0 its claims are answered kResultServerMode.
constexpr std::uint8_t kMassStorageClass = 8;

// Host names padded by the long-names fault end in this.
constexpr char kNameFiller = '#';

// Merges the lambdas below into one visitor for std::visit; the deduction guide lets
// `Overloaded{...}` be written without naming the lambda types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string Errno(int err) {
    return std::strerror(err);
}

// Two lowercase hex digits after 0x, so 5 gives "0x05"; eight bytes hold the four characters and
// the terminator.
std::string Hex(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

// The address as messages carry it: the value inet_addr gives (first octet lowest), so the octets travel in
// dotted order.
std::uint32_t AddressWord(const Ipv4& a) {
    return static_cast<std::uint32_t>(a[0]) | (static_cast<std::uint32_t>(a[1]) << 8) |
           (static_cast<std::uint32_t>(a[2]) << 16) | (static_cast<std::uint32_t>(a[3]) << 24);
}

// The inverse of AddressWord, for journal text: the low byte becomes the first octet.
std::string WordAddress(std::uint32_t w) {
    return FormatIpv4(Ipv4{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                           static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)});
}

std::string Quoted(const protocol::BusText& t) {
    // At most the first 40 bytes are shown; a longer text gets "..." before the closing quote.
    std::string out = "\"" + t.bytes.substr(0, 40) + (t.bytes.size() > 40 ? "...\"" : "\"");
    // The size is shown when the text was cut here or arrived truncated, as the larger of the
    // announced and received sizes. A 50-byte name reads as its first 40 bytes plus "(50 bytes)".
    if (t.bytes.size() > 40 || t.truncated()) {
        out += " (" + std::to_string(std::max<std::size_t>(t.announced, t.bytes.size())) + " bytes)";
    }
    return out;
}

// Builds one journal line per transfer message. Control transfers show setup[1], the request byte
// of the setup packet; OUT transfers show the size of the data they carry.
std::string DescribeUrb(const protocol::UrbMessage& u) {
    return std::visit(
        Overloaded{
            [](const protocol::UrbBulkIn& m) {
                return "bulk-in dev " + std::to_string(m.devNO) + " ep " + std::to_string(m.endpoint) +
                       " length " + std::to_string(m.length);
            },
            [](const protocol::UrbBulkOut& m) {
                return "bulk-out dev " + std::to_string(m.devNO) + " ep " + std::to_string(m.endpoint) +
                       " length " + std::to_string(m.data.size());
            },
            [](const protocol::UrbInterrupt& m) {
                return "interrupt dev " + std::to_string(m.devNO) + " ep " + Hex(m.endpointAddress) +
                       " length " + std::to_string(m.length);
            },
            [](const protocol::UrbSetConfiguration& m) {
                return "set-configuration dev " + std::to_string(m.devNO) + " value " +
                       std::to_string(m.configuration);
            },
            [](const protocol::UrbControlIn& m) {
                return "control-in dev " + std::to_string(m.devNO) + " request " + Hex(m.setup[1]) +
                       " length " + std::to_string(m.length);
            },
            [](const protocol::UrbControlOut& m) {
                return "control-out dev " + std::to_string(m.devNO) + " request " + Hex(m.setup[1]) +
                       " length " + std::to_string(m.data.size());
            },
            [](const protocol::UrbCancel& m) {
                return "cancel dev " + std::to_string(m.devNO) + " ep " + Hex(m.endpointAddress);
            },
            [](const protocol::UrbIsocOut& m) {
                return "isoc-out dev " + std::to_string(m.devNO) + " ep " + std::to_string(m.endpoint) +
                       " frames " + std::to_string(m.frameCount);
            },
            [](const protocol::UrbSetInterface& m) {
                return "set-interface dev " + std::to_string(m.devNO) + " interface " +
                       std::to_string(m.interfaceNumber) + " alternate " + std::to_string(m.alternateSetting);
            },
            [](const protocol::UrbPipeReset& m) {
                return "pipe-reset dev " + std::to_string(m.devNO) + " ep " + Hex(m.endpointAddress);
            },
        },
        u);
}

// Builds one journal line per message a host sent; transfer messages go on to DescribeUrb.
std::string DescribeHost(const protocol::HostBusMessage& message) {
    return std::visit(
        Overloaded{
            [](const protocol::BusKeepAlive&) { return std::string("keep-alive"); },
            [](const protocol::BusReleaseDevice& m) { return "release dev " + std::to_string(m.devNO); },
            [](const protocol::BusClaimDevice& m) { return "claim dev " + std::to_string(m.devNO); },
            [](const protocol::BusLockDevice& m) {
                return "lock dev " + std::to_string(m.devNO) + " seconds " + std::to_string(m.seconds) +
                       " type " + std::to_string(m.lockType);
            },
            [](const protocol::BusUnlockDevice& m) {
                return "unlock dev " + std::to_string(m.devNO) + " seconds " + std::to_string(m.seconds) +
                       " type " + std::to_string(m.lockType);
            },
            [](const protocol::BusRequestToUse& m) {
                return "request-to-use command " + std::to_string(m.command) + " dev " +
                       std::to_string(m.devNO) + " remote " + WordAddress(m.remoteIpv4);
            },
            [](const protocol::BusSetDeviceMaster& m) {
                return "set-device-master dev " + std::to_string(m.devNO) + " seconds " +
                       std::to_string(m.seconds);
            },
            [](const protocol::UrbMessage& m) { return "urb " + DescribeUrb(m); },
        },
        message);
}

// Builds one journal line per message the server sends. The lock and set-device-master answers
// keep their fields in `body`: byte 0 is the device number and byte 1 the result.
std::string DescribeServer(const protocol::ServerBusMessage& message) {
    return std::visit(
        Overloaded{
            [](const protocol::BusDeviceAttached& m) {
                return "attach dev " + std::to_string(m.devNO) + " claimer " + Quoted(m.claimer) +
                       " product " + Quoted(m.product);
            },
            [](const protocol::BusDeviceRemoved& m) { return "removed dev " + std::to_string(m.devNO); },
            [](const protocol::BusClaimDeviceResponse& m) {
                return "claim-answer op " + Hex(m.op) + " dev " + std::to_string(m.devNO) + " result " +
                       std::to_string(m.result);
            },
            [](const protocol::BusReleaseDeviceResponse& m) {
                return "release-answer op " + Hex(m.op) + " dev " + std::to_string(m.devNO);
            },
            [](const protocol::BusDeviceClaimed& m) {
                return "claimed dev " + std::to_string(m.devNO) + " by " + Quoted(m.claimer) + " lock type " +
                       std::to_string(m.lockType) + " counter " + std::to_string(m.lockCounter);
            },
            [](const protocol::BusDeviceReleased& m) { return "released dev " + std::to_string(m.devNO); },
            [](const protocol::BusLockDeviceResponse& m) {
                return "lock-answer dev " + std::to_string(m.body[0]) + " result " +
                       std::to_string(m.body[1]);
            },
            [](const protocol::BusUnlockDeviceResponse& m) {
                return "unlock-answer dev " + std::to_string(m.body[0]) + " result " +
                       std::to_string(m.body[1]);
            },
            [](const protocol::BusLockStatus& m) {
                return "lock-status dev " + std::to_string(m.devNO) + " type " + std::to_string(m.lockType) +
                       " counter " + std::to_string(m.lockCounter);
            },
            [](const protocol::BusRequestToUseNotice& m) {
                return "request-to-use command " + std::to_string(m.command) + " dev " +
                       std::to_string(m.devNO) + " from " + WordAddress(m.requesterIpv4) + " " +
                       Quoted(m.requesterName);
            },
            [](const protocol::BusSetDeviceMasterResponse& m) {
                return "set-device-master-answer dev " + std::to_string(m.body[0]) + " result " +
                       std::to_string(m.result());
            },
            [](const protocol::BusDeviceMasterOwnDevice& m) {
                return "master-own-device dev " + std::to_string(m.devNO);
            },
            [](const protocol::BusCurrentDeviceMaster& m) {
                return "current-master dev " + std::to_string(m.devNO) + " " + Quoted(m.masterId);
            },
            [](const protocol::UrbCompletion& m) {
                // SendCompletion sets `length` to the data size of an IN data completion before
                // calling this, so the line shows the bytes sent rather than the written count.
                return "completion dev " + std::to_string(m.devNO) + " flags " + Hex(m.flags) + " status " +
                       std::to_string(m.status) + " length " + std::to_string(m.length);
            },
        },
        message);
}

// One accepted TCP connection, owned by `connections` under its id. Close marks it dead at once
// and Settle erases it at the end of the turn, so a pointer to it is good only until then.
struct Connection {
    // Taken from nextId, which starts at 1 and is never reused, so 0 can stand for "nobody" in a
    // device's holder and master.
    std::uint64_t id = 0;
    // An index into `servers`. It holds because `servers` keeps the configuration's order and is
    // cleared only after every connection is gone.
    std::size_t server = 0;
    Fd fd;
    Endpoint peer;
    BusConnectionState state = BusConnectionState::Handshake;
    // Null for a server without a key, and once the handshake has ended or the connection went
    // silent.
    std::unique_ptr<protocol::ServerHandshake> handshake;
    int handshakeSends = 0;       // 0 the answer is next, 1 the challenge, 2 the capabilities
    std::size_t swallowLeft = 0;  // no key: bytes to take before the connection is closed
    // Decodes host messages once the handshake is done; AdvanceHandshake gives it the negotiated
    // wire options.
    protocol::HostMessageStream stream;
    // The bytes of the message in progress, as far as the journal keeps them, and its full size.
    std::vector<std::uint8_t> current;
    // Counts every byte of the message, beyond what `current` keeps. It is non-zero when a
    // connection ends in the middle of a message.
    std::uint64_t currentSize = 0;
    std::string hostName;
    std::uint8_t version = 0;
    protocol::BusWireOptions options;
    // Bytes waiting to go out; those before `outSent` have gone already. Flush clears both once
    // everything is sent.
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
    bool outHasSecrets = false;  // handshake bytes were queued: the buffer is wiped once they went out
    // Set from the drop-after switch when the handshake ends, so later changes of the switches
    // leave connections already open alone; Put spends it.
    std::optional<std::uint64_t> budget;  // the drop-after fault: bytes it may still send
    // Once this is set, Put takes nothing more, and Flush closes the connection when the queue has
    // drained.
    bool closeWhenFlushed = false;
    bool overflowed = false;  // more than kMaxQueued waited: closed by the next Settle
    // Set only by the Close methods. The socket is gone, and nothing is read or sent on the
    // connection again.
    bool dead = false;
    std::uint64_t keepAlives = 0;
    std::optional<std::uint64_t> lastKeepAliveMs;
    // Answers the urb-hold switch keeps back until this host releases their device, by device number.
    std::vector<std::pair<std::uint8_t, UsbOutcome>> heldAnswers;

    // Only open connections are sent to or fed messages; a handshaking or silent one is neither.
    bool open() const { return !dead && state == BusConnectionState::Open; }
};

// One configured device of a server. `config` points into the SimConfig, which must outlive the
// bus server.
struct DeviceState {
    const DeviceConfig* config = nullptr;
    // Built once in Open from the device's section, together with `configuration`; both go out in
    // every attach message.
    std::array<std::uint8_t, kDeviceDescriptorSize> descriptor{};
    std::vector<std::uint8_t> configuration;
    bool storage = false;  // it has a mass-storage interface
    // Starts as the configuration says, and Plug and Unplug flip it. Host messages for an
    // unplugged device find no device (PluggedDevice).
    bool plugged = false;
    // The id of the connection that claimed the device; 0 when it is free.
    std::uint64_t holder = 0;
    std::string holderName;
    // Live locks by lock type, each with the moment it runs out on the runtime clock (none: until unlocked).
    std::map<std::uint8_t, std::optional<std::uint64_t>> locks;
    // The id of the connection that made itself device master, 0 when none. It is set only
    // together with holding the device, and cleared whenever the device is freed or unplugged.
    std::uint64_t master = 0;
    std::unique_ptr<SimulatedUsbDevice> usb;  // none for function "none"

    // The highest live lock type, since std::map keeps its keys sorted: locks of types 1 and 3
    // report 3, and no locks report 0.
    std::uint8_t lockType() const { return locks.empty() ? 0 : locks.rbegin()->first; }
    std::uint8_t lockCounter() const {
        // The number of live locks, capped at 255 to fit the message's one-byte counter.
        return static_cast<std::uint8_t>(std::min<std::size_t>(locks.size(), 255));
    }
    // Commands name a device by its label or by its device number.
    bool named(std::string_view name) const {
        // Compared as text: "7" names the device numbered 7. FindDevice takes the first device in
        // configuration order that matches.
        return config->label == name || std::to_string(config->number) == name;
    }
};

// One configured server. Open builds these in configuration order, so a server's index in
// `servers` is what a Connection's `server` holds.
struct ServerState {
    const ServerConfig* config = nullptr;
    // None when bus_key_file is not set; every connection then gets BusNoKey and is closed after
    // its first bytes.
    std::optional<protocol::BusKeyMaterial> key;
    // Copied from the configuration at Open and replaced whole by SetFaults; TakeTransferFault
    // removes each transfer switch as it strikes.
    BusFaults faults;
    // Empty while a restart is under way: Restart stops it, and ListenAfterRestarts opens a new
    // one.
    Fd listener;
    Ipv4 address{};  // where it listens: its configuration's address, or the one it restarted with
    std::optional<std::uint64_t> backAtMs;  // restarting: nothing listens until then, on the runtime clock
    // Copied from the ServerPlace with the same label, for journal entries.
    std::string interface;
    std::vector<DeviceState> devices;
};

}  // namespace

// The name used in connection listings; a value outside the enum gives "?".
const char* BusConnectionStateName(BusConnectionState state) {
    switch (state) {
        case BusConnectionState::Handshake:
            return "handshake";
        case BusConnectionState::Open:
            return "open";
        case BusConnectionState::Silent:
            return "silent";
    }
    return "?";
}

// Holds all the bus side's state, shared by the loop's thread and the threads that call
// BusServer's methods; every member after `mu` is touched only with `mu` held.
struct BusServer::Impl {
    Impl(const SimConfig& c, Journal& j) : config(c), journal(j) {}

    // One turn of the loop: it waits on every socket, serves what became ready, then settles. It
    // returns false only when the wait itself failed.
    bool ServeOnce();
    // Under `mu`: readies the sockets and state the loop serves; false with `error` when it cannot.
    bool Open(const std::vector<ServerPlace>& places, std::string& error);
    // Once the loop is joined: closes what Open readied.
    void Close();
    // Makes the loop's wait return, so the loop rebuilds its poll set after a command changed
    // sockets or queued bytes.
    void Wake();
    bool OpenListener(ServerState& s, std::string& error);
    // Closes every connection of the server and sends what the others are owed.
    void CloseAll(std::size_t server, const std::string& why);
    void ListenAfterRestarts();
    void Accept(std::size_t server);
    void ReadFrom(Connection& c);
    void Consume(Connection& c, protocol::ConstBytes data);
    void AdvanceHandshake(Connection& c);
    void GoSilent(Connection& c, BusSilence step);
    void Greet(Connection& c);
    void FeedMessages(Connection& c, protocol::ConstBytes data);
    // Bytes received straight into the stream's room.
    void TakeFilled(Connection& c, protocol::ConstBytes filled);
    // The first bytes of the message in progress, for the journal.
    void Keep(Connection& c, protocol::ConstBytes piece);
    void OnMessage(Connection& c, const protocol::BusStreamItem<protocol::HostBusMessage>& item);

    void Claim(Connection& c, std::uint8_t devNO);
    void Release(Connection& c, std::uint8_t devNO);
    void Lock(Connection& c, const protocol::BusLockDevice& m);
    void Unlock(Connection& c, const protocol::BusUnlockDevice& m);
    void RequestToUse(Connection& c, const protocol::BusRequestToUse& m);
    void SetDeviceMaster(Connection& c, const protocol::BusSetDeviceMaster& m);
    void Transfer(Connection& c, const protocol::UrbMessage& m);
    std::optional<TransferFault> TakeTransferFault(ServerState& s, std::uint8_t devNO,
                                                   const protocol::UrbMessage& m);
    void Deliver(ServerState& s, DeviceState& d, UsbOutcome outcome);
    void SendCompletion(Connection& c, std::uint8_t devNO, const UsbCompletionOut& completion);

    void TakeDevice(ServerState& s, DeviceState& d, const Connection& c);
    void FreeDevice(ServerState& s, DeviceState& d);
    void ExpireLocks();
    std::optional<std::uint64_t> NextExpiry() const;
    bool LockLive(const DeviceState& d) const;

    protocol::BusDeviceAttached AttachOf(const DeviceState& d, std::uint8_t devNO) const;
    protocol::BusDeviceClaimed ClaimedOf(const ServerState& s, const DeviceState& d) const;
    protocol::BusLockStatus LockStatusOf(const DeviceState& d) const;
    protocol::BusText SentName(const ServerState& s, const std::string& name) const;

    void SendTo(Connection& c, const protocol::ServerBusMessage& m);
    void SendBytes(Connection& c, std::vector<std::uint8_t> bytes, std::string detail);
    void SendParts(Connection& c, protocol::ConstBytes head, protocol::ConstBytes tail, std::string detail);
    void Broadcast(ServerState& s, const protocol::ServerBusMessage& m);
    void Ignored(const Connection& c, const std::string& why);
    std::size_t Put(Connection& c, protocol::ConstBytes bytes);
    void Flush(Connection& c);
    void Close(Connection& c, const std::string& reason);
    void Settle();

    JournalEntry Entry(EntryKind kind, const ServerState& s, const Connection* c) const;
    ServerState* FindServer(std::string_view label, std::string& error);
    const ServerState* FindServer(std::string_view label) const;
    DeviceState* FindDevice(ServerState& s, std::string_view device, std::string& error);
    // A server and one of its devices as a command names them; `device` is null (and `error` says why) when
    // either is not there.
    struct Target {
        ServerState* server = nullptr;
        DeviceState* device = nullptr;
    };
    Target FindTarget(std::string_view server, std::string_view device, std::string& error);
    // The same for a command to a device's USB function: `device` is also null when the device has none, and
    // `error` then says that it `takesNothing`.
    Target FindFunctionTarget(std::string_view server, std::string_view device, std::string_view takesNothing,
                              std::string& error);
    // A device was plugged or unplugged on command: journals it, tells every host and sends at once.
    void DevicePlugChanged(ServerState& s, const DeviceState& d, const std::string& what,
                           const protocol::ServerBusMessage& notice);
    DeviceState* PluggedDevice(ServerState& s, std::uint8_t devNO);
    Connection* Find(std::uint64_t id);

    // A reference: the configuration must outlive the bus server, since ServerState and
    // DeviceState point into it.
    const SimConfig& config;
    Journal& journal;

    mutable std::mutex mu;  // everything below; taken before the journal's lock, never after
    std::vector<ServerState> servers;
    // Keyed by id, so iteration follows accept order; broadcasts and Settle visit connections in
    // that order.
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
    std::uint64_t nextId = 1;
    // An eventfd. Wake adds to its counter and the loop drains it; it is empty before Open and
    // after Close.
    Fd wake;
    // Only the loop's thread reads into it (ReadFrom). Close drains into a buffer of its own
    // because Consume may still be working through this one.
    std::vector<std::uint8_t> buffer;
    // Holds the wake fd at index 0, then one listener per server in `servers` order, then the live
    // connections; `pollIds` holds the id of each connection entry.
    std::vector<pollfd> pollSet;
    std::vector<std::uint64_t> pollIds;
    // Built on `mu`; Start and Stop go through it to run Open, the turns of ServeOnce, and Close.
    ServeLife life{mu};
};

// ---------------------------------------------------------------------------------------------------------------
// The loop

bool BusServer::Impl::ServeOnce() {
    // Kept from one turn to the next (only this loop's thread uses them), so a turn takes no memory.
    std::vector<pollfd>& fds = pollSet;
    std::vector<std::uint64_t>& ids = pollIds;  // the connection of each entry after the listeners
    // Cleared rather than freed, so their capacity carries over to the next turn.
    fds.clear();
    ids.clear();
    // The earliest moment the loop must wake without socket activity: a lock running out or a
    // restart ending.
    std::optional<std::uint64_t> next;
    {
        std::lock_guard lock(mu);
        // The order pushed here is what the index arithmetic after the wait relies on.
        fds.push_back({wake.get(), POLLIN, 0});
        for (const auto& s : servers) {
            fds.push_back({s.listener.get(), POLLIN, 0});
        }
        for (const auto& [id, c] : connections) {
            // Dead connections are left out; Settle erases them at the end of the turn.
            if (!c->dead) {
                const bool pending = c->outSent < c->out.size();
                // POLLOUT is asked for only while bytes wait, since a writable socket would
                // otherwise end every wait at once.
                fds.push_back({c->fd.get(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0});
                ids.push_back(id);
            }
        }
        next = NextExpiry();
        for (const auto& s : servers) {
            if (s.backAtMs) {
                // A restart's end joins the deadline, so ListenAfterRestarts runs on time even
                // when no socket stirs.
                next = std::min(next.value_or(*s.backAtMs), *s.backAtMs);
            }
        }
    }
    // Waits with `mu` released so commands can run meanwhile; everything gathered before the wait
    // is checked again after it.
    const runtime::WaitResult r = runtime::WaitFdsUntil(fds, next);
    if (r == runtime::WaitResult::Woken) {
        return true;  // the pause point decides
    }
    // The failure is printed and reported as false to the caller of the turn.
    if (r == runtime::WaitResult::Failed) {
        DebugPrint("devserver-sim: waiting on the bus sockets failed: %s", Errno(errno).c_str());
        return false;
    }
    // Taken again for the rest of the turn; connections may have closed and listeners changed
    // while it was released.
    std::lock_guard lock(mu);
    ExpireLocks();  // before anything a host sent is weighed against the locks
    if (r == runtime::WaitResult::Ready) {
        // The counter is read down to zero so the wake fd does not stay readable and end the next
        // wait at once.
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        }
        for (std::size_t i = 0; i < servers.size(); ++i) {
            // A restart may have closed the listener meanwhile; only a live one is accepted on.
            if (fds[1 + i].revents != 0 && servers[i].listener &&
                servers[i].listener.get() == fds[1 + i].fd) {
                Accept(i);
            }
        }
        // Connections are looked up by id again, because a command may have closed and erased one
        // during the wait.
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const short ev = fds[1 + servers.size() + k].revents;
            Connection* c = Find(ids[k]);
            if (c == nullptr || c->dead || ev == 0) {
                continue;
            }
            // Queued bytes go out before reading, since reading may queue more answers behind
            // them.
            if ((ev & POLLOUT) != 0) {
                Flush(*c);
            }
            // POLLHUP and POLLERR also go to ReadFrom, where recv reports the end or the error and
            // the connection is closed.
            if (!c->dead && (ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadFrom(*c);
            }
        }
    }
    // Settle then flushes what this turn queued, closes connections that overflowed and erases the
    // dead ones.
    ListenAfterRestarts();
    Settle();
    return true;
}

bool BusServer::Impl::OpenListener(ServerState& s, std::string& error) {
    std::string why;
    // Binds `s.address`, which is the configured address until a restart changes it.
    Fd fd = ListenOn(s.address, s.config->busPort, kListenBacklog, why);
    if (!fd) {
        error = "server '" + s.config->label + "': bus port " + why;
        return false;
    }
    s.listener = std::move(fd);
    return true;
}

void BusServer::Impl::CloseAll(std::size_t server, const std::string& why) {
    // Close marks each of the server's connections dead and frees the devices it held.
    for (auto& [id, c] : connections) {
        if (c->server == server) {
            Close(*c, why);
        }
    }
    // Called from command threads: Settle erases the closed connections, and Wake makes the loop
    // drop their sockets from its poll set.
    Settle();
    Wake();
}

// A server whose restart is over listens again, on the address it came back with. Runs on the loop's thread,
// which lives in the servers' network namespace.
void BusServer::Impl::ListenAfterRestarts() {
    const std::uint64_t now = runtime::NowMs();
    for (ServerState& s : servers) {
        // Skips servers that are not restarting and those whose moment has not come yet.
        if (!s.backAtMs || *s.backAtMs > now) {
            continue;
        }
        // Cleared before the attempt, so a port that cannot be bound is journaled once and not
        // tried again; the server then has no listener.
        s.backAtMs.reset();
        std::string error;
        JournalEntry e = Entry(EntryKind::BusListening, s, nullptr);
        if (OpenListener(s, error)) {
            e.peer = Endpoint{s.address, s.config->busPort};
            e.detail = "listening again after the restart on " + e.peer.ToString();
        } else {
            e.detail = "cannot listen: " + error;
        }
        journal.Add(std::move(e));
    }
}

void BusServer::Impl::Wake() {
    // There is nothing to wake before Open or after Close.
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
}

void BusServer::Impl::Accept(std::size_t server) {
    ServerState& s = servers[server];
    // Takes at most kBatch connections per turn; any others stay pending for a later turn.
    for (int i = 0; i < kBatch; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int fd =
            accept4(s.listener.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EAGAIN means the backlog is empty, and ECONNABORTED means a host left before it was
            // taken; other errors are printed. Every failure ends the batch.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                DebugPrint("devserver-sim: accept on the bus port of %s: %s", s.config->label.c_str(),
                           Errno(errno).c_str());
            }
            return;
        }
        auto c = std::make_unique<Connection>();
        c->id = nextId++;
        c->server = server;
        c->fd = Fd(fd);
        // The host's end, used in journal entries and as the address a request-to-use notice
        // carries.
        c->peer = Endpoint{ToIpv4(from.sin_addr), ntohs(from.sin_port)};
        // Management messages are small and each one is awaited; they go out at once.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Room for a whole completion of the largest piece and more, so that sending one never has to wait
        // for the loop's next turn while the host is ready to take it.
        const int sendBuffer = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        // Journaled before the key is checked, so even a refused connection has its accepted line.
        journal.Add(Entry(EntryKind::BusAccepted, s, c.get()));
        Connection& conn = *c;
        // `conn` stays valid after the move, since the map holds the Connection through its
        // unique_ptr.
        connections.emplace(conn.id, std::move(c));
        if (!s.key) {
            JournalEntry e = Entry(EntryKind::BusNoKey, s, &conn);
            e.detail = "server " + s.config->label +
                       " has no bus key (bus_key_file is not set): every handshake is refused";
            journal.Add(std::move(e));
            // Consume counts down this many bytes before it closes the connection.
            conn.swallowLeft = protocol::kTcpBusHelloSize + protocol::kBusBlockSize;
            continue;
        }
        protocol::ServerHandshakeSettings settings;
        // Version 5 is spoken only when the configuration asks for it; the capability word
        // advertises device master only when the server has it.
        settings.speaksVersion5 = s.config->busVersion == protocol::kTcpBusVersion5;
        settings.capabilities.word = s.config->deviceMaster ? protocol::ServerCapabilities::kDeviceMaster : 0;
        conn.handshake = std::make_unique<protocol::ServerHandshake>(*s.key, settings);
        // Queues whatever the machine sends before it hears from the host, if anything.
        AdvanceHandshake(conn);
    }
}

void BusServer::Impl::ReadFrom(Connection& c) {
    // Up to kBatch reads per turn, so one host that keeps sending cannot hold up the others.
    for (int i = 0; i < kBatch && !c.dead; ++i) {
        // The data of a bulk OUT message goes straight where the message stream keeps it.
        const std::span<std::uint8_t> room =
            c.open() ? c.stream.Room(kDirectReadAtLeast) : std::span<std::uint8_t>();
        const std::span<std::uint8_t> into = room.empty() ? std::span<std::uint8_t>(buffer) : room;
        const ssize_t n = ::recv(c.fd.get(), into.data(), into.size(), MSG_DONTWAIT);
        // An interrupted read is retried and counts toward the batch.
        if (n < 0 && (errno == EINTR)) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // A result of 0 is the host's orderly close; a negative one is any other failure.
        if (n <= 0) {
            const std::string why = n == 0 ? "closed by the host" : "receive failed: " + Errno(errno);
            // The handshake machine is told first, so a failure it reports is journaled with its
            // outcome; if AdvanceHandshake already closed the connection, the Close below does
            // nothing more.
            if (c.state == BusConnectionState::Handshake && c.handshake) {
                c.handshake->ReceiveFailed();
                AdvanceHandshake(c);
            }
            Close(c, c.currentSize != 0 ? why + " in the middle of a message" : why);
            return;
        }
        // Bytes received in place are only registered with the stream; bytes in the shared buffer
        // are parsed from it.
        if (!room.empty()) {
            TakeFilled(c, room.first(static_cast<std::size_t>(n)));
        } else {
            Consume(c, protocol::ConstBytes(buffer.data(), static_cast<std::size_t>(n)));
        }
        if (static_cast<std::size_t>(n) < into.size()) {
            return;  // the socket was empty: the next poll says when more comes, without a call to learn it
        }
    }
}

void BusServer::Impl::TakeFilled(Connection& c, protocol::ConstBytes filled) {
    // Keep runs before Filled, because a message that Filled completes is journaled from `current`
    // in OnMessage.
    Keep(c, filled);
    c.stream.Filled(filled.size(), [&](const protocol::BusStreamItem<protocol::HostBusMessage>& item) {
        OnMessage(c, item);
    });
}

void BusServer::Impl::Keep(Connection& c, protocol::ConstBytes piece) {
    // For example, with 2000 bytes kept and a 100-byte piece, room is 48: 48 bytes are kept and
    // currentSize grows by 100.
    const std::size_t room = Journal::kMaxKeptBytes - std::min(c.current.size(), Journal::kMaxKeptBytes);
    c.current.insert(c.current.end(), piece.begin(),
                     piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
    c.currentSize += piece.size();
}

void BusServer::Impl::Consume(Connection& c, protocol::ConstBytes data) {
    // A loop, because the handshake can take part of `data` and open the connection; the rest then
    // goes to FeedMessages on the next pass.
    while (!data.empty() && !c.dead) {
        switch (c.state) {
            case BusConnectionState::Handshake: {
                if (!c.handshake) {
                    // No key: the hello and the challenge are taken, so the host has sent all it sends before
                    // it waits, and then the connection ends without an answer.
                    c.swallowLeft -= std::min(c.swallowLeft, data.size());
                    if (c.swallowLeft == 0) {
                        Close(c, "no bus key");
                    }
                    return;
                }
                // The number of bytes of `data` the handshake machine took.
                const std::size_t taken = c.handshake->Receive(data);
                data = data.subspan(taken);
                AdvanceHandshake(c);
                if (taken == 0 && c.state == BusConnectionState::Handshake) {
                    return;  // the machine takes nothing more; it has ended the connection
                }
                break;
            }
            case BusConnectionState::Open:
                // Takes all that is left, so the loop ends here.
                FeedMessages(c, data);
                return;
            case BusConnectionState::Silent:
                return;  // dropped unread
        }
    }
}

void BusServer::Impl::AdvanceHandshake(Connection& c) {
    ServerState& s = servers[c.server];
    protocol::ServerHandshake& hs = *c.handshake;
    // Queues each piece the machine has ready; the number of pieces sent so far names the step a
    // silence switch is compared with.
    while (hs.Step() == protocol::HandshakeStep::Send) {
        // The first piece is the answer, the second the challenge, and the third and any later
        // ones the capabilities.
        const BusSilence step = c.handshakeSends == 0   ? BusSilence::Answer
                                : c.handshakeSends == 1 ? BusSilence::Challenge
                                                        : BusSilence::Capabilities;
        c.version = hs.version();
        // The silence switch strikes before its piece is queued, so the host gets nothing from
        // that step on.
        if (s.faults.silentAt == step) {
            GoSilent(c, step);
            return;
        }
        // Handshake bytes go out as they are: never into the journal, never counted by drop-after.
        const protocol::ConstBytes bytes = hs.Outgoing();
        // Where the new piece begins in the queue, for the wrong-answer switch.
        const std::size_t at = c.out.size();
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        c.outHasSecrets = true;
        if (step == BusSilence::Answer && s.faults.wrongAnswer && !bytes.empty()) {
            // The wrong-answer switch alters the first byte of the answer after it was generated,
            // so what the host receives differs from what the handshake computed.
            c.out[at] ^= 0xA5;
        }
        // Recorded as sent once it is queued; Flush does the sending.
        hs.Sent(true);
        ++c.handshakeSends;
    }
    // The machine waits for more from the host.
    if (hs.Step() != protocol::HandshakeStep::Done) {
        return;
    }
    c.version = hs.version();
    // Any outcome other than Accepted is journaled under its name, and the connection is closed.
    if (hs.outcome() != protocol::ServerHandshakeOutcome::Accepted) {
        JournalEntry e = Entry(EntryKind::BusHandshakeFailed, s, &c);
        e.detail = protocol::ServerHandshakeOutcomeName(hs.outcome());
        // A zero version is left out of the detail.
        if (c.version != 0) {
            e.detail += " (hello version " + std::to_string(c.version) + ")";
        }
        if (s.faults.wrongAnswer) {
            e.detail += " (fault wrong-answer)";
        }
        journal.Add(std::move(e));
        Close(c, std::string("handshake failed: ") + protocol::ServerHandshakeOutcomeName(hs.outcome()));
        return;
    }
    // From here on, bytes go to the message stream, framed by the wire options the handshake
    // settled on.
    c.state = BusConnectionState::Open;
    c.hostName = hs.hostName();
    c.options = hs.wireOptions();
    c.stream.SetOptions(c.options);
    JournalEntry e = Entry(EntryKind::BusHandshake, s, &c);
    e.detail = "version " + std::to_string(c.version);
    // Only a version 5 handshake carries a host word and the capability word.
    if (c.version == protocol::kTcpBusVersion5) {
        char caps[16];
        std::snprintf(caps, sizeof caps, "0x%x",
                      s.config->deviceMaster ? protocol::ServerCapabilities::kDeviceMaster : 0u);
        e.detail += ", host word " + std::to_string(hs.hostWord()) + ", capabilities " + caps;
    }
    journal.Add(std::move(e));
    // The machine and its key material are no longer needed.
    c.handshake.reset();
    // The drop-after budget starts only now, so handshake bytes never count against it.
    c.budget = s.faults.dropAfter;
    // The attach-step silence lets the handshake finish but greets with nothing.
    if (s.faults.silentAt == BusSilence::Attach) {
        GoSilent(c, BusSilence::Attach);
        return;
    }
    Greet(c);
}

void BusServer::Impl::GoSilent(Connection& c, BusSilence step) {
    // Silent is not open, so every send to the connection is dropped and Consume drops what it
    // reads; the connection lasts until the host closes it or it is dropped on command.
    c.state = BusConnectionState::Silent;
    c.handshake.reset();
    JournalEntry e = Entry(EntryKind::BusSilent, servers[c.server], &c);
    e.detail = std::string("fault silent ") + BusSilenceName(step) + ": nothing more is sent or read";
    journal.Add(std::move(e));
}

// What a host learns right after its handshake: every plugged device, then who holds which and who is master.
void BusServer::Impl::Greet(Connection& c) {
    ServerState& s = servers[c.server];
    // The unknown-op switch sends that single byte first, outside any message.
    if (s.faults.unknownOp) {
        SendBytes(c, {*s.faults.unknownOp}, "op " + Hex(*s.faults.unknownOp) + " (fault unknown-op)");
    }
    // The high-devno switch sends an attach built from the first device under the switch's device
    // number, or a removal when there is no device. It is encoded unchecked, so its bounds are not
    // enforced.
    if (s.faults.highDevice) {
        std::vector<std::uint8_t> bytes;
        if (s.devices.empty()) {
            bytes = protocol::EncodeServerMessageUnchecked(protocol::BusDeviceRemoved{*s.faults.highDevice},
                                                           c.options);
        } else {
            bytes = protocol::EncodeServerMessageUnchecked(AttachOf(s.devices.front(), *s.faults.highDevice),
                                                           c.options);
        }
        SendBytes(c, std::move(bytes),
                  (s.devices.empty() ? "removed dev " : "attach dev ") +
                      std::to_string(*s.faults.highDevice) + " (fault high-devno)");
    }
    // Every attach goes before any claimed or master notice, so the host has heard of each device
    // first.
    for (const DeviceState& d : s.devices) {
        if (d.plugged && !c.dead) {
            SendTo(c, AttachOf(d, d.config->number));
        }
    }
    for (const DeviceState& d : s.devices) {
        if (d.plugged && d.holder != 0 && !c.dead) {
            SendTo(c, ClaimedOf(s, d));
        }
        if (d.plugged && d.master != 0 && !c.dead) {
            // A master whose connection cannot be found is announced with an empty name.
            const Connection* m = Find(d.master);
            SendTo(c, protocol::BusCurrentDeviceMaster{
                          d.config->number, {}, SentName(s, m != nullptr ? m->hostName : "")});
        }
    }
}

void BusServer::Impl::FeedMessages(Connection& c, protocol::ConstBytes data) {
    // Fed no more than the stream wants at a time, so at most one message ends in each piece and the bytes
    // kept for the journal are exactly that message's.
    while (!data.empty() && c.open()) {
        const std::uint64_t wanted = c.stream.Wanted();
        // When the stream wants nothing, the rest of `data` is left unfed.
        if (wanted == 0) {
            return;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, data.size()));
        const protocol::ConstBytes piece = data.first(n);
        data = data.subspan(n);
        Keep(c, piece);
        c.stream.Feed(piece, [&](const protocol::BusStreamItem<protocol::HostBusMessage>& item) {
            OnMessage(c, item);
        });
    }
}

void BusServer::Impl::OnMessage(Connection& c,
                                const protocol::BusStreamItem<protocol::HostBusMessage>& item) {
    ServerState& s = servers[c.server];
    // Every finished message, decoded or refused, gets one journal line with its kept bytes and
    // its full length.
    const bool ok = item.status == protocol::BusDecodeStatus::Ok;
    JournalEntry e = Entry(ok ? EntryKind::BusReceived : EntryKind::BusBadMessage, s, &c);
    e.length = static_cast<std::size_t>(c.currentSize);
    // The kept bytes move into the entry; `current` is cleared afterwards, so the next message
    // starts from an empty buffer.
    e.bytes = std::move(c.current);
    e.detail = ok ? DescribeHost(item.message)
                  : std::string("refused: ") + protocol::BusDecodeStatusName(item.status) +
                        (item.head.empty() ? std::string() : " (first byte " + Hex(item.head[0]) + ")");
    journal.Add(std::move(e));
    c.current.clear();
    c.currentSize = 0;
    // Other refused messages were consumed whole, and the connection goes on. After one that
    // cannot be framed, there is no way to find where the next message starts.
    if (item.status == protocol::BusDecodeStatus::Unframeable) {
        Close(c, "a transfer message of unknown size: nothing after it can be read");
        return;
    }
    if (!ok) {
        return;
    }
    std::visit(Overloaded{
                   [&](const protocol::BusKeepAlive&) {
                       // Keep-alives are counted for Connections() and get no answer.
                       ++c.keepAlives;
                       c.lastKeepAliveMs = runtime::NowMs();
                   },
                   [&](const protocol::BusReleaseDevice& m) { Release(c, m.devNO); },
                   [&](const protocol::BusClaimDevice& m) { Claim(c, m.devNO); },
                   [&](const protocol::BusLockDevice& m) { Lock(c, m); },
                   [&](const protocol::BusUnlockDevice& m) { Unlock(c, m); },
                   [&](const protocol::BusRequestToUse& m) { RequestToUse(c, m); },
                   [&](const protocol::BusSetDeviceMaster& m) { SetDeviceMaster(c, m); },
                   [&](const protocol::UrbMessage& m) { Transfer(c, m); },
               },
               item.message);
}

// ---------------------------------------------------------------------------------------------------------------
// What the server does with each message

void BusServer::Impl::Claim(Connection& c, std::uint8_t devNO) {
    ServerState& s = servers[c.server];
    // The checks go in order: no plugged device, then a storage device on a server that serves
    // disks itself (storage_mode 0), then another holder with a live lock. An unlocked device held
    // by another host is granted and changes hands.
    DeviceState* d = PluggedDevice(s, devNO);
    std::uint8_t result = kResultOk;
    if (d == nullptr) {
        result = kResultNoDevice;
    } else if (s.config->storageMode == 0 && d->storage) {
        result = kResultServerMode;
    } else if (d->holder != 0 && d->holder != c.id && LockLive(*d)) {
        result = kResultHeld;
    }
    // The alternate-ops switch answers with the other op byte the protocol defines.
    const std::uint8_t op = s.faults.alternateOps
                                ? protocol::kClaimDeviceResponseOtherOp
                                : protocol::OpByte(protocol::TcpBusOp::USB_IN_CLAIM_DEVICE_RESPONSE);
    // The answer goes first; TakeDevice then broadcasts the claimed notice to every host, this one
    // included.
    SendTo(c, protocol::BusClaimDeviceResponse{op, devNO, result});
    // A host that claims what it already holds gets OK, and nothing else changes.
    if (result == kResultOk && d->holder != c.id) {
        TakeDevice(s, *d, c);
    }
}

void BusServer::Impl::Release(Connection& c, std::uint8_t devNO) {
    ServerState& s = servers[c.server];
    const std::uint8_t op = s.faults.alternateOps
                                ? protocol::kReleaseDeviceResponseOtherOp
                                : protocol::OpByte(protocol::TcpBusOp::USB_IN_RELEASE_DEVICE_RESPONSE);
    DeviceState* d = PluggedDevice(s, devNO);
    // Held answers reach the host after its release left it and before the release is answered.
    for (auto it = c.heldAnswers.begin(); it != c.heldAnswers.end();) {
        if (it->first != devNO) {
            ++it;
            continue;
        }
        // An answer held for a device the host no longer holds, or that was unplugged, is dropped
        // unsent.
        if (d != nullptr && d->holder == c.id) {
            Deliver(s, *d, std::move(it->second));
        }
        it = c.heldAnswers.erase(it);
    }
    // Answered whether or not the host held the device.
    SendTo(c, protocol::BusReleaseDeviceResponse{op, devNO});
    if (d != nullptr && d->holder == c.id) {
        FreeDevice(s, *d);
    } else {
        Ignored(c, "release of a device this host does not hold: answered, nothing changed");
    }
}

void BusServer::Impl::Lock(Connection& c, const protocol::BusLockDevice& m) {
    ServerState& s = servers[c.server];
    DeviceState* d = PluggedDevice(s, m.devNO);
    // Only the holder may lock, and never with type 0, which lockType() reports as "no lock".
    const bool ok = d != nullptr && d->holder == c.id && m.lockType != 0;
    if (ok) {
        // Seconds 0 locks until unlocked; otherwise the lock runs out seconds × 1000 ms from now,
        // so 30 seconds at 5000 ms gives 35000. Locking a type again replaces its deadline.
        d->locks[m.lockType] =
            m.seconds == 0 ? std::nullopt
                           : std::optional<std::uint64_t>(runtime::NowMs() + std::uint64_t{m.seconds} * 1000);
    }
    // The locker gets its answer before the new lock status goes to every host of the server.
    SendTo(c, protocol::BusLockDeviceResponse{{m.devNO, ok ? kResultOk : kResultRefused}});
    if (ok) {
        Broadcast(s, LockStatusOf(*d));
    } else {
        Ignored(c, "lock refused: only the holder locks, and lock type 0 means no lock");
    }
}

void BusServer::Impl::Unlock(Connection& c, const protocol::BusUnlockDevice& m) {
    ServerState& s = servers[c.server];
    DeviceState* d = PluggedDevice(s, m.devNO);
    // Succeeds only for the holder and a lock type it has; ExpireLocks has already removed expired
    // locks at the start of the turn.
    const bool ok = d != nullptr && d->holder == c.id && d->locks.erase(m.lockType) > 0;
    SendTo(c, protocol::BusUnlockDeviceResponse{{m.devNO, ok ? kResultOk : kResultRefused}});
    if (ok) {
        Broadcast(s, LockStatusOf(*d));
    } else {
        Ignored(c, "unlock refused: the host does not hold the device or has no lock of that type");
    }
}

void BusServer::Impl::RequestToUse(Connection& c, const protocol::BusRequestToUse& m) {
    ServerState& s = servers[c.server];
    DeviceState* d = PluggedDevice(s, m.devNO);
    if (d == nullptr) {
        Ignored(c, "request for a device that is not plugged");
        return;
    }
    // Only a server configured with the device-master capability serves the extended commands.
    const bool extended =
        m.command == protocol::REQUEST_REQUEST_EXT || m.command == protocol::REQUEST_CANCEL_EXT;
    if (extended && !s.config->deviceMaster) {
        Ignored(c, "request command " + std::to_string(m.command) + " needs the device-master capability");
        return;
    }
    // A refusal comes from the holder and goes to the asking host; the notice names the holder as
    // the requester.
    if (m.command == protocol::REQUEST_REJECT) {
        if (d->holder != c.id) {
            Ignored(c, "a refusal from a host that does not hold the device");
            return;
        }
        // The holder answers the asker at the address it names; no address: every other host.
        const protocol::BusRequestToUseNotice notice{m.command, m.devNO, AddressWord(c.peer.address),
                                                     SentName(s, c.hostName)};
        bool sent = false;
        for (auto& [id, other] : connections) {
            if (other->open() && other->server == c.server && other->id != c.id &&
                (m.remoteIpv4 == 0 || AddressWord(other->peer.address) == m.remoteIpv4)) {
                SendTo(*other, notice);
                sent = true;
            }
        }
        if (!sent) {
            Ignored(c, "a refusal for " + WordAddress(m.remoteIpv4) + ", where no host is connected");
        }
        return;
    }
    // Apart from refusals, only request and cancel, plain or extended, are known.
    if (m.command != protocol::REQUEST_REQUEST && m.command != protocol::REQUEST_CANCEL && !extended) {
        Ignored(c, "unknown request command " + std::to_string(m.command));
        return;
    }
    // There is nobody to forward to when the device is free or the asker holds it.
    if (d->holder == 0 || d->holder == c.id) {
        Ignored(c, d->holder == 0 ? "a request for a free device: nobody to ask"
                                  : "a request from the device's own holder");
        return;
    }
    Connection* holder = Find(d->holder);
    if (holder == nullptr || !holder->open()) {
        Ignored(c, "the holder's connection is gone");
        return;
    }
    // The holder learns who is asking: the asker's address and its host name, padded when the
    // long-names switch is on.
    SendTo(*holder, protocol::BusRequestToUseNotice{m.command, m.devNO, AddressWord(c.peer.address),
                                                    SentName(s, c.hostName)});
}

void BusServer::Impl::SetDeviceMaster(Connection& c, const protocol::BusSetDeviceMaster& m) {
    ServerState& s = servers[c.server];
    DeviceState* d = PluggedDevice(s, m.devNO);
    std::uint8_t result = kResultOk;
    // After the capability check come the same checks as in Claim, in the same order.
    if (!s.config->deviceMaster) {
        result = kResultRefused;
    } else if (d == nullptr) {
        result = kResultNoDevice;
    } else if (s.config->storageMode == 0 && d->storage) {
        result = kResultServerMode;
    } else if (d->holder != 0 && d->holder != c.id && LockLive(*d)) {
        result = kResultHeld;
    }
    // The answer always goes first; a failure ends there.
    protocol::BusSetDeviceMasterResponse answer;
    answer.body[0] = m.devNO;
    answer.body[1] = result;
    SendTo(c, answer);
    if (result != kResultOk) {
        return;
    }
    // Becoming master also claims the device when the host does not hold it yet.
    if (d->holder != c.id) {
        TakeDevice(s, *d, c);
    }
    d->master = c.id;
    // The new master is told it owns the device; then every host of the server, the master
    // included, hears who the master is.
    SendTo(c, protocol::BusDeviceMasterOwnDevice{m.devNO, {}});
    Broadcast(s, protocol::BusCurrentDeviceMaster{m.devNO, {}, SentName(s, c.hostName)});
}

// Transfers go to the device's simulated USB function (sim/usb_function.h); "none" serves none.
void BusServer::Impl::Transfer(Connection& c, const protocol::UrbMessage& m) {
    ServerState& s = servers[c.server];
    // Every transfer message carries a device number.
    const std::uint8_t devNO = std::visit([](const auto& u) { return u.devNO; }, m);
    DeviceState* d = PluggedDevice(s, devNO);
    if (d == nullptr) {
        Ignored(c, "a transfer for a device that is not plugged");
    } else if (d->holder != c.id) {
        Ignored(c, "a transfer from a host that does not hold the device");
    } else if (!d->usb) {
        Ignored(c, "function '" + d->config->function + "' serves no transfers");
    } else {
        // A fault switch strikes at most once, and it is used up here whether or not it shapes the
        // answer.
        const std::optional<TransferFault> fault = TakeTransferFault(s, devNO, m);
        // Under the hold switch, the device still handles the transfer now, unshaped by the fault,
        // but its answer waits on the connection until the host releases the device.
        if (fault && fault->kind == TransferFaultKind::Hold) {
            JournalEntry e = Entry(EntryKind::BusTransfer, s, &c);
            e.detail = d->config->label + " (dev " + std::to_string(devNO) +
                       "): fault urb-hold: the answer waits for the host's release of the device";
            journal.Add(std::move(e));
            c.heldAnswers.emplace_back(devNO, d->usb->Transfer(m, std::nullopt));
            return;
        }
        Deliver(s, *d, d->usb->Transfer(m, fault));
    }
}

// The first armed switch for this device and endpoint strikes, once.
std::optional<TransferFault> BusServer::Impl::TakeTransferFault(ServerState& s, std::uint8_t devNO,
                                                                const protocol::UrbMessage& m) {
    // Cancels and isochronous OUT messages are struck by no switch.
    const std::optional<std::uint8_t> endpoint = SimulatedUsbDevice::FaultEndpoint(m);
    if (!endpoint) {
        return std::nullopt;
    }
    auto& armed = s.faults.transfers;
    // The first switch in list order for this device and endpoint; it is removed so it strikes
    // only once.
    const auto it = std::find_if(armed.begin(), armed.end(), [&](const TransferFault& f) {
        return f.devNO == devNO && f.endpoint == *endpoint;
    });
    if (it == armed.end()) {
        return std::nullopt;
    }
    const TransferFault f = *it;
    armed.erase(it);
    return f;
}

// Completions go to the device's holder, the only host whose transfers it takes; notes go to the journal.
void BusServer::Impl::Deliver(ServerState& s, DeviceState& d, UsbOutcome outcome) {
    // A device without a holder still journals its notes, but its completions are dropped.
    Connection* holder = d.holder != 0 ? Find(d.holder) : nullptr;
    for (const std::string& note : outcome.notes) {
        JournalEntry e = Entry(EntryKind::BusTransfer, s, holder);
        e.detail = d.config->label + " (dev " + std::to_string(d.config->number) + "): " + note;
        journal.Add(std::move(e));
    }
    if (holder == nullptr) {
        return;
    }
    for (UsbCompletionOut& completion : outcome.completions) {
        SendCompletion(*holder, d.config->number, completion);
        if (d.usb) {
            // The data is handed back once sent, so the function may reuse the memory for its next
            // answer.
            d.usb->Recycle(std::move(completion.data));
        }
    }
}

void BusServer::Impl::SendCompletion(Connection& c, std::uint8_t devNO, const UsbCompletionOut& u) {
    protocol::UrbCompletion m;
    m.devNO = devNO;
    m.flags = u.flags;
    m.status = u.status;
    m.length = u.written;
    m.data = u.data;
    std::vector<std::uint8_t> head;
    protocol::ConstBytes tail;
    // Encoded as a head and, when there is data, a tail, so the data can go out from where it
    // lies.
    if (protocol::EncodeServerMessageParts(m, head, tail, c.options) != protocol::BusDecodeStatus::Ok) {
        // Without a fault, an answer that cannot be encoded is printed and dropped without a
        // journal line.
        if (u.fault.empty()) {
            DebugPrint("devserver-sim: a completion to host #%llu could not be encoded",
                       static_cast<unsigned long long>(c.id));
            return;
        }
        // An over-long answer is meant to break the bounds: it goes out as it is.
        head = protocol::EncodeServerMessageUnchecked(m, c.options);
        tail = {};
    }
    // This runs after encoding, so only the journal line shows the data size of an IN data
    // completion; the wire carries what was encoded.
    if (m.kind() == protocol::kCompletionInData) {
        m.length = static_cast<std::uint32_t>(u.data.size());
    }
    SendParts(c, head, tail, DescribeServer(m) + (u.fault.empty() ? "" : " (fault " + u.fault + ")"));
}

void BusServer::Impl::TakeDevice(ServerState& s, DeviceState& d, const Connection& c) {
    if (d.holder != 0) {
        FreeDevice(s, d);  // an unlocked device changes hands: everyone hears it go first
    }
    if (d.usb) {
        // Transfers the previous holder left waiting are dropped before the new holder starts.
        d.usb->HolderChanged();
    }
    d.holder = c.id;
    d.holderName = c.hostName;
    // A new holder starts with no locks.
    d.locks.clear();
    Broadcast(s, ClaimedOf(s, d));
}

void BusServer::Impl::FreeDevice(ServerState& s, DeviceState& d) {
    // Recorded before `master` is cleared, so the master's end is announced only when there was
    // one.
    const bool wasMaster = d.master != 0;
    if (d.usb) {
        d.usb->HolderChanged();  // what the holder left waiting is dropped with it
    }
    d.holder = 0;
    d.holderName.clear();
    d.locks.clear();
    d.master = 0;
    // Every host of the server hears that the device is free, then, if it had a master, gets an
    // empty current-master notice.
    Broadcast(s, protocol::BusDeviceReleased{d.config->number});
    if (wasMaster) {
        Broadcast(s, protocol::BusCurrentDeviceMaster{d.config->number, {}, {}});
    }
}

bool BusServer::Impl::LockLive(const DeviceState& d) const {
    // A lock is live when it has no deadline or its deadline is still ahead.
    const std::uint64_t now = runtime::NowMs();
    return std::any_of(d.locks.begin(), d.locks.end(),
                       [now](const auto& lock) { return !lock.second || *lock.second > now; });
}

void BusServer::Impl::ExpireLocks() {
    const std::uint64_t now = runtime::NowMs();
    for (auto& s : servers) {
        for (auto& d : s.devices) {
            const std::size_t before = d.locks.size();
            // Only locks whose deadline is at or before now are removed; locks without a deadline
            // stay until unlocked.
            std::erase_if(d.locks, [now](const auto& lock) { return lock.second && *lock.second <= now; });
            // When two of three locks ran out, for example, the line says "2 of 3", and every host
            // gets the new lock status.
            if (d.locks.size() != before) {
                JournalEntry e = Entry(EntryKind::BusDevice, s, nullptr);
                e.detail = "locks of " + d.config->label + " (dev " + std::to_string(d.config->number) +
                           ") ran out: " + std::to_string(before - d.locks.size()) + " of " +
                           std::to_string(before);
                journal.Add(std::move(e));
                Broadcast(s, LockStatusOf(d));
            }
        }
    }
}

std::optional<std::uint64_t> BusServer::Impl::NextExpiry() const {
    // The earliest finite deadline over every device of every server; none when no lock has one.
    std::optional<std::uint64_t> next;
    for (const auto& s : servers) {
        for (const auto& d : s.devices) {
            for (const auto& [type, until] : d.locks) {
                if (until && (!next || *until < *next)) {
                    next = until;
                }
            }
        }
    }
    return next;
}

// ---------------------------------------------------------------------------------------------------------------
// Messages out

protocol::BusText BusServer::Impl::SentName(const ServerState& s, const std::string& name) const {
    protocol::BusText t;
    t.bytes = name;
    // The long-names switch pads a non-empty name shorter than its length with '#' up to that
    // length, so "pc1" with 8 is sent as "pc1#####". Empty names and names already long enough go
    // out unchanged.
    if (s.faults.longNames && !name.empty() && name.size() < *s.faults.longNames) {
        t.bytes.resize(*s.faults.longNames, kNameFiller);
    }
    return t;
}

protocol::BusDeviceAttached BusServer::Impl::AttachOf(const DeviceState& d, std::uint8_t devNO) const {
    // `devNO` is passed separately so the high-devno switch can announce a device under another
    // number; SendTo fills in the claimer.
    protocol::BusDeviceAttached m;
    m.devNO = devNO;
    m.createFlag = 0;
    m.deviceDescriptor = d.descriptor;
    m.configuration = d.configuration;
    m.manufacturer.bytes = d.config->manufacturer;
    m.product.bytes = d.config->product;
    m.serialNumber.bytes = d.config->serial;
    m.extraWord = d.config->extraWord;
    return m;
}

protocol::BusDeviceClaimed BusServer::Impl::ClaimedOf(const ServerState& s, const DeviceState& d) const {
    return protocol::BusDeviceClaimed{d.config->number, d.lockType(), d.lockCounter(),
                                      SentName(s, d.holderName)};
}

protocol::BusLockStatus BusServer::Impl::LockStatusOf(const DeviceState& d) const {
    return protocol::BusLockStatus{d.config->number, d.lockType(), d.lockCounter()};
}

void BusServer::Impl::SendTo(Connection& c, const protocol::ServerBusMessage& m) {
    // A message to a connection that is not open is dropped without a journal line.
    if (!c.open()) {
        return;
    }
    protocol::ServerBusMessage message = m;
    // The claimer of an attach message is the device's holder at the moment it is sent.
    if (auto* attach = std::get_if<protocol::BusDeviceAttached>(&message)) {
        const ServerState& s = servers[c.server];
        for (const DeviceState& d : s.devices) {
            if (d.config->number == attach->devNO && d.holder != 0) {
                attach->claimer = SentName(s, d.holderName);
            }
        }
    }
    std::vector<std::uint8_t> bytes;
    // Encoded with the connection's negotiated wire options; a message that cannot be encoded is
    // printed and dropped.
    const protocol::BusDecodeStatus st = protocol::EncodeServerMessage(message, bytes, c.options);
    if (st != protocol::BusDecodeStatus::Ok) {
        DebugPrint("devserver-sim: a message to host #%llu could not be encoded: %s",
                   static_cast<unsigned long long>(c.id), protocol::BusDecodeStatusName(st));
        return;
    }
    SendBytes(c, std::move(bytes), DescribeServer(message));
}

void BusServer::Impl::SendBytes(Connection& c, std::vector<std::uint8_t> bytes, std::string detail) {
    if (!c.open()) {
        return;
    }
    // Put queues fewer bytes than given when the drop-after budget runs out, when the queue is
    // already over kMaxQueued, or when the connection is closing; the entry is written either way.
    const std::size_t queued = Put(c, bytes);
    if (queued < bytes.size()) {
        detail += " (fault drop-after: cut after " + std::to_string(queued) + " of " +
                  std::to_string(bytes.size()) + " bytes)";
    }
    JournalEntry e = Entry(EntryKind::BusSent, servers[c.server], &c);
    // The entry records the whole message and its full length.
    e.length = bytes.size();
    e.bytes = std::move(bytes);
    e.detail = std::move(detail);
    journal.Add(std::move(e));
}

// A message in two parts, a completion's head and its data: sent from where the bytes lie when nothing waits
// before them, and only what the socket does not take is queued; otherwise joined and queued like any other.
void BusServer::Impl::SendParts(Connection& c, protocol::ConstBytes head, protocol::ConstBytes tail,
                                std::string detail) {
    if (!c.open()) {
        return;
    }
    const std::size_t total = head.size() + tail.size();
    // Bytes must go through Put when earlier bytes wait, when there is a budget to spend, or when
    // the connection is about to close; sending directly would overtake or escape them.
    if (c.budget || c.closeWhenFlushed || c.overflowed || c.outSent < c.out.size()) {
        std::vector<std::uint8_t> bytes(head.begin(), head.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        SendBytes(c, std::move(bytes), std::move(detail));
        return;
    }
    // Journaled before it can reach the host, as a queued message is.
    JournalEntry e = Entry(EntryKind::BusSent, servers[c.server], &c);
    e.length = total;
    e.bytes.assign(head.begin(), head.end());
    const std::size_t kept =
        std::min(tail.size(), Journal::kMaxKeptBytes - std::min(head.size(), Journal::kMaxKeptBytes));
    e.bytes.insert(e.bytes.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(kept));
    e.detail = std::move(detail);
    journal.Add(std::move(e));
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    // A completion without data goes out as one piece.
    msg.msg_iovlen = tail.empty() ? 1 : 2;
    ssize_t n = -1;
    do {
        // Non-blocking, and with MSG_NOSIGNAL, so a host that went away gives an error instead of
        // SIGPIPE.
        n = ::sendmsg(c.fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A failure other than a full socket shows again when the rest is flushed, which closes the connection.
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    // What the socket did not take is queued: a 16-byte head, a 1000-byte tail and 500 bytes sent
    // queue the tail from its byte 484. Put may refuse it for kMaxQueued, and Settle then closes
    // the connection.
    if (sent < head.size()) {
        Put(c, head.subspan(sent));
        Put(c, tail);
    } else {
        Put(c, tail.subspan(sent - head.size()));
    }
}

void BusServer::Impl::Broadcast(ServerState& s, const protocol::ServerBusMessage& m) {
    // `s` must be an element of `servers`; its index picks out the server's connections.
    const auto index = static_cast<std::size_t>(&s - servers.data());
    for (auto& [id, c] : connections) {
        // Sent in id order, to the server's open connections only.
        if (c->server == index && c->open()) {
            SendTo(*c, m);
        }
    }
}

void BusServer::Impl::Ignored(const Connection& c, const std::string& why) {
    JournalEntry e = Entry(EntryKind::BusIgnored, servers[c.server], &c);
    e.detail = why;
    journal.Add(std::move(e));
}

std::size_t BusServer::Impl::Put(Connection& c, protocol::ConstBytes bytes) {
    // Once a connection is dead, closing or overflowed, nothing more is queued.
    if (c.dead || c.closeWhenFlushed || c.overflowed) {
        return 0;
    }
    // With 4 MiB minus 10 bytes waiting, for example, an 11-byte message marks the connection
    // overflowed and queues nothing; Settle closes it.
    if (c.out.size() - c.outSent + bytes.size() > kMaxQueued) {
        c.overflowed = true;
        return 0;
    }
    if (c.budget) {
        // A message that reaches or passes the remaining budget is cut to it and ends the
        // connection after the flush: a budget of 10 and a 25-byte message queue 10 bytes and
        // leave 0.
        if (bytes.size() >= *c.budget) {
            bytes = bytes.first(static_cast<std::size_t>(*c.budget));
            c.closeWhenFlushed = true;
        }
        *c.budget -= bytes.size();
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

void BusServer::Impl::Flush(Connection& c) {
    // Sends until the queue is empty or the socket is full; POLLOUT brings the loop back for the
    // rest.
    while (!c.dead && c.outSent < c.out.size()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data() + c.outSent, c.out.size() - c.outSent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full socket just waits; any other failure closes the connection.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Close(c, "send failed: " + Errno(errno));
            }
            return;
        }
        c.outSent += static_cast<std::size_t>(n);
    }
    if (c.dead) {
        return;
    }
    // Handshake bytes are wiped from memory before the buffer is reused.
    if (c.outHasSecrets) {
        explicit_bzero(c.out.data(), c.out.size());
        c.outHasSecrets = false;
    }
    // Reached only when everything has gone, so the buffer starts over from the beginning.
    c.out.clear();
    c.outSent = 0;
    if (c.closeWhenFlushed) {
        Close(c, "fault drop-after: closed after " + std::to_string(*servers[c.server].faults.dropAfter) +
                     " bytes past the handshake");
    }
}

void BusServer::Impl::Close(Connection& c, const std::string& reason) {
    // A second close is neither journaled nor acted on.
    if (c.dead) {
        return;
    }
    // Marked dead first, so the notices sent below skip this connection.
    c.dead = true;
    ServerState& s = servers[c.server];
    JournalEntry e = Entry(EntryKind::BusClosed, s, &c);
    e.detail = reason;
    journal.Add(std::move(e));
    // Bytes left unread would turn the close into a reset, and the host could lose what it has not read yet.
    // Its own buffer: the shared one may still hold what this connection was consuming.
    std::array<std::uint8_t, 4096> drain{};
    // At most kBatch reads of 4096 bytes; whatever is left after that is not waited for.
    for (int i = 0; i < kBatch; ++i) {
        if (::recv(c.fd.get(), drain.data(), drain.size(), MSG_DONTWAIT) <= 0) {
            break;
        }
    }
    // Closes the socket; the Connection itself stays in `connections` until Settle.
    c.fd.reset();
    if (!c.out.empty()) {
        explicit_bzero(c.out.data(), c.out.size());
    }
    c.out.clear();
    c.outSent = 0;
    // Drops the handshake machine, if one was still running.
    c.handshake.reset();
    // What it held is free again; the hosts that are left hear it.
    for (DeviceState& d : s.devices) {
        if (d.holder == c.id) {
            FreeDevice(s, d);
        }
    }
}

void BusServer::Impl::Settle() {
    // The passes repeat, because closing one connection frees its devices and broadcasts to the
    // others, which may then overflow or need a flush.
    bool again = true;
    while (again) {
        again = false;
        for (auto& [id, c] : connections) {
            // An overflowed connection is closed rather than flushed.
            if (!c->dead && c->overflowed) {
                Close(*c, "the host reads nothing: more than " + std::to_string(kMaxQueued) +
                              " bytes wait for it");
                again = true;
            } else if (!c->dead && (c->outSent < c->out.size() || c->closeWhenFlushed)) {
                Flush(*c);
                // A flush that closed the connection calls for another pass.
                again = again || c->dead;
            }
        }
    }
    // Any Connection pointer taken before this point may be invalid after it.
    std::erase_if(connections, [](const auto& entry) { return entry.second->dead; });
}

// ---------------------------------------------------------------------------------------------------------------
// Lookups

JournalEntry BusServer::Impl::Entry(EntryKind kind, const ServerState& s, const Connection* c) const {
    JournalEntry e;
    e.kind = kind;
    e.server = s.config->label;
    e.interface = s.interface;
    // Entries about the server alone (lock expiry, listening, plugging) have no connection.
    if (c != nullptr) {
        e.peer = c->peer;
        e.connection = c->id;
        e.host = c->hostName;
    }
    return e;
}

ServerState* BusServer::Impl::FindServer(std::string_view label, std::string& error) {
    for (auto& s : servers) {
        if (s.config->label == label) {
            return &s;
        }
    }
    // An empty list means the simulator has not started or has stopped.
    error = servers.empty() ? "not running" : "no server '" + std::string(label) + "'";
    return nullptr;
}

const ServerState* BusServer::Impl::FindServer(std::string_view label) const {
    for (const auto& s : servers) {
        if (s.config->label == label) {
            return &s;
        }
    }
    return nullptr;
}

DeviceState* BusServer::Impl::FindDevice(ServerState& s, std::string_view device, std::string& error) {
    // The first device in configuration order that the name matches.
    for (auto& d : s.devices) {
        if (d.named(device)) {
            return &d;
        }
    }
    error = "server '" + s.config->label + "' has no device '" + std::string(device) + "'";
    return nullptr;
}

BusServer::Impl::Target BusServer::Impl::FindTarget(std::string_view server, std::string_view device,
                                                    std::string& error) {
    Target t;
    t.server = FindServer(server, error);
    // `error` comes from whichever lookup failed.
    t.device = t.server != nullptr ? FindDevice(*t.server, device, error) : nullptr;
    return t;
}

BusServer::Impl::Target BusServer::Impl::FindFunctionTarget(std::string_view server, std::string_view device,
                                                            std::string_view takesNothing,
                                                            std::string& error) {
    Target t = FindTarget(server, device, error);
    // A device with function none has no SimulatedUsbDevice, so the target's device is dropped and
    // `error` gives the reason.
    if (t.device != nullptr && !t.device->usb) {
        error =
            "device '" + t.device->config->label + "' has function none, which " + std::string(takesNothing);
        t.device = nullptr;
    }
    return t;
}

void BusServer::Impl::DevicePlugChanged(ServerState& s, const DeviceState& d, const std::string& what,
                                        const protocol::ServerBusMessage& notice) {
    JournalEntry e = Entry(EntryKind::BusDevice, s, nullptr);
    e.detail = what + " " + d.config->label + " (dev " + std::to_string(d.config->number) + ")";
    journal.Add(std::move(e));
    // Called from command threads: Settle sends at once what it can, and Wake has the loop poll
    // for the rest.
    Broadcast(s, notice);
    Settle();
    Wake();
}

DeviceState* BusServer::Impl::PluggedDevice(ServerState& s, std::uint8_t devNO) {
    // A device number that is configured but unplugged gives null, as does one that is not
    // configured.
    for (auto& d : s.devices) {
        if (d.config->number == devNO) {
            return d.plugged ? &d : nullptr;
        }
    }
    return nullptr;
}

Connection* BusServer::Impl::Find(std::uint64_t id) {
    // Null once Settle has erased the connection.
    const auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------------------------
// BusServer

BusServer::BusServer(const SimConfig& config, Journal& journal)
    : impl_(std::make_unique<Impl>(config, journal)) {}

BusServer::~BusServer() {
    // Stops first, so the loop ends before the Impl it uses is destroyed.
    Stop();
}

bool BusServer::Impl::Open(const std::vector<ServerPlace>& places, std::string& error) {
    Impl& m = *this;
    // Everything is built into `made` and moved into the members only after every server and the
    // wake fd succeeded, so a failure leaves the members unchanged.
    std::vector<ServerState> made;
    made.reserve(m.config.servers.size());
    for (const ServerConfig& cfg : m.config.servers) {
        ServerState s;
        s.config = &cfg;
        s.faults = cfg.busFaults;
        for (const auto& p : places) {
            // The interface comes from the place with this server's label; it stays empty when
            // none matches.
            if (p.label == cfg.label) {
                s.interface = p.interface;
            }
        }
        if (!cfg.busKeyFile.empty()) {
            // A key file that cannot be loaded fails the whole start, with the loader's reason.
            protocol::BusKeyFileResult key = protocol::LoadBusKeyFile(cfg.busKeyFile);
            if (!key.material) {
                error = "server '" + cfg.label + "': " + key.error;
                return false;
            }
            s.key = std::move(key.material);
        }
        for (const DeviceConfig& dc : cfg.devices) {
            DeviceState d;
            d.config = &dc;
            d.descriptor = DeviceDescriptorOf(dc);
            d.configuration = ConfigurationDescriptorOf(dc);
            const auto classes = InterfaceClassesOf(d.configuration);
            // A device counts as storage when any interface of its configuration has the
            // mass-storage class.
            d.storage = std::find(classes.begin(), classes.end(), kMassStorageClass) != classes.end();
            d.plugged = dc.plugged;
            // Function none gets no simulated device, so transfers to it are journaled as ignored.
            if (dc.function != "none") {
                d.usb = std::make_unique<SimulatedUsbDevice>(dc, d.descriptor, d.configuration);
            }
            s.devices.push_back(std::move(d));
        }
        s.address = cfg.address;
        if (!m.OpenListener(s, error)) {
            return false;
        }
        made.push_back(std::move(s));
    }
    // Non-blocking, so draining it in ServeOnce never waits.
    Fd fresh(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fresh) {
        error = "eventfd: " + Errno(errno);
        return false;
    }
    m.servers = std::move(made);
    m.wake = std::move(fresh);
    m.buffer.assign(kReadChunk, 0);
    return true;
}

bool BusServer::Start(const std::vector<ServerPlace>& places, std::string& error) {
    Impl& m = *impl_;
    // Open readies the state and ServeOnce runs each turn of the loop; a second start is refused
    // with the given reason.
    return m.life.Start(
        error, "the bus server runs already", [&] { return m.Open(places, error); },
        [&m] { return m.ServeOnce(); });
}

void BusServer::Impl::Close() {
    Impl& m = *this;
    std::lock_guard lock(m.mu);
    for (auto& [id, c] : m.connections) {
        // Marked dead so no release notices go out; the devices are not freed one by one but
        // dropped with `servers`.
        c->dead = true;  // no notices to hosts that are all being closed
        JournalEntry e = m.Entry(EntryKind::BusClosed, m.servers[c->server], c.get());
        e.detail = "the simulator stopped";
        m.journal.Add(std::move(e));
        c->fd.reset();
    }
    m.connections.clear();
    // With `servers` empty, FindServer answers "not running" to later commands.
    m.servers.clear();
    m.wake.reset();
}

void BusServer::Stop() {
    Impl& m = *impl_;
    m.life.Stop([&m] { m.Close(); });
}

bool BusServer::Plug(std::string_view server, std::string_view device, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto [s, d] = m.FindTarget(server, device, error);
    if (d == nullptr) {
        return false;
    }
    // Plugging a device that is already plugged is refused.
    if (d->plugged) {
        error = "device '" + d->config->label + "' is plugged already";
        return false;
    }
    d->plugged = true;
    if (d->usb) {
        // The simulated device starts fresh: configuration 1, alternate settings 0, no halts.
        d->usb->Replugged();
    }
    // A replugged device has no holder, so the attach names no claimer.
    m.DevicePlugChanged(*s, *d, "plugged", m.AttachOf(*d, d->config->number));
    return true;
}

bool BusServer::Unplug(std::string_view server, std::string_view device, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto [s, d] = m.FindTarget(server, device, error);
    if (d == nullptr) {
        return false;
    }
    if (!d->plugged) {
        error = "device '" + d->config->label + "' is not plugged";
        return false;
    }
    // The removal says it all: no released notice goes before it.
    d->plugged = false;
    if (d->usb) {
        // Transfers waiting for the holder are dropped. Answers held by the urb-hold switch are
        // dropped at the host's release, because the device is then not plugged.
        d->usb->HolderChanged();
    }
    d->holder = 0;
    d->holderName.clear();
    d->locks.clear();
    d->master = 0;
    m.DevicePlugChanged(*s, *d, "unplugged", protocol::BusDeviceRemoved{d->config->number});
    return true;
}

bool BusServer::SetFaults(std::string_view server, const BusFaults& faults, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    ServerState* s = m.FindServer(server, error);
    if (s == nullptr) {
        return false;
    }
    // Replaces every switch, armed transfer switches included; the drop-after budget of a
    // connection already open stays as it was.
    s->faults = faults;
    return true;
}

std::optional<BusFaults> BusServer::Faults(std::string_view server) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const ServerState* s = m.FindServer(server);
    if (s == nullptr) {
        return std::nullopt;
    }
    // Returns a copy taken under the lock.
    return s->faults;
}

bool BusServer::SendRaw(std::string_view server, std::span<const std::uint8_t> bytes, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    ServerState* s = m.FindServer(server, error);
    if (s == nullptr) {
        return false;
    }
    // An empty send is refused.
    if (bytes.empty()) {
        error = "no bytes to send";
        return false;
    }
    const auto index = static_cast<std::size_t>(s - m.servers.data());
    for (auto& [id, c] : m.connections) {
        if (c->server == index && c->open()) {
            // Each open connection gets its own copy, journaled and subject to its budget and
            // kMaxQueued.
            m.SendBytes(*c, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "raw bytes (on command)");
        }
    }
    m.Settle();
    m.Wake();
    return true;
}

bool BusServer::DropConnections(std::string_view server, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    ServerState* s = m.FindServer(server, error);
    if (s == nullptr) {
        return false;
    }
    m.CloseAll(static_cast<std::size_t>(s - m.servers.data()), "dropped on command");
    return true;
}

bool BusServer::Restart(std::string_view server, const Ipv4& address, std::uint64_t untilMs,
                        std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    ServerState* s = m.FindServer(server, error);
    if (s == nullptr) {
        return false;
    }
    // The old listener stops; nothing listens until backAtMs, when the loop listens on `address`.
    StopListening(s->listener);
    s->address = address;
    s->backAtMs = untilMs;
    // The restarted server's connections end now, and the Wake inside CloseAll lets the loop see
    // the new deadline.
    m.CloseAll(static_cast<std::size_t>(s - m.servers.data()), "the server restarts");
    return true;
}

std::vector<BusConnectionInfo> BusServer::Connections(std::string_view server) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    std::vector<BusConnectionInfo> out;
    const ServerState* s = m.FindServer(server);
    if (s == nullptr) {
        return out;
    }
    const auto index = static_cast<std::size_t>(s - m.servers.data());
    for (const auto& [id, c] : m.connections) {
        // Connections that are closed but not yet erased are left out.
        if (c->server == index && !c->dead) {
            out.push_back(BusConnectionInfo{c->id, c->peer, c->state, c->hostName, c->version, c->keepAlives,
                                            c->lastKeepAliveMs});
        }
    }
    return out;
}

std::vector<BusDeviceInfo> BusServer::Devices(std::string_view server) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    std::vector<BusDeviceInfo> out;
    const ServerState* s = m.FindServer(server);
    if (s == nullptr) {
        return out;
    }
    for (const auto& d : s->devices) {
        out.push_back(BusDeviceInfo{d.config->label, d.config->number, d.plugged, d.holder, d.holderName,
                                    d.lockType(), d.lockCounter(), d.master});
    }
    return out;
}

bool BusServer::QueueReport(std::string_view server, std::string_view device,
                            std::span<const std::uint8_t> report, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto [s, d] = m.FindFunctionTarget(server, device, "takes no reports", error);
    if (d == nullptr) {
        return false;
    }
    // A function that takes no reports gives none, with the reason in `error`.
    std::optional<UsbOutcome> outcome = d->usb->QueueReport(report, error);
    if (!outcome) {
        return false;
    }
    // The report may answer held interrupt transfers; their completions go to the holder at once.
    m.Deliver(*s, *d, std::move(*outcome));
    m.Settle();
    m.Wake();
    return true;
}

bool BusServer::FeedScannerPage(std::string_view server, std::string_view device,
                                std::span<const std::uint8_t> bytes, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto target = m.FindFunctionTarget(server, device, "is fed no pages", error);
    // FindFunctionTarget has already checked for a USB function, so `usb` is never null when
    // FeedPage is called.
    return target.device != nullptr && target.device->usb->FeedPage(bytes, error);
}

bool BusServer::SetScannerTrickle(std::string_view server, std::string_view device,
                                  const ScannerTrickle& trickle, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto target = m.FindFunctionTarget(server, device, "sends no pages", error);
    return target.device != nullptr && target.device->usb->SetTrickle(trickle, error);
}

namespace {

std::optional<UsbFunctionState> LookAtUsb(const BusServer::Impl& m, std::string_view server,
                                          std::string_view device,
                                          UsbFunctionState (SimulatedUsbDevice::*look)() const) {
    // `look` is SimulatedUsbDevice::State or SimulatedUsbDevice::Counts, so both queries share one
    // lookup.
    std::lock_guard lock(m.mu);
    const ServerState* s = m.FindServer(server);
    if (s == nullptr) {
        return std::nullopt;
    }
    for (const auto& d : s->devices) {
        // None for an unknown server or device, and for a device with function none.
        if (d.named(device) && d.usb) {
            return ((*d.usb).*look)();
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<UsbFunctionState> BusServer::UsbState(std::string_view server, std::string_view device) const {
    return LookAtUsb(*impl_, server, device, &SimulatedUsbDevice::State);
}

std::optional<UsbFunctionState> BusServer::UsbCounts(std::string_view server, std::string_view device) const {
    return LookAtUsb(*impl_, server, device, &SimulatedUsbDevice::Counts);
}

bool WriteNewBusKeyFile(const std::string& path, std::string& error) {
    // Two blocks of random bytes, written as lowercase hex with one line per block.
    std::array<std::uint8_t, 2 * protocol::kBusBlockSize> values{};
    if (!protocol::SystemRandom(values)) {
        error = "no random bytes for a key";
        return false;
    }
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", values[i]);
        text += hex;
        // A newline follows each block's last byte, so the file has exactly two lines.
        if (i % protocol::kBusBlockSize == protocol::kBusBlockSize - 1) {
            text += '\n';
        }
    }
    // The random bytes are wiped once they are in `text`, and `text` is wiped after the write.
    explicit_bzero(values.data(), values.size());
    // O_EXCL refuses an existing file and O_NOFOLLOW a final symbolic link; the file is created
    // for its owner alone.
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // fchmod sets exactly 0600, whatever the umask removed at creation.
    bool ok = fd && fchmod(fd.get(), 0600) == 0;
    std::size_t done = 0;
    // Writes until everything is written; a write of 0 bytes counts as a failure.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (!ok) {
        error = path + ": " + Errno(errno);
    }
    explicit_bzero(text.data(), text.size());
    return ok;
}

}  // namespace sim
