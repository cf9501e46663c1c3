// Bulk data through a simulated server's loopback device, in the network sandbox: the device is claimed,
// enumerated through the USB family stand-in, and what its OUT pipe is written is read back from its IN pipe
// byte for byte, in pieces larger and smaller than the bus's.

#include <thread>

#include "iokit/usb_controller.h"
#include "kudsquillon/tcp_bus.h"
#include "sim/bus_server.h"
#include "sim/simulator.h"
#include "sim_servers_fixture.h"
#include "test_support/sandbox.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

class TransferSimLoopbackTest : public SimServersTest {
  protected:
    void Serve() {
        const std::string config =
            "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nname = SIM-ALPHA\n"
            "bus_key_file = " +
            keys_->path() +
            "\n[device loop]\nserver = alpha\nnumber = 1\nvid = 7a11\npid = 0005\n"
            "manufacturer = Simulated\nproduct = Loopback\nserial = L-1\nfunction = loopback\n";
        StartServers(config, "loopback.conf");
    }
};

TEST_F(TransferSimLoopbackTest, BulkDataComesBackByteForByte) {
    Serve();
    Load();
    std::string error;
    ASSERT_TRUE(sim_->Announce("alpha", 173, error)) << error;
    // The bus exists only once the announcement has been seen, so wait for it before taking a
    // reference.
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(getAndIncRefBusByIP(Ipv4("10.77.0.10"))); }));
    const Ref<TcpBus> bus = getAndIncRefBusByIP(Ipv4("10.77.0.10"));
    ASSERT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus->getAndIncRefUsbDeviceByNo(1)); }));
    BusAnswer answer;
    ASSERT_EQ(bus->claimDeviceAndWait(1, answer), 0);
    const Ref<USBDevice> device = bus->getAndIncRefUsbDeviceByNo(1);
    // Claiming is not enough: the pipes are usable only after the device is registered and has its
    // system device.
    ASSERT_TRUE(
        WaitUntil([&] { return device->state().registered && device->systemDevice != nullptr; }, 10000));
    IOUSBDevice* system = device->systemDevice;
    // Both endpoint 1 pipes appear only after the family has configured the device.
    ASSERT_TRUE(
        WaitUntil([&] { return system->FindPipe(1, kUSBOut) != nullptr && system->FindPipe(1, kUSBIn); }));
    IOUSBPipe* out = system->FindPipe(1, kUSBOut);
    IOUSBPipe* in = system->FindPipe(1, kUSBIn);

    for (std::size_t size : {std::size_t{512}, std::size_t{300000}}) {
        std::vector<std::uint8_t> sent(size);
        for (std::size_t i = 0; i < size; ++i) {
            // i * 31 alone would repeat every 256 bytes; the i / 509 term shifts the pattern by
            // one every 509 bytes, so data landing a multiple of 256 bytes off still differs.
            sent[i] = static_cast<std::uint8_t>(i * 31 + i / 509);
        }
        iokit::OSRef<IOMemoryDescriptor> outBuffer(
            IOMemoryDescriptor::withAddress(sent.data(), size, kIODirectionOut));
        ASSERT_EQ(out->Write(outBuffer.get(), 0, 0, size), kIOReturnSuccess) << size;
        std::vector<std::uint8_t> back(size);
        iokit::OSRef<IOMemoryDescriptor> inBuffer(
            IOMemoryDescriptor::withAddress(back.data(), size, kIODirectionIn));
        IOByteCount got = 0;
        ASSERT_EQ(in->Read(inBuffer.get(), 0, 0, size, nullptr, &got), kIOReturnSuccess) << size;
        // A short read would leave the tail of back zeroed, so the count is checked as well as the
        // bytes.
        EXPECT_EQ(got, size);
        EXPECT_TRUE(back == sent) << "the loopback's data differs for " << size << " bytes";
    }
}

}  // namespace
}  // namespace driver_test
