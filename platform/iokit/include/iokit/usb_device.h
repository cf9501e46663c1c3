#pragma once
// Devices of the USB family: IOUSBDevice (one addressed device, its descriptors and its pipes), the root-hub
// device that answers its own requests through the controller's root-hub operations, and the hub driver
// AppleUSBHub that runs on the root-hub device.
//
// A device's provider in the service plane is its controller; in the USB plane it sits below its hub.
// Termination closes every pipe (the controller deletes the endpoints, which ends their transfers) and tells
// the client that opened the device.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iokit/IOService.h"
#include "iokit/usb_command.h"
#include "iokit/usb_types.h"

class IOUSBController;
class IOUSBDevice;
class AppleUSBHub;

// One endpoint of an opened device: transfers in the endpoint's direction, synchronous (no completion: the
// call waits and answers the status; *bytesTransferred gets the count moved) or asynchronous (the completion
// runs once, later).
class IOUSBPipe : public OSObject {
    OSDeclareDefaultStructors(IOUSBPipe);

  public:
    static IOUSBPipe* ToEndpoint(const IOUSBEndpointDescriptor& descriptor, IOUSBDevice* device);

    IOReturn Read(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                  IOByteCount reqCount, IOUSBCompletion* completion = nullptr,
                  IOByteCount* bytesRead = nullptr);
    IOReturn Write(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                   IOByteCount reqCount, IOUSBCompletion* completion = nullptr);
    // Isochronous: `numFrames` frames from `frameStart`; the completion runs once.
    IOReturn Read(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                  IOUSBLowLatencyIsocFrame* frameList, IOUSBIsocCompletion* completion,
                  UInt32 updateFrequency = 0);
    IOReturn Write(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                   IOUSBLowLatencyIsocFrame* frameList, IOUSBIsocCompletion* completion,
                   UInt32 updateFrequency = 0);
    IOReturn Abort();
    IOReturn ClearPipeStall(bool withDeviceRequest = true);
    void ClosePipe();

    const Endpoint& GetEndpoint() const { return endpoint_; }
    UInt8 GetType() const { return endpoint_.transferType; }
    UInt8 GetDirection() const { return endpoint_.direction; }
    UInt8 GetEndpointNumber() const { return endpoint_.number; }
    bool IsOpen() const;

  private:
    IOReturn Transfer(bool read, IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                      IOByteCount reqCount, IOUSBCompletion* completion, IOByteCount* bytes);
    IOReturn Isoc(bool read, IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                  IOUSBLowLatencyIsocFrame* frameList, IOUSBIsocCompletion* completion,
                  UInt32 updateFrequency);

    IOUSBDevice* device_ = nullptr;  // not held: the device closes its pipes before it ends
    Endpoint endpoint_;
    mutable std::mutex mu_;
    bool open_ = false;
};

class IOUSBDevice : public IOService {
    OSDeclareDefaultStructors(IOUSBDevice);

  public:
    static IOUSBDevice* NewDevice();

    // Records what the controller gave the device.
    virtual bool init(USBDeviceAddress deviceAddress, UInt32 powerAvailable, UInt8 speed,
                      UInt8 maxPacketSize);
    using IOService::init;
    // Reads the descriptors through pipe zero and publishes the device's properties.
    bool start(IOService* provider) override;
    bool willTerminate(IOService* provider, IOOptionBits options) override;

