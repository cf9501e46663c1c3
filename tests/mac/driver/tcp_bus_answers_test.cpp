// Calls that wait for the server's answer on a bus: each answer reaches the call that waits for its kind and
// device, whatever the order the server answers in; the end of the bus or of a device ends the waits on it
// with a failure; a wait gives up after its time-out on the clock; a refused claim is never taken for one
// that was made.

#include <arpa/inet.h>

#include <atomic>
#include <optional>
#include <thread>

#include "driver_fixture.h"
#include "kudsquillon/tcp_bus.h"
#include "protocol/bus.h"
#include "runtime/clock.h"
#include "test_support/hex.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;
using test_support::FromHex;
using test_support::Hex;

std::vector<std::uint8_t> Attach(std::uint8_t devNO) {
    std::vector<std::uint8_t> m = FromHex(
        "02 00 00 12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01"
        " 09 00 09 02 09 00 01 01 00 80 32"
        " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        " 00 00 00 00");
    m[1] = devNO;
    return m;
}

std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One waiting call on its own thread.
class Waiter {
  public:
    explicit Waiter(std::function<int(BusAnswer&)> call)
        : thread_([this, c = std::move(call)] {
              sent_ = c(answer_);
              done_ = true;
          }) {}
    ~Waiter() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool done() const { return done_.load(); }
    const BusAnswer& Join() {
        thread_.join();
        return answer_;
    }
    int sent() const { return sent_; }

  private:
    BusAnswer answer_;
    int sent_ = 99;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class TcpBusAnswersTest : public DriverTest {
  protected:
    void Connect() {
        ServerBehaviour behaviour;
        behaviour.capabilities = 4;
        behaviour.greeting = Cat(Attach(5), Attach(6));
        ConnectToTestServer(behaviour, server_, bus_);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(WaitUntil([&] { return Device(5) && Device(6); }));
    }
    void TearDown() override {
        bus_.reset();
        DriverTest::TearDown();
        server_.reset();
    }

    Ref<USBDevice> Device(int devNO) { return bus_->getAndIncRefUsbDeviceByNo(devNO); }

    // Sends `bytes`, then a lock status of device 6 with counter `marker`, and waits until it was read.
    void SendAndSettle(const std::vector<std::uint8_t>& bytes) {
        const std::uint8_t marker = ++marker_;
        ASSERT_TRUE(server_->Send(Cat(bytes, {0x13, 6, 0x01, marker})));
        ASSERT_TRUE(WaitUntil([&] { return Device(6) && Device(6)->state().lockCounter == marker; }));
    }

    // Waits until `n` calls are registered and their requests (`bytes` each) have reached the server.
    void Registered(int n, std::size_t bytes) {
        ASSERT_TRUE(WaitUntil([&] { return bus_->waitingCount() == n; }));
        ASSERT_EQ(server_->Read(bytes).size(), bytes);
    }

    std::unique_ptr<TestBusServer> server_;
    Ref<TcpBus> bus_;
    std::uint8_t marker_ = 0x40;
};

TEST_F(TcpBusAnswersTest, AnswersInAnotherOrderReachTheCallsOfTheirOwnDevices) {
    Connect();
    Waiter five([&](BusAnswer& a) { return bus_->claimDeviceAndWait(5, a); });
    Registered(1, 3);
    Waiter six([&](BusAnswer& a) { return bus_->claimDeviceAndWait(6, a); });
    Registered(2, 3);
    // The server answers the later call first, and refuses it.
    ASSERT_TRUE(server_->Send(FromHex("06 06 02")));
    const BusAnswer& forSix = six.Join();
    EXPECT_FALSE(five.done());
    ASSERT_TRUE(server_->Send(FromHex("06 05 01")));
    const BusAnswer& forFive = five.Join();
    EXPECT_EQ(six.sent(), 0);
    EXPECT_TRUE(forSix.answered());
    EXPECT_EQ(forSix.result, 2);
    EXPECT_TRUE(forFive.answered());
    EXPECT_EQ(forFive.result, 0);
    EXPECT_TRUE(Device(6)->state().detached);
    EXPECT_FALSE(Device(5)->state().detached);
}

TEST_F(TcpBusAnswersTest, AnAnswerOfAnotherKindOrDeviceWakesNoCall) {
    Connect();
    SendAndSettle(FromHex("06 05 01"));
    Waiter lock([&](BusAnswer& a) { return bus_->lockDeviceAndWait(5, 60, 2, a); });
    Registered(1, 7);
    SendAndSettle(FromHex("06 05 01 07 05 06 06 01"));  // claim and release answers, a claim answer for 6
    EXPECT_FALSE(lock.done());
    EXPECT_EQ(bus_->waitingCount(), 1);
    ASSERT_TRUE(server_->Send(FromHex("11 05 01")));
    EXPECT_TRUE(lock.Join().answered());
}

TEST_F(TcpBusAnswersTest, ALockAnswerForADeviceNobodyWaitsOnGoesToTheOldestLockCall) {
    Connect();
    SendAndSettle(FromHex("06 05 01 06 06 01"));
    Waiter first([&](BusAnswer& a) { return bus_->lockDeviceAndWait(5, 60, 2, a); });
    Registered(1, 7);
    Waiter second([&](BusAnswer& a) { return bus_->lockDeviceAndWait(6, 60, 2, a); });
    Registered(2, 7);
    // The protocol leaves the answer's bytes open: one that names no waiting device goes to the oldest call.
    ASSERT_TRUE(server_->Send(FromHex("11 3F 01")));
    EXPECT_TRUE(first.Join().answered());
    EXPECT_FALSE(second.done());
    ASSERT_TRUE(server_->Send(FromHex("11 06 01")));
    EXPECT_TRUE(second.Join().answered());
}

TEST_F(TcpBusAnswersTest, TheEndOfTheBusWakesEveryWaitingCallWithAFailure) {
    Connect();
    SendAndSettle(FromHex("06 05 01"));
    Waiter claim([&](BusAnswer& a) { return bus_->claimDeviceAndWait(6, a); });
    Registered(1, 3);
    Waiter lock([&](BusAnswer& a) { return bus_->lockDeviceAndWait(5, 60, 1, a); });
    Registered(2, 7);
    Waiter master([&](BusAnswer& a) { return bus_->setDeviceMasterAndWait(6, 10, a); });
    Registered(3, 18);
    server_->CloseOpen();
    for (Waiter* w : {&claim, &lock, &master}) {
        const BusAnswer& a = w->Join();
        EXPECT_EQ(w->sent(), 0);
        EXPECT_EQ(a.end, BusWaitEnd::BusEnded);
        EXPECT_EQ(a.result, -1);
    }
    EXPECT_EQ(bus_->waitingCount(), 0);
    // A call on the ended bus fails at once.
    BusAnswer late;
    EXPECT_EQ(bus_->claimDeviceAndWait(5, late), -1);
}

TEST_F(TcpBusAnswersTest, ARemovedDeviceEndsOnlyTheWaitsOnIt) {
    Connect();
    Waiter five([&](BusAnswer& a) { return bus_->claimDeviceAndWait(5, a); });
    Registered(1, 3);
    Waiter six([&](BusAnswer& a) { return bus_->claimDeviceAndWait(6, a); });
    Registered(2, 3);
    ASSERT_TRUE(server_->Send(FromHex("03 05")));
    EXPECT_EQ(five.Join().end, BusWaitEnd::DeviceRemoved);
    EXPECT_FALSE(six.done());
    ASSERT_TRUE(server_->Send(FromHex("06 06 01")));
    EXPECT_TRUE(six.Join().answered());
}

TEST_F(TcpBusAnswersTest, ARefusedClaimIsNeverTakenForAClaimMade) {
    Connect();
    struct Case {
        const char* answer;
        int result;
    };
    // A result byte of 0 is a refusal as well: only 1 means claimed.
    for (const Case& c : {Case{"06 05 E2", 226}, Case{"08 05 02", 2}, Case{"06 05 00", -1}}) {
        Waiter claim([&](BusAnswer& a) { return bus_->claimDeviceAndWait(5, a); });
        Registered(1, 3);
        ASSERT_TRUE(server_->Send(FromHex(c.answer)));
        const BusAnswer& a = claim.Join();
        EXPECT_TRUE(a.answered()) << c.answer;
        EXPECT_EQ(a.result, c.result) << c.answer;
        EXPECT_NE(bus_->busResult(), 0) << c.answer;
        EXPECT_TRUE(Device(5)->state().detached) << c.answer;
    }
}

TEST_F(TcpBusAnswersTest, AWaitGivesUpAfterItsTimeOutOnTheClock) {
    Set("answer_timeout_ms", "30000");
    runtime::VirtualClock clock;
    Connect();
    Waiter claim([&](BusAnswer& a) { return bus_->claimDeviceAndWait(5, a); });
    Registered(1, 3);
    // The call reaches its timed wait on its own thread; only then may the clock move.
    ASSERT_TRUE(WaitUntil([&] { return clock.WaitsEndingAt(30000) == 1; }));
    clock.Advance(29999);
    EXPECT_FALSE(WaitUntil([&] { return claim.done(); }, 100));
    clock.Advance(1);
    const BusAnswer& a = claim.Join();
    EXPECT_EQ(a.end, BusWaitEnd::TimedOut);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(bus_->waitingCount(), 0);
    // The answer that comes late wakes nobody, and not the next call either.
    SendAndSettle(FromHex("06 05 01"));
    Waiter next([&](BusAnswer& b) { return bus_->claimDeviceAndWait(5, b); });
    Registered(1, 3);
    EXPECT_FALSE(WaitUntil([&] { return next.done(); }, 100));
    ASSERT_TRUE(server_->Send(FromHex("06 05 01")));
    EXPECT_TRUE(next.Join().answered());
}

}  // namespace
}  // namespace driver_test
