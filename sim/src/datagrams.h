#pragma once
// Addresses between the simulator's form and the socket calls', and the send of one datagram from a chosen
// server's address.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "sim/config.h"
#include "sim/journal.h"

namespace sim {

inline in_addr ToInAddr(const Ipv4& a) {
    in_addr out{};
    std::memcpy(&out.s_addr, a.data(), a.size());
    return out;
}

inline Ipv4 ToIpv4(const in_addr& a) {
    Ipv4 out{};
    std::memcpy(out.data(), &a.s_addr, out.size());
    return out;
}

// Sends `bytes` to `to` without blocking. One socket speaks for every server: the packet info picks `source`
// as the sender's address and the interface `ifindex` as the way out (a limited broadcast would otherwise
// leave by whichever interface routes first). What sendmsg(2) gives back.
inline ssize_t SendDatagramFrom(int fd, int ifindex, const Ipv4& source, const Endpoint& to,
                                std::span<const std::uint8_t> bytes) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(to.port);
    dst.sin_addr = ToInAddr(to.address);
    in_pktinfo info{};
    info.ipi_ifindex = ifindex;
    info.ipi_spec_dst = ToInAddr(source);
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // sendmsg(2) takes the buffer through a non-const pointer but only reads it.
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace sim
