// A device that this computer claims becomes a system USB device through the USB family stand-in: enumerated
// at a new address (its descriptors answered from the record, its strings and configuration by the server),
// attached below the root hub with its port number, registered once however often the server says so, and
// taken away again when it is released.

#include <thread>

#include "iokit/usb_controller.h"
#include "runtime/trace.h"
#include "test_support/hex.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;

// Answers the control requests of device 1 the way a device would: strings, and done for SET_CONFIGURATION.
class Responder {
  public:
    explicit Responder(TestBusServer& server) : server_(server), thread_([this] { Run(); }) {}
    ~Responder() {
        stop_.store(true);
        thread_.join();
    }
    int Requests() const { return requests_.load(); }

  private:
    void Run() {
        while (!stop_.load()) {
            const std::vector<std::uint8_t> head = server_.Read(2, 50);
            if (head.size() < 2) {
                continue;
            }
            requests_.fetch_add(1);
            if (head[1] == 0x40) {  // control IN: setup and length follow
                const std::vector<std::uint8_t> rest = server_.Read(10, 2000);
                if (rest.size() < 10) {
                    return;
                }
                const std::uint8_t index = rest[2];
                std::vector<std::uint8_t> answer =
                    index == 0 ? FromHex("04 03 09 04") : FromHex("0A 03 54 00 65 00 73 00 74 00");
                const std::size_t wanted = rest[8] | (rest[9] << 8);
                answer.resize(std::min(answer.size(), wanted));
                Send(0x90, answer);
            } else if (head[1] == 0x30) {  // SET_CONFIGURATION
                server_.Read(2, 2000);
                Send(0x20, {});
            } else {
                return;  // nothing else is expected
            }
        }
    }
    void Send(std::uint8_t flags, const std::vector<std::uint8_t>& data) {
        protocol::UrbCompletion c;
        c.devNO = kTestDevNO;
        c.flags = flags;
        c.data = data;
        std::vector<std::uint8_t> out;
        if (protocol::EncodeServerMessage(protocol::ServerBusMessage{c}, out) ==
            protocol::BusDecodeStatus::Ok) {
            server_.Send(out);
        }
    }

    TestBusServer& server_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class DeviceRegistrationTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        Start(DiskConfiguration());
        // Start leaves the device standing for a local one; here the claim answer does that for real.
        Device()->update([](UsbDeviceState& s) {
            s.detached = true;
            s.registered = false;
        });
        Device()->usbAddress.store(0);
    }
};

TEST_F(DeviceRegistrationTest, AClaimedDeviceIsEnumeratedAndRegisteredOnceWithItsPort) {
    runtime::TraceCapture trace;
    Responder responder(*server_);
    const std::uint8_t port = Device()->state().portNumber;
    ASSERT_GE(port, 1);
    ASSERT_TRUE(server_->Send(FromHex("06 01 01")));  // claimed
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("tcpBus:regDeviceToKernel thread end"); }, 10000));
    const kudsquillon::Ref<USBDevice> d = Device();
    ASSERT_TRUE(d->state().registered);
    ASSERT_NE(d->systemDevice, nullptr);
    EXPECT_NE(d->usbAddress.load(), 0);
    EXPECT_EQ(d->systemDevice->GetAddress(), d->usbAddress.load());
    EXPECT_EQ(d->systemDevice->getPropertyNumber("PortNum"), port);
    EXPECT_EQ(d->systemDevice->getParentEntry(gIOUSBPlane), Controller().GetRootHubDevice());
    EXPECT_EQ(d->systemDevice->GetHubParent(), Controller().GetRootHubDriver());
    EXPECT_TRUE(d->systemDevice->isRegistered());
    EXPECT_EQ(d->systemDevice->GetVendorID(), 0x1234);
    EXPECT_GT(responder.Requests(), 0) << "strings and the configuration come from the server";

    // The server says it again (a master notice after the claim): nothing is registered twice.
    IOUSBDevice* first = d->systemDevice;
    ASSERT_TRUE(server_->Send(FromHex("16 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("registered already"); }));
    EXPECT_EQ(d->systemDevice, first);

    // Released: the system device goes, the record stays.
    ASSERT_TRUE(server_->Send(FromHex("07 01")));
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("deRegOsUsbDevice: finish"); }));
    EXPECT_EQ(d->systemDevice, nullptr);
    EXPECT_FALSE(d->state().registered);
    EXPECT_TRUE(d->state().detached);
    EXPECT_TRUE(Device());
}

TEST_F(DeviceRegistrationTest, AReplacedRecordGivesItsPortBack) {
    const kudsquillon::Ref<USBDevice> first = Device();
    const std::uint8_t port = first->state().portNumber;
    ASSERT_GE(port, 1);
    // Attached, as a claimed device is: the set-up left it detached, and so its detach below would not show.
    first->setDetached(false);
    // The server attaches device 1 once more: the new record takes a port, the old one goes with its own.
    protocol::BusDeviceAttached attach;
    attach.devNO = kTestDevNO;
    const std::vector<std::uint8_t> descriptor = DeviceDescriptor();
    std::copy_n(descriptor.begin(), 18, attach.deviceDescriptor.begin());
    const std::vector<std::uint8_t> configuration = DiskConfiguration();  // the message refers to it
    attach.configuration = configuration;
    protocol::BusWireOptions v5;
    v5.version5 = true;
    std::vector<std::uint8_t> out;
    ASSERT_EQ(protocol::EncodeServerMessage(protocol::ServerBusMessage{attach}, out, v5),
              protocol::BusDecodeStatus::Ok);
    ASSERT_TRUE(server_->Send(out));
    ASSERT_TRUE(WaitUntil([&] { return Device() && Device().get() != first.get(); }));
    const std::uint8_t second = Device()->state().portNumber;
    EXPECT_NE(second, port);
    EXPECT_GE(second, 1);
    // The old record gives its port back and is then detached, just after the new one took its slot.
    ASSERT_TRUE(WaitUntil([&] { return first->detached(); }));
    EXPECT_EQ(Controller().allocPortNumber(), port);
    Controller().freePortNumber(port);
}

TEST_F(DeviceRegistrationTest, ABusThatEndsGivesItsDevicesPortsBack) {
    const std::uint8_t port = Device()->state().portNumber;
    ASSERT_GE(port, 1);
    const std::uint32_t ipv4 = bus_->ipv4();
    bus_.reset();
    server_->CloseOpen();  // the connection drops: the reader ends and with it the bus
    ASSERT_TRUE(WaitUntil([&] { return !getAndIncRefBusByIP(ipv4); }, 10000));
    // The last reference of the bus may still be on its way out: the port comes back with it.
    EXPECT_TRUE(WaitUntil([&] {
        const std::uint8_t lowest = Controller().allocPortNumber();
        Controller().freePortNumber(lowest);
        return lowest == port;
    }));
}

TEST_F(DeviceRegistrationTest, ARemovedDeviceFreesItsPortForTheNext) {
    const kudsquillon::Ref<USBDevice> removed = Device();
    const std::uint8_t port = removed->state().portNumber;
    ASSERT_TRUE(server_->Send(FromHex("03 01")));
    // Out of its slot first, then its port given back, then detached.
    ASSERT_TRUE(WaitUntil([&] { return !Device() && removed->detached(); }));
    EXPECT_EQ(Controller().allocPortNumber(), port);
    Controller().freePortNumber(port);
}

}  // namespace
}  // namespace driver_test
