// SO_RCVTIMEO and SO_SNDTIMEO bound each wait of a receive, accept or send on the runtime clock: under a
// virtual clock a silent peer ends the call exactly when Advance passes the time-out.

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iokit/kpi_socket.h"
#include "kernel_worker.h"
#include "loopback.h"
#include "runtime/clock.h"

namespace {

using iokit_test::KernelWorker;
using iokit_test::Socket;

struct TimedCall {
    const char* name;
    int option;                                           // SO_RCVTIMEO or SO_SNDTIMEO
    std::function<socket_t(std::vector<Socket>&)> make;   // answers the socket the call uses
    std::function<errno_t(socket_t, std::size_t&)> call;  // answers its result and byte count
    errno_t result;
    std::function<bool(std::size_t)> count_ok;
};

void PrintTo(const TimedCall& c, std::ostream* os) {
    *os << c.name;
}

socket_t Client(std::vector<Socket>& keep, const char* prefill) {
    iokit_test::Pair pair = iokit_test::Connected();
    if (prefill != nullptr) {
        EXPECT_EQ(iokit_test::Send(pair.server.get(), prefill, std::strlen(prefill)), 0);
    }
    keep.push_back(std::move(pair.server));
    keep.push_back(std::move(pair.listener));
    keep.push_back(std::move(pair.client));
    return keep.back().get();
}

errno_t ReceiveFour(socket_t so, std::size_t& got) {
    char buffer[4];
    return iokit_test::Receive(so, buffer, sizeof buffer, MSG_WAITALL, &got);
}

// A receive that took less than it asked for: the socket was empty after it, and the next receive waits
// before it reads.
std::string ReceiveSome(socket_t so) {
    char buffer[16];
    std::size_t got = 0;
    EXPECT_EQ(iokit_test::Receive(so, buffer, sizeof buffer, 0, &got), 0);
    return std::string(buffer, got);
}

// Sends far more than the loopback buffers hold to a peer that never reads.
errno_t SendFlood(socket_t so, std::size_t& sent) {
    const std::vector<char> flood(64 << 20, 'x');
    return iokit_test::Send(so, flood.data(), flood.size(), &sent);
}

const TimedCall kCalls[] = {
    {"StreamReceive", SO_RCVTIMEO, [](auto& keep) { return Client(keep, nullptr); }, ReceiveFour, EWOULDBLOCK,
     [](std::size_t n) { return n == 0; }},
    // A time-out after part of the data answers what came, as a success.
    {"StreamReceivePartial", SO_RCVTIMEO, [](auto& keep) { return Client(keep, "ab"); }, ReceiveFour, 0,
     [](std::size_t n) { return n == 2; }},
    {"StreamReceiveAfterAShortOne", SO_RCVTIMEO,
     [](auto& keep) {
         const socket_t so = Client(keep, "ab");
         EXPECT_EQ(ReceiveSome(so), "ab");
         return so;
     },
     ReceiveFour, EWOULDBLOCK, [](std::size_t n) { return n == 0; }},
    {"DatagramReceive", SO_RCVTIMEO,
     [](auto& keep) {
         keep.push_back(iokit_test::Bound(SOCK_DGRAM, false));
         return keep.back().get();
     },
     ReceiveFour, EWOULDBLOCK, [](std::size_t n) { return n == 0; }},
    {"Accept", SO_RCVTIMEO,
     [](auto& keep) {
         keep.push_back(iokit_test::Bound(SOCK_STREAM, true));
         return keep.back().get();
     },
     [](socket_t so, std::size_t&) {
         Socket accepted;
         return sock_accept(so, nullptr, 0, 0, nullptr, nullptr, accepted.out());
     },
     EWOULDBLOCK, [](std::size_t) { return true; }},
    // A stalled peer: the send gives up with what the buffers took.
    {"StreamSend", SO_SNDTIMEO, [](auto& keep) { return Client(keep, nullptr); }, SendFlood, 0,
     [](std::size_t n) { return n > 0 && n < (64u << 20); }},
};

class TimeOut : public ::testing::TestWithParam<TimedCall> {};

TEST_P(TimeOut, EndsTheCallWhenTheClockPassesIt) {
    const TimedCall& c = GetParam();
    std::vector<Socket> keep;
    const socket_t so = c.make(keep);
    const timeval three = iokit_test::Seconds(3);
    ASSERT_EQ(sock_setsockopt(so, SOL_SOCKET, c.option, &three, sizeof three), 0);

    runtime::VirtualClock clock;
    std::atomic<errno_t> result{-1};
    std::atomic<std::uint64_t> ended_at{0};
    std::size_t count = 0;
    KernelWorker worker([&] {
        result = c.call(so, count);
        ended_at = runtime::NowMs();
    });
    worker.WaitUntilBlocked();
    clock.Advance(2999);
    worker.WaitUntilBlocked();
    EXPECT_FALSE(worker.Done());
    clock.Advance(1);
    worker.Join();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ended_at, 3000u);
    EXPECT_TRUE(c.count_ok(count)) << count;
}

INSTANTIATE_TEST_SUITE_P(Calls, TimeOut, ::testing::ValuesIn(kCalls),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(NoTimeOut, AZeroTimeOutWaitsForTheData) {
    std::vector<Socket> keep;
    const socket_t so = Client(keep, nullptr);
    const socket_t server = keep[0].get();
    const timeval none = iokit_test::Seconds(0);
    ASSERT_EQ(sock_setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none), 0);

    runtime::VirtualClock clock;
    std::atomic<errno_t> result{-1};
    std::size_t count = 0;
    KernelWorker worker([&] { result = ReceiveFour(so, count); });
    worker.WaitUntilBlocked();
    clock.Advance(3'600'000);
    worker.WaitUntilBlocked();
    EXPECT_FALSE(worker.Done());
    ASSERT_EQ(iokit_test::Send(server, "data", 4), 0);
    worker.Join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 4u);
}

// After a receive that emptied the socket, the next takes at once what came meanwhile, and waits for what
// comes later; nothing is lost or reordered on the way.
TEST(ShortReceive, TheNextTakesWhatCameMeanwhileAndWaitsForWhatComesLater) {
    std::vector<Socket> keep;
    const socket_t so = Client(keep, "ab");
    const socket_t server = keep[0].get();
    ASSERT_EQ(ReceiveSome(so), "ab");
    ASSERT_EQ(iokit_test::Send(server, "cd", 2), 0);
    std::string later;
    {
        KernelWorker worker([&] {
            EXPECT_EQ(ReceiveSome(so), "cd");
            later = ReceiveSome(so);
        });
        worker.WaitUntilBlocked();
        EXPECT_FALSE(worker.Done());
        ASSERT_EQ(iokit_test::Send(server, "ef", 2), 0);
        worker.Join();
    }
    EXPECT_EQ(later, "ef");
}

TEST(TimeOutOption, ReadsBackAsSet) {
    std::vector<Socket> keep;
    const socket_t so = Client(keep, nullptr);
    const timeval set{2, 500'000};
    ASSERT_EQ(sock_setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &set, sizeof set), 0);
    timeval got{};
    int length = sizeof got;
    ASSERT_EQ(sock_getsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &got, &length), 0);
    EXPECT_EQ(got.tv_sec, 2);
    EXPECT_EQ(got.tv_usec, 500'000);
    const timeval bad{1, 1'000'000};
    EXPECT_EQ(sock_setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &bad, sizeof bad), EDOM);
}

}  // namespace
