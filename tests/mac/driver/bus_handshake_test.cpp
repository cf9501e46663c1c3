// Building a bus's connection: the handshake at version 5 and its fall-back to 3, and each way it fails.

#include <arpa/inet.h>

#include "driver_fixture.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/tcp_bus.h"
#include "protocol/bus.h"
#include "runtime/trace.h"
#include "test_support/hex.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

class BusHandshakeTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Short, so that a silent server costs the test little; the rule is the same at any length.
        Set("handshake_receive_timeout_ms", "300");
    }

    // A bus for `server`, placed as a server added by address (the location a loopback server can have).
    Ref<TcpBus> BusFor(const TestBusServer& server, int location = kBusAddedByAddress) {
        BusDetails details;
        details.location = location;
        // The port goes to newBus in network byte order, hence htons; the location comes from the
        // caller.
        return newBus(server.ipv4(), htons(server.port()), "Server", protocol::MacAddress{}, nullptr, 1, 0,
                      details);
    }

    // Writes each byte as two upper-case hex digits, so 0x0A becomes "0A"; hex holds the two
    // digits plus the NUL that snprintf writes, which is why its size is 3.
    static std::string HexOf(const protocol::SecretBlock& b) {
        std::string out;
        char hex[3];
        for (std::uint8_t v : b.bytes()) {
            std::snprintf(hex, sizeof(hex), "%02X", v);
            out += hex;
        }
        return out;
    }

    // No trace line carries the key material, in either case of hex digits or as its raw bytes.
    void ExpectNoKeyInTrace(const runtime::TraceCapture& trace) {
        // Both secrets are checked: the key-encryption key and the wrapped key, each in three
        // spellings.
        for (const protocol::SecretBlock* b :
             {&keys_->material().keyEncryptionKey, &keys_->material().wrappedKey}) {
            const std::string upper = HexOf(*b);
            std::string lower = upper;
            for (char& c : lower) {
                // The cast to unsigned char keeps std::tolower from being handed a negative char
                // value, which it does not accept.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // The raw form is built with an explicit length, so zero bytes inside the key stay
            // part of the searched sequence instead of ending it.
            const std::string raw(reinterpret_cast<const char*>(b->bytes().data()), b->bytes().size());
            for (const std::string& line : trace.Lines()) {
                EXPECT_EQ(line.find(upper), std::string::npos) << line;
                EXPECT_EQ(line.find(lower), std::string::npos) << line;
                EXPECT_EQ(line.find(raw), std::string::npos) << line;
            }
        }
    }
};

// One run of the version-5 test: the capability word the server sends, and the device-master flag
// the bus must derive from it.
struct Version5Case {
    const char* name;
    std::uint32_t capabilities;
    bool deviceMaster;
};

class BusHandshakeVersion5Test : public BusHandshakeTest,
                                 public ::testing::WithParamInterface<Version5Case> {};

TEST_P(BusHandshakeVersion5Test, ConnectsAtVersion5AndReadsTheCapabilities) {
    runtime::TraceCapture trace;
    ServerBehaviour behaviour;
    behaviour.capabilities = GetParam().capabilities;
    TestBusServer server(keys_->material(), behaviour);
    Ref<TcpBus> bus = BusFor(server);
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Version(), 5);
    EXPECT_EQ(server.HostWord(), 4u);
    EXPECT_EQ(server.HostName(), "testpc");
    EXPECT_TRUE(bus->connected());
    EXPECT_TRUE(bus->version5());
    EXPECT_EQ(bus->deviceMaster(), GetParam().deviceMaster);
    ExpectNoKeyInTrace(trace);
}

