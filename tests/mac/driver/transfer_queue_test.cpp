// The rules of a device's transfer queues: only the head is on the wire, exactly one party sends each
// command, a transfer taken off the wire is waited for (or its grace) before the next goes out, and the
// expire second follows the completion time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "iokit/usb_command.h"
#include "kudsquillon/ep_queue.h"
#include "kudsquillon/settings.h"
#include "test_support/wait.h"

namespace {

using iokit::OSRef;

class TransferQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { kudsquillon::ReloadDriverSettings(); }

    IOUSBCommand* Command() {
        commands_.emplace_back(IOUSBCommand::NewCommand());
        return commands_.back().get();
    }
    static EpQueue Element(IOUSBCommand* c, std::uint32_t timeoutMs = 0, std::uint16_t vendor = 0x1234) {
        EpQueue e;
        e.command = c;
        e.completionTimeoutMs = timeoutMs;
        e.vendorId = vendor;
        return e;
    }
    static IOUSBCommand* Sent(const std::optional<EpQueue>& e) { return e ? e->command : nullptr; }

    EndpointQueue q_;
    std::vector<OSRef<IOUSBCommand>> commands_;
};

TEST_F(TransferQueueTest, OnlyTheHeadGoesOutAndTheNextFollowsItsCompletion) {
    IOUSBCommand* a = Command();
    IOUSBCommand* b = Command();
    IOUSBCommand* c = Command();
    EXPECT_EQ(Sent(q_.add(Element(a), 0)), a);
    EXPECT_EQ(Sent(q_.add(Element(b), 0)), nullptr);
    EXPECT_EQ(Sent(q_.add(Element(c), 0)), nullptr);
    EXPECT_EQ(q_.count(), 3u);
    EXPECT_EQ(Sent(q_.sendNext(0)), nullptr) << "the head is on the wire; nobody else sends";

    EpQueue taken;
    ASSERT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Head);
    EXPECT_EQ(taken.command, a);
    // While the completer deals with `a`, a submission or a second answer sends nothing.
    EXPECT_EQ(Sent(q_.add(Element(Command()), 0)), nullptr);
    EXPECT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Stray);
    EXPECT_EQ(Sent(q_.finishHead(0)), b);
    EXPECT_EQ(Sent(q_.sendNext(0)), nullptr);
    ASSERT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Head);
    EXPECT_EQ(taken.command, b);
    EXPECT_EQ(Sent(q_.finishHead(0)), c);
}

TEST_F(TransferQueueTest, ACancelledAnswerOrAStrayOneNeverTakesTheHead) {
    IOUSBCommand* a = Command();
    EpQueue taken;
    EXPECT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Stray) << "empty queue";
    q_.add(Element(a), 0);
    EXPECT_EQ(q_.arrive(-2, taken), EndpointQueue::Arrival::Stray);
    EXPECT_EQ(q_.count(), 1u);
    ASSERT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Head);
    EXPECT_EQ(taken.command, a);
}

TEST_F(TransferQueueTest, AfterAnAbortTheNextWaitsForTheAbortedTransfersAnswer) {
    IOUSBCommand* a = Command();
    IOUSBCommand* b = Command();
    q_.add(Element(a), 0);
    q_.add(Element(b), 0);
    bool onWire = false;
    const std::vector<EpQueue> removed = q_.removeAll(100, onWire);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].command, a);
    EXPECT_TRUE(onWire);
    EXPECT_TRUE(q_.awaitingCancelled());

    IOUSBCommand* c = Command();
    EXPECT_EQ(Sent(q_.add(Element(c), 200)), nullptr) << "a's answer may still come";
    // Whatever arrives first for the endpoint is a's answer, also an ordinary one (a finished before the
    // cancel reached the server): it must not finish c.
    EpQueue taken;
    EXPECT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Cancelled);
    EXPECT_EQ(Sent(q_.sendNext(300)), c);
    EXPECT_EQ(Sent(q_.sendNext(300)), nullptr);
}

TEST_F(TransferQueueTest, AnAnswerThatNeverComesIsWaitedForOnlyItsGrace) {
    const std::uint32_t grace = kudsquillon::Settings().cancelGraceMs;
    ASSERT_GT(grace, 0u);
    q_.add(Element(Command()), 0);
    bool onWire = false;
    q_.removeAll(1000, onWire);
    IOUSBCommand* next = Command();
    EXPECT_EQ(Sent(q_.add(Element(next), 1000)), nullptr);
    EXPECT_EQ(Sent(q_.sendNext(1000 + grace - 1)), nullptr);
    EXPECT_EQ(Sent(q_.sendNext(1000 + grace)), next);
    // The late answer of the aborted transfer then finds `next` on the wire: that cannot be told apart, which
    // is why the grace is a setting.
}

