// Blocking socket calls wait through the runtime: they follow its clock and its threads can be woken out of
// them.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/thread.h"
#include "test_support/wait.h"
#include "win/sockets.h"
#include "winsock_session.h"

namespace {

using win_test::Addr;
using win_test::OwnedSocket;
using win_test::WinsockSession;

// The socket is bound to loopback and never sent to, so it never becomes readable. The caller owns
// the returned handle. A failed bind is only recorded.
win::SOCKET QuietDatagramSocket() {
    const win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in local = win_test::Ipv4("127.0.0.1", 0);
    EXPECT_EQ(win::bind(s, Addr(local), sizeof local), 0);
    return s;
}

// Waits in select for a socket that never becomes readable, until it is told to end; records each result.
class SelectingThread : public runtime::Thread {
  public:
    // s_ is not owned; the caller closes it.
    explicit SelectingThread(win::SOCKET s) : s_(s) {}
    // Terminates and joins, so the thread has left select before the object goes away. In the test
    // below, this also happens before the OwnedSocket declared ahead of it closes the socket.
    ~SelectingThread() override {
        Terminate();
        WaitFor();
    }
    // Set just before each select. The test clears it and waits for it again to learn that the
    // thread has gone back into the loop.
    std::atomic<bool> waiting{false};
    // Returns a copy taken under mu_, since the worker thread may append at the same time.
    std::vector<int> Errors() {
        std::lock_guard lock(mu_);
        return errors_;
    }

  protected:
    void Execute() override {
        // A Pause or Terminate makes the pending select fail with WSAEINTR, which is recorded
        // below. PausePoint then decides whether the loop goes on.
        while (PausePoint()) {
            win::fd_set readable;
            win::FdSet(s_, readable);
            waiting = true;
            // A null time-out makes select wait until it is woken; the socket never becomes ready.
            if (win::select(0, &readable, nullptr, nullptr, nullptr) == win::SOCKET_ERROR) {
                std::lock_guard lock(mu_);
                errors_.push_back(win::WSAGetLastError());
            }
        }
    }

  private:
    win::SOCKET s_;
    std::mutex mu_;
    std::vector<int> errors_;
};

bool WaitUntilWaiting(const SelectingThread& t) {
    return test_support::WaitUntil([&] { return t.waiting.load(); });
}

TEST(WinsockWait, PauseAndTerminateWakeAThreadOutOfSelect) {
    const WinsockSession session;
    const OwnedSocket s(QuietDatagramSocket());
    SelectingThread thread(s.get());
    thread.Start();
    ASSERT_TRUE(WaitUntilWaiting(thread));

    thread.Pause();
    // Right after Pause returns, exactly one interrupted select is expected to be on record.
    EXPECT_EQ(thread.Errors(), std::vector<int>{win::WSAEINTR});
    // Cleared so the next wait sees a fresh true set after Resume, not the old value.
    thread.waiting = false;
    thread.Resume();
    ASSERT_TRUE(WaitUntilWaiting(thread));

    thread.Terminate();
    thread.WaitFor();
    // Terminate interrupts the second select, giving a second WSAEINTR; the loop then ends.
    EXPECT_EQ(thread.Errors(), (std::vector<int>{win::WSAEINTR, win::WSAEINTR}));
}

class ReceivingThread : public runtime::Thread {
  public:
    explicit ReceivingThread(win::SOCKET s) : s_(s) {}
    ~ReceivingThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<bool> waiting{false};
    // Written by the worker and read by the test only after WaitFor has joined it.
    int result = 0;
    int error = 0;

  protected:
    void Execute() override {
        std::array<char, 16> buffer{};
        waiting = true;
        result = win::recv(s_, buffer.data(), buffer.size(), 0);  // no receive time-out: waits until woken
        // Read at once on the same thread, because the error number belongs to each thread.
        error = win::WSAGetLastError();
    }

