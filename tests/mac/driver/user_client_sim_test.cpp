// A client program's view of the driver against a simulated device server in the network sandbox: through
// the kernel host's local socket and the client calls the Mac utility makes, it reads the version, hands over
// its host name, sees the server in the bus list, builds its bus, lists and claims a device, and aborts.

#include <unistd.h>

#include <thread>

#include "iokit/IOKitLib.h"
#include "iokit/user_client_server.h"
#include "kudsquillon/tcp_bus.h"
#include "protocol/lanvio_user_client.h"
#include "sim/bus_server.h"
#include "sim/simulator.h"
#include "sim_servers_fixture.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

class UserClientSimTest : public SimServersTest {
  protected:
    void SetUp() override {
        SimServersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        char tmpl[] = "/tmp/uc-sim-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ::setenv(iokit::kUserClientSocketVariable, (base_ + "/host/uc.sock").c_str(), 1);
    }
    void TearDown() override {
        if (!test_support::InNetworkSandbox()) {
            return;
        }
        if (connect_ != 0) {
            IOServiceClose(connect_);
        }
        if (server_) {
            server_->Stop();
        }
        SimServersTest::TearDown();
        ::unsetenv(iokit::kUserClientSocketVariable);
        ::rmdir((base_ + "/host").c_str());
        ::rmdir(base_.c_str());
    }

    void Serve() {
        const std::string config =
            "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nname = SIM-ALPHA\n"
            "bus_key_file = " +
            keys_->path() +
            "\n[device printer]\nserver = alpha\nnumber = 1\nvid = 7a11\npid = 0001\nclass = 7\n"
            "manufacturer = Simulated Printers\nproduct = Line Printer 1\nserial = P-0001\n";
        StartServers(config, "uc.conf");
    }

    // The kernel host's side: the driver loaded and its user clients on the local socket.
    void LoadHost() {
        Load();
        server_ = std::make_unique<iokit::UserClientServer>(iokit::UserClientServerOptions());
        std::string problem;
        ASSERT_TRUE(server_->Start(problem)) << problem;
    }

    // What the Mac utility does first: find the controller by its class and open a connection.
    void OpenDriver() {
        mach_port_t master = MACH_PORT_NULL;
        ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
        const io_service_t service =
            IOServiceGetMatchingService(master, IOServiceMatching("qn_uds_lanvio_controller"));
        ASSERT_NE(service, 0u);
        ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect_), kIOReturnSuccess);
        IOObjectRelease(service);
    }

    // A scalar-in/structure-out selector with one or no scalar.
    kern_return_t StructOut(std::uint32_t selector, std::vector<std::uint8_t>& out, int scalars = 0,
                            std::uint32_t scalar = 0) {
        out.assign(2048, 0);
        IOByteCount size = out.size();
        const kern_return_t kr =
            scalars == 0 ? IOConnectMethodScalarIStructureO(connect_, selector, 0, &size, out.data())
                         : IOConnectMethodScalarIStructureO(connect_, selector, 1, &size,
                                                            static_cast<int>(scalar), out.data());
        out.resize(size);
        return kr;
    }

    // Reads events until one of `op` comes (at most `reads` of them; idle ticks come every second).
    bool EventOf(std::int32_t op, int reads = 30) {
        std::vector<std::uint8_t> out;
        for (int i = 0; i < reads; ++i) {
            if (StructOut(protocol::IoLanvioCmdGetEvent, out) != kIOReturnSuccess) {
                return false;
            }
            const auto e = protocol::DecodeEventInformation(out);
            if (e && e->op == op) {
                return true;
            }
        }
        return false;
    }

    std::string base_;
    std::unique_ptr<iokit::UserClientServer> server_;
    io_connect_t connect_ = 0;
};

