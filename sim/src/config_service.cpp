/*
 * Simulates each configured server's configuration port over UDP and TCP, with per-server settings
 * blocks, a login holder and fault switches, and answers get and set requests from the held
 * blocks. UDP requests come in through HandleDatagram on the caller's thread. TCP is served by a
 * loop of ServeOnce rounds that polls the listeners, the connections and an eventfd that Wake
 * writes to. One mutex guards all shared state for the loop, the datagram path and the public
 * setters. A set of general or TCP/IP settings can start a timed restart that closes the server's
 * listener and connections and reopens them afterwards.
 */
#include "sim/config_service.h"
#include "datagrams.h"
#include "listen_socket.h"
#include "serve_loop.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "protocol/config_blocks.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "sim/simulator.h"

namespace sim {

namespace {

using protocol::ConfigMode;
using protocol::ConfigOpcode;
using protocol::ConstBytes;

// A datagram sent here counts as a broadcast on any link, besides the subnet broadcasts listed per
// interface.
constexpr Ipv4 kLimitedBroadcast = {255, 255, 255, 255};
constexpr int kListenBacklog = 8;
// An accept beyond this many open connections for one server is journaled and closed at once.
constexpr std::size_t kMaxConnectionsPerServer = 16;
// Read loops until the socket has nothing more, so a request longer than this is gathered over
// several chunks.
constexpr std::size_t kReadChunk = 4096;
// The pause between the two writes of a split answer, in real time: a host that waits on a virtual clock
// moves that clock only once its own wait has run out, so a pause on the runtime clock would always outlast
// it.
constexpr std::chrono::milliseconds kSplitPause{20};

std::string Errno(int err) {
    return std::strerror(err);
}

// Maps an opcode to the held block it reads or writes; each plain opcode and its _EXT form share a
// block, and any other opcode gets no block, which HandleRequest answers by ignoring the request.
std::optional<SettingsBlock> BlockOf(ConfigOpcode opcode) {
    switch (opcode) {
        case ConfigOpcode::REQUEST_ID_GENERAL:
        case ConfigOpcode::REQUEST_ID_GENERAL_EXT:
            return SettingsBlock::General;
        case ConfigOpcode::REQUEST_ID_TCPIP:
        case ConfigOpcode::REQUEST_ID_TCPIP_EXT:
            return SettingsBlock::TcpIp;
        case ConfigOpcode::REQUEST_ID_SERVICE:
        case ConfigOpcode::REQUEST_ID_SERVICE_EXT:
            return SettingsBlock::Services;
        case ConfigOpcode::REQUEST_ID_WIRELESS:
            return SettingsBlock::Wireless;
        default:
            return std::nullopt;
    }
}

// The enum value is the array index, so the four values must stay within 0..3 for the four-entry
// arrays.
std::size_t Index(SettingsBlock block) {
    return static_cast<std::size_t>(block);
}

// Reads the opcode as a little-endian 32-bit field at its fixed offset; the frame must reach that
// far.
ConfigOpcode OpcodeOf(ConstBytes message) {
    return static_cast<ConfigOpcode>(protocol::GetLE32(message, protocol::config_request_offset::kOpcode));
}

// What the journal may keep of a request: never the login fields, never a wireless block.
std::vector<std::uint8_t> RedactedRequest(ConstBytes frame) {
    std::vector<std::uint8_t> out(frame.begin(), frame.end());
    // Only a frame at least as long as the request header is changed: everything from the
    // user-name offset to the end of the header is zeroed, and a wireless request also loses all
    // data after the header. A shorter frame is kept as received.
    if (out.size() >= protocol::kConfigRequestSize) {
        std::fill(out.begin() + protocol::config_request_offset::kUserName,
                  out.begin() + protocol::kConfigRequestSize, std::uint8_t{0});
        if (OpcodeOf(frame) == ConfigOpcode::REQUEST_ID_WIRELESS) {
            out.resize(protocol::kConfigRequestSize);
        }
    }
    return out;
}

std::vector<std::uint8_t> RedactedReply(ConstBytes reply, ConfigOpcode opcode) {
    std::vector<std::uint8_t> out(reply.begin(), reply.end());
    // Only a wireless reply is cut back to the reply header, which keeps the block holding the
    // wireless key out of the journal; every other reply is kept whole.
    if (opcode == ConfigOpcode::REQUEST_ID_WIRELESS && out.size() > protocol::kConfigReplySize) {
        out.resize(protocol::kConfigReplySize);
    }
    return out;
}

// The six-byte identity a request must carry: the configured serverId when it is exactly six
// characters long, otherwise the one the protocol helper derives from the MAC.
protocol::ServerIdentify IdentityOf(const ServerConfig& server) {
    if (server.serverId.size() != 6) {
        return protocol::MakeServerIdentify(server.mac);
    }
    protocol::ServerIdentify id{};
    std::copy_n(server.serverId.begin(), id.size(), id.begin());
    return id;
}

// The identity a wrong-id answer carries: the given one, or the server's own with its last character moved
// on.
protocol::ServerIdentify WrongIdentity(const ServerConfig& server, const std::string& given) {
    protocol::ServerIdentify id = IdentityOf(server);
    // A given text of exactly the identity's length replaces it whole; a text of any other length
    // falls back to the altered own identity.
    if (given.size() == id.size()) {
        std::copy(given.begin(), given.end(), id.begin());
        return id;
    }
    // Example: a last character of '0' becomes '1' and any other becomes '0', so in this branch
    // the result differs from the server's own identity in its last byte.
    id.back() = id.back() == '0' ? std::uint8_t{'1'} : std::uint8_t{'0'};
    return id;
}

enum class Transport { Udp, Tcp };

// What the long-answers switch puts behind a block.
constexpr std::uint8_t kLongAnswerFill = 0xC7;

// How much of a held block a get is answered with: over UDP the general and TCP/IP blocks as far as the Mac
// client reads them; over TCP every block whole, unless the short-blocks switch plays a server that answers
// so there too.
std::size_t AnsweredLength(SettingsBlock kind, std::size_t whole, Transport transport,
                           const ConfigFaults& f) {
    // Example: a get of the general block over UDP, or over TCP with shortBlocks set, is answered
    // with kMacGeneralReadSize bytes; the services and wireless blocks go out whole on either
    // transport.
    const bool asMac = transport == Transport::Udp || f.shortBlocks;
    if (asMac && kind == SettingsBlock::General) {
        return protocol::kMacGeneralReadSize;
    }
    if (asMac && kind == SettingsBlock::TcpIp) {
        return protocol::kMacTcpIpSize;
    }
    return whole;
}

}  // namespace

// Names used in error texts such as SetBlock's; a value outside the enum gives "?".
const char* SettingsBlockName(SettingsBlock block) {
    switch (block) {
        case SettingsBlock::General:
            return "general";
        case SettingsBlock::TcpIp:
            return "tcpip";
        case SettingsBlock::Services:
            return "services";
        case SettingsBlock::Wireless:
            return "wireless";
    }
    return "?";
}

// The encoded byte length of each block; zero for a value outside the enum.
std::size_t SettingsBlockSize(SettingsBlock block) {
    switch (block) {
        case SettingsBlock::General:
            return protocol::kGeneralSettingsSize;
        case SettingsBlock::TcpIp:
            return protocol::kTcpIpSettingsSize;
        case SettingsBlock::Services:
            return protocol::kProtocolSettingsSize;
        case SettingsBlock::Wireless:
            return protocol::kWirelessSettingsSize;
    }
    return 0;
}

// Builds a server's starting blocks from its configuration, so that gets can be answered before
// any set arrives; a value outside the enum gives an empty block.
std::vector<std::uint8_t> InitialSettingsBlock(const ServerConfig& server, SettingsBlock block) {
    switch (block) {
        case SettingsBlock::General: {
            protocol::GeneralSettings g;
            protocol::SetText(g.description, server.description, g.description.size() - 1);
            protocol::SetText(g.serverName, server.name, g.serverName.size() - 1);
            protocol::SetText(g.workgroup, "WORKGROUP");
            const auto b = protocol::EncodeGeneralSettings(g);
            return {b.begin(), b.end()};
        }
        case SettingsBlock::TcpIp: {
            protocol::TcpIpSettings t;
            t.ipAddress = server.address;
            t.subnetMask = {255, 255, 255, 0};
            t.gateway = {server.address[0], server.address[1], server.address[2], 1};
            t.dnsServer = t.gateway;
            const auto b = protocol::EncodeTcpIpSettings(t);
            return {b.begin(), b.end()};
        }
        case SettingsBlock::Services: {
            protocol::ProtocolSettings s;
            s.ipp = 1;
            s.ftpServer = 1;
            s.lpr = 1;
            s.rawPrinting = 1;
            s.smbServer = 1;
            s.rawPort1 = 9100;
            s.rawPort2 = 9101;
            s.ftpPort = 21;
            s.sanePort = 6566;
            s.ftpMaxSessions = 4;
            s.upnp = 1;
            // Any non-zero storageMode in the configuration is stored as 1.
            s.storageMode = server.storageMode != 0 ? 1 : 0;
            const auto b = protocol::EncodeProtocolSettings(s);
            return {b.begin(), b.end()};
        }
        case SettingsBlock::Wireless: {
            const ConfigSideSettings& c = server.configSide;
            protocol::WirelessSettings w;
            protocol::SetText(w.stationName, server.name, w.stationName.size() - 1);
            protocol::SetText(w.ssid, c.wirelessSsid, w.ssid.size() - 1);
            w.channel = 6;
            w.security = c.wirelessKey.empty() ? 0 : 4;
            protocol::SetText(w.wpaKey, c.wirelessKey, w.wpaKey.size() - 1);
            w.wpaCipher = 1;
            w.currentChannel = 6;
            const auto b = protocol::EncodeWirelessSettings(w);
            return {b.begin(), b.end()};
        }
    }
    return {};
}

// Shared state of the service; each per-server vector is filled in the order of config.servers, so
// one index names a server in all of them.
struct ConfigService::Impl {
    // config is kept by reference, so the SimConfig must outlive the service. Each server starts
    // with its configured switches and its initial blocks, restartUntilMs at 0 so it is not
    // restarting, and heldAddress set to its configured address.
    Impl(const SimConfig& c, Journal& j, RestartHook hook)
        : config(c), journal(j), onRestart(std::move(hook)) {
        for (const auto& s : config.servers) {
            faults.push_back(s.configSide.faults);
            std::array<std::vector<std::uint8_t>, 4> held;
            for (const SettingsBlock b : {SettingsBlock::General, SettingsBlock::TcpIp,
                                          SettingsBlock::Services, SettingsBlock::Wireless}) {
                held[Index(b)] = InitialSettingsBlock(s, b);
            }
            blocks.push_back(std::move(held));
            sessions.emplace_back();
            restartUntilMs.push_back(0);
            restartedName.emplace_back();
            restartedAddress.emplace_back();
            heldAddress.push_back(s.address);
        }
    }

