// The kernel-event socket delivers address changes as 28-byte event records through its filter; the test
// hook stands in for the system's report.

#include <arpa/inet.h>

#include <atomic>

#include <gtest/gtest.h>

#include "iokit/kpi_socket.h"
#include "iokit/testing.h"
#include "kernel_worker.h"
#include "loopback.h"

namespace {

using iokit::testing::InjectNetworkEvent;
using iokit_test::Socket;

// EventSocket opens a raw event socket in the system domain and, when filter is non-null, installs
// a copy of it with SIOCSKEVFILT. A null filter leaves the socket unfiltered, which the class test
// uses as its "everything" receiver. A failed creation or ioctl is recorded by EXPECT_EQ, but the
// socket is still returned, so a later receive fails the test instead of this helper stopping it.
Socket EventSocket(const kev_request* filter) {
    Socket so;
    EXPECT_EQ(sock_socket(PF_SYSTEM, SOCK_RAW, SYSPROTO_EVENT, nullptr, nullptr, so.out()), 0);
    if (filter != nullptr) {
        // The ioctl's argument pointer is not const, so the constant filter is copied first.
        kev_request request = *filter;
        EXPECT_EQ(sock_ioctl(so.get(), SIOCSKEVFILT, &request), 0);
    }
    return so;
}

// Matches only IPv4 address events: vendor, network class and inet subclass must all agree. Every
// test here shares it.
constexpr kev_request kInetFilter{KEV_VENDOR_APPLE, KEV_NETWORK_CLASS, KEV_INET_SUBCLASS};

TEST(KernelEvents, AnInjectedAddressChangeWakesABlockedReceiver) {
    Socket so = EventSocket(&kInetFilter);
    // Starts at -1 so that a receive that never ran cannot pass for success (0). It is atomic
    // because the worker thread writes it and this thread reads it.
    std::atomic<errno_t> result{-1};
    std::size_t got = 0;
    kern_event_msg event{};
    {
        iokit_test::KernelWorker receiver(
            [&] { result = iokit_test::Receive(so.get(), &event, sizeof event, 0, &got); });
        // Injecting only after the receiver blocks tests the wake-up of a waiting receiver, not
        // the receive of an event that was already queued.
        receiver.WaitUntilBlocked();
        // The injection returns how many sockets accepted the event. Here only so is open, so the
        // count is 1.
        EXPECT_EQ(InjectNetworkEvent(KEV_INET_NEW_ADDR, inet_addr("10.1.2.3")), 1);
    }
    // The scope above has ended the worker's lifetime, so result, got and event are read only
    // after the receive has finished.
    ASSERT_EQ(result, 0);
    ASSERT_EQ(got, sizeof event);
    // total_size is read from the record itself, apart from got, which counts the bytes copied
    // into the buffer.
    EXPECT_EQ(event.total_size, 28u);
    EXPECT_EQ(event.vendor_code, KEV_VENDOR_APPLE);
    EXPECT_EQ(event.kev_class, KEV_NETWORK_CLASS);
    EXPECT_EQ(event.kev_subclass, KEV_INET_SUBCLASS);
    EXPECT_EQ(event.event_code, KEV_INET_NEW_ADDR);
    // event_data[0] holds the address in the same byte order inet_addr returns, so the two compare
    // without conversion.
    EXPECT_EQ(event.event_data[0], inet_addr("10.1.2.3"));
}

TEST(KernelEvents, EventsComeOneAtATimeInOrder) {
    Socket so = EventSocket(&kInetFilter);
    // All three events are injected before any receive, so the socket must queue them, and each
    // one must reach exactly this socket.
    for (std::uint32_t code : {KEV_INET_NEW_ADDR, KEV_INET_CHANGED_ADDR, KEV_INET_ADDR_DELETED}) {
        ASSERT_EQ(InjectNetworkEvent(code, inet_addr("10.9.9.9")), 1);
    }
    for (std::uint32_t code : {KEV_INET_NEW_ADDR, KEV_INET_CHANGED_ADDR, KEV_INET_ADDR_DELETED}) {
        kern_event_msg event{};
        std::size_t got = 0;
        // MSG_DONTWAIT makes a missing event fail at once instead of blocking. Each call must
        // return exactly one record, in injection order.
        ASSERT_EQ(iokit_test::Receive(so.get(), &event, sizeof event, MSG_DONTWAIT, &got), 0);
        EXPECT_EQ(event.event_code, code);
    }
    kern_event_msg none{};
    std::size_t got = 0;
    // After three receives the queue must be empty, which shows that no event was duplicated or
    // left behind.
    EXPECT_EQ(iokit_test::Receive(so.get(), &none, sizeof none, MSG_DONTWAIT, &got), EWOULDBLOCK);
}

TEST(KernelEvents, AFilterForAnotherClassPassesNothing) {
    const kev_request other{KEV_VENDOR_APPLE, 2, 0};
    Socket filtered = EventSocket(&other);
    Socket inet = EventSocket(&kInetFilter);
    Socket everything = EventSocket(nullptr);
    // 2 of the 3 sockets take the event: the inet-filtered one and the unfiltered one. The socket
    // filtered for another class does not.
    EXPECT_EQ(InjectNetworkEvent(KEV_INET_NEW_ADDR, inet_addr("10.1.2.3")), 2);
    kern_event_msg event{};
    std::size_t got = 0;
    EXPECT_EQ(iokit_test::Receive(filtered.get(), &event, sizeof event, MSG_DONTWAIT, &got), EWOULDBLOCK);
    EXPECT_EQ(iokit_test::Receive(inet.get(), &event, sizeof event, MSG_DONTWAIT, &got), 0);
    EXPECT_EQ(iokit_test::Receive(everything.get(), &event, sizeof event, MSG_DONTWAIT, &got), 0);
}

TEST(KernelEvents, AShortBufferGetsTheStartOfTheRecord) {
    Socket so = EventSocket(&kInetFilter);
    ASSERT_EQ(InjectNetworkEvent(KEV_INET_ADDR_DELETED, inet_addr("10.1.2.3")), 1);
    // Room for only the first two 32-bit fields of the record: the total size and the vendor code.
    std::uint32_t head[2] = {};
    iovec iov{head, sizeof head};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::size_t got = 0;
    // sock_receive is called directly so that msg.msg_flags can be inspected afterward.
    ASSERT_EQ(sock_receive(so.get(), &msg, 0, &got), 0);
    EXPECT_EQ(got, sizeof head);
    EXPECT_EQ(head[0], 28u);
    EXPECT_EQ(head[1], KEV_VENDOR_APPLE);
    // MSG_TRUNC reports that the rest of the record was dropped, while got counts only the 8 bytes
    // copied.
    EXPECT_NE(msg.msg_flags & MSG_TRUNC, 0);
}

TEST(KernelEvents, OnlyTheEventProtocolOfTheSystemDomainIsKnown) {
    Socket so;
    // The event protocol is accepted only with SOCK_RAW; a datagram socket is refused.
    EXPECT_EQ(sock_socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_EVENT, nullptr, nullptr, so.out()),
              EPROTONOSUPPORT);
    EXPECT_EQ(sock_socket(PF_SYSTEM, SOCK_RAW, 2, nullptr, nullptr, so.out()), EPROTONOSUPPORT);
    // Both refused creations leave the out handle null.
    EXPECT_EQ(so.get(), nullptr);
}

}  // namespace