TEST_F(UserClientSimTest, AClientListsTheServerAndClaimsItsDevice) {
    Serve();
    LoadHost();
    OpenDriver();
    std::vector<std::uint8_t> out;
    ASSERT_EQ(StructOut(protocol::IoLanvioCmdGetVersion, out), kIOReturnSuccess);
    EXPECT_EQ(Hex(out), Hex(FromHex("01 00 00 00 3F 00 00 00")));

    std::vector<std::uint8_t> name(2048, 0);
    const std::string host = "mac-e2e.example";
    std::copy(host.begin(), host.end(), name.begin());
    std::vector<std::uint8_t> nothing(2048);
    IOByteCount nothingSize = nothing.size();
    ASSERT_EQ(IOConnectMethodStructureIStructureO(connect_, protocol::IoLanvioCmdSetHostname, 2048,
                                                  &nothingSize, name.data(), nothing.data()),
              kIOReturnSuccess);
    EXPECT_EQ(nothingSize, 0u);

    std::string error;
    ASSERT_TRUE(sim_->Announce("alpha", 173, error)) << error;
    ASSERT_TRUE(EventOf(protocol::LANVIO_EVENT_UPDATE_BUS_LIST));
    ASSERT_EQ(StructOut(protocol::IoLanvioCmdGetBusList, out), kIOReturnSuccess);
    const std::vector<protocol::IoBusRecord> buses = protocol::DecodeBusListInformation(out);
    ASSERT_EQ(buses.size(), 1u);
    EXPECT_EQ(buses[0].ipv4, Ipv4("10.77.0.10"));
    EXPECT_EQ(buses[0].location, 1u);
    EXPECT_EQ(protocol::TextOf(buses[0].name), "SIM-ALPHA");
    EXPECT_EQ(Hex(buses[0].mac), Hex(FromHex("02 5A 00 77 00 10")));

    const int ip = static_cast<int>(Ipv4("10.77.0.10"));
    ASSERT_EQ(IOConnectMethodScalarIScalarO(connect_, protocol::IoLanvioCmdBuildBus, 1, 0, ip),
              kIOReturnSuccess);
    EXPECT_EQ(sim_->Bus().Connections("alpha").at(0).hostName, "mac-e2e");
    std::vector<protocol::IoDeviceRecord> devices;
    ASSERT_TRUE(WaitUntil([&] {
        return StructOut(protocol::IoLanvioCmdGetDeviceList, out, 1, static_cast<std::uint32_t>(ip)) ==
                   kIOReturnSuccess &&
               !(devices = protocol::DecodeDeviceListInformation(out)).empty();
    }));
    EXPECT_EQ(devices[0].devNO, 1);
    EXPECT_EQ(devices[0].vendorId, 0x7A11);
    EXPECT_EQ(protocol::WithoutNul(devices[0].manufacturer), "Simulated Printers");
    EXPECT_TRUE(devices[0].claimer.empty());

    EXPECT_EQ(IOConnectMethodScalarIScalarO(connect_, protocol::IoLanvioCmdClaimDevice, 2, 0, ip, 1),
              kIOReturnSuccess);
    EXPECT_NE(sim_->Bus().Devices("alpha").at(0).holder, 0u);
    ASSERT_TRUE(WaitUntil([&] {
        return StructOut(protocol::IoLanvioCmdGetDeviceList, out, 1, static_cast<std::uint32_t>(ip)) ==
                   kIOReturnSuccess &&
               protocol::WithoutNul(protocol::DecodeDeviceListInformation(out).at(0).claimer) == "mac-e2e";
    }));
    // A claim of what this host holds asks the server nothing and answers at once.
    EXPECT_EQ(IOConnectMethodScalarIScalarO(connect_, protocol::IoLanvioCmdClaimDevice, 2, 0, ip, 1),
              kIOReturnSuccess);

    // The client's end: the abort wakes its event reader with -1 and disconnects the bus.
    ASSERT_EQ(IOConnectMethodScalarIScalarO(connect_, protocol::IoLanvioCmdAbortIo, 0, 0), kIOReturnSuccess);
    EXPECT_EQ(StructOut(protocol::IoLanvioCmdGetEvent, out), -1);
    EXPECT_TRUE(
        WaitUntil([] { return kudsquillon::BusCount() == 0 || !getAndIncRefBusByIP(Ipv4("10.77.0.10")); }));
    EXPECT_EQ(IOServiceClose(connect_), kIOReturnSuccess);
    connect_ = 0;
    EXPECT_TRUE(WaitUntil([&] { return server_->OpenClients() == 0; }));
}

}  // namespace
}  // namespace driver_test