    // The address the server has now: the one of its configuration, or the static one it restarted with.
    // The address the server has now: until a restart is over the one it had before (it answers the request
    // that restarts it from there), then the one it came back on.
    Ipv4 CurrentAddress(std::size_t server) const {
        // restartedAddress is only set by NoteRestart, so a server that never restarted answers on
        // its configured address by way of heldAddress.
        if (!restartedAddress[server] || RestartingNow(server, runtime::NowMs())) {
            return heldAddress[server];
        }
        return *restartedAddress[server];
    }
    // A restart lasts while now is before restartUntilMs, so the initial 0 never counts as one.
    bool RestartingNow(std::size_t server, std::uint64_t now) const { return now < restartUntilMs[server]; }
    // What `get` makes of the server's index, under the lock; `none` for a server that is not here.
    template <class T, class Get>
    T OfServer(std::string_view server, T none, Get get) const {
        std::lock_guard lock(mu);
        std::string error;
        // The error text that IndexOf fills is dropped; callers only see the `none` value.
        const auto index = IndexOf(server, error);
        return index ? T(get(*index)) : none;
    }
    protocol::DiscoveryReply Record(std::size_t server, std::string_view tag) const {
        // The record starts from MakeRecord's and then takes the name from after the last restart
        // and the address the server answers on now.
        protocol::DiscoveryReply record = MakeRecord(config.servers[server], tag);
        protocol::SetText(record.name, restartedName[server].value_or(config.servers[server].name),
                          record.name.size() - 1);
        record.senderIpv4 = CurrentAddress(server);
        return record;
    }

