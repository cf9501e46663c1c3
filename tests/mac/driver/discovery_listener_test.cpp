// The discovery listener: announcements make one bus per server and keep it alive; boot-up notices end a
// server's old connection; the fields of an announcement are copied within their bounds; and forged
// announcements cannot make buses without end.

#include <arpa/inet.h>

#include "controller_fixture.h"
#include "kudsquillon/discovery_listener.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/ui_events.h"
#include "protocol/discovery.h"
#include "protocol/server_models.h"
#include "runtime/trace.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

// Each call looks the bus up again and takes its own reference; an empty Ref, false as a bool,
// means no bus has that address.
Ref<TcpBus> BusAt(const char* ip) {
    return getAndIncRefBusByIP(Ipv4(ip));
}

class DiscoveryListenerTest : public ControllerTest {};

TEST_F(DiscoveryListenerTest, AnAnnouncementMakesABusAndTheNextResetsItsCounter) {
    // With the virtual clock the announcement-less counter moves only when the test advances the
    // clock.
    UseVirtualClock();
    Load();
    Announce("127.0.1.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.1.10")); }));
    Ref<TcpBus> bus = BusAt("127.0.1.10");
    EXPECT_EQ(bus->location(), kBusOtherSubnet);
    EXPECT_EQ(bus->name(), "SIM-ALPHA");
    EXPECT_EQ(bus->model(), "SIM-USB4");
    EXPECT_EQ(bus->firmware(), "1.0.0");
    EXPECT_EQ(bus->port(), htons(20005));
    EXPECT_FALSE(bus->connected());
    // After the jump to 20000 the clock is nudged by 500 at most 18 times, so it ends no later
    // than 20000 + 9000 while the count is checked after each step.
    ASSERT_TRUE(AdvanceTo(
        Clock(), 20000, [&] { return bus->announceLessCount() == 2; }, 500, 18));
    // A second announcement from the same address reaches the existing bus: its counter goes back
    // to 0 and no second bus is made.
    Announce("127.0.1.10");
    EXPECT_TRUE(WaitUntil([&] { return bus->announceLessCount() == 0; }));
    EXPECT_EQ(kudsquillon::BusCount(), 1u);
}

TEST_F(DiscoveryListenerTest, FieldsAreCopiedWithinTheirBoundsAndEndWithANul) {
    Load();
    Announcement a;
    a.name = "ABCDEFGHIJKLMNOP";       // fills its 16 bytes: no NUL on the wire
    a.model = "MODEL-NAME-TWENTY-CH";  // 20 bytes: 19 kept
    a.firmware = "FW123456";           // 8 bytes: 7 kept
    Announce("127.0.0.10", a);
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.10")); }));
    Ref<TcpBus> bus = BusAt("127.0.0.10");
    EXPECT_EQ(bus->location(), kBusSameSubnet);
    EXPECT_EQ(bus->name(), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(bus->model(), "MODEL-NAME-TWENTY-C");
    EXPECT_EQ(bus->firmware(), "FW12345");
    // The stored model and firmware fields keep their last byte as NUL, so the texts above lose
    // one character instead of running past their field.
    EXPECT_EQ(bus->modelField().back(), '\0');
    EXPECT_EQ(bus->firmwareField().back(), '\0');
}

TEST_F(DiscoveryListenerTest, AShortAnnouncementReadsAsZeroBeyondItsEnd) {
    Load();
    Announcement a;
    a.length = 40;  // ends inside the model name
    Announce("127.0.0.11", a);
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.11")); }));
    Ref<TcpBus> bus = BusAt("127.0.0.11");
    EXPECT_EQ(bus->name(), "SIM-ALPHA");
    // Every byte past the announced length reads as zero, so the model stops after its first five
    // characters and the firmware and storage read as empty and 0.
    EXPECT_EQ(bus->model(), "SIM-U");
    EXPECT_EQ(bus->firmware(), "");
    EXPECT_EQ(bus->storage(), 0);
}

// Pairs an announced model name with the bulk piece size expected in both the in and the out
// direction.
struct PieceCase {
    const char* model;
    std::uint32_t piece;
};

class DiscoveryPieceTest : public DiscoveryListenerTest, public ::testing::WithParamInterface<PieceCase> {};

// The parameters show that a model matches the table only as the whole name in the same case: a
// longer name or another case keeps the larger piece size.
TEST_P(DiscoveryPieceTest, TheModelDecidesTheBulkPieceSize) {
    Load();
    Announcement a;
    a.model = GetParam().model;
    Announce("127.0.0.12", a);
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.12")); }));
    EXPECT_EQ(BusAt("127.0.0.12")->bulkInPieceSize(), GetParam().piece);
    EXPECT_EQ(BusAt("127.0.0.12")->bulkOutPieceSize(), GetParam().piece);
}

// The first and the last model of the table, and names that only look like one of them.
INSTANTIATE_TEST_SUITE_P(Models, DiscoveryPieceTest,
                         ::testing::Values(PieceCase{"SIM-LITE1", 65536}, PieceCase{"SIM-LITE4P", 65536},
                                           PieceCase{"SIM-LITE1X", 131072}, PieceCase{"sim-lite1", 131072},
                                           PieceCase{"SIM-USB4", 131072}));

// Every model of the table is one the driver can recognise: distinct, and whole within the 19 characters it
// keeps of an announced model name.
TEST(SmallPieceModels, EachFitsWhatTheDriverKeepsOfAnAnnouncement) {
    const auto& models = protocol::kSmallBulkPieceModels;
    for (std::size_t i = 0; i < models.size(); ++i) {
        // kBusModelSize - 1 is the count of model characters kept once the last byte is reserved
        // for NUL.
        EXPECT_LE(models[i].size(), kBusModelSize - 1) << models[i];
        EXPECT_FALSE(models[i].empty());
        for (std::size_t j = i + 1; j < models.size(); ++j) {
            EXPECT_NE(models[i], models[j]);
        }
    }
}

TEST_F(DiscoveryListenerTest, TheSettingsCanNameTheSmallPieceModels) {
    // The setting is a comma-separated list; naming SIM-USB4 there gives it the 65536 piece size,
    // where the default table gives it 131072.
    Set("small_piece_models", "SIM-USB4, OTHER");
    Load();
    Announce("127.0.0.12");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.12")); }));
    EXPECT_EQ(BusAt("127.0.0.12")->bulkInPieceSize(), 65536u);
}

TEST_F(DiscoveryListenerTest, AnnouncedBusesAreCapped) {
    Set("max_announced_buses", "2");
    Load();
    runtime::TraceCapture trace;
    for (const char* ip : {"127.0.1.10", "127.0.1.11", "127.0.1.12"}) {
        Announce(ip);
    }
    // Waits until the third announcement has left a trace, so the bus count below is not read
    // before it was handled.
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("127.0.1.12") || trace.Contains("0C01007F"); }));
    ASSERT_TRUE(WaitUntil([] { return kudsquillon::BusCount() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("0C01007F refused"); }));
    EXPECT_FALSE(BusAt("127.0.1.12"));
    // A server added by address is the user's choice and is not counted against the cap.
    BusDetails details;
    details.location = kBusAddedByAddress;
    // newBus is called directly and still returns a bus although two announced buses already fill
    // the cap.
    EXPECT_TRUE(newBus(Ipv4("127.0.1.13"), htons(20005), "Server", {}, nullptr, 1, 0, details));
}

