/*
 * Runs the discovery side of a simulated set of servers: one UDP socket bound to the discovery
 * port on every address, and each configured server placed on the interface that holds its
 * address. Start runs Open under `mu` through ServeLife, which builds the interface maps and
 * socket, starts the bus, config service and web page, and then starts a loop that calls ServeOnce
 * again and again. Each round waits for datagrams or the earliest delayed reply, handles up to a
 * batch of datagrams through ReceiveAll and Handle, then sends replies that have fallen due.
 * Handle journals every datagram and answers probes for each matching server, applying that
 * server's faults. The state under `mu` is shared between the loop thread and public calls such as
 * Announce, BootUp and SetFaults, and Stop joins the loop before Close takes the services and
 * socket down.
 */
#include "sim/simulator.h"
#include "datagrams.h"
#include "serve_loop.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/net_guard.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace sim {

namespace {

// A probe sent here counts as a broadcast in Handle, and Broadcast sends to it on the discovery
// port.
constexpr Ipv4 kLimitedBroadcast = {255, 255, 255, 255};
// Datagrams handled per wake-up before due replies get their turn, so a flood cannot hold back a late answer.
constexpr int kReceiveBatch = 64;

// Owns the list from getifaddrs and frees it once on destruction; get() is null when getifaddrs
// failed, with errno left from that call.
class IfAddrs {
  public:
    IfAddrs() {
        if (getifaddrs(&list_) != 0) {
            list_ = nullptr;
        }
    }
    ~IfAddrs() {
        if (list_ != nullptr) {
            freeifaddrs(list_);
        }
    }
    IfAddrs(const IfAddrs&) = delete;
    IfAddrs& operator=(const IfAddrs&) = delete;

    const ifaddrs* get() const { return list_; }

  private:
    ifaddrs* list_ = nullptr;
};

std::string Errno(int err) {
    return std::strerror(err);
}

// Journal detail for a decoded probe; snprintf cuts anything past 63 characters.
std::string ProbeDetail(const protocol::DiscoveryProbe& p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "mac %s time %04d-%02d-%02d %02d:%02d:%02d", FormatMac(p.mac).c_str(),
                  p.time.year, p.time.month, p.time.day, p.time.hour, p.time.minute, p.time.second);
    return buf;
}

}  // namespace

// Members are built in declaration order: bus and configSide take config and journal, which come
// first. The restart callback captures `this` and reaches bus and web, but it only runs once
// configSide calls it.
struct Simulator::Impl {
    explicit Impl(SimConfig c)
        : config(std::move(c)),
          bus(config, journal),
          // A restart moves the whole server: its bus and its web page go silent with it and come back on its
          // address, the page with its name.
          configSide(config, journal,
                     [this](std::string_view server, const Ipv4& address, const std::string& name,
                            std::uint64_t untilMs) {
                         // Each failure is only printed, so a bus that fails to restart does not
                         // stop the web page from trying.
                         std::string error;
                         if (!bus.Restart(server, address, untilMs, error)) {
                             DebugPrint("devserver-sim: the bus of %.*s did not restart: %s",
                                        static_cast<int>(server.size()), server.data(), error.c_str());
                         }
                         if (!web.Restart(server, address, name, untilMs, error)) {
                             DebugPrint("devserver-sim: the web page of %.*s did not restart: %s",
                                        static_cast<int>(server.size()), server.data(), error.c_str());
                         }
                     }),
          web(config, journal) {
        // One fault set per configured server, at the same index as config.servers; SetFaults
        // replaces entries.
        for (const auto& s : config.servers) {
            faults.push_back(s.faults);
        }
    }