    // New settings make the server restart: a TCP/IP block, or general settings that no TCP/IP block follows
    // (their flag at 92 is not 1). It comes back with the name its general block holds. Under mu.
    void NoteRestart(std::size_t server, SettingsBlock kind) {
        const std::uint32_t ms = config.servers[server].configSide.restartMs;
        // A restartMs of zero turns restarts off for this server, and only sets of the general or
        // TCP/IP block can start one.
        if (ms == 0 || (kind != SettingsBlock::General && kind != SettingsBlock::TcpIp)) {
            return;
        }
        const auto& general = blocks[server][Index(SettingsBlock::General)];
        // The flag is read from the block as just written, because HandleRequest copies the
        // request data into it before calling here.
        if (kind == SettingsBlock::General && protocol::GetLE32(general, 92) == 1) {
            return;
        }
        // Taken before restartUntilMs moves, while CurrentAddress still reports the address the
        // server answers on; a restart begun during another one therefore keeps the older address.
        heldAddress[server] = CurrentAddress(server);
        const std::uint64_t until = runtime::NowMs() + ms;
        restartUntilMs[server] = until;
        const auto decoded = protocol::DecodeGeneralSettings(general);
        // If the general block no longer decodes, the configured name is used.
        restartedName[server] = decoded ? protocol::TextOf(decoded->serverName) : config.servers[server].name;
        // A static address of its TCP/IP block is the one it comes back on; DHCP keeps the address it has.
        const auto tcpip = protocol::DecodeTcpIpSettings(blocks[server][Index(SettingsBlock::TcpIp)]);
        restartedAddress[server] =
            tcpip && tcpip->dhcp != 1 && tcpip->ipAddress != Ipv4{} ? tcpip->ipAddress : heldAddress[server];
        JournalEntry e;
        e.kind = EntryKind::ConfigRequest;
        e.server = config.servers[server].label;
        e.detail = "restarting for " + std::to_string(ms) + " ms";
        journal.Add(std::move(e));
        // As a server that reboots: nothing listens until it is back, on the address it comes back on, and
        // its connections end once the answers they are owed went out.
        if (server < listeners.size()) {
            CloseListener(server);
            reopenAfterRestart[server] = true;
        }
        for (const auto& c : connections) {
            if (c->server == server) {
                c->endAfterAnswers = true;
            }
        }
        // The hook runs with mu held, so it must not call any method of this service that takes
        // mu.
        if (onRestart) {
            onRestart(config.servers[server].label, *restartedAddress[server], *restartedName[server], until);
        }
        // Makes the loop rebuild its poll set without the closed listener and take the restart's
        // end as a deadline.
        Wake();
    }

    // One write queued on a connection; it waits until the runtime clock reaches dueMs.
    struct OutItem {
        std::uint64_t dueMs = 0;
        std::vector<std::uint8_t> bytes;
        bool pauseBefore = false;  // the second write of a split answer
        // Journaled when the item starts going out (the first write of an answer carries the whole answer).
        std::optional<JournalEntry> entry;
    };

    // A TCP connection owned through unique_ptr, so the references that Read, Cut and Flush hold
    // stay valid as the vector grows; ServeOnce erases it only after it is marked closed.
    struct Connection {
        std::uint64_t id = 0;
        std::size_t server = 0;
        Fd fd;
        Endpoint peer;
        std::vector<std::uint8_t> in;       // received and not yet cut into requests
        std::deque<OutItem> out;            // answers in the order of their requests
        std::vector<std::uint8_t> writing;  // what the socket has not taken yet
        bool closed = false;
        bool endAfterAnswers = false;  // its server restarts: closed once `out` and `writing` are sent
    };

    // A UDP answer held back by the late switch; source is fixed when it is queued, so a later
    // change of switch or address does not alter it.
    struct PendingDatagram {
        std::uint64_t dueMs = 0;
        std::size_t server = 0;
        Endpoint to;
        Ipv4 source{};
        std::vector<std::uint8_t> bytes;
        ConfigOpcode opcode{};
    };

    // One round of the loop: applies the listening switches, waits, then serves what became ready;
    // false only when the wait itself fails.
    bool ServeOnce();
    // Under `mu`: readies the sockets and state the loop serves; false with `error` when it cannot.
    bool Open(const std::vector<ServerPlace>& at, const std::map<int, std::set<Ipv4>>& broadcasts,
              int udpSocket, std::string& error);
    // Once the loop is joined: closes what Open readied.
    void Close();
    void Wake() const;
    bool OpenListener(std::size_t server, std::string& error);
    void CloseListener(std::size_t server);
    void ApplyListenSwitches();
    void Accept(std::size_t server);
    void Read(Connection& c);
    void Cut(Connection& c);
    void Flush(Connection& c, std::uint64_t now);
    void Close(Connection& c, const std::string& why);
    void SendDueDatagrams(std::uint64_t now);
    void HandleRequest(std::size_t server, ConstBytes frame, const Endpoint& peer, Transport transport,
                       Connection* connection, bool broadcast = false);
    std::int32_t Login(std::size_t server, const protocol::ConfigRequest& request);
    void Answer(std::size_t server, ConstBytes reply, ConfigOpcode opcode, const Endpoint& peer,
                Transport transport, Connection* connection, const std::string& what);
    void Enqueue(Connection& c, std::vector<std::uint8_t> reply, ConfigOpcode opcode,
                 const std::string& what);
    void SendDatagram(std::size_t server, const Endpoint& to, const Ipv4& source, ConstBytes bytes,
                      ConfigOpcode opcode, const std::string& detail);
    std::optional<std::size_t> IndexOf(std::string_view label, std::string& error) const;
    std::string InterfaceName(int ifindex) const;
    JournalEntry Entry(EntryKind kind, std::size_t server, const Endpoint& peer) const;

    const SimConfig& config;
    Journal& journal;
    const RestartHook onRestart;

