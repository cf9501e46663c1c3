// Kernel-event sockets on Linux: the IPv4 address changes come from an rtnetlink socket that listens to the
// IPv4 address group; tests add their own events to the same queue.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>

#include "iokit/testing.h"
#include "runtime/thread.h"
#include "socket_internal.h"

namespace iokit::detail {

namespace {

// Builds kern_event_msg records and hands them to kernel-event sockets, one datagram per receive.
// ReceiveKernelEvent first calls DrainNetlink. DrainNetlink reads the socket's rtnetlink
// descriptor without blocking, turns each read into events with ParseNetlink and appends them to
// so.events under so.mu. ReceiveKernelEvent then discards the queued events that the socket's
// filter rejects and copies out the front one. InjectNetworkEvent appends an event to each open
// kernel-event socket whose filter passes it and raises events_ready. Both paths take ids from
// this shared counter, which is post-incremented, so the first event made gets id 1.
std::atomic<std::uint32_t> next_event_id{1};

kern_event_msg MakeEvent(std::uint32_t event_code, in_addr_t address) {
    kern_event_msg event{};
    event.total_size = sizeof event;
    event.vendor_code = KEV_VENDOR_APPLE;
    event.kev_class = KEV_NETWORK_CLASS;
    event.kev_subclass = KEV_INET_SUBCLASS;
    event.id = next_event_id++;
    event.event_code = event_code;
    event.event_data[0] = address;
    return event;
}

bool Passes(const SocketObject& so, const kern_event_msg& event) {
    if (!so.filter_set) {
        return true;
    }
    // A filter field of zero is a wildcard, and any other value must equal the event's field. A
    // filter of {vendor_code = KEV_VENDOR_APPLE, kev_class = 0, kev_subclass = 0} accepts every
    // event MakeEvent builds.
    const auto match = [](std::uint32_t want, std::uint32_t have) { return want == 0 || want == have; };
    return match(so.filter.vendor_code, event.vendor_code) && match(so.filter.kev_class, event.kev_class) &&
           match(so.filter.kev_subclass, event.kev_subclass);
}

constexpr std::size_t Align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Turns the address messages in one rtnetlink read into events. The message layouts are read field by field
// from the buffer, bounded by each header's own length.
void ParseNetlink(std::span<const std::uint8_t> data, std::deque<kern_event_msg>& out) {
    while (data.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, data.data(), sizeof header);
        // A length below the header size, or one past the end of the read, stops the whole parse,
        // since no later message can be located.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > data.size()) {
            return;
        }
        const std::span<const std::uint8_t> message = data.subspan(0, header.nlmsg_len);
        // The advance by the padded length is clamped to what is left. A last message without
        // padding therefore leaves an empty span rather than an out-of-range subspan.
        data = data.subspan(std::min(Align4(header.nlmsg_len), data.size()));
        if (header.nlmsg_type != RTM_NEWADDR && header.nlmsg_type != RTM_DELADDR) {
            continue;
        }
        const std::size_t body = Align4(sizeof(nlmsghdr));
        if (message.size() < body + sizeof(ifaddrmsg)) {
            continue;
        }
        ifaddrmsg info{};
        std::memcpy(&info, message.data() + body, sizeof info);
        if (info.ifa_family != AF_INET) {
            continue;
        }
        in_addr_t local = 0;
        in_addr_t address = 0;
        std::size_t at = body + Align4(sizeof(ifaddrmsg));
        while (at + sizeof(rtattr) <= message.size()) {
            rtattr attribute{};
            std::memcpy(&attribute, message.data() + at, sizeof attribute);
            // A malformed attribute ends only the attribute walk. The event is still produced with
            // whatever addresses were found before it.
            if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > message.size()) {
                break;
            }
            const std::size_t payload = attribute.rta_len - sizeof attribute;
            if (payload >= sizeof(in_addr_t) &&
                (attribute.rta_type == IFA_LOCAL || attribute.rta_type == IFA_ADDRESS)) {
                std::memcpy(attribute.rta_type == IFA_LOCAL ? &local : &address,
                            message.data() + at + sizeof attribute, sizeof(in_addr_t));
            }
            at += Align4(attribute.rta_len);
        }
        // IFA_LOCAL is preferred over IFA_ADDRESS, and when neither attribute is present the event
        // carries address 0. The four address bytes are copied as the message holds them.
        out.push_back(MakeEvent(header.nlmsg_type == RTM_NEWADDR ? KEV_INET_NEW_ADDR : KEV_INET_ADDR_DELETED,
                                local != 0 ? local : address));
    }
}

