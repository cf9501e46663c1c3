// A shutdown from another thread ends a call blocked on that socket, and the call tells the end the way its
// caller expects it: the end of the stream for a receive, a failure for an accept and for the kernel-event
// socket. Closing the handle instead ends the call with EBADF.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "iokit/kpi_socket.h"
#include "kernel_worker.h"
#include "loopback.h"

namespace {

using iokit_test::KernelWorker;
using iokit_test::Socket;

struct Blocked {
    const char* name;
    // Makes the sockets the call needs and answers the one it blocks on.
    std::function<socket_t(std::vector<Socket>&)> make;
    // The blocking call; answers its result and the bytes it got.
    std::function<errno_t(socket_t, std::size_t&)> call;
    errno_t after_shutdown;
};

void PrintTo(const Blocked& c, std::ostream* os) {
    *os << c.name;
}

errno_t ReceiveFour(socket_t so, std::size_t& got) {
    char buffer[4];
    return iokit_test::Receive(so, buffer, sizeof buffer, MSG_WAITALL, &got);
}

const Blocked kBlocked[] = {
    {"stream receive",
     [](std::vector<Socket>& keep) {
         iokit_test::Pair pair = iokit_test::Connected();
         keep.push_back(std::move(pair.server));
         keep.push_back(std::move(pair.client));
         return keep.back().get();
     },
     ReceiveFour, 0},
    {"datagram receive",
     [](std::vector<Socket>& keep) {
         keep.push_back(iokit_test::Bound(SOCK_DGRAM, false));
         return keep.back().get();
     },
     ReceiveFour, 0},
    {"accept",
     [](std::vector<Socket>& keep) {
         keep.push_back(iokit_test::Bound(SOCK_STREAM, true));
         return keep.back().get();
     },
     [](socket_t so, std::size_t& got) {
         got = 0;
         Socket accepted;
         return sock_accept(so, nullptr, 0, 0, nullptr, nullptr, accepted.out());
     },
     ECONNABORTED},
    {"kernel-event receive",
     [](std::vector<Socket>& keep) {
         Socket so;
         EXPECT_EQ(sock_socket(PF_SYSTEM, SOCK_RAW, SYSPROTO_EVENT, nullptr, nullptr, so.out()), 0);
         keep.push_back(std::move(so));
         return keep.back().get();
     },
     ReceiveFour, ESHUTDOWN},
};

class BlockedCall : public ::testing::TestWithParam<Blocked> {};

TEST_P(BlockedCall, EndsWhenAnotherThreadShutsTheSocketDown) {
    std::vector<Socket> keep;
    const socket_t so = GetParam().make(keep);
    std::atomic<errno_t> result{-1};
    std::size_t got = 99;
    KernelWorker worker([&] { result = GetParam().call(so, got); });
    worker.WaitUntilBlocked();
    ASSERT_EQ(sock_shutdown(so, SHUT_RDWR), 0);
    worker.Join();
    EXPECT_EQ(result, GetParam().after_shutdown);
    EXPECT_EQ(got, 0u);
    // And the socket stays ended: the next call does not block either.
    EXPECT_EQ(GetParam().call(so, got), GetParam().after_shutdown);
}

TEST_P(BlockedCall, EndsWithBadHandleWhenAnotherThreadClosesTheSocket) {
    std::vector<Socket> keep;
    const socket_t so = GetParam().make(keep);
    std::atomic<errno_t> result{-1};
    std::size_t got = 99;
    KernelWorker worker([&] { result = GetParam().call(so, got); });
    worker.WaitUntilBlocked();
    for (Socket& s : keep) {
        if (s.get() == so) {
            s.Close();
        }
    }
    worker.Join();
    EXPECT_EQ(result, EBADF);
    std::size_t again = 0;
    EXPECT_EQ(GetParam().call(so, again), EBADF);
}

INSTANTIATE_TEST_SUITE_P(Calls, BlockedCall, ::testing::ValuesIn(kBlocked), [](const auto& case_info) {
    std::string name = case_info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
    return name;
});

TEST(StreamShutdown, ThePeerSeesTheEndOfTheStream) {
    iokit_test::Pair pair = iokit_test::Connected();
    ASSERT_EQ(sock_shutdown(pair.client.get(), SHUT_RDWR), 0);
    char buffer[4];
    std::size_t got = 99;
    EXPECT_EQ(iokit_test::Receive(pair.server.get(), buffer, sizeof buffer, MSG_WAITALL, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(iokit_test::Send(pair.client.get(), "x", 1), EPIPE);
    EXPECT_FALSE(sock_isconnected(pair.client.get()));
}

TEST(StreamShutdown, ShuttingTheWriteSideLeavesReceivesAlone) {
    iokit_test::Pair pair = iokit_test::Connected();
    std::atomic<errno_t> result{-1};
    std::size_t got = 0;
    char buffer[2] = {};
    KernelWorker worker(
        [&] { result = iokit_test::Receive(pair.client.get(), buffer, 2, MSG_WAITALL, &got); });
    worker.WaitUntilBlocked();
    ASSERT_EQ(sock_shutdown(pair.client.get(), SHUT_WR), 0);
    worker.WaitUntilBlocked();
    EXPECT_FALSE(worker.Done());
    ASSERT_EQ(iokit_test::Send(pair.server.get(), "ok", 2), 0);
    worker.Join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, 2), "ok");
}

}  // namespace