    mutable std::mutex mu;  // everything below; taken before the journal's lock, never after
    std::vector<ConfigFaults> faults;
    // Per server, the four held blocks at Index(block); their sizes never change after
    // construction, because sets copy into them and never resize them.
    std::vector<std::array<std::vector<std::uint8_t>, 4>> blocks;
    // Per server, the MAC that holds the login, empty while it is free; Login sets it and
    // EndLoginSession clears it.
    std::vector<std::optional<protocol::MacAddress>> sessions;
    // Per server: until when it is silent as it restarts, and the name it came back with.
    std::vector<std::uint64_t> restartUntilMs;
    std::vector<std::optional<std::string>> restartedName;
    std::vector<std::optional<Ipv4>> restartedAddress;
    std::vector<Ipv4> heldAddress;  // the address it had when its last restart began
    // Per server: its listener was closed by a restart and is opened anew (and journaled) once it is over.
    std::vector<bool> reopenAfterRestart;
    // Given by Open; the listener loops and HandleDatagram cover only as many servers as it holds.
    std::vector<ServerPlace> places;
    // Per interface index, the subnet broadcast addresses that count as a broadcast on that link.
    std::map<int, std::set<Ipv4>> subnetBroadcasts;
    // The socket passed to Start; Close sets -1 without closing it, and while it is -1
    // HandleDatagram declines every datagram.
    int udp = -1;
    std::vector<Fd> listeners;  // per server; empty while its switches refuse connections
    std::vector<std::unique_ptr<Connection>> connections;
    // Ids start at 1, so 0 in an owner pair or a journal entry means no connection.
    std::uint64_t nextConnection = 1;
    std::vector<PendingDatagram> pending;
    // An eventfd whose readability ends the poll; Wake writes to it and ServeOnce drains it.
    Fd wake;
    std::uint64_t rounds = 0;           // rounds of the loop that have applied the listening switches
    std::condition_variable roundDone;  // with `mu`
    ServeLife life{mu};
};

// The write's result is ignored: an eventfd that already holds a count is readable, so the loop
// still wakes.
void ConfigService::Impl::Wake() const {
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
}

// The interface stays empty until Open has given the places.
JournalEntry ConfigService::Impl::Entry(EntryKind kind, std::size_t server, const Endpoint& peer) const {
    JournalEntry e;
    e.kind = kind;
    e.server = config.servers[server].label;
    e.peer = peer;
    e.interface = server < places.size() ? places[server].interface : std::string();
    return e;
}

// Falls back to "if" and the number when no server is placed on that interface, e.g. "if3".
std::string ConfigService::Impl::InterfaceName(int ifindex) const {
    for (const auto& p : places) {
        if (p.ifindex == ifindex) {
            return p.interface;
        }
    }
    return "if" + std::to_string(ifindex);
}

// A linear search by label in which the first match wins if labels repeat.
std::optional<std::size_t> ConfigService::Impl::IndexOf(std::string_view label, std::string& error) const {
    for (std::size_t i = 0; i < config.servers.size(); ++i) {
        if (config.servers[i].label == label) {
            return i;
        }
    }
    error = "no server '" + std::string(label) + "'";
    return std::nullopt;
}

bool ConfigService::Impl::OpenListener(std::size_t server, std::string& error) {
    std::string why;
    // Listens on the address the server answers on now, which after a restart is the one it came
    // back on.
    Fd fd = ListenOn(CurrentAddress(server), protocol::kConfigTcpPort, kListenBacklog, why);
    if (!fd) {
        error = "server '" + places[server].label + "': listen on " + why;
        return false;
    }
    listeners[server] = std::move(fd);
    return true;
}

void ConfigService::Impl::CloseListener(std::size_t server) {
    StopListening(listeners[server]);
}

// Opens and closes the listeners as the servers' switches and restarts say. Runs on the loop's thread, which
// lives in the servers' network namespace (a caller of SetFaults may not) and is the one that polls them.
void ConfigService::Impl::ApplyListenSwitches() {
    const std::uint64_t now = runtime::NowMs();
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        // The listener of a refusing or restarting server is closed every round; otherwise a
        // missing one is opened again, and a failure is only journaled, so it is tried and
        // journaled again each round.
        if (faults[i].refuse || RestartingNow(i, now)) {
            CloseListener(i);
        } else if (!listeners[i]) {
            std::string error;
            JournalEntry e = Entry(EntryKind::ConfigConnection, i, Endpoint{});
            if (!OpenListener(i, error)) {
                e.detail = "cannot listen: " + error;
                journal.Add(std::move(e));
            } else if (reopenAfterRestart[i]) {
                reopenAfterRestart[i] = false;
                e.peer = Endpoint{CurrentAddress(i), protocol::kConfigTcpPort};
                e.detail = "listening again after the restart";
                journal.Add(std::move(e));
            }
        }
    }
    // SetFaults waits for rounds to pass the value it read, which shows that a round has applied
    // its switch.
    ++rounds;
    roundDone.notify_all();
}

bool ConfigService::Impl::ServeOnce() {
    // What to wait on, and for how long: each descriptor with the connection (or listener) it belongs to.
    std::vector<pollfd> fds;
    std::vector<std::pair<bool, std::uint64_t>> owners;  // (listener, server index or connection id)
    // The earliest due time among queued answers, delayed datagrams and restart ends; empty leaves
    // the wait without a deadline.
    std::optional<std::uint64_t> next;
    {
        // The poll set is built under mu and the wait runs without it, so HandleDatagram and the
        // setters can work while the loop sleeps and Wake it to make it rebuild.
        std::lock_guard lock(mu);
        ApplyListenSwitches();
        fds.push_back(pollfd{wake.get(), POLLIN, 0});
        owners.emplace_back(false, 0);
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (listeners[i]) {
                fds.push_back(pollfd{listeners[i].get(), POLLIN, 0});
                owners.emplace_back(true, i);
            }
        }
        for (const auto& c : connections) {
            const short events = static_cast<short>(POLLIN | (c->writing.empty() ? 0 : POLLOUT));
            fds.push_back(pollfd{c->fd.get(), events, 0});
            owners.emplace_back(false, c->id);
            // Only a connection with nothing half-written gives a deadline; one still writing is
            // woken by POLLOUT instead.
            if (c->writing.empty() && !c->out.empty()) {
                next = std::min(next.value_or(c->out.front().dueMs), c->out.front().dueMs);
            }
        }
        for (const auto& p : pending) {
            next = std::min(next.value_or(p.dueMs), p.dueMs);
        }
        // A listener waits to be opened again at the end of its server's restart.
        const std::uint64_t before = runtime::NowMs();
        for (std::size_t i = 0; i < reopenAfterRestart.size(); ++i) {
            // Without this deadline nothing would wake the loop when a restart ends, and the
            // listener would stay closed until other traffic arrived.
            if (reopenAfterRestart[i] && !faults[i].refuse && restartUntilMs[i] > before) {
                next = std::min(next.value_or(restartUntilMs[i]), restartUntilMs[i]);
            }
        }
    }
    switch (runtime::WaitFdsUntil(fds, next)) {
        case runtime::WaitResult::Woken:
            return true;  // the pause point decides
        case runtime::WaitResult::Failed:
            DebugPrint("devserver-sim: waiting on the configuration sockets failed: %s",
                       Errno(errno).c_str());
            return false;
        case runtime::WaitResult::Ready:
        case runtime::WaitResult::TimedOut:
            break;
    }
    std::lock_guard lock(mu);
    // Draining the eventfd resets its count, so the next poll does not return at once.
    if (fds[0].revents != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake.get(), &value, sizeof value);
    }
    // Entry 0 is the eventfd handled above; the rest are matched to their owners by key rather
    // than by position.
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        const auto [isListener, key] = owners[i];
        if (isListener) {
            // The listener may have been closed by a switch meanwhile; only a live one is accepted on.
            if (listeners[key] && listeners[key].get() == fds[i].fd) {
                Accept(key);
            }
            continue;
        }
        for (const auto& c : connections) {
            if (c->id == key && !c->closed) {
                if ((fds[i].revents & POLLOUT) != 0) {
                    Flush(*c, runtime::NowMs());
                }
                // POLLHUP and POLLERR also go to Read, where recv reports the end or the error and
                // the connection is closed.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !c->closed) {
                    Read(*c);
                }
            }
        }
    }
    // Every open connection is flushed after the events, which sends answers that fell due during
    // the wait even when their socket raised no event.
    const std::uint64_t now = runtime::NowMs();
    for (const auto& c : connections) {
        if (!c->closed) {
            Flush(*c, now);
        }
    }
    // Closed connections are removed only here, once no loop over connections is running.
    std::erase_if(connections, [](const auto& c) { return c->closed; });
    SendDueDatagrams(now);
    return true;
}

