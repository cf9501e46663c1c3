#pragma once
// A host controller for the USB family's tests: every UIM call is written to a journal, and the controller
// plays the devices itself. A device waits at address 0 until SET_ADDRESS moves it; it answers its
// descriptors, SET_CONFIGURATION and a vendor echo request, loops bulk OUT data back to bulk IN, hands out
// interrupt IN data that the test pushes, and completes isochronous frames in full. Its root hub has two
// ports whose words follow the port features, with pending status-change reads that a port reset or a
// connection completes.
//
// Completions run inline by default; with Defer() they wait until RunDeferred() runs them on a thread of its
// own (as a real controller completes on its interrupt thread).

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iokit/usb_controller.h"

namespace usb_test {

struct UimCall {
    std::string
        op;  // "control", "bulk", "interrupt", "isoch", "abort", "delete", "clear-stall", "ep-control" ...
    USBDeviceAddress address = 0;
    int endpoint = 0;
    int direction = 0;
    UInt8 stage = 0;     // control: the command's stage flags at the call
    bool final = false;  // control: the last call of its transaction
    UInt32 size = 0;
    std::vector<UInt8> setup;  // control: the request's 8 bytes
    USBDeviceAddress hub = 0;  // endpoint creation: the recorded hub and port
    int port = 0;
    int interval = 0;
};

struct FakeFunction {
    std::vector<UInt8> device;         // 18 bytes
    std::vector<UInt8> configuration;  // all of configuration 1
    std::map<UInt8, std::string> strings;
    bool stallSetAddress = false;
};

// A device with vendor 0x1111, product 0x2222, strings 1 and 2, one configuration (value 1) with bulk
// endpoints 0x02 OUT and 0x81 IN (512 bytes), interrupt 0x83 IN (8 bytes, interval 4) and isochronous
// 0x04 OUT and 0x85 IN (192 bytes, interval 1).
FakeFunction StandardFunction();

class FakeUsbController : public IOUSBControllerV2 {
    OSDeclareDefaultStructors(FakeUsbController);

  public:
    // Ready for tests: init, attached to a provider of its own, started (root hub and hub driver), and the
    // hub driver's first status-change read armed.
    static FakeUsbController* Started();
    // Stops, detaches and releases.
    static void Finish(FakeUsbController* controller);

    void AddFunction(FakeFunction function);  // at address 0
    void Defer(bool defer) { defer_ = defer; }
    // Runs the deferred completions on another thread and waits until they have run; answers their number.
    int RunDeferred();
    // Control completions: complete the status stage once more (a faulty controller), or fail `stage`'s call.
    void CompleteStatusTwice(bool twice) { statusTwice_ = twice; }
    void FailStageCall(UInt8 stageFlag, IOReturn error) { failStage_ = stageFlag, failWith_ = error; }
    void StallRequests(UInt8 bRequest) { stallRequest_ = bRequest; }
    // The next bulk OUT keeps only its first `taken` bytes and ends with `status`, as a transfer that the
    // device's end cut short (a release, a stall) does.
    void CutNextBulkOut(UInt32 taken, IOReturn status) {
        std::lock_guard lock(mu_);
        cut_ = Cut{taken, status};
    }
    // The setup stage comes back during its own call, before the later stages are sent.
    void CompleteSetupAtOnce(bool early) { setupEarly_ = early; }
    // Interrupt IN data for the next (or the waiting) read of (address, endpoint).
    void PushInterruptData(USBDeviceAddress address, int endpoint, std::vector<UInt8> data);
    // A connection on a root-hub port: status and change bits set, a status-change read completed.
    void ConnectPort(UInt16 port);

    std::vector<UimCall> Calls() const;
    // The control requests seen on their final call, in order.
    std::vector<UimCall> ControlRequests() const;
    std::vector<UInt8> BulkOutData(USBDeviceAddress address) const;
    std::vector<IOUSBLowLatencyIsocFrame> LastIsocFrames() const;
    std::size_t PendingRootHubReads() const;
    IOUSBHubPortStatus PortWords(UInt16 port) const;
    USBDeviceAddress HubAddress() const;