    // One round of the loop: wait for a datagram or the next due reply, and handle what came. False ends it.
    bool ServeOnce();
    // Under `mu`: readies the sockets and state the loop serves; false with `error` when it cannot.
    bool Open(std::string& error);
    // Once the loop is joined: closes what Open readied.
    void Close();
    void ReceiveAll();
    // `bytes` is what the buffer held and `length` is the datagram's full length; they differ only
    // when the datagram was truncated.
    void Handle(std::span<const std::uint8_t> bytes, std::size_t length, const sockaddr_in& from, int ifindex,
                const Ipv4& destination);
    // Called with `mu` held, from Handle.
    void Answer(std::size_t server, const Endpoint& to);
    void SendDue();
    // Always reached with `mu` held (Answer, SendDue, Broadcast); true only when every byte left.
    bool Send(std::size_t server, const Endpoint& to, std::span<const std::uint8_t> bytes, EntryKind kind,
              const std::string& detail);
    bool Broadcast(std::size_t server, std::span<const std::uint8_t> bytes, EntryKind kind,
                   const std::string& detail, std::string& error);
    std::optional<std::size_t> IndexOf(std::string_view label, std::string& error) const;
    std::string InterfaceName(int ifindex) const;
    bool IsOwnAddress(const Ipv4& address) const;

    const SimConfig config;
    Journal journal;
    BusServer bus;
    ConfigService configSide;
    WebPage web;

    mutable std::mutex mu;  // everything below; taken before the journal's lock, never after
    std::vector<ReplyFaults> faults;
    // Filled by Open in config order, so places[i] is config.servers[i].
    std::vector<ServerPlace> places;
    std::map<int, std::string> interfaceNames;
    // Keyed by interface index: the subnet broadcast addresses computed from each IPv4 address and
    // mask.
    std::map<int, std::set<Ipv4>> subnetBroadcasts;
    Fd socket;
    // A delayed reply: `dueMs` is on the runtime::NowMs clock, and `bytes` already carries any
    // length fault.
    struct Pending {
        std::uint64_t dueMs;
        std::size_t server;
        Endpoint to;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Pending> pending;
    // Sized by Open and used only by the loop thread in ReceiveAll, so it is read without `mu`.
    std::vector<std::uint8_t> buffer;
    ServeLife life{mu};
};

// Copies the fd and the earliest deadline under `mu`, then waits without it, so public calls are
// not held up by the wait. `due` stays empty when nothing is pending.
bool Simulator::Impl::ServeOnce() {
    std::optional<std::uint64_t> due;
    int fd = -1;
    {
        std::lock_guard lock(mu);
        fd = socket.get();
        if (!pending.empty()) {
            due = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                      return a.dueMs < b.dueMs;
                  })->dueMs;
        }
    }
    pollfd p{fd, POLLIN, 0};
    const std::span<pollfd> fds(&p, 1);
    switch (runtime::WaitFdsUntil(fds, due)) {
        case runtime::WaitResult::Woken:
            return true;  // the pause point decides
        case runtime::WaitResult::Failed:
            DebugPrint("devserver-sim: waiting on the discovery socket failed: %s", Errno(errno).c_str());
            return false;
        case runtime::WaitResult::Ready:
            // An error ends the loop only when there is nothing to read; with POLLIN also set, the
            // data is still drained.
            if ((p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
                DebugPrint("devserver-sim: discovery socket error (revents %#x)",
                           static_cast<unsigned>(p.revents));
                return false;
            }
            ReceiveAll();
            break;
        case runtime::WaitResult::TimedOut:
            break;
    }
    // Runs after both a batch and a timeout, so due replies go out at least once every
    // kReceiveBatch datagrams.
    SendDue();
    return true;
}

