// The driver against simulated device servers in the network sandbox: servers announce themselves on the
// links of h0 and h1, the driver makes their buses, connects at version 5 or 3, claims, locks and releases a
// device, and follows a server that restarts or stops answering.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kudsquillon/printd.h"
#include "kudsquillon/tcp_bus.h"
#include "sim/bus_server.h"
#include "sim/simulator.h"
#include "sim_servers_fixture.h"
#include "test_support/sandbox.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

Ref<TcpBus> BusAt(const char* ip) {
    return getAndIncRefBusByIP(Ipv4(ip));
}

class SimEndToEndTest : public SimServersTest {
  protected:
    void Serve() {
        const std::string config =
            "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nname = SIM-ALPHA\n"
            "bus_key_file = " +
            keys_->path() +
            "\ndevice_master = on\n"
            "[server gamma]\naddress = 10.78.0.10\nmac = 02:5a:00:78:00:10\nname = SIM-GAMMA\n"
            "bus_key_file = " +
            keys_->path() +
            "\nbus_version = 3\n"
            "[device printer]\nserver = alpha\nnumber = 1\nvid = 7a11\npid = 0001\nclass = 7\n"
            "manufacturer = Simulated Printers\nproduct = Line Printer 1\nserial = P-0001\n"
            "[device scanner]\nserver = gamma\nnumber = 2\nvid = 7a11\npid = 0002\nclass = 6\n"
            "product = Flatbed\n";
        StartServers(config, "e2e.conf");
    }

    void AnnounceFrom(const char* server) {
        std::string error;
        ASSERT_TRUE(sim_->Announce(server, 173, error)) << error;
    }

    Ref<TcpBus> AnnouncedBus(const char* server, const char* ip) {
        AnnounceFrom(server);
        EXPECT_TRUE(WaitUntil([&] { return static_cast<bool>(BusAt(ip)); })) << server;
        return BusAt(ip);
    }
};

TEST_F(SimEndToEndTest, AnAnnouncedServerIsConnectedAtVersion5AndServesItsDevice) {
    Serve();
    Load();
    Ref<TcpBus> bus = AnnouncedBus("alpha", "10.77.0.10");
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->location(), kBusSameSubnet);
    EXPECT_EQ(bus->name(), "SIM-ALPHA");
    EXPECT_EQ(bus->model(), "SIM-USB4");
    ASSERT_EQ(bus->buildConnection(), 0);
    EXPECT_TRUE(bus->version5());
    EXPECT_TRUE(bus->deviceMaster());
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus->getAndIncRefUsbDeviceByNo(1)); }));
    EXPECT_EQ(bus->getAndIncRefUsbDeviceByNo(1)->state().manufacturer.view(), "Simulated Printers");
    EXPECT_EQ(bus->getAndIncRefUsbDeviceByNo(1)->state().serialNumber.view(), "P-0001");

    BusAnswer answer;
    ASSERT_EQ(bus->claimDeviceAndWait(1, answer), 0);
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(bus->busResult(), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return bus->getAndIncRefUsbDeviceByNo(1)->state().claimer.view() == "testpc"; }));
    EXPECT_FALSE(bus->getAndIncRefUsbDeviceByNo(1)->state().detached);
    // The claim makes a system device for it: enumerated through the USB family, asynchronously.
    ASSERT_TRUE(WaitUntil([&] { return bus->getAndIncRefUsbDeviceByNo(1)->state().registered; }, 10000));

    ASSERT_EQ(bus->lockDeviceAndWait(1, 3600, 2, answer), 0);
    EXPECT_TRUE(answer.answered());
    EXPECT_TRUE(WaitUntil([&] { return bus->getAndIncRefUsbDeviceByNo(1)->state().lockCounter == 1; }));
    EXPECT_EQ(bus->getAndIncRefUsbDeviceByNo(1)->state().lockType, 2);
    ASSERT_EQ(bus->unlockDeviceAndWait(1, 3600, 2, answer), 0);
    EXPECT_TRUE(answer.answered());

    ASSERT_EQ(bus->releaseDeviceAndWait(1, answer), 0);
    EXPECT_TRUE(answer.answered());
    EXPECT_TRUE(WaitUntil([&] { return !bus->getAndIncRefUsbDeviceByNo(1)->state().claimed; }));
    EXPECT_TRUE(bus->getAndIncRefUsbDeviceByNo(1)->state().detached);
    const std::vector<sim::BusDeviceInfo> devices = sim_->Bus().Devices("alpha");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].holder, 0u);
}

TEST_F(SimEndToEndTest, AVersion3ServerIsConnectedOnTheSecondConnection) {
    Serve();
    Load();
    Ref<TcpBus> bus = AnnouncedBus("gamma", "10.78.0.10");
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->location(), kBusSameSubnet);
    ASSERT_EQ(bus->buildConnection(), 0);
    EXPECT_FALSE(bus->version5());
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus->getAndIncRefUsbDeviceByNo(2)); }));
    EXPECT_EQ(bus->getAndIncRefUsbDeviceByNo(2)->state().product.view(), "Flatbed");
    const std::vector<sim::BusConnectionInfo> connections = sim_->Bus().Connections("gamma");
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].version, 3);
    EXPECT_EQ(connections[0].hostName, "testpc");
}