    // UIM operations (the other overloads stay the family's).
    using IOUSBControllerV2::UIMCreateBulkEndpoint;
    using IOUSBControllerV2::UIMCreateBulkTransfer;
    using IOUSBControllerV2::UIMCreateControlEndpoint;
    using IOUSBControllerV2::UIMCreateControlTransfer;
    using IOUSBControllerV2::UIMCreateInterruptEndpoint;
    using IOUSBControllerV2::UIMCreateInterruptTransfer;
    using IOUSBControllerV2::UIMCreateIsochEndpoint;
    using IOUSBControllerV2::UIMCreateIsochTransfer;
    IOReturn UIMCreateControlEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt16 maxPacketSize,
                                      UInt8 speed, USBDeviceAddress highSpeedHub, int highSpeedPort) override;
    IOReturn UIMCreateBulkEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt8 direction, UInt8 speed,
                                   UInt16 maxPacketSize, USBDeviceAddress highSpeedHub,
                                   int highSpeedPort) override;
    IOReturn UIMCreateInterruptEndpoint(short functionAddress, short endpointNumber, UInt8 direction,
                                        short speed, UInt16 maxPacketSize, short pollingRate,
                                        USBDeviceAddress highSpeedHub, int highSpeedPort) override;
    IOReturn UIMCreateIsochEndpoint(short functionAddress, short endpointNumber, UInt32 maxPacketSize,
                                    UInt8 direction, USBDeviceAddress highSpeedHub, int highSpeedPort,
                                    UInt8 interval) override;
    IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber, IOUSBCommand* command,
                                      IOMemoryDescriptor* CBP, bool bufferRounding, UInt32 bufferSize,
                                      short direction) override;
    IOReturn UIMCreateBulkTransfer(IOUSBCommand* command) override;
    IOReturn UIMCreateInterruptTransfer(IOUSBCommand* command) override;
    IOReturn UIMCreateIsochTransfer(short functionAddress, short endpointNumber,
                                    IOUSBIsocCompletion completion, UInt8 direction, UInt64 frameStart,
                                    IOMemoryDescriptor* pBuffer, UInt32 frameCount,
                                    IOUSBLowLatencyIsocFrame* pFrames, UInt32 updateFrequency) override;
    IOReturn UIMAbortEndpoint(short functionNumber, short endpointNumber, short direction) override;
    IOReturn UIMDeleteEndpoint(short functionNumber, short endpointNumber, short direction) override;
    IOReturn UIMClearEndpointStall(short functionNumber, short endpointNumber, short direction) override;
    IOReturn GetRootHubDeviceDescriptor(IOUSBDeviceDescriptor* desc) override;
    IOReturn GetRootHubDescriptor(IOUSBHubDescriptor* desc) override;
    IOReturn GetRootHubConfDescriptor(OSData* desc) override;
    IOReturn GetRootHubStringDescriptor(UInt8 index, OSData* desc) override;
    IOReturn GetRootHubStatus(IOUSBHubStatus* status) override;
    IOReturn GetRootHubPortStatus(IOUSBHubPortStatus* status, UInt16 port) override;
    IOReturn SetRootHubPortFeature(UInt16 wValue, UInt16 port) override;
    IOReturn ClearRootHubPortFeature(UInt16 wValue, UInt16 port) override;
    IOReturn SetHubAddress(UInt16 wValue) override;
    UInt64 GetFrameNumber() override { return 1000; }

  private:
    struct Function {
        FakeFunction function;
        USBDeviceAddress address = 0;
        std::vector<UInt8> bulkStore;
        std::map<int, std::deque<std::vector<UInt8>>> interruptData;
    };
    void Record(UimCall call);
    void Finish(std::function<void()> completion);
    Function* FindFunction(USBDeviceAddress address);
    void AnswerControl(IOUSBCommand* command, USBDeviceAddress address);
    void TryInterrupt(USBDeviceAddress address, int endpoint);
    void TriggerRootHub(UInt16 port);
    void EndQueued(USBDeviceAddress address, int endpoint, int direction);

    mutable std::mutex mu_;
    std::vector<UimCall> calls_;
    std::vector<Function> functions_;
    std::vector<IOUSBCommand*> pendingBulkIn_;
    std::vector<IOUSBCommand*> pendingInterrupt_;
    std::vector<IOUSBCommand*> rootReads_;
    std::vector<std::function<void()>> deferred_;
    std::vector<IOUSBLowLatencyIsocFrame> lastFrames_;
    IOUSBHubPortStatus ports_[2] = {};
    USBDeviceAddress hubAddress_ = 0;
    struct Cut {
        UInt32 taken = 0;
        IOReturn status = kIOReturnSuccess;
    };
    std::optional<Cut> cut_;  // guarded by mu_
    bool defer_ = false;
    bool statusTwice_ = false;
    bool setupEarly_ = false;
    UInt8 failStage_ = 0;
    IOReturn failWith_ = kIOReturnSuccess;
    int stallRequest_ = -1;
};

// What the family's hub driver of a started controller looks like.
AppleUSBHub* HubDriver(FakeUsbController* controller);

}  // namespace usb_test