void Simulator::Impl::ReceiveAll() {
    // Stops early once the non-blocking socket has nothing more.
    for (int i = 0; i < kReceiveBatch; ++i) {
        sockaddr_in from{};
        iovec iov{buffer.data(), buffer.size()};
        // Room for exactly one in_pktinfo, aligned so the CMSG macros can read it in place.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        int fd = -1;
        {
            // The socket is guarded by `mu`, so it is read again under the lock for each datagram.
            std::lock_guard lock(mu);
            fd = socket.get();
        }
        // MSG_TRUNC: the return value is the datagram's full length even when the buffer held less.
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                DebugPrint("devserver-sim: recvmsg: %s", Errno(errno).c_str());
            }
            // An empty socket ends the batch quietly; any other error is printed and the next
            // round tries again.
            return;
        }
        // Without IP_PKTINFO both stay zero: InterfaceName shows "?", and no server answers,
        // because Open never places a server on index 0.
        int ifindex = 0;
        Ipv4 destination{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                ifindex = info.ipi_ifindex;
                destination = ToIpv4(info.ipi_addr);
            }
        }
        // A truncated datagram reaches Handle with `length` larger than the span, which keeps it
        // from being decoded as a probe.
        const auto length = static_cast<std::size_t>(n);
        const std::size_t held = std::min(length, buffer.size());
        Handle(std::span<const std::uint8_t>(buffer.data(), held), length, from, ifindex, destination);
    }
}

// Holds `mu` for the whole datagram, including the config service's handling and the journal,
// which keeps the lock order of `mu` before the journal.
void Simulator::Impl::Handle(std::span<const std::uint8_t> bytes, std::size_t length, const sockaddr_in& from,
                             int ifindex, const Ipv4& destination) {
    std::lock_guard lock(mu);
    JournalEntry e;
    e.peer = Endpoint{ToIpv4(from.sin_addr), ntohs(from.sin_port)};
    e.interface = InterfaceName(ifindex);
    e.length = length;
    e.bytes.assign(bytes.begin(), bytes.end());
    // The simulator's own broadcasts come back on this socket; both a server's configured address
    // and its current answering address count as its own.
    if (IsOwnAddress(e.peer.address)) {
        e.kind = EntryKind::OwnEcho;
        journal.Add(std::move(e));
        return;
    }
    // The config service sees datagrams first; when it claims one, nothing more is journaled here.
    if (configSide.HandleDatagram(bytes, length, e.peer, ifindex, destination)) {
        return;
    }
    const auto probe = length == bytes.size() ? protocol::DecodeProbe(bytes) : std::nullopt;
    if (!probe) {
        e.kind = EntryKind::NotAProbe;
        journal.Add(std::move(e));
        return;
    }
    // Copied before the entry is moved into the journal.
    const Endpoint prober = e.peer;
    e.kind = EntryKind::Probe;
    e.detail = ProbeDetail(*probe);
    journal.Add(std::move(e));

    // A broadcast reaches every server on the link it arrived by; a probe sent to one server's address
    // reaches that server alone, as it would on a network of separate boxes.
    const auto bcast = subnetBroadcasts.find(ifindex);
    const bool broadcast = destination == kLimitedBroadcast ||
                           (bcast != subnetBroadcasts.end() && bcast->second.count(destination) != 0);
    // Only servers on the interface the probe came in by answer. A unicast probe is answered only
    // by the server whose answering address is the destination.
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (places[i].ifindex == ifindex &&
            (broadcast || configSide.AnsweringAddress(config.servers[i].label) == destination)) {
            Answer(i, prober);
        }
    }
}

// Checks in order: a silence fault or a restart withholds the reply, then a length fault reshapes
// it, then a delay fault queues it instead of sending.
void Simulator::Impl::Answer(std::size_t server, const Endpoint& to) {
    const ReplyFaults& f = faults[server];
    const std::string& label = config.servers[server].label;
    const bool restarting = configSide.Restarting(label);
    if (f.silent || restarting) {
        JournalEntry e;
        e.kind = EntryKind::ReplyWithheld;
        e.server = label;
        e.peer = to;
        e.interface = places[server].interface;
        e.detail = restarting ? "restarting" : "fault silent";
        journal.Add(std::move(e));
        return;
    }
    const auto record = protocol::EncodeReply(configSide.AnsweringRecord(label, protocol::kReplyTag));
    std::vector<std::uint8_t> bytes(record.begin(), record.end());
    std::string detail;
    if (f.length) {
        // Pads with zeros or cuts, so a length of 10 sends only the record's first 10 bytes.
        bytes.resize(*f.length, 0);
        detail = "fault length " + std::to_string(*f.length);
    }
    if (f.delayMs != 0) {
        JournalEntry e;
        e.kind = EntryKind::ReplyDelayed;
        e.server = label;
        e.peer = to;
        e.interface = places[server].interface;
        e.length = bytes.size();
        e.detail = "fault late " + std::to_string(f.delayMs);
        // Journaled now as delayed; SendDue journals the actual send later with the detail "late".
        const std::uint64_t due = runtime::NowMs() + f.delayMs;
        journal.Add(std::move(e));
        pending.push_back(Pending{due, server, to, std::move(bytes)});
        return;
    }
    Send(server, to, bytes, EntryKind::ReplySent, detail);
}