TEST_F(SimEndToEndTest, KeepAlivesReachTheServer) {
    Set("keep_alive_ms", "200");
    Serve();
    Load();
    Ref<TcpBus> bus = AnnouncedBus("alpha", "10.77.0.10");
    ASSERT_TRUE(bus);
    ASSERT_EQ(bus->buildConnection(), 0);
    EXPECT_TRUE(WaitUntil([&] {
        const auto connections = sim_->Bus().Connections("alpha");
        return !connections.empty() && connections[0].keepAlives >= 2;
    }));
}

TEST_F(SimEndToEndTest, ABootUpNoticeEndsTheConnectionAndTheNextAnnouncementMakesAFreshBus) {
    Serve();
    Load();
    Ref<TcpBus> bus = AnnouncedBus("alpha", "10.77.0.10");
    ASSERT_TRUE(bus);
    ASSERT_EQ(bus->buildConnection(), 0);
    const std::uint64_t first = bus->serial();
    bus.reset();
    std::string error;
    ASSERT_TRUE(sim_->BootUp("alpha", error)) << error;
    EXPECT_TRUE(WaitUntil([] { return !BusAt("10.77.0.10"); }));
    EXPECT_TRUE(WaitUntil([&] { return sim_->Bus().Connections("alpha").empty(); }));
    Ref<TcpBus> fresh = AnnouncedBus("alpha", "10.77.0.10");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->serial(), first);
    EXPECT_FALSE(fresh->connection());
}

// The server's bus port stands in for its web server as the probe port here.
TEST_F(SimEndToEndTest, AServerThatStopsAnsweringItsProbePortLosesItsBus) {
    Set("monitor_period_ms", "500");
    Set("probe_port", "20005");
    Serve();
    Load();
    Ref<TcpBus> bus = AnnouncedBus("alpha", "10.77.0.10");
    ASSERT_TRUE(bus);
    const std::uint64_t serial = bus->serial();
    bus.reset();
    // Rounds go by while the server answers.
    EXPECT_FALSE(WaitUntil([] { return !BusAt("10.77.0.10"); }, 1500));
    sim_->Stop();
    EXPECT_TRUE(WaitUntil([] { return !BusAt("10.77.0.10"); }));
    const Ref<TcpBus> again = BusAt("10.77.0.10");
    EXPECT_FALSE(again && again->serial() == serial);
}

// The liveness check probes the server's web page (port 80 by default): a server with one keeps its bus round
// after round, a server without one loses it at the first round.
TEST_F(SimEndToEndTest, TheLivenessCheckProbesTheServersWebPage) {
    Set("monitor_period_ms", "500");
    Set("probe_port", "80");
    struct Case {
        const char* webPort;
        bool kept;
    };
    for (const Case c : {Case{"80", true}, Case{"0", false}}) {
        SCOPED_TRACE(std::string("web_port = ") + c.webPort);
        StartServers("[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nweb_port = " +
                         std::string(c.webPort) + "\nbus_key_file = " + keys_->path() + "\n",
                     "web.conf");
        Load();
        Ref<TcpBus> bus = AnnouncedBus("alpha", "10.77.0.10");
        ASSERT_TRUE(bus);
        ASSERT_EQ(bus->buildConnection(), 0);
        const std::uint64_t serial = bus->serial();
        bus.reset();
        if (c.kept) {
            // Three rounds' probes reached the page, and the bus is the same, still connected.
            const auto probes = sim_->GetJournal().WaitForCount(
                [](const sim::JournalEntry& e) {
                    return e.kind == sim::EntryKind::WebVisit && e.detail == "connected and closed" &&
                           e.peer.ToString().rfind("10.77.0.1:", 0) == 0;
                },
                3);
            EXPECT_EQ(probes.size(), 3u);
            const Ref<TcpBus> now = BusAt("10.77.0.10");
            ASSERT_TRUE(now);
            EXPECT_EQ(now->serial(), serial);
            EXPECT_TRUE(now->connection());
        } else {
            EXPECT_TRUE(WaitUntil([] { return !BusAt("10.77.0.10"); }));
        }
        Unload();
        sim_->Stop();
    }
}

TEST_F(SimEndToEndTest, TheDebugLogListensOnTheLoopbackAddressOnly) {
    Load();
    for (const char* address : {"127.0.0.1", "10.77.0.1"}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(20005);
        a.sin_addr.s_addr = Ipv4(address);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        EXPECT_EQ(connected, std::string(address) == "127.0.0.1") << address;
    }
}

}  // namespace
}  // namespace driver_test
