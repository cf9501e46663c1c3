// A client program's view of the driver against a simulated device server in the network sandbox: through
// the kernel host's local socket and the client calls the Mac utility makes, it reads the version, hands over
// its host name, sees the server in the bus list, builds its bus, lists and claims a device, and aborts.

#include <unistd.h>

#include <thread>

#include "iokit/IOKitLib.h"
#include "iokit/printer_port.h"
#include "iokit/usb_client.h"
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
            "subclass = 1\nprotocol = 2\nmanufacturer = Simulated Printers\nproduct = Line Printer 1\n"
            "serial = P-0001\nfunction = printer\n";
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

    // Builds alpha's bus and claims its printer through the client calls, and waits until the printer is
    // registered with the system (a client can open it).
    // Hands the driver this host's name as the utility does; answers the size of what came back.
    IOByteCount SetHostName(const std::string& host) {
        std::vector<std::uint8_t> name(2048, 0);
        std::copy(host.begin(), host.end(), name.begin());
        std::vector<std::uint8_t> nothing(2048);
        IOByteCount nothingSize = nothing.size();
        EXPECT_EQ(IOConnectMethodStructureIStructureO(connect_, protocol::IoLanvioCmdSetHostname, 2048,
                                                      &nothingSize, name.data(), nothing.data()),
                  kIOReturnSuccess);
        return nothingSize;
    }

    void ClaimPrinter() {
        SetHostName("mac-print");
        std::string error;
        ASSERT_TRUE(sim_->Announce("alpha", 173, error)) << error;
        ASSERT_TRUE(EventOf(protocol::LANVIO_EVENT_UPDATE_BUS_LIST));
        const int ip = static_cast<int>(Ipv4("10.77.0.10"));
        ASSERT_EQ(IOConnectMethodScalarIScalarO(connect_, protocol::IoLanvioCmdBuildBus, 1, 0, ip),
                  kIOReturnSuccess);
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(WaitUntil([&] {
            return StructOut(protocol::IoLanvioCmdGetDeviceList, out, 1, static_cast<std::uint32_t>(ip)) ==
                       kIOReturnSuccess &&
                   !protocol::DecodeDeviceListInformation(out).empty();
        }));
        ASSERT_EQ(IOConnectMethodScalarIScalarO(connect_, protocol::IoLanvioCmdClaimDevice, 2, 0, ip, 1),
                  kIOReturnSuccess);
        const kudsquillon::Ref<TcpBus> bus = getAndIncRefBusByIP(Ipv4("10.77.0.10"));
        ASSERT_TRUE(bus);
        const kudsquillon::Ref<USBDevice> device = bus->getAndIncRefUsbDeviceByNo(1);
        ASSERT_TRUE(device);
        ASSERT_TRUE(
            WaitUntil([&] { return device->state().registered && device->systemDevice != nullptr; }, 10000));
        IOUSBDevice* system = device->systemDevice;
        // Class drivers match it once it is registered, which comes after its pipes are made.
        ASSERT_TRUE(WaitUntil([&] {
            const std::optional<UInt8> printerOut =
                iokit::PrinterOutEndpoint(system->GetFullConfigurationDescriptor(0));
            outEndpoint_ = printerOut.value_or(0);
            return printerOut && system->FindPipe(*printerOut, kUSBOut) != nullptr && system->isRegistered();
        })) << "the printer was not registered with its pipes";
    }
    std::vector<std::uint8_t> Printed() {
        const auto state = sim_->Bus().UsbState("alpha", "printer");
        return state ? state->printed : std::vector<std::uint8_t>{};
    }
    // The sizes of the bulk OUT messages the server received from `from` on.
    std::vector<std::uint32_t> BulkOutSizes(std::uint64_t from) {
        std::vector<std::uint32_t> sizes;
        for (const sim::JournalEntry& e :
             sim_->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived, "alpha"), from)) {
            if (e.bytes.size() >= 6 && e.bytes[0] == 0x81 && (e.bytes[1] & 0xF0) == 0x20) {
                sizes.push_back(static_cast<std::uint32_t>(e.bytes[2] | e.bytes[3] << 8 | e.bytes[4] << 16 |
                                                           e.bytes[5] << 24));
            }
        }
        return sizes;
    }

    std::string base_;
    std::unique_ptr<iokit::UserClientServer> server_;
    UInt8 outEndpoint_ = 0;
    io_connect_t connect_ = 0;
};