  private:
    win::SOCKET s_;
};

// waiting is set just before recv, so Terminate may come before the call is entered. Either way,
// the receive is expected to end with WSAEINTR.
TEST(WinsockWait, TerminateWakesAThreadOutOfAReceive) {
    const WinsockSession session;
    const OwnedSocket s(QuietDatagramSocket());
    ReceivingThread thread(s.get());
    thread.Start();
    ASSERT_TRUE(test_support::WaitUntil([&] { return thread.waiting.load(); }));
    thread.Terminate();
    thread.WaitFor();
    EXPECT_EQ(thread.result, win::SOCKET_ERROR);
    EXPECT_EQ(thread.error, win::WSAEINTR);
}

TEST(WinsockWait, ClosingASocketEndsASelectOnItInAnotherThread) {
    const WinsockSession session;
    // A plain handle, not an OwnedSocket, because the test closes it itself while another thread
    // waits on it.
    const win::SOCKET s = QuietDatagramSocket();
    std::atomic<bool> started{false};
    int result = 0;
    int error = 0;
    std::thread waiter([&] {
        win::fd_set readable;
        win::FdSet(s, readable);
        started = true;
        result = win::select(0, &readable, nullptr, nullptr, nullptr);
        error = win::WSAGetLastError();
    });
    EXPECT_TRUE(test_support::WaitUntil([&] { return started.load(); }));
    // started is set before select begins, so the close may come before or during the wait. Either
    // way, select reports the socket as unknown.
    win::closesocket(s);
    waiter.join();
    EXPECT_EQ(result, win::SOCKET_ERROR);
    EXPECT_EQ(error, win::WSAENOTSOCK);
    // fcntl with F_GETFD returns -1 on a closed descriptor. This shows the descriptor behind the
    // handle was really closed after select released it.
    EXPECT_EQ(::fcntl(static_cast<int>(s), F_GETFD), -1)
        << "the descriptor is closed once the wait let go of it";
}

TEST(WinsockWait, ClosingASocketCancelsABlockingReceiveInAnotherThread) {
    const WinsockSession session;
    const win::SOCKET s = QuietDatagramSocket();
    std::atomic<bool> started{false};
    int result = 0;
    int error = 0;
    std::thread reader([&] {
        std::array<char, 16> buffer{};
        started = true;
        result = win::recv(s, buffer.data(), buffer.size(), 0);
        error = win::WSAGetLastError();
    });
    EXPECT_TRUE(test_support::WaitUntil([&] { return started.load(); }));
    win::closesocket(s);
    reader.join();
    EXPECT_EQ(result, win::SOCKET_ERROR);
    // If the close lands during the wait, the receive is interrupted (WSAEINTR). If it lands
    // before, recv finds no such socket (WSAENOTSOCK).
    EXPECT_TRUE(error == win::WSAEINTR || error == win::WSAENOTSOCK)
        << error << " (cancelled, or closed before)";
}

TEST(WinsockWait, SelectTimesOutOnTheInstalledClock) {
    const WinsockSession session;
    runtime::VirtualClock clock;
    clock.SetUiWaitGrace(20);
    const OwnedSocket s(QuietDatagramSocket());
    win::fd_set readable;
    win::FdSet(s.get(), readable);
    // A limit of 5 seconds. On expiry select returns 0 and clears the set, and at least 5000 ms
    // have passed by runtime::NowMs.
    const win::timeval limit{5, 0};
    const std::uint64_t start = runtime::NowMs();
    EXPECT_EQ(win::select(0, &readable, nullptr, nullptr, &limit), 0);
    EXPECT_EQ(readable.fd_count, 0u);
    EXPECT_GE(runtime::NowMs() - start, 5000u);
}

TEST(WinsockWait, SelectRefusesEmptySetsAndUnknownSockets) {
    const WinsockSession session;
    win::fd_set empty;
    const win::timeval zero{};
    // With every set empty, select is refused with WSAEINVAL rather than treated as a plain wait.
    EXPECT_EQ(win::select(0, &empty, nullptr, nullptr, &zero), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
    win::fd_set unknown;
    // 12345 is a handle the library never gave out, so select reports WSAENOTSOCK.
    win::FdSet(12345, unknown);
    EXPECT_EQ(win::select(0, &unknown, nullptr, nullptr, &zero), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
}

}  // namespace