TEST_F(TransferQueueTest, AnAbortDuringACompletionStopsTheNextPiece) {
    q_.add(Element(Command()), 0);
    EpQueue taken;
    ASSERT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Head);
    q_.add(Element(Command()), 0);  // queued behind the one being completed
    bool onWire = true;
    EXPECT_EQ(q_.removeAll(0, onWire).size(), 1u);
    EXPECT_FALSE(onWire);
    EXPECT_FALSE(q_.awaitingCancelled());
    // The piece being completed learns of the abort instead of going back on the wire.
    EXPECT_FALSE(q_.putBackHead(taken, 0));
    EXPECT_EQ(Sent(q_.finishHead(0)), nullptr);
    IOUSBCommand* later = Command();
    EXPECT_EQ(Sent(q_.add(Element(later), 0)), later);
}

TEST_F(TransferQueueTest, ASplitTransferStaysTheHeadBetweenPieces) {
    IOUSBCommand* big = Command();
    IOUSBCommand* small = Command();
    q_.add(Element(big), 0);
    q_.add(Element(small), 0);
    EpQueue taken;
    ASSERT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Head);
    ASSERT_TRUE(q_.putBackHead(taken, 0));
    EXPECT_EQ(Sent(q_.sendNext(0)), nullptr) << "the next piece is the completer's to send";
    ASSERT_EQ(q_.arrive(0, taken), EndpointQueue::Arrival::Head);
    EXPECT_EQ(taken.command, big);
    EXPECT_EQ(Sent(q_.finishHead(0)), small);
}

TEST_F(TransferQueueTest, AHeadThatCouldNotBeSentLeavesOnlyOnce) {
    IOUSBCommand* a = Command();
    IOUSBCommand* b = Command();
    q_.add(Element(a), 0);
    q_.add(Element(b), 0);
    std::optional<EpQueue> next;
    EXPECT_TRUE(q_.dropUnsentHead(a, 0, next));
    EXPECT_EQ(Sent(next), b);
    EXPECT_FALSE(q_.dropUnsentHead(a, 0, next)) << "already gone";
    bool onWire = false;
    q_.removeAll(0, onWire);
    EXPECT_FALSE(q_.dropUnsentHead(b, 0, next)) << "an abort took it and completed it";
}

TEST_F(TransferQueueTest, AHeadHeldForItsSendIsLeftToItsSenderByAnAbort) {
    IOUSBCommand* a = Command();
    IOUSBCommand* b = Command();
    q_.add(Element(a, 5000), 0);
    q_.add(Element(b), 0);
    EXPECT_FALSE(q_.holdForSend(b)) << "not the head on the wire";
    ASSERT_TRUE(q_.holdForSend(a));
    EXPECT_FALSE(q_.takeExpiredHead(60000)) << "not while its memory is read";
    bool onWire = false;
    const std::vector<EpQueue> removed = q_.removeAll(1000, onWire);
    ASSERT_EQ(removed.size(), 1u) << "the aborter completes only what the sender does not hold";
    EXPECT_EQ(removed[0].command, b);
    EXPECT_TRUE(onWire) << "what is being sent is answered: the server must cancel it";
    EXPECT_FALSE(q_.sent(a)) << "the sender completes it as aborted";
    EXPECT_FALSE(q_.holdForSend(a)) << "gone";
    EXPECT_EQ(q_.count(), 0u);
    EXPECT_EQ(Sent(q_.add(Element(Command()), 1500)), nullptr) << "the aborted transfer's answer is awaited";

    // A send that no abort met is over as it began. An answer that comes before the sender is through waits
    // for it (completed at once, the command's memory would go back to its client while the send still
    // reads it), and then its completer owns the command, not an abort that came meanwhile.
    EndpointQueue q;
    IOUSBCommand* c = Command();
    q.add(Element(c), 0);
    ASSERT_TRUE(q.holdForSend(c));
    EXPECT_TRUE(q.sent(c));
    ASSERT_TRUE(q.holdForSend(c));
    std::atomic<bool> arrived{false};
    EndpointQueue::Arrival arrival = EndpointQueue::Arrival::Stray;
    EpQueue taken;
    std::thread reader([&] {
        arrival = q.arrive(0, taken);
        arrived = true;
    });
    const bool takenOff = test_support::WaitUntil([&] { return q.count() == 0; }, std::chrono::seconds(10));
    EXPECT_TRUE(takenOff) << "the answer never took the head";
    EXPECT_FALSE(arrived.load()) << "the answer was handed on while its piece was still being sent";
    q.removeAll(0, onWire);
    EXPECT_TRUE(q.sent(c)) << "answered: its completer owns it, not an abort";
    reader.join();
    EXPECT_TRUE(arrived.load());
    EXPECT_EQ(arrival, EndpointQueue::Arrival::Head);
    EXPECT_EQ(taken.command, c);
}

