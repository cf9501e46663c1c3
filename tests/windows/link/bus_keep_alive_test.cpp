// The keep-alives of a TCP bus of the bus driver stand-in, on the virtual clock: they go out at their
// interval while the server acknowledges them, and a server that has gone silent ends the bus as lost.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "bus_driver_fixture.h"

namespace {

using namespace std::chrono_literals;
using link_test::BusDriverWithServers;
using link_test::Eventually;

constexpr protocol::Ipv4Octets kAlpha{10, 77, 0, 10};

class BusKeepAlives : public BusDriverWithServers {
  protected:
    void TearDown() override {
        test_support::SetPeerLinkUp("p0", true);
        BusDriverWithServers::TearDown();
    }

    int KeepAlivesSent() {
        const auto stats = driver_->BusStatistics(kAlpha);
        return stats ? stats->keepAlivesSent : -1;
    }

    // What the server has counted of this computer's keep-alives: how many, and when the last came.
    std::pair<std::uint64_t, std::optional<std::uint64_t>> ServerCount() {
        const auto connections = (*sim_)->Bus().Connections("alpha");
        for (const auto& c : connections) {
            if (c.hostName == "THIS-PC") {
                return {c.keepAlives, c.lastKeepAliveMs};
            }
        }
        return {0, std::nullopt};
    }

    // Until the server has acknowledged everything the bus sent, so that the next keep-alive finds nothing
    // waiting.
    bool AllAcknowledged() {
        return Eventually([&] {
            const auto stats = driver_->BusStatistics(kAlpha);
            return stats && stats->unacknowledged == 0;
        });
    }
};

TEST_F(BusKeepAlives, SentAtTheirIntervalWhileTheServerAcknowledges) {
    runtime::VirtualClock clock;  // before the bus is built, so its keep-alives follow it
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    ASSERT_TRUE(AllAcknowledged());
    const std::uint64_t start = clock.Now();

    clock.Advance(win::kLanvioKeepAliveMs - 1);
    EXPECT_EQ(KeepAlivesSent(), 0) << "not before the interval has passed";
    clock.Advance(1);
    ASSERT_TRUE(Eventually([&] { return ServerCount().first == 1; }));
    EXPECT_EQ(ServerCount().second, start + win::kLanvioKeepAliveMs);
    ASSERT_TRUE(AllAcknowledged());

    for (std::uint64_t n = 2; n <= 2 + win::kLanvioSilentKeepAlives; ++n) {
        // The bus's thread counts its next keep-alive from the clock after it has sent one: the clock moves
        // on only once that thread waits for it, or the keep-alive it would have sent is put off by an
        // interval.
        ASSERT_TRUE(Eventually([&] { return clock.WaitsEndingAt(start + n * win::kLanvioKeepAliveMs) >= 1; }))
            << n;
        clock.Advance(win::kLanvioKeepAliveMs);
        ASSERT_TRUE(Eventually([&] { return ServerCount().first == n; })) << n;
        EXPECT_EQ(ServerCount().second, start + n * win::kLanvioKeepAliveMs);
        ASSERT_TRUE(AllAcknowledged());
    }
    EXPECT_EQ(KeepAlivesSent(), 2 + win::kLanvioSilentKeepAlives);
    EXPECT_TRUE(driver_->BusReady(kAlpha)) << "an idle server that acknowledges keeps its bus";
    for (const auto& e : EventsNow()) {
        EXPECT_NE(e.kind, protocol::OP_UBUS_ERROR_CODE_EVENT) << "no lost-connection event";
    }
}

TEST_F(BusKeepAlives, ASilentServerEndsTheBusAsLost) {
    runtime::VirtualClock clock;
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    ASSERT_TRUE(ClaimDevice(alpha, "1"));
    ASSERT_EQ(driver_->ConnectedInstances().size(), 1u);
    ASSERT_TRUE(AllAcknowledged());

    // The server's link goes dead: nothing the bus sends is received or acknowledged from now on.
    ASSERT_TRUE(test_support::SetPeerLinkUp("p0", false));
    int keepAlives = 0;
    for (int i = 0; i < win::kLanvioSilentKeepAlives; ++i) {
        clock.Advance(win::kLanvioKeepAliveMs);
        ASSERT_TRUE(Eventually([&] { return KeepAlivesSent() == keepAlives + 1; })) << i;
        ++keepAlives;
        EXPECT_TRUE(driver_->BusReady(kAlpha)) << "still waiting for the server after " << keepAlives;
    }
    // Each keep-alive after the first has found the one before it unacknowledged; one more and the server has
    // stayed silent for kLanvioSilentKeepAlives of them.
    clock.Advance(win::kLanvioKeepAliveMs);
    const auto lost = NextEvent([](const auto& e) { return e.kind == protocol::OP_UBUS_ERROR_CODE_EVENT; });
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->subCode, protocol::kErrorConnectionLost);
    EXPECT_EQ(lost->serverIpv4, kAlpha);
    EXPECT_EQ(KeepAlivesSent(), keepAlives) << "no keep-alive to a server taken as gone";
    EXPECT_FALSE(driver_->BusReady(kAlpha));
    EXPECT_TRUE(driver_->ConnectedInstances().empty()) << "its connected devices go with it";
    EXPECT_EQ(ServerCount().first, 0u) << "none reached the server";
}

}  // namespace