TEST_F(UserClientSimTest, AClientListsTheServerAndClaimsItsDevice) {
    Serve();
    LoadHost();
    OpenDriver();
    std::vector<std::uint8_t> out;
    ASSERT_EQ(StructOut(protocol::IoLanvioCmdGetVersion, out), kIOReturnSuccess);
    EXPECT_EQ(Hex(out), Hex(FromHex("01 00 00 00 3F 00 00 00")));

    EXPECT_EQ(SetHostName("mac-e2e.example"), 0u);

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

// A print job goes to the printer as the print system's back end hands it over: through the host's local
// socket on one connection, in chunks that reach the server as whole bus pieces (one bulk OUT message per
// piece), every byte in order.
TEST_F(UserClientSimTest, APrintJobReachesThePrinterInWholeBusPieces) {
    Serve();
    LoadHost();
    OpenDriver();
    ASSERT_NO_FATAL_FAILURE(ClaimPrinter());
    std::vector<std::uint8_t> job(1024 * 1024 + 1000);
    for (std::size_t i = 0; i < job.size(); ++i) {
        job[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    const std::uint64_t from = sim_->GetJournal().NextSeq();
    std::size_t taken = 0;
    ASSERT_EQ(iokit::WriteToUsbPrinter(0x7A11, 0x0001, "P-0001", job, taken), kIOReturnSuccess);
    EXPECT_EQ(taken, job.size());
    EXPECT_TRUE(Printed() == job) << Printed().size() << " bytes printed of " << job.size();
    const std::vector<std::uint32_t> sizes = BulkOutSizes(from);
    ASSERT_EQ(sizes.size(), 9u) << "not in pieces of the bus's piece size";
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
        EXPECT_EQ(sizes[i], 131072u) << "piece " << i;
    }
    EXPECT_EQ(sizes.back(), 1000u);
    // The job is done: the printer is free for whoever writes to it next, at once, as after a printer
    // driver's close.
    EXPECT_TRUE(iokit::UsbClient::Open(iokit::UsbMatch{0x7A11, 0x0001, {}}))
        << "the host still holds the printer";
}

// Small jobs one after another, each a single transfer of one short piece: the server answers such a piece
// at once, often before its sender is back from the send, and the transfer's memory goes back to the host
// only after that (the sanitizer build sees a completion that comes too early). Each job finds the printer
// free, as the print system's next job does, and every job prints whole and in order.
TEST_F(UserClientSimTest, SmallJobsOneAfterAnotherEachPrintWhole) {
    Serve();
    LoadHost();
    OpenDriver();
    ASSERT_NO_FATAL_FAILURE(ClaimPrinter());
    std::vector<std::uint8_t> all;
    for (int n = 0; n < 48; ++n) {
        std::vector<std::uint8_t> job(4000 + static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < job.size(); ++i) {
            job[i] = static_cast<std::uint8_t>(i * 3 + static_cast<std::size_t>(n));
        }
        std::size_t taken = 0;
        ASSERT_EQ(iokit::WriteToUsbPrinter(0x7A11, 0x0001, "P-0001", job, taken), kIOReturnSuccess)
            << "job " << n;
        ASSERT_EQ(taken, job.size()) << "job " << n;
        all.insert(all.end(), job.begin(), job.end());
    }
    EXPECT_TRUE(Printed() == all) << Printed().size() << " bytes printed of " << all.size();
}

// A chunk the printer takes only in part ends the job there, although the next chunk was on its way already:
// nothing after the gap reaches the paper.
TEST_F(UserClientSimTest, APrintJobStopsAtAChunkThePrinterTookInPart) {
    Serve();
    LoadHost();
    OpenDriver();
    ASSERT_NO_FATAL_FAILURE(ClaimPrinter());
    // The first piece goes whole (a short write of all of it), the second is cut to 1000 bytes.
    sim::BusFaults faults;
    std::string error;
    const std::string endpoint = std::to_string(outEndpoint_);
    ASSERT_TRUE(sim::ApplyBusFault("urb-short 1 " + endpoint + " 131072", faults, error)) << error;
    ASSERT_TRUE(sim::ApplyBusFault("urb-short 1 " + endpoint + " 1000", faults, error)) << error;
    ASSERT_TRUE(sim_->Bus().SetFaults("alpha", faults, error)) << error;
    std::vector<std::uint8_t> job(4 * 131072, 0x42);
    for (std::size_t i = 0; i < job.size(); ++i) {
        job[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    std::size_t taken = 0;
    EXPECT_EQ(iokit::WriteToUsbPrinter(0x7A11, 0x0001, "P-0001", job, taken), kIOReturnUnderrun);
    EXPECT_EQ(taken, 131072u + 1000u);
    const std::vector<std::uint8_t> printed = Printed();
    EXPECT_EQ(printed.size(), 131072u + 1000u);
    EXPECT_TRUE(std::equal(printed.begin(), printed.end(), job.begin()));
}

}  // namespace
}  // namespace driver_test