void ConfigService::Impl::Accept(std::size_t server) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Accepted sockets are non-blocking, since Read and Flush stop on EAGAIN.
    Fd fd(accept4(listeners[server].get(), reinterpret_cast<sockaddr*>(&from), &length,
                  SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
        return;  // the host gave up meanwhile
    }
    const Endpoint peer{ToIpv4(from.sin_addr), ntohs(from.sin_port)};
    JournalEntry e = Entry(EntryKind::ConfigConnection, server, peer);
    // Example: with 16 open connections to one server the 17th is accepted and closed at once; the
    // close switch drops every one regardless of the count.
    const std::size_t open =
        static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
            return c->server == server && !c->closed;
        }));
    if (faults[server].closeAtOnce || open >= kMaxConnectionsPerServer) {
        e.detail = faults[server].closeAtOnce ? "accepted and closed at once (fault close)"
                                              : "accepted and closed: too many connections";
        journal.Add(std::move(e));
        return;  // `fd` closes here
    }
    const int on = 1;
    // With Nagle's algorithm off, each write is sent without waiting to be joined with the next,
    // which keeps the two writes of a split answer apart.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->id = nextConnection++;
    c->server = server;
    c->fd = std::move(fd);
    c->peer = peer;
    e.connection = c->id;
    e.detail = "accepted";
    journal.Add(std::move(e));
    connections.push_back(std::move(c));
}

// A second call neither journals nor resets again; the descriptor closes at once, but the
// Connection stays in the vector until ServeOnce erases it.
void ConfigService::Impl::Close(Connection& c, const std::string& why) {
    if (c.closed) {
        return;
    }
    JournalEntry e = Entry(EntryKind::ConfigConnection, c.server, c.peer);
    e.connection = c.id;
    e.detail = "closed: " + why;
    journal.Add(std::move(e));
    c.fd.reset();
    c.closed = true;
}

void ConfigService::Impl::Read(Connection& c) {
    std::array<std::uint8_t, kReadChunk> chunk{};
    for (;;) {
        // Reads until the socket is drained and cuts each chunk into requests at once, so a
        // request that closes the connection stops further reads.
        const ssize_t n = recv(c.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        // A zero-length read is the host's orderly shutdown.
        if (n == 0) {
            Close(c, "by the host");
            return;
        }
        if (n < 0) {
            // EINTR also returns, which leaves the rest for the next round.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;
            }
            Close(c, Errno(errno));
            return;
        }
        c.in.insert(c.in.end(), chunk.begin(), chunk.begin() + n);
        Cut(c);
        if (c.closed) {
            return;
        }
    }
}

// Cuts the whole messages out of what a connection received: a discovery probe (53 bytes with its tag) or a
// request of the length its opcode and mode give.
void ConfigService::Impl::Cut(Connection& c) {
    for (;;) {
        std::vector<std::uint8_t>& in = c.in;
        if (c.endAfterAnswers) {
            in.clear();  // what came after the request that restarted the server is never read
        }
        if (in.empty() || c.closed) {
            return;
        }
        // The tag is compared only as far as bytes have arrived, so a partial tag is waited for
        // and not taken for a request. Example: 3 bytes that match the tag's first 3 make the loop
        // return and wait.
        const std::size_t look = std::min(in.size(), protocol::kProbeTag.size());
        if (std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(look),
                       protocol::kProbeTag.begin())) {
            if (in.size() < protocol::kProbeSize) {
                return;
            }
            const std::vector<std::uint8_t> frame(in.begin(), in.begin() + protocol::kProbeSize);
            in.erase(in.begin(), in.begin() + protocol::kProbeSize);
            JournalEntry e = Entry(EntryKind::ConfigRequest, c.server, c.peer);
            e.connection = c.id;
            e.length = frame.size();
            e.bytes = frame;
            e.detail = "tcp discovery probe";
            journal.Add(std::move(e));
            const auto record = protocol::EncodeReply(Record(c.server, protocol::kReplyTag));
            // The default opcode keeps RedactedReply from cutting the record.
            Enqueue(c, std::vector<std::uint8_t>(record.begin(), record.end()), ConfigOpcode{},
                    "discovery reply");
            continue;
        }
        if (in.size() < protocol::kConfigRequestSize) {
            return;
        }
        // The decode is dereferenced on the strength of the size test just above.
        const auto header = protocol::DecodeConfigRequest(in);
        const auto length = protocol::ExpectedRequestLength(header->opcode, header->mode);
        // With no known length the stream cannot be framed any further, so the connection is
        // closed rather than guessing where the next request starts.
        if (!length) {
            JournalEntry e = Entry(EntryKind::ConfigIgnored, c.server, c.peer);
            e.connection = c.id;
            e.length = in.size();
            e.detail = "no length known, the stream cannot be cut: " +
                       protocol::DescribeConfigRequest(ConstBytes(in).first(protocol::kConfigRequestSize));
            journal.Add(std::move(e));
            Close(c, "unframeable request");
            return;
        }
        if (in.size() < *length) {
            return;
        }
        const std::vector<std::uint8_t> frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*length));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*length));
        // The frame is copied out and erased from in before handling, so a restart this request
        // causes clears only what came after it on the next pass.
        HandleRequest(c.server, frame, c.peer, Transport::Tcp, &c);
    }
}

// Moves queued items into writing one at a time and takes the next only once writing is empty, so
// answers never interleave. Stops when the socket would block, the head is not due yet, or the
// connection closes.
void ConfigService::Impl::Flush(Connection& c, std::uint64_t now) {
    for (;;) {
        if (!c.writing.empty()) {
            const ssize_t n =
                send(c.fd.get(), c.writing.data(), c.writing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    Close(c, "send: " + Errno(errno));
                }
                return;
            }
            // A partial send keeps the rest in writing for the next POLLOUT.
            c.writing.erase(c.writing.begin(), c.writing.begin() + n);
            if (!c.writing.empty()) {
                return;
            }
        }
        // A restarting server's connection closes only once its queue and the current write are
        // sent, so the answer to the request that restarted it still reaches the host.
        if (c.out.empty() && c.endAfterAnswers) {
            Close(c, "the server restarts");
            return;
        }
        // Items behind a head that is not due wait with it, which keeps the order.
        if (c.out.empty() || c.out.front().dueMs > now) {
            return;
        }
        OutItem item = std::move(c.out.front());
        c.out.pop_front();
        if (item.pauseBefore) {
            // The sleep runs on the loop's thread with mu held, so every other connection and
            // every caller waits through it too.
            std::this_thread::sleep_for(kSplitPause);
        }
        // The entry is journaled when the answer starts leaving, not when it was queued.
        if (item.entry) {
            journal.Add(std::move(*item.entry));
        }
        c.writing = std::move(item.bytes);
    }
}