// 0xFFFFFFFB is every bit except the one worth 4, so the third case shows that only that bit sets
// deviceMaster and the other 31 bits are ignored.
INSTANTIATE_TEST_SUITE_P(Capabilities, BusHandshakeVersion5Test,
                         ::testing::Values(Version5Case{"WithoutDeviceMaster", 0, false},
                                           Version5Case{"WithDeviceMaster", 4, true},
                                           Version5Case{"OtherBitsOnly", 0xFFFFFFFBu, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A server that speaks only version 3 drops the version-5 hello; the second connection speaks 3, asks for no
// capabilities, and its attach messages carry no extra word.
TEST_F(BusHandshakeTest, FallsBackToVersion3AgainstAVersion3Server) {
    protocol::BusDeviceAttached attached;
    attached.devNO = 4;
    // An 18-byte standard USB device descriptor: length 18, type 1, bcdUSB 0x0200 stored low byte
    // first, packet size 64, vendor 0x1234 and product 0x5678 in little-endian order.
    attached.deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    attached.manufacturer.bytes = "Maker";
    attached.product.bytes = "Widget";
    ServerBehaviour behaviour;
    behaviour.speaksVersion5 = false;
    // Encoded without the version-5 extra word, as a version-3 server sends the attach.
    behaviour.greeting = protocol::EncodeServerMessageUnchecked(attached, {.version5 = false});
    const std::vector<std::uint8_t> status =
        protocol::EncodeServerMessageUnchecked(protocol::BusLockStatus{4, 2, 7});
    // The lock status follows the attach directly, so reading a wrong attach length would throw
    // the stream out of step and the counter 7 would never be seen.
    behaviour.greeting.insert(behaviour.greeting.end(), status.begin(), status.end());
    TestBusServer server(keys_->material(), behaviour);
    Ref<TcpBus> bus = BusFor(server);
    EXPECT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    EXPECT_EQ(server.Connections(), 2);
    // Two hellos reached the server: version 5 on the first connection, then version 3 on the
    // retry.
    EXPECT_EQ(test_support::Hex(server.HelloVersions()), "05 03");
    EXPECT_EQ(server.Version(), 3);
    EXPECT_FALSE(bus->version5());
    EXPECT_FALSE(bus->deviceMaster());
    // The lock status after the attach is read in step only if the attach was read without an extra word.
    ASSERT_TRUE(WaitUntil([&] {
        // Polled because the attach is read on the bus's own reader; d stays empty until device 4
        // exists.
        const Ref<USBDevice> d = bus->getAndIncRefUsbDeviceByNo(4);
        return d && d->state().lockCounter == 7;
    }));
    const UsbDeviceState s = bus->getAndIncRefUsbDeviceByNo(4)->state();
    EXPECT_EQ(s.manufacturer.view(), "Maker");
    EXPECT_EQ(s.product.view(), "Widget");
    EXPECT_EQ(s.extraWord, 0u);
}

TEST_F(BusHandshakeTest, AMissingCapabilityWordRedoesTheHandshakeAtVersion3) {
    ServerBehaviour behaviour;
    // The server goes quiet where the capability word should come, so the 300 ms receive time-out
    // expires and the driver retries at version 3 and still succeeds.
    behaviour.silentAt = Silence::Capabilities;
    TestBusServer server(keys_->material(), behaviour);
    Ref<TcpBus> bus = BusFor(server);
    EXPECT_EQ(bus->buildConnection(), 0);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(test_support::Hex(server.HelloVersions()), "05 03");
    EXPECT_FALSE(bus->version5());
}

TEST_F(BusHandshakeTest, AWrongAnswerFailsOnTheFirstConnection) {
    runtime::TraceCapture trace;
    ServerBehaviour behaviour;
    behaviour.wrongAnswer = true;
    TestBusServer server(keys_->material(), behaviour);
    Ref<TcpBus> bus = BusFor(server);
    // A wrong answer fails at once with -1; there is no version-3 retry, so the server sees a
    // single connection.
    EXPECT_EQ(bus->buildConnection(), -1);
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_FALSE(bus->connection());
    EXPECT_TRUE(trace.Contains("TcpBus::buildConnection("));
    ExpectNoKeyInTrace(trace);
}

// A server that never answers the challenge holds neither attempt longer than the receive time-out.
TEST_F(BusHandshakeTest, AnAnswerThatNeverComesGivesMinusTwoAfterTheRetryAtVersion3) {
    ServerBehaviour behaviour;
    behaviour.silentAt = Silence::Answer;
    TestBusServer server(keys_->material(), behaviour);
    Ref<TcpBus> bus = BusFor(server);
    // -2 only after both attempts have each waited out the receive time-out.
    EXPECT_EQ(bus->buildConnection(), -2);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(test_support::Hex(server.HelloVersions()), "05 03");
    EXPECT_FALSE(bus->connection());
}

TEST_F(BusHandshakeTest, ABusOnAnotherSubnetSendsNothing) {
    TestBusServer server(keys_->material(), {});
    // Location 0 yields an other-subnet bus, as the next line asserts; building it returns -3.
    Ref<TcpBus> bus = BusFor(server, 0);  // no controller: no local subnet holds the server
    ASSERT_EQ(bus->location(), kBusOtherSubnet);
    EXPECT_EQ(bus->buildConnection(), -3);
    // The bounded wait must end without the server ever seeing a connection.
    EXPECT_FALSE(WaitUntil([&] { return server.Connections() > 0; }, 100));
}

TEST_F(BusHandshakeTest, WithoutTheKeyFileABuildFailsWithAClearLineAndConnectsNowhere) {
    // With the key file gone, the build must fail before it connects.
    keys_->Remove();
    runtime::TraceCapture trace;
    TestBusServer server(keys_->material(), {});
    Ref<TcpBus> bus = BusFor(server);
    EXPECT_EQ(bus->buildConnection(), -1);
    // The failure line names the path of the missing key file.
    EXPECT_TRUE(trace.Contains("no bus key: bus key file " + keys_->path()));
    EXPECT_FALSE(WaitUntil([&] { return server.Connections() > 0; }, 100));
}

TEST_F(BusHandshakeTest, ASecondBuildOfAConnectedBusAnswersZeroWithoutConnecting) {
    TestBusServer server(keys_->material(), {});
    Ref<TcpBus> bus = BusFor(server);
    ASSERT_EQ(bus->buildConnection(), 0);
    // A second build of a connected bus also returns 0, and the connection count staying at 1
    // shows it opened no new socket.
    EXPECT_EQ(bus->buildConnection(), 0);
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(BusHandshakeTest, TheHostNameGoesWithoutItsDomain) {
    const std::string name = "studio-mac.example.net";
    // The length passed counts the terminating NUL, hence size() + 1.
    setHostname(name.c_str(), name.size() + 1);
    TestBusServer server(keys_->material(), {});
    Ref<TcpBus> bus = BusFor(server);
    ASSERT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    EXPECT_EQ(server.HostName(), "studio-mac");
    // Restores "testpc" (six characters plus NUL, so 7), the name other tests expect the server to
    // receive.
    setHostname("testpc", 7);
}

TEST_F(BusHandshakeTest, ARefusedConnectFailsTheBuild) {
    BusDetails details;
    details.location = kBusAddedByAddress;
    Ref<TcpBus> bus =
        newBus(Ipv4("127.0.0.1"), htons(FreeLocalPort(SOCK_STREAM)), "Server", {}, nullptr, 1, 0, details);
    runtime::TraceCapture trace;
    EXPECT_EQ(bus->buildConnection(), -1);
    EXPECT_TRUE(trace.Contains("failed."));
}

}  // namespace
}  // namespace driver_test
