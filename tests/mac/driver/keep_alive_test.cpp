// The keep-alive of a connected bus: one USB_OUT_KEEP_ALIVE every 5 s of the clock, and none in between.

#include <arpa/inet.h>

#include "driver_fixture.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/tcp_bus.h"
#include "runtime/clock.h"
#include "test_support/hex.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

class KeepAliveTest : public DriverTest {};

TEST_F(KeepAliveTest, GoesOutEveryFiveSecondsOfTheClock) {
    TestBusServer server(keys_->material(), {});
    runtime::VirtualClock clock;
    BusDetails details;
    details.location = kBusAddedByAddress;
    Ref<TcpBus> bus = newBus(server.ipv4(), htons(server.port()), "Server", {}, nullptr, 1, 0, details);
    ASSERT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    for (int round = 0; round < 3; ++round) {
        clock.Advance(4900);
        EXPECT_TRUE(server.QuietFor(50)) << "a keep-alive before its time in round " << round;
        clock.Advance(100);
        EXPECT_EQ(test_support::Hex(server.Read(1)), "00") << "round " << round;
    }
    EXPECT_TRUE(server.QuietFor(50));
}

TEST_F(KeepAliveTest, StopsWhenTheConnectionIsGone) {
    TestBusServer server(keys_->material(), {});
    runtime::VirtualClock clock;
    BusDetails details;
    details.location = kBusAddedByAddress;
    Ref<TcpBus> bus = newBus(server.ipv4(), htons(server.port()), "Server", {}, nullptr, 1, 0, details);
    ASSERT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    server.CloseOpen();
    ASSERT_TRUE(WaitUntil([&] { return bus->ending(); }));
    clock.Advance(5000);
    EXPECT_TRUE(WaitUntil([] {
        for (const std::string& name : kudsquillon::RunningDriverThreads()) {
            if (name == "keepAliveThread" || name == "dispatchThread") {
                return false;
            }
        }
        return true;
    }));
}

}  // namespace
}  // namespace driver_test