void ConfigService::Impl::Enqueue(Connection& c, std::vector<std::uint8_t> reply, ConfigOpcode opcode,
                                  const std::string& what) {
    const ConfigFaults& f = faults[c.server];
    const std::uint64_t now = runtime::NowMs();
    // Answers leave in the order of their requests: a late one holds back those behind it.
    std::uint64_t due = now + f.delayMs;
    if (!c.out.empty()) {
        // Example: late 500 at t=1000 gives due 1500; if the switch is then set to 0, an answer
        // queued at 1200 gets max(1200, 1500) = 1500.
        due = std::max(due, c.out.back().dueMs);
    }
    JournalEntry e = Entry(EntryKind::ConfigReplySent, c.server, c.peer);
    e.connection = c.id;
    e.length = reply.size();
    e.bytes = RedactedReply(reply, opcode);
    e.detail = "tcp " + what;
    // With the late switch a delayed entry is journaled at once, and the sent entry, marked late,
    // follows when the answer goes out.
    if (f.delayMs != 0) {
        JournalEntry d = e;
        d.kind = EntryKind::ConfigReplyDelayed;
        d.detail += " (fault late " + std::to_string(f.delayMs) + ")";
        journal.Add(std::move(d));
        e.detail += " (late)";
    }
    if (f.splitAt && reply.size() > 1) {
        // A split point at or past the end falls back to the middle. Example: a 40-byte reply with
        // split 10 goes as 10 then 30 bytes, with split 50 as 20 and 20; only the first item
        // carries the journal entry.
        const std::size_t at = *f.splitAt < reply.size() ? *f.splitAt : reply.size() / 2;
        e.detail += " (fault split " + std::to_string(at) + ")";
        std::vector<std::uint8_t> rest(reply.begin() + static_cast<std::ptrdiff_t>(at), reply.end());
        reply.resize(at);
        c.out.push_back(OutItem{due, std::move(reply), false, std::move(e)});
        c.out.push_back(OutItem{due, std::move(rest), true, std::nullopt});
    } else {
        c.out.push_back(OutItem{due, std::move(reply), false, std::move(e)});
    }
    // Flushing at once sends an answer that is due now without waiting for the next round.
    Flush(c, now);
}

void ConfigService::Impl::SendDatagram(std::size_t server, const Endpoint& to, const Ipv4& source,
                                       ConstBytes bytes, ConfigOpcode opcode, const std::string& detail) {
    // Sent on the server's interface from the given source, so the from switch can make the answer
    // leave from another address than the server's own.
    const ssize_t n = SendDatagramFrom(udp, places[server].ifindex, source, to, bytes);

    JournalEntry e = Entry(EntryKind::ConfigReplySent, server, to);
    e.length = bytes.size();
    e.bytes = RedactedReply(bytes, opcode);
    e.detail = detail;
    // The note comes from comparing with the current address, so a from switch naming the server's
    // own address adds none.
    if (source != CurrentAddress(server)) {
        e.detail += " (fault from " + FormatIpv4(source) + ")";
    }
    // A short send counts as failed as well and replaces the detail, while the bytes stay in the
    // entry.
    if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) {
        e.kind = EntryKind::SendFailed;
        e.detail = "config-reply: " + (n < 0 ? Errno(errno) : std::string("sent in part"));
    }
    journal.Add(std::move(e));
}