struct ExpiryCase {
    std::uint32_t timeoutMs;
    std::uint16_t vendor;
    std::uint64_t expireSecond;  // queued at 10.5 s
};

TEST_F(TransferQueueTest, TheExpireSecondFollowsTheCompletionTimeOut) {
    const ExpiryCase cases[] = {
        {0, 0x1234, 0},       // never expires
        {1, 0x1234, 13},      // at least 3 s
        {5000, 0x1234, 15},   // 5 s
        {5999, 0x1234, 15},   // whole seconds
        {3000, 0x043D, 14},   // at least 4 s for the slow maker
        {20000, 0x043D, 30},  // and more when asked
    };
    for (const ExpiryCase& c : cases) {
        EpQueue e = Element(nullptr, c.timeoutMs, c.vendor);
        e.updateExpireTime(10);
        EXPECT_EQ(e.expireSecond, c.expireSecond) << c.timeoutMs << " ms, vendor " << c.vendor;
    }
}

TEST_F(TransferQueueTest, OnlyAHeadOnTheWirePastItsSecondExpires) {
    IOUSBCommand* a = Command();
    IOUSBCommand* b = Command();
    q_.add(Element(a, 5000), 0);  // on the wire at 0 s: expires after second 5
    q_.add(Element(b, 1000), 0);
    EXPECT_FALSE(q_.takeExpiredHead(5999));
    const std::optional<EpQueue> expired = q_.takeExpiredHead(6000);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->command, a);
    // b has not been on the wire; the queue waits for a's cancelled answer first.
    EXPECT_FALSE(q_.takeExpiredHead(60000));
    EXPECT_EQ(Sent(q_.sendNext(6000)), nullptr);
    EpQueue taken;
    EXPECT_EQ(q_.arrive(-2, taken), EndpointQueue::Arrival::Cancelled);
    EXPECT_EQ(Sent(q_.sendNext(7000)), b);  // its expire second counts from now
    EXPECT_FALSE(q_.takeExpiredHead(10999));
    EXPECT_TRUE(q_.takeExpiredHead(11000));
}

TEST_F(TransferQueueTest, UnderContentionEveryCommandGoesOnTheWireExactlyOnce) {
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 200;
    std::mutex mu;
    std::map<IOUSBCommand*, int> sends;
    std::atomic<int> completed{0};
    std::vector<std::vector<IOUSBCommand*>> batches(kSubmitters);
    for (auto& batch : batches) {
        for (int i = 0; i < kPerSubmitter; ++i) {
            batch.push_back(Command());
        }
    }
    const auto send = [&](const std::optional<EpQueue>& e) {
        if (e) {
            std::lock_guard lock(mu);
            ++sends[e->command];
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
        threads.emplace_back([&, t] {
            for (IOUSBCommand* c : batches[static_cast<std::size_t>(t)]) {
                send(q_.add(Element(c), 0));
            }
        });
    }
    // The server: answers whatever is on the wire, one answer per send, and looks again a moment later.
    threads.emplace_back([&] {
        EXPECT_TRUE(test_support::WaitUntil(
            [&] {
                EpQueue taken;
                while (q_.arrive(0, taken) == EndpointQueue::Arrival::Head) {
                    completed.fetch_add(1);
                    send(q_.finishHead(0));
                }
                return completed.load() == kSubmitters * kPerSubmitter;
            },
            test_support::kWaitBound, std::chrono::microseconds(50)))
            << "answered " << completed.load() << " commands";
    });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(q_.count(), 0u);
    ASSERT_EQ(sends.size(), static_cast<std::size_t>(kSubmitters * kPerSubmitter));
    for (const auto& [command, n] : sends) {
        EXPECT_EQ(n, 1) << "a command went on the wire " << n << " times";
    }
}

}  // namespace