// Moves what rtnetlink has for the socket into its queue, without waiting.
void DrainNetlink(SocketObject& so) {
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::recv(so.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
            return;  // nothing more; an overrun (ENOBUFS) loses events, as a full kernel queue would
        }
        std::deque<kern_event_msg> parsed;
        ParseNetlink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), parsed);
        std::lock_guard lock(so.mu);
        so.events.insert(so.events.end(), parsed.begin(), parsed.end());
    }
}

}  // namespace

errno_t OpenKernelEventSource(SocketObject& so) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return errno;
    }
    // The descriptor goes into so.fd before bind, so a bind failure returns errno with the
    // descriptor still held there.
    so.fd.reset(fd);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return errno;
    }
    return 0;
}

errno_t ReceiveKernelEvent(SocketObject& so, msghdr* msg, int flags, std::size_t* recvdlen) {
    for (;;) {
        DrainNetlink(so);
        bool dont_wait = (flags & MSG_DONTWAIT) != 0;
        std::int64_t timeout = -1;
        {
            std::lock_guard lock(so.mu);
            if (so.closed) {
                return EBADF;
            }
            if (so.read_shut) {
                return ESHUTDOWN;
            }
            // The wake signal is cleared under so.mu before the queue is checked. An injection
            // that lands after this point raises it again for the poll below, and one that landed
            // before is already in so.events.
            so.events_ready.Drain();
            // Rejected events are dropped for good, even under MSG_PEEK.
            while (!so.events.empty() && !Passes(so, so.events.front())) {
                so.events.pop_front();
            }
            if (!so.events.empty()) {
                const kern_event_msg event = so.events.front();
                if ((flags & MSG_PEEK) == 0) {
                    so.events.pop_front();
                }
                // A datagram: what does not fit is cut off.
                std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(&event),
                                                    sizeof event);
                std::size_t copied = 0;
                // The event is spread across the iovecs in order until all of it is copied or the
                // buffers run out. With a 16-byte iovec followed by a larger one, the first 16
                // bytes go to the first.
                for (std::size_t i = 0; i < msg->msg_iovlen && copied < bytes.size(); ++i) {
                    const std::size_t n = std::min(msg->msg_iov[i].iov_len, bytes.size() - copied);
                    std::memcpy(msg->msg_iov[i].iov_base, bytes.data() + copied, n);
                    copied += n;
                }
                // recvdlen reports the bytes copied, not the event's size, and MSG_TRUNC marks the
                // shortfall.
                msg->msg_flags = copied < bytes.size() ? MSG_TRUNC : 0;
                if (recvdlen != nullptr) {
                    *recvdlen = copied;
                }
                return 0;
            }
            dont_wait = dont_wait || so.nonblocking;
            timeout = so.receive_timeout_ms;
        }
        if (dont_wait) {
            return EWOULDBLOCK;
        }
        std::array<pollfd, 3> fds{
            {{so.fd.get(), POLLIN, 0}, {so.events_ready.fd(), POLLIN, 0}, {so.read_end.fd(), POLLIN, 0}}};
        // Ready loops back to drain and recheck, so a wake that yields no event waits again with
        // the full timeout.
        switch (runtime::WaitFds(fds, timeout)) {
            case runtime::WaitResult::Ready:
                break;
            case runtime::WaitResult::TimedOut:
                return EWOULDBLOCK;
            case runtime::WaitResult::Woken:
                return EINTR;
            case runtime::WaitResult::Failed:
                return EIO;
        }
    }
}

}  // namespace iokit::detail

namespace iokit::testing {

// Returns how many sockets queued the event. The same event, with one id, goes to each socket, and
// the filter is applied now rather than at receive time.
int InjectNetworkEvent(std::uint32_t event_code, in_addr_t address) {
    const kern_event_msg event = detail::MakeEvent(event_code, address);
    int reached = 0;
    for (const auto& [handle, so] : detail::Sockets().All()) {
        if (so->kind != detail::SocketKind::KernelEvent) {
            continue;
        }
        std::lock_guard lock(so->mu);
        if (so->closed || so->read_shut || !detail::Passes(*so, event)) {
            continue;
        }
        so->events.push_back(event);
        so->events_ready.Raise();
        ++reached;
    }
    return reached;
}

}  // namespace iokit::testing