// The sent prefix is erased in one step. A failed send is journaled as SendFailed and its reply is
// still dropped from the queue.
void Simulator::Impl::SendDue() {
    std::lock_guard lock(mu);
    const std::uint64_t now = runtime::NowMs();
    // In the order they fell due; equal deadlines keep the order of the probes.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& a, const auto& b) { return a.dueMs < b.dueMs; });
    std::size_t done = 0;
    while (done < pending.size() && pending[done].dueMs <= now) {
        const Pending& p = pending[done];
        Send(p.server, p.to, p.bytes, EntryKind::ReplySent, "late");
        ++done;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
}

// Sends from the server's answering address out of its interface. A short send or an error becomes
// SendFailed, with the intended kind's name kept in the detail.
bool Simulator::Impl::Send(std::size_t server, const Endpoint& to, std::span<const std::uint8_t> bytes,
                           EntryKind kind, const std::string& detail) {
    const ServerPlace& place = places[server];
    const ssize_t n = SendDatagramFrom(socket.get(), place.ifindex,
                                       configSide.AnsweringAddress(config.servers[server].label), to, bytes);
    JournalEntry e;
    e.server = config.servers[server].label;
    e.peer = to;
    e.interface = place.interface;
    e.length = bytes.size();
    e.bytes.assign(bytes.begin(), bytes.end());
    e.detail = detail;
    const bool ok = n >= 0 && static_cast<std::size_t>(n) == bytes.size();
    if (ok) {
        e.kind = kind;
    } else {
        e.kind = EntryKind::SendFailed;
        e.detail = std::string(KindName(kind)) + ": " + (n < 0 ? Errno(errno) : "sent in part");
    }
    journal.Add(std::move(e));
    return ok;
}

// When runtime::BroadcastAllowed refuses, nothing is sent: the refusal is journaled and `error`
// explains it.
bool Simulator::Impl::Broadcast(std::size_t server, std::span<const std::uint8_t> bytes, EntryKind kind,
                                const std::string& detail, std::string& error) {
    const Endpoint to{kLimitedBroadcast, protocol::kDiscoveryPort};
    if (!runtime::BroadcastAllowed()) {
        JournalEntry e;
        e.kind = EntryKind::BroadcastRefused;
        e.server = config.servers[server].label;
        e.peer = to;
        e.interface = places[server].interface;
        e.length = bytes.size();
        e.detail = KindName(kind);
        journal.Add(std::move(e));
        error = "broadcasts are refused outside a network sandbox";
        return false;
    }
    if (!Send(server, to, bytes, kind, detail)) {
        error = "the broadcast could not be sent";
        return false;
    }
    return true;
}

// Linear search; with duplicate labels, the first server wins.
std::optional<std::size_t> Simulator::Impl::IndexOf(std::string_view label, std::string& error) const {
    for (std::size_t i = 0; i < config.servers.size(); ++i) {
        if (config.servers[i].label == label) {
            return i;
        }
    }
    error = "no server '" + std::string(label) + "'";
    return std::nullopt;
}

// Falls back to "?" for index 0 and to "if" plus the number, e.g. "if7", for an index with no
// name.
std::string Simulator::Impl::InterfaceName(int ifindex) const {
    const auto it = interfaceNames.find(ifindex);
    if (it != interfaceNames.end()) {
        return it->second;
    }
    return ifindex == 0 ? std::string("?") : "if" + std::to_string(ifindex);
}

bool Simulator::Impl::IsOwnAddress(const Ipv4& address) const {
    return std::any_of(config.servers.begin(), config.servers.end(), [&](const ServerConfig& s) {
        return s.address == address || configSide.AnsweringAddress(s.label) == address;
    });
}

Simulator::Simulator(SimConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Stops first, so the loop thread is joined before Impl and its members go away.
Simulator::~Simulator() {
    Stop();
}

// Builds everything in locals and commits to the members only after all three services started.
// Each failure stops the services already started, in reverse order, and leaves the members as
// they were.
bool Simulator::Impl::Open(std::string& error) {
    Impl& m = *this;
    // Each server lives on the interface that holds its address, in this thread's namespace.
    IfAddrs addrs;
    // With no servers configured, a failed getifaddrs is tolerated and both loops below see an
    // empty list.
    if (addrs.get() == nullptr && !m.config.servers.empty()) {
        error = "getifaddrs: " + Errno(errno);
        return false;
    }
    std::vector<ServerPlace> placed;
    std::map<int, std::string> names;
    std::map<int, std::set<Ipv4>> broadcasts;
    for (const ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const int index = static_cast<int>(if_nametoindex(a->ifa_name));
        names[index] = a->ifa_name;
        // From address and mask: an address added without "brd" has no broadcast address of its own, yet the
        // kernel takes the subnet's broadcast for it.
        if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_netmask != nullptr) {
            sockaddr_in addr{};
            sockaddr_in mask{};
            std::memcpy(&addr, a->ifa_addr, sizeof addr);
            std::memcpy(&mask, a->ifa_netmask, sizeof mask);
            in_addr b{};
            b.s_addr = addr.sin_addr.s_addr | ~mask.sin_addr.s_addr;
            broadcasts[index].insert(ToIpv4(b));
        }
    }
    for (const auto& s : m.config.servers) {
        ServerPlace place{s.label, s.address, {}, 0};
        for (const ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            sockaddr_in sin{};
            std::memcpy(&sin, a->ifa_addr, sizeof sin);
            // The first interface address equal to the server's address wins.
            if (ToIpv4(sin.sin_addr) == s.address) {
                place.interface = a->ifa_name;
                place.ifindex = static_cast<int>(if_nametoindex(a->ifa_name));
                break;
            }
        }
        // An index still at 0 means no interface holds the address, so the whole Open fails.
        if (place.ifindex == 0) {
            error = "server '" + s.label + "': address " + FormatIpv4(s.address) +
                    " is on no interface of this network namespace";
            return false;
        }
        placed.push_back(std::move(place));
    }

    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = "socket: " + Errno(errno);
        return false;
    }
    const int on = 1;
    // IP_PKTINFO gives ReceiveAll each datagram's interface and destination; SO_BROADCAST lets
    // Broadcast send to 255.255.255.255.
    if (setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        error = "setsockopt: " + Errno(errno);
        return false;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(protocol::kDiscoveryPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound to every address, so one socket receives broadcasts and unicast probes for every
    // server.
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        error = "bind 0.0.0.0:" + std::to_string(protocol::kDiscoveryPort) + ": " + Errno(errno);
        return false;
    }

    if (!m.bus.Start(placed, error)) {
        return false;
    }
    // The config service is handed this socket's descriptor, so its UDP answers leave through it.
    if (!m.configSide.Start(placed, broadcasts, fd.get(), error)) {
        m.bus.Stop();
        return false;
    }
    if (!m.web.Start(placed, error)) {
        m.configSide.Stop();
        m.bus.Stop();
        return false;
    }
    m.places = std::move(placed);
    m.interfaceNames = std::move(names);
    m.subnetBroadcasts = std::move(broadcasts);
    m.socket = std::move(fd);
    m.pending.clear();
    // 65536 bytes, so no IPv4 datagram exceeds the buffer.
    m.buffer.assign(65536, 0);
    return true;
}

// Open runs under `mu` and reports through `error`; "running already" is set when the loop exists.
bool Simulator::Start(std::string& error) {
    Impl& m = *impl_;
    return m.life.Start(
        error, "running already", [&] { return m.Open(error); }, [&m] { return m.ServeOnce(); });
}

// Runs only after the loop is joined, so nothing is still reading the socket when it is closed.
void Simulator::Impl::Close() {
    Impl& m = *this;
    m.web.Stop();
    m.bus.Stop();
    m.configSide.Stop();  // before the discovery socket, through which its UDP answers leave
    std::lock_guard lock(m.mu);
    m.socket.reset();
    m.pending.clear();
}

// Close runs on every call, even when no loop was started.
void Simulator::Stop() {
    Impl& m = *impl_;
    m.life.Stop([&m] { m.Close(); });
}

// False once the loop ended on its own, such as after a socket error, even though it was never
// stopped.
bool Simulator::Running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->life.Serving();
}