void ConfigService::Impl::SendDueDatagrams(std::uint64_t now) {
    // The stable sort orders by due time and keeps queue order among equal times, so the due
    // datagrams form a prefix that is sent and erased in one pass.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& a, const auto& b) { return a.dueMs < b.dueMs; });
    std::size_t done = 0;
    // Nothing is sent once the UDP socket is gone; the held datagrams stay until Close or Open
    // clears them.
    while (done < pending.size() && pending[done].dueMs <= now && udp >= 0) {
        const PendingDatagram& p = pending[done];
        SendDatagram(p.server, p.to, p.source, p.bytes, p.opcode,
                     "udp late " + protocol::DescribeConfigReply(p.bytes));
        ++done;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
}

std::int32_t ConfigService::Impl::Login(std::size_t server, const protocol::ConfigRequest& request) {
    const ConfigSideSettings& settings = config.servers[server].configSide;
    // The texts as a server reads them: up to the first zero byte, never past the 16-byte field.
    if (!settings.loginName || protocol::TextOf(request.userName) != *settings.loginName ||
        protocol::TextOf(request.password) != settings.loginPassword) {
        return protocol::kLoginStatusBadNameOrPassword;
    }
    auto& holder = sessions[server];
    // The same MAC logging in again keeps the session; any other MAC is refused until
    // EndLoginSession frees it.
    if (holder && *holder != request.senderMac) {
        return protocol::kLoginStatusAlreadyLoggedIn;
    }
    holder = request.senderMac;
    return protocol::kConfigStatusSuccess;
}

void ConfigService::Impl::HandleRequest(std::size_t server, ConstBytes frame, const Endpoint& peer,
                                        Transport transport, Connection* connection, bool broadcast) {
    const char* via = transport == Transport::Tcp ? "tcp " : "udp ";
    // Every request is journaled first, with its login fields zeroed and wireless data cut; each
    // way of not answering then adds an ignored or withheld entry.
    JournalEntry e = Entry(EntryKind::ConfigRequest, server, peer);
    e.connection = connection != nullptr ? connection->id : 0;
    e.broadcast = broadcast;
    e.length = frame.size();
    e.bytes = RedactedRequest(frame);
    e.detail = via + protocol::DescribeConfigRequest(frame);
    journal.Add(e);

    // ignore copies the request's entry, so its peer, connection and bytes match the request.
    auto ignore = [&](const std::string& why) {
        JournalEntry i = e;
        i.kind = EntryKind::ConfigIgnored;
        i.detail = why + ": " + e.detail;
        journal.Add(std::move(i));
    };
    // HandleDatagram lets bad-length frames through to here, so they are journaled as ignored
    // instead of being declined.
    const protocol::ConfigRequestCheck check = protocol::CheckConfigRequest(frame);
    if (check != protocol::ConfigRequestCheck::Accepted) {
        ignore(std::string(protocol::ConfigRequestCheckName(check)));
        return;
    }
    const protocol::ConfigRequest request = *protocol::DecodeConfigRequest(frame);
    const ServerConfig& me = config.servers[server];
    // Over UDP this was already tested in HandleDatagram; over TCP it is the only test, since a
    // connection belongs to one server.
    if (request.serverId != IdentityOf(me)) {
        ignore("addressed to another server");
        return;
    }
    const ConfigFaults& f = faults[server];
    // The order of the switches matters: no-answer wins over a forced status, which wins over real
    // handling, and each is looked up by the raw opcode number.
    if (f.unanswered.count(static_cast<std::uint32_t>(request.opcode)) != 0) {
        JournalEntry w = e;
        w.kind = EntryKind::ConfigReplyWithheld;
        w.detail = "fault no-answer " + std::to_string(static_cast<std::uint32_t>(request.opcode));
        journal.Add(std::move(w));
        return;
    }
    if (const auto forced = f.statusFor.find(static_cast<std::uint32_t>(request.opcode));
        forced != f.statusFor.end()) {
        // A get is answered with a block of zeros, so that the reply has the length of a good one.
        std::vector<std::uint8_t> zeros;
        // Example: a forced status on a UDP general get gives kMacGeneralReadSize zero bytes plus
        // any long-answer fill; a set gets only the fill.
        if (const auto kind = BlockOf(request.opcode); kind && request.mode == ConfigMode::Get) {
            zeros.assign(AnsweredLength(*kind, blocks[server][Index(*kind)].size(), transport, f), 0);
        }
        zeros.resize(zeros.size() + f.longAnswers, kLongAnswerFill);
        const auto reply = protocol::EncodeConfigReply(protocol::EchoOf(request, forced->second), zeros);
        Answer(server, reply, request.opcode, peer, transport, connection,
               protocol::DescribeConfigReply(reply));
        return;
    }

    std::int32_t status = protocol::kConfigStatusSuccess;
    std::vector<std::uint8_t> block;
    // Login and the printer list are handled before BlockOf and must both be gets; the printer
    // list comes from the configuration, not from a held block.
    if (request.opcode == ConfigOpcode::REQUEST_ID_USER_PASSWORD) {
        if (request.mode != ConfigMode::Get) {
            ignore("a login is a get");
            return;
        }
        status = Login(server, request);
    } else if (request.opcode == ConfigOpcode::REQUEST_ID_PRINTER_INFO) {
        if (request.mode != ConfigMode::Get) {
            ignore("the printer list is only read");
            return;
        }
        protocol::PortPrinterList list;
        protocol::SetText(list.usbPort1Printer, me.configSide.portPrinters[0]);
        protocol::SetText(list.usbPort2Printer, me.configSide.portPrinters[1]);
        const auto encoded = protocol::EncodePortPrinterList(list);
        block.assign(encoded.begin(), encoded.end());
    } else {
        const auto kind = BlockOf(request.opcode);
        if (!kind) {
            ignore("not served");
            return;
        }
        std::vector<std::uint8_t>& held = blocks[server][Index(*kind)];
        if (request.mode == ConfigMode::Get) {
            const std::size_t n = AnsweredLength(*kind, held.size(), transport, f);
            block.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            // The copy relies on CheckConfigRequest having accepted the frame's length for this
            // opcode and mode, so that the data fits the held block.
            const ConstBytes data = protocol::ConfigRequestData(frame);
            std::copy(data.begin(), data.end(), held.begin());  // whole, or the Mac client's first part
            // The answer is built only after NoteRestart: over TCP it is queued on a connection
            // already marked to end and still goes out before the close, and over UDP it leaves
            // from the address held through the restart.
            NoteRestart(server, *kind);
        }
    }
    // The reply echoes the request's header with the status; the wrong-id switch replaces only the
    // server identity in it.
    protocol::ConfigReply header = protocol::EchoOf(request, status);
    if (f.wrongId) {
        header.serverId = WrongIdentity(me, *f.wrongId);
    }
    // The long-answers fill is added to every answered reply, login and set answers included.
    block.resize(block.size() + f.longAnswers, kLongAnswerFill);
    const auto reply = protocol::EncodeConfigReply(header, block);
    Answer(server, reply, request.opcode, peer, transport, connection, protocol::DescribeConfigReply(reply));
}

void ConfigService::Impl::Answer(std::size_t server, ConstBytes reply, ConfigOpcode opcode,
                                 const Endpoint& peer, Transport transport, Connection* connection,
                                 const std::string& what) {
    // Over TCP the connection's queue applies the late and split switches; over UDP only late and
    // from apply, and split is not used.
    if (transport == Transport::Tcp) {
        Enqueue(*connection, std::vector<std::uint8_t>(reply.begin(), reply.end()), opcode, what);
        return;
    }
    const ConfigFaults& f = faults[server];
    // The source is chosen now, so a late datagram keeps it even if the switch changes before it
    // is sent.
    const Ipv4 source = f.replyFrom.value_or(CurrentAddress(server));
    if (f.delayMs != 0) {
        JournalEntry d = Entry(EntryKind::ConfigReplyDelayed, server, peer);
        d.length = reply.size();
        d.bytes = RedactedReply(reply, opcode);
        d.detail = "udp " + what + " (fault late " + std::to_string(f.delayMs) + ")";
        journal.Add(std::move(d));
        pending.push_back(PendingDatagram{runtime::NowMs() + f.delayMs, server, peer, source,
                                          std::vector<std::uint8_t>(reply.begin(), reply.end()), opcode});
        // Without the wake, a loop already waiting with no deadline would not see this datagram's
        // due time until other traffic arrived.
        Wake();
        return;
    }
    SendDatagram(server, peer, source, reply, opcode, "udp " + what);
}

ConfigService::ConfigService(const SimConfig& config, Journal& journal, RestartHook onRestart)
    : impl_(std::make_unique<Impl>(config, journal, std::move(onRestart))) {}

// Stopping here ends the loop before the Impl it uses is destroyed.
ConfigService::~ConfigService() {
    Stop();
}

bool ConfigService::Impl::Open(const std::vector<ServerPlace>& at,
                               const std::map<int, std::set<Ipv4>>& broadcasts, int udpSocket,
                               std::string& error) {
    Impl& m = *this;
    m.places = at;
    m.subnetBroadcasts = broadcasts;
    // listeners is sized to the places, and faults is indexed by the same positions, so at must
    // not hold more entries than there are configured servers.
    m.listeners.clear();
    m.listeners.resize(at.size());
    m.reopenAfterRestart.assign(at.size(), false);
    // Servers under the refuse switch start without a listener; any listen failure drops the
    // listeners already opened by clearing the vector.
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (!m.faults[i].refuse && !m.OpenListener(i, error)) {
            m.listeners.clear();
            return false;
        }
    }
    m.wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m.wake) {
        error = "eventfd: " + Errno(errno);
        m.listeners.clear();
        return false;
    }
    // pending is cleared so datagrams delayed in an earlier run are not sent in this one.
    m.udp = udpSocket;
    m.pending.clear();
    return true;
}

bool ConfigService::Start(const std::vector<ServerPlace>& places,
                          const std::map<int, std::set<Ipv4>>& subnetBroadcasts, int udpSocket,
                          std::string& error) {
    Impl& m = *impl_;
    // Open and ServeOnce are handed to ServeLife as the opening step and the round; error carries
    // Open's message or the already-running text.
    return m.life.Start(
        error, "the configuration side runs already",
        [&] { return m.Open(places, subnetBroadcasts, udpSocket, error); }, [&m] { return m.ServeOnce(); });
}

