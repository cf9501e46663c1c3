#pragma once
// The controller loaded with its USB family, one bus connected to a scripted server, and on it device 1
// standing for a local device at USB address 50: tests hand the controller transfer commands, read the
// transfer messages the server gets, and answer them byte by byte.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "iokit/usb_controller.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/ref.h"
#include "kudsquillon/tcp_bus.h"
#include "protocol/bus.h"
#include "test_support/hex.h"

namespace driver_test {

inline constexpr int kTestDevNO = 1;
inline constexpr USBDeviceAddress kTestAddress = 50;

// Configuration descriptors of the test devices.
std::vector<std::uint8_t> DiskConfiguration();   // one interface: bulk 0x81, bulk 0x02, interrupt 0x83
std::vector<std::uint8_t> AudioConfiguration();  // audio control + streaming, isochronous OUT 0x04 at 44100
std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t vendor = 0x1234, std::uint16_t product = 0x5678);

// A completion's calls, as the family would see them.
struct CompletionLog {
    struct Call {
        IOReturn status;
        UInt32 remaining;
    };
    std::vector<Call> Calls() const;
    int Count() const { return count.load(); }
    IOUSBCompletion Completion();

    mutable std::mutex mu;
    std::vector<Call> calls;
    std::atomic<int> count{0};
};

// A transfer command with its own memory (and guard bytes after the described part).
struct TestCommand {
    iokit::OSRef<IOUSBCommand> command;
    std::vector<std::uint8_t> memory;  // bufferLength + 64 guard bytes of 0xEE
    iokit::OSRef<IOMemoryDescriptor> buffer;
    IOUSBDevRequest request{};
    CompletionLog log;

    IOUSBCommand* get() const { return command.get(); }
    std::vector<std::uint8_t> Data(std::size_t n) const {
        return {memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    bool GuardIntact(std::size_t bufferLength) const;
};

class TransferTest : public ControllerTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the controller, connects the bus and has the server attach device 1 with `config`.
    void Start(const std::vector<std::uint8_t>& config,
               const std::vector<std::uint8_t>& deviceDescriptor = DeviceDescriptor(),
               std::string_view product = "Widget");

    // Connects one more server at `serverAddress` whose device 1 stands at `usbAddress`.
    void Connect(const char* serverAddress, const std::vector<std::uint8_t>& config,
                 const std::vector<std::uint8_t>& deviceDescriptor, std::string_view product,
                 USBDeviceAddress usbAddress, std::unique_ptr<TestBusServer>& server,
                 kudsquillon::Ref<TcpBus>& bus);

    qn_uds_lanvio_controller& Controller();
    kudsquillon::Ref<USBDevice> Device();

    std::shared_ptr<TestCommand> Bulk(int endpoint, UInt8 direction, std::size_t reqCount,
                                      std::size_t bufferLength, UInt32 completionTimeoutMs = 0);
    std::shared_ptr<TestCommand> Interrupt(int endpoint, std::size_t bufferLength);
    // A control command as the family sends it, its stage flags set for setup, data (when wLength) and
    // status.
    std::shared_ptr<TestCommand> Control(UInt8 bmRequestType, UInt8 bRequest, UInt16 wValue, UInt16 wIndex,
                                         std::size_t bufferLength);
    // Runs the three stage calls of a control command.
    void SubmitControl(TestCommand& c);

    // What the server got, exactly `n` bytes (fewer when they did not come).
    std::vector<std::uint8_t> Wire(std::size_t n, int timeoutMs = 5000);
    // The server's completion of a transfer of device 1.
    void Answer(std::uint8_t flags, std::int16_t status, std::uint32_t length,
                std::vector<std::uint8_t> data = {});
    void AnswerIn(int endpoint, std::vector<std::uint8_t> data, std::int16_t status = 0);
    void AnswerOut(int endpoint, std::uint32_t written, std::int16_t status = 0);

    std::unique_ptr<TestBusServer> server_;
    kudsquillon::Ref<TcpBus> bus_;

  private:
    // Every command made, kept until the driver has ended: a command still queued when a test ends is
    // completed (aborted) when its bus goes.
    std::shared_ptr<TestCommand> Keep(std::shared_ptr<TestCommand> c);
    std::vector<std::shared_ptr<TestCommand>> commands_;
};

// Wire bytes written any way, as test_support::Hex prints them.
inline std::string WireHex(const char* hex) {
    return test_support::Hex(test_support::FromHex(hex));
}

}  // namespace driver_test
