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
    // The port is passed in network byte order.
    Ref<TcpBus> bus = newBus(server.ipv4(), htons(server.port()), "Server", {}, nullptr, 1, 0, details);
    ASSERT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    for (std::uint64_t round = 0; round < 3; ++round) {
        // Keep-alives are due at 5000, 10000 and 15000. Each round moves the clock to 100 before
        // the due time and expects silence there. It then steps to the due time until the single
        // byte 00 arrives.
        const std::uint64_t due = 5000 * (round + 1);
        clock.Advance(due - 100 - clock.Now());
        EXPECT_TRUE(server.QuietFor(50)) << "a keep-alive before its time in round " << round;
        std::vector<std::uint8_t> got;
        EXPECT_TRUE(AdvanceTo(
            clock, due, [&] { return !(got = server.Read(1, 0)).empty(); }, 100, 30))
            << "round " << round;
        EXPECT_EQ(test_support::Hex(got), "00") << "round " << round;
    }
    // No further keep-alive follows within the third round.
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
    // Closing the server's side makes the bus end. After that, neither keepAliveThread nor
    // dispatchThread may still be running once the clock has been stepped.
    server.CloseOpen();
    ASSERT_TRUE(WaitUntil([&] { return bus->ending(); }));
    EXPECT_TRUE(AdvanceTo(
        clock, 100,
        [] {
            for (const std::string& name : kudsquillon::RunningDriverThreads()) {
                if (name == "keepAliveThread" || name == "dispatchThread") {
                    return false;
                }
            }
            return true;
        },
        100, 30));
}

}  // namespace
}  // namespace driver_test