void ConfigService::Impl::Close() {
    Impl& m = *this;
    std::lock_guard lock(m.mu);
    // Dropping the connections and listeners closes their descriptors, while udp is only
    // forgotten.
    m.connections.clear();
    m.listeners.clear();
    m.pending.clear();
    m.wake.reset();
    m.udp = -1;
}

void ConfigService::Stop() {
    Impl& m = *impl_;
    // A switch waiting for the loop waits no more.
    m.life.Stop([&m] { m.Close(); }, [&m] { m.roundDone.notify_all(); });
}

bool ConfigService::HandleDatagram(std::span<const std::uint8_t> bytes, std::size_t length,
                                   const Endpoint& from, int ifindex, const Ipv4& destination) {
    // A length that differs from the span's size is declined without a journal entry.
    if (length != bytes.size()) {
        return false;
    }
    // false tells the caller the datagram is no configuration request; a bad-length frame still
    // counts as one and is journaled as ignored.
    switch (protocol::CheckConfigRequest(bytes)) {
        case protocol::ConfigRequestCheck::TooShort:
        case protocol::ConfigRequestCheck::UnknownOpcode:
        case protocol::ConfigRequestCheck::BadMode:
            return false;  // not a configuration request at all
        case protocol::ConfigRequestCheck::Accepted:
        case protocol::ConfigRequestCheck::BadLength:
            break;
    }
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    // While the service is stopped every datagram is declined.
    if (m.udp < 0) {
        return false;
    }
    const auto request = protocol::DecodeConfigRequest(bytes);
    // As with probes: a broadcast reaches the servers on the link it arrived by, a request to one server's
    // address that server alone; of those, the server that the request's identity names answers.
    const auto bcast = m.subnetBroadcasts.find(ifindex);
    const bool broadcast = destination == kLimitedBroadcast ||
                           (bcast != m.subnetBroadcasts.end() && bcast->second.count(destination) != 0);
    bool handled = false;
    for (std::size_t i = 0; i < m.places.size(); ++i) {
        // Servers on one link that share an identity would each answer a broadcast, since every
        // match is handled.
        if (m.places[i].ifindex == ifindex && (broadcast || m.CurrentAddress(i) == destination) &&
            IdentityOf(m.config.servers[i]) == request->serverId) {
            m.HandleRequest(i, bytes, from, Transport::Udp, nullptr, broadcast);
            handled = true;
        }
    }
    // A request that no server takes is journaled once, without a server label.
    if (!handled) {
        JournalEntry e;
        e.kind = EntryKind::ConfigIgnored;
        e.peer = from;
        e.interface = m.InterfaceName(ifindex);
        e.length = length;
        e.bytes = RedactedRequest(bytes);
        e.detail = "for no server here: udp " + protocol::DescribeConfigRequest(bytes);
        m.journal.Add(std::move(e));
    }
    return true;
}

bool ConfigService::SetFaults(std::string_view server, const ConfigFaults& faults, std::string& error) {
    Impl& m = *impl_;
    std::unique_lock lock(m.mu);
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return false;
    }
    // The new switches apply to requests at once; only the listener change needs the loop.
    m.faults[*index] = faults;
    if (!m.life.Started()) {
        return true;  // Start opens the listeners as the switches say
    }
    // The loop opens or closes the listener; once it has, connections are refused or taken as switched.
    const std::uint64_t seen = m.rounds;
    m.Wake();
    // wait_for releases mu so the loop can take it; it gives up after ten seconds, or ends early
    // when Stop ends the loop and notifies.
    if (!m.roundDone.wait_for(lock, std::chrono::seconds(10),
                              [&] { return m.rounds > seen || !m.life.Started(); })) {
        error = "the configuration loop did not take the switch in";
        return false;
    }
    // A server that should be listening but has no listener failed to listen; the reason is in the
    // entry ApplyListenSwitches journaled.
    if (!faults.refuse && !m.RestartingNow(*index, runtime::NowMs()) && !m.listeners[*index]) {
        error =
            "server '" + std::string(server) + "': cannot listen on its configuration port (see the journal)";
        return false;
    }
    return true;
}

std::optional<ConfigFaults> ConfigService::Faults(std::string_view server) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    std::string error;
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return std::nullopt;
    }
    return m.faults[*index];
}

std::optional<std::vector<std::uint8_t>> ConfigService::Block(std::string_view server,
                                                              SettingsBlock block) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    std::string error;
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return std::nullopt;
    }
    // A copy of the whole held block, not of the length a get would answer with.
    return m.blocks[*index][Index(block)];
}

bool ConfigService::SetBlock(std::string_view server, SettingsBlock block,
                             std::span<const std::uint8_t> bytes, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return false;
    }
    std::vector<std::uint8_t>& held = m.blocks[*index][Index(block)];
    // A shorter span overwrites only the front of the block and keeps the rest, and a longer one
    // is refused; no restart follows from it.
    if (bytes.size() > held.size()) {
        error = std::string(SettingsBlockName(block)) + " block is " + std::to_string(held.size()) + " bytes";
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), held.begin());
    return true;
}

bool ConfigService::Restarting(std::string_view server) const {
    // False both for a server that is not restarting and for an unknown label.
    return impl_->OfServer(server, false,
                           [&](std::size_t i) { return impl_->RestartingNow(i, runtime::NowMs()); });
}

std::string ConfigService::AnsweringName(std::string_view server) const {
    return impl_->OfServer(server, std::string(), [&](std::size_t i) {
        // The configured name until a restart has happened; an unknown label gives an empty
        // string.
        return impl_->restartedName[i].value_or(impl_->config.servers[i].name);
    });
}

Ipv4 ConfigService::AnsweringAddress(std::string_view server) const {
    // An unknown label gives a default Ipv4.
    return impl_->OfServer(server, Ipv4{}, [&](std::size_t i) { return impl_->CurrentAddress(i); });
}

protocol::DiscoveryReply ConfigService::AnsweringRecord(std::string_view server, std::string_view tag) const {
    return impl_->OfServer(server, protocol::DiscoveryReply{},
                           [&](std::size_t i) { return impl_->Record(i, tag); });
}

std::optional<protocol::MacAddress> ConfigService::LoginHolder(std::string_view server) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    std::string error;
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return std::nullopt;
    }
    // Empty both for a free login and for an unknown server.
    return m.sessions[*index];
}

bool ConfigService::EndLoginSession(std::string_view server, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return false;
    }
    // Freeing a login that is already free still succeeds.
    m.sessions[*index].reset();
    return true;
}

}  // namespace sim