TEST_F(DiscoveryListenerTest, ABootUpNoticeEndsTheConnectionAndTheNextAnnouncementMakesAFreshBus) {
    // The server listens on the address that is then announced, and the server_port setting points
    // the bus at the server's port.
    TestBusServer server(keys_->material(), {}, "127.0.0.10");
    Set("server_port", std::to_string(server.port()));
    Load();
    Announce("127.0.0.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.10")); }));
    // The serial tells one bus object from the next one made for the same address.
    const std::uint64_t first = BusAt("127.0.0.10")->serial();
    ASSERT_EQ(BusAt("127.0.0.10")->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    runtime::TraceCapture trace;
    BootUp("127.0.0.10", "restarted");
    EXPECT_TRUE(server.WaitClosedByHost());
    // The notice both closes the connection, as the server sees, and removes the bus.
    EXPECT_TRUE(WaitUntil([] { return kudsquillon::BusCount() == 0; }));
    EXPECT_TRUE(trace.Contains("udpReceiveThread:bootup 0A00007F:restarted"));
    Announce("127.0.0.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.10")); }));
    EXPECT_NE(BusAt("127.0.0.10")->serial(), first);
    EXPECT_FALSE(BusAt("127.0.0.10")->connection());
}

TEST_F(DiscoveryListenerTest, ABootUpNoticeDeletesABusOnAnotherSubnet) {
    Load();
    Announce("127.0.1.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.1.10")); }));
    // A bus on another subnet that was never connected is removed by the notice as well.
    BootUp("127.0.1.10");
    EXPECT_TRUE(WaitUntil([] { return kudsquillon::BusCount() == 0; }));
}

TEST_F(DiscoveryListenerTest, OtherDatagramsAndEmptyOnesChangeNothingAndTheListenerGoesOn) {
    Load();
    // An empty datagram and two that are not announcements make no bus; the announcement after
    // them still makes one, so the listener kept reading.
    SendDatagram("127.0.0.10", {});
    SendDatagram("127.0.0.10", {'T', 'H', 'I', 'S', ' ', 'I', 'S', ' ', 'M', 'V', '4', '1', '7'});
    SendDatagram("127.0.0.10", {'Q', 'A', 'N', 'N'});
    Announce("127.0.0.13");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.13")); }));
    EXPECT_EQ(kudsquillon::BusCount(), 1u);
}

TEST(DiscoveryWithoutControllerTest, AnAnnouncementBeforeTheControllerIsOnlyLogged) {
    runtime::TraceCapture trace;
    // A plain TEST without the controller fixture: the record is the announce tag followed by
    // zeros, passed straight to the handler instead of over the network.
    std::array<std::uint8_t, protocol::kReplySize> record{};
    std::copy(protocol::kAnnounceTag.begin(), protocol::kAnnounceTag.end(), record.begin());
    handleDiscoveryDatagram(record, Ipv4("127.0.0.10"));
    EXPECT_TRUE(trace.Contains("udpReceiveThread:controler not ready"));
    EXPECT_EQ(kudsquillon::BusCount(), 0u);
}

}  // namespace
}  // namespace driver_test
