// The controller: its table of local addresses and what it decides from it, a change of the local addresses,
// and a load and unload in the kernel host that leave no thread and no socket behind.

#include <arpa/inet.h>

#include "controller_fixture.h"
#include "iokit/kpi_socket.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/ui_events.h"
#include "runtime/clock.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

// A controller object without its start: enough for the address table.
class AddressTableTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        controller_ = iokit::OSRef<qn_uds_lanvio_controller>(OSTypeAlloc(qn_uds_lanvio_controller));
    }
    iokit::OSRef<qn_uds_lanvio_controller> controller_;
};

TEST_F(AddressTableTest, AServerIsOnTheSameSubnetWhenAnyLocalAddressCoversIt) {
    iokit::testing::ScopedInterfaces interfaces({{"en0", {{"10.0.0.5", "255.0.0.0"}, {"fe80::1", "ffff::"}}},
                                                 {"en1", {{"192.168.1.7", "255.255.255.0"}}},
                                                 {"lo0", {{"127.0.0.1", "255.0.0.0"}}}});
    controller_->getAllSystemIP();
    EXPECT_EQ(controller_->isSameSubnet(Ipv4("192.168.1.20")), 1);
    EXPECT_EQ(controller_->isSameSubnet(Ipv4("10.200.3.4")), 1);
    EXPECT_EQ(controller_->isSameSubnet(Ipv4("172.16.0.9")), 0);
    EXPECT_EQ(controller_->isSameSubnet(Ipv4("127.0.0.5")), 0);  // the loopback address is not kept
    const auto table = kudsquillon::SystemIpTable();
    EXPECT_EQ(table[0].address, Ipv4("10.0.0.5"));
    EXPECT_EQ(table[1].address, Ipv4("192.168.1.7"));
    EXPECT_EQ(table[2].address, 0u);
}

TEST_F(AddressTableTest, OnlyTheFirstTenAddressesAreKept) {
    std::vector<iokit::testing::FixtureAddress> addresses;
    for (int i = 1; i <= 12; ++i) {
        addresses.push_back({"10." + std::to_string(i) + ".0.1", "255.255.0.0"});
    }
    addresses.push_back({"10.1.0.1", "255.255.0.0"});  // already in the table
    iokit::testing::ScopedInterfaces interfaces({{"en0", addresses}});
    controller_->getAllSystemIP();
    const auto table = kudsquillon::SystemIpTable();
    for (int i = 0; i < kLocalAddressSlots; ++i) {
        EXPECT_EQ(table[static_cast<std::size_t>(i)].address,
                  Ipv4(("10." + std::to_string(i + 1) + ".0.1").c_str()));
    }
    EXPECT_EQ(controller_->isSameSubnet(Ipv4("10.10.9.9")), 1);
    EXPECT_EQ(controller_->isSameSubnet(Ipv4("10.11.9.9")), 0);
}

class ControllerLifeTest : public ControllerTest {
  protected:
    std::vector<std::int32_t> EventOps() {
        std::vector<std::int32_t> ops;
        while (auto e = kudsquillon::TakeUiEvent(0)) {
            if (e->op != LANVIO_EVENT_NULL) {
                ops.push_back(e->op);
            }
        }
        return ops;
    }
};

// The Mac moves: a connected bus now on another subnet loses its connection, a bus added by address keeps its
// place, and the client hears of it once.
TEST_F(ControllerLifeTest, AnAddressChangeMovesTheBusesAndIsToldOnce) {
    TestBusServer server(keys_->material(), {}, "127.0.0.10");
    Set("server_port", std::to_string(server.port()));
    Load();
    Announce("127.0.0.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(getAndIncRefBusByIP(Ipv4("127.0.0.10"))); }));
    Ref<TcpBus> announced = getAndIncRefBusByIP(Ipv4("127.0.0.10"));
    ASSERT_EQ(announced->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    BusDetails details;
    details.location = kBusAddedByAddress;
    Ref<TcpBus> added = newBus(Ipv4("127.0.0.30"), htons(20005), "Server", {}, nullptr, 1, 0, details);
    ASSERT_TRUE(WaitUntil([] { return kudsquillon::UiEventCount() > 0; }));
    EventOps();

    iokit::testing::ScopedInterfaces moved({{"lo", {{"127.0.5.2", "255.255.255.0"}}}});
    ASSERT_EQ(iokit::testing::InjectNetworkEvent(KEV_INET_ADDR_DELETED, Ipv4("127.0.0.2")), 1);
    EXPECT_TRUE(server.WaitClosedByHost());
    ASSERT_TRUE(WaitUntil([&] { return announced->ending(); }));
    EXPECT_EQ(announced->location(), kBusOtherSubnet);
    EXPECT_EQ(added->location(), kBusAddedByAddress);
    EXPECT_FALSE(added->ending());
    ASSERT_TRUE(WaitUntil([] { return kudsquillon::UiEventCount() >= 2; }));
    const std::vector<std::int32_t> ops = EventOps();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), LANVIO_EVENT_IP_CHANGE), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), LANVIO_EVENT_UPDATE_BUS_LIST), 1);
}

TEST_F(ControllerLifeTest, StopJoinsEveryThreadAndClosesEverySocket) {
    TestBusServer server(keys_->material(), {}, "127.0.0.10");
    Set("server_port", std::to_string(server.port()));
    Load();
    EXPECT_EQ(gLanvioController.load(), host_->Controller());
    Announce("127.0.0.10");
    Announce("127.0.1.10");
    ASSERT_TRUE(WaitUntil([] { return kudsquillon::BusCount() == 2; }));
    ASSERT_EQ(getAndIncRefBusByIP(Ipv4("127.0.0.10"))->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    EXPECT_FALSE(kudsquillon::RunningDriverThreads().empty());
    Unload();
    EXPECT_EQ(kudsquillon::BusCount(), 0u);
    EXPECT_EQ(gLanvioController.load(), nullptr);
    EXPECT_TRUE(server.WaitClosedByHost());
    EXPECT_EQ(iokit::OpenSocketCount(), 0);
    // No thread is left that could queue an idle event.
    kudsquillon::ResetUiQueues();
    EXPECT_FALSE(WaitUntil([] { return kudsquillon::UiEventCount() > 0; }, 1200));
}

// The host reports the driver ready once its start is through; a server that announces itself at that very
// moment gets its bus, whatever the listener thread has done by then.
TEST_F(ControllerLifeTest, AnAnnouncementSentTheMomentTheDriverHasStartedMakesItsBus) {
    Load();
    Announce("127.0.0.10");
    EXPECT_TRUE(WaitUntil([] { return kudsquillon::BusCount() == 1; }));
}

TEST_F(ControllerLifeTest, TheControllerStartsIdleEventsAndIsOnAtPowerStateOne) {
    Load();
    auto* controller = static_cast<qn_uds_lanvio_controller*>(host_->Controller());
    EXPECT_EQ(controller->getPowerState(), 1u);
    EXPECT_TRUE(WaitUntil([] { return kudsquillon::UiEventCount() > 0; }));
    const std::optional<kudsquillon::UiEventRecord> e = kudsquillon::TakeUiEvent(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->op, LANVIO_EVENT_NULL);
    // The frame number is the system clock's milliseconds, current whenever it is read.
    const std::uint64_t before = runtime::NowMs();
    const UInt64 frame = controller->GetFrameNumber();
    const std::uint64_t after = runtime::NowMs();
    EXPECT_LE(before, frame);
    EXPECT_LE(frame, after);
}

}  // namespace
}  // namespace driver_test
