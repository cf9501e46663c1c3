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
#include "runtime/trace.h"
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

    // Alpha alone, with a printer that answers its enumeration, and its web page on `webPort` (0: none).
    void ServeWithWebPort(const std::string& webPort) {
        StartServers("[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nweb_port = " + webPort +
                         "\nbus_key_file = " + keys_->path() +
                         "\n[device printer]\nserver = alpha\nnumber = 1\nvid = 7a11\npid = 0001\n"
                         "class = 7\nfunction = printer\n",
                     "web.conf");
    }

    // Alpha's bus built and its printer claimed, once the printer stands here as a system device and its
    // registration is over (the clock moving while the family enumerates it).
    Ref<USBDevice> HeldPrinter(const runtime::TraceCapture& trace) {
        Ref<TcpBus> bus;
        AnnounceBuildAndClaim("alpha", "10.77.0.10", 1, bus);
        if (!bus) {
            return {};
        }
        Ref<USBDevice> device = bus->getAndIncRefUsbDeviceByNo(1);
        EXPECT_TRUE(AdvanceTo(
            Clock(), Clock().Now(),
            [&] {
                return device->state().registered && trace.Contains("tcpBus:regDeviceToKernel thread end");
            },
            100, 50));
        return device;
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

// The liveness check probes the server's web page (port 80) every 10 s on the clock. A server with a web page
// accepts the probe; a server without one refuses it, and has answered all the same: either keeps its
// connected bus and the device this computer holds round after round.
TEST_F(SimEndToEndTest, AServerWithOrWithoutAWebPageKeepsItsBusAndDeviceRoundAfterRound) {
    Set("monitor_period_ms", "10000");
    Set("probe_port", "80");
    UseVirtualClock();
    for (const char* webPort : {"80", "0"}) {
        SCOPED_TRACE(std::string("web_port = ") + webPort);
        const bool page = std::string(webPort) != "0";
        ServeWithWebPort(webPort);
        Load();
        runtime::TraceCapture trace;
        const std::uint64_t made = Clock().Now();  // the bus's rounds count from here
        const Ref<USBDevice> device = HeldPrinter(trace);
        ASSERT_TRUE(device);
        const std::uint64_t serial = BusAt("10.77.0.10")->serial();
        const auto probes = [&] {
            if (!page) {
                return ConnectRefusals(trace);
            }
            return static_cast<int>(sim_->GetJournal()
                                        .Matching([](const sim::JournalEntry& e) {
                                            return e.kind == sim::EntryKind::WebVisit &&
                                                   e.detail == "connected and closed";
                                        })
                                        .size());
        };
        for (int round = 1; round <= 3; ++round) {
            ASSERT_TRUE(AdvanceTo(
                Clock(), made + 10000 * static_cast<std::uint64_t>(round), [&] { return probes() == round; },
                500, 18))
                << "round " << round;
        }
        {
            const Ref<TcpBus> now = BusAt("10.77.0.10");
            ASSERT_TRUE(now);
            EXPECT_EQ(now->serial(), serial);
            EXPECT_TRUE(now->connection());
        }
        EXPECT_TRUE(device->state().registered);
        EXPECT_FALSE(device->state().detached);
        EXPECT_EQ(sim_->Bus().Devices("alpha").at(0).holderName, "testpc");
        EXPECT_FALSE(trace.Contains("connect failed end"));
        // The bus's threads sleep on the clock: it moves on while they end.
        deleteAllBuses();
        EXPECT_TRUE(AdvanceTo(
            Clock(), Clock().Now(), [] { return kudsquillon::BusCount() == 0; }, 100, 50));
        Unload();
        sim_->Stop();
    }
}

// A server that went away answers no probe at all: its bus ends, and the device this computer held with it.
TEST_F(SimEndToEndTest, AServerThatVanishesLosesItsBusAndItsDevice) {
    Set("monitor_period_ms", "10000");
    Set("probe_port", "80");
    Set("connect_timeout_ms", "2000");
    UseVirtualClock();
    ServeWithWebPort("80");
    Load();
    runtime::TraceCapture trace;
    const std::uint64_t made = Clock().Now();
    const Ref<USBDevice> device = HeldPrinter(trace);
    ASSERT_TRUE(device);
    ASSERT_TRUE(AdvanceTo(
        Clock(), made + 10000,
        [&] {
            return sim_->GetJournal()
                       .Matching(
                           [](const sim::JournalEntry& e) { return e.kind == sim::EntryKind::WebVisit; })
                       .size() == 1;
        },
        500, 18));
    ASSERT_TRUE(BusAt("10.77.0.10"));
    // The server's link goes dead: nothing it had answers any more.
    ASSERT_TRUE(test_support::SetPeerLinkUp("p0", false));
    EXPECT_TRUE(AdvanceTo(
        Clock(), made + 20000, [&] { return !BusAt("10.77.0.10") && !device->state().registered; }, 500, 18));
    EXPECT_TRUE(trace.Contains("moniterServerStatusThread ip=0A004D0A connect failed end err:"));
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