    // A control request to endpoint 0 (see IOUSBController::DeviceRequest).
    virtual IOReturn DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion = nullptr,
                                   UInt32 noDataTimeout = 0, UInt32 completionTimeout = 0);
    // GET_DESCRIPTOR of `type` and `index` into `buffer` (at most `length` bytes); *actual gets the count.
    IOReturn GetDescriptor(UInt8 type, UInt8 index, UInt16 languageId, UInt8* buffer, UInt16 length,
                           UInt32* actual);
    // SET_CONFIGURATION; also opens the pipes of that configuration's endpoints.
    IOReturn SetConfiguration(UInt8 configValue);
    UInt8 GetConfiguration() const;
    // The hub that resets this device's port.
    void SetHubParent(AppleUSBHub* hub);
    AppleUSBHub* GetHubParent() const;
    IOReturn ResetDevice();

    // The pipe of the endpoint of the current configuration (null when none, or after termination).
    IOUSBPipe* FindPipe(UInt8 endpointNumber, UInt8 direction) const;
    IOUSBPipe* GetPipeZero() const { return pipeZero_; }

    USBDeviceAddress GetAddress() const { return address_; }
    UInt8 GetSpeed() const { return speed_; }
    UInt8 GetMaxPacketSize() const { return maxPacketSize_; }
    UInt32 GetBusPowerAvailable() const { return powerAvailable_; }
    IOUSBController* GetBus() const;
    const IOUSBDeviceDescriptor& GetDeviceDescriptor() const { return deviceDescriptor_; }
    UInt16 GetVendorID() const { return deviceDescriptor_.idVendor; }
    UInt16 GetProductID() const { return deviceDescriptor_.idProduct; }
    // All bytes of configuration `index` as read at start (empty when none).
    std::vector<UInt8> GetFullConfigurationDescriptor(UInt8 index) const;

    // The one client that uses the device; told when the device is terminated.
    bool openForClient(const void* client, std::function<void()> onTerminated);
    void closeForClient(const void* client);

  protected:
    void free() override;
    IOReturn ReadDescriptors();
    void ClosePipes();

    USBDeviceAddress address_ = 0;
    UInt32 powerAvailable_ = 0;
    UInt8 speed_ = 0;
    UInt8 maxPacketSize_ = 8;
    IOUSBDeviceDescriptor deviceDescriptor_{};
    std::vector<std::vector<UInt8>> configurations_;
    IOUSBPipe* pipeZero_ = nullptr;  // a reference is held

  private:
    mutable std::mutex mu_;
    UInt8 currentConfiguration_ = 0;
    std::vector<IOUSBPipe*> pipes_;  // a reference is held on each
    AppleUSBHub* hub_ = nullptr;
    const void* client_ = nullptr;
    std::function<void()> onTerminated_;
};

// The root hub: its requests are answered by the controller's root-hub operations, never sent to a UIM
// transfer operation, except the status-change reads of its interrupt endpoint.
class IOUSBRootHubDevice : public IOUSBDevice {
    OSDeclareDefaultStructors(IOUSBRootHubDevice);

  public:
    static IOUSBRootHubDevice* NewRootHubDevice();
    IOReturn DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion = nullptr,
                           UInt32 noDataTimeout = 0, UInt32 completionTimeout = 0) override;

  private:
    IOReturn Answer(IOUSBDevRequest* request);
};

// The hub driver of the root hub: reads the hub descriptor, powers every port, keeps one status-change read
// of the hub's interrupt endpoint armed, and on each change reads the port's status and clears the change
// bits it saw. It resets a port when asked (ResetPort) or when a port shows a new connection. Its work runs
// on a kernel thread of its own, so completions never call back into the controller on the caller's stack.
class AppleUSBHub : public IOService {
    OSDeclareDefaultStructors(AppleUSBHub);

  public:
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    bool willTerminate(IOService* provider, IOOptionBits options) override;

    // SET_FEATURE(PORT_RESET) on `port`; answers the request's status.
    IOReturn ResetPort(UInt16 port);
    UInt8 NumberOfPorts() const;
    // What the driver has seen so far, for observers.
    struct PortRecord {
        IOUSBHubPortStatus lastStatus{};
        unsigned statusChanges = 0;  // status-change bits received for this port
        unsigned resetsCompleted = 0;
    };
    std::vector<PortRecord> Ports() const;
    // Status-change reads armed so far, and those completed.
    unsigned StatusReadsArmed() const;
    unsigned StatusReadsCompleted() const;
    IOUSBHubDescriptor HubDescriptor() const;
    // Waits in real time, at most `timeoutMs`, until `done` holds for what the driver has seen; `done` runs
    // under the driver's lock. True when it held.
    bool WaitUntil(const std::function<bool(const std::vector<PortRecord>& ports, unsigned readsArmed,
                                            unsigned readsCompleted)>& done,
                   unsigned timeoutMs) const;

  private:
    struct Shared;
    static void StatusChangeCompletion(void* target, void* parameter, IOReturn status, UInt32 remaining);
    static void Worker(void* parameter, wait_result_t);
    IOReturn PortRequest(UInt8 request, UInt16 feature, UInt16 port);
    bool ArmStatusRead();
    void HandleChange(UInt8 bitmap);
    void HandlePort(UInt16 port);
    void Shutdown();

    IOUSBRootHubDevice* device_ = nullptr;  // the provider
    std::shared_ptr<Shared> shared_;        // a pending status read keeps it alive past the driver
    thread_t worker_ = nullptr;
};