std::vector<ServerPlace> Simulator::Places() const {
    std::lock_guard lock(impl_->mu);
    return impl_->places;
}

const SimConfig& Simulator::Config() const {
    return impl_->config;
}

Journal& Simulator::GetJournal() {
    return impl_->journal;
}

BusServer& Simulator::Bus() {
    return impl_->bus;
}

ConfigService& Simulator::ConfigSide() {
    return impl_->configSide;
}

// The length is checked before taking the lock. The announce record is padded with zeros or cut to
// `length`, and named full, short or long against kReplySize.
bool Simulator::Announce(std::string_view server, std::size_t length, std::string& error) {
    Impl& m = *impl_;
    if (length == 0 || length > kMaxDatagram) {
        error = "an announcement is 1 to " + std::to_string(kMaxDatagram) + " bytes long";
        return false;
    }
    std::lock_guard lock(m.mu);
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return false;
    }
    // The socket is empty whenever the simulator is not running.
    if (!m.socket) {
        error = "not running";
        return false;
    }
    const auto record = protocol::EncodeReply(
        m.configSide.AnsweringRecord(m.config.servers[*index].label, protocol::kAnnounceTag));
    std::vector<std::uint8_t> bytes(record.begin(), record.end());
    bytes.resize(length, 0);
    const char* form =
        length == protocol::kReplySize ? "full" : (length < protocol::kReplySize ? "short" : "long");
    return m.Broadcast(*index, bytes, EntryKind::AnnouncementSent, form, error);
}

bool Simulator::BootUp(std::string_view server, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return false;
    }
    if (!m.socket) {
        error = "not running";
        return false;
    }
    const auto bytes = protocol::EncodeBootUpNotice(
        m.configSide.AnsweringName(m.config.servers[*index].label), kBootUpLength);
    return m.Broadcast(*index, bytes, EntryKind::BootUpSent, {}, error);
}

// Takes effect from the next probe answered; replies already queued keep the faults they were
// built with.
bool Simulator::SetFaults(std::string_view server, const ReplyFaults& faults, std::string& error) {
    Impl& m = *impl_;
    if (faults.length && *faults.length > kMaxDatagram) {
        error = "length over " + std::to_string(kMaxDatagram);
        return false;
    }
    std::lock_guard lock(m.mu);
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return false;
    }
    m.faults[*index] = faults;
    return true;
}

// Empty for an unknown label; the lookup's error text is discarded.
std::optional<ReplyFaults> Simulator::Faults(std::string_view server) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    std::string error;
    const auto index = m.IndexOf(server, error);
    if (!index) {
        return std::nullopt;
    }
    return m.faults[*index];
}

}  // namespace sim
