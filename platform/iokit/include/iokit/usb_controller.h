#pragma once
// The USB family's host-controller classes. A controller driver derives from IOUSBControllerV2 and
// overrides the UIM operations; the family calls them to open endpoints and move transfers, and expects
// each transfer to end in exactly one call of its completion (for a control transfer, one call per stage
// that was sent). Include this header for the whole family: commands, completions, descriptors, devices.
//
// What the family does around the UIM operations:
// - start: a work loop with its command gate, the command pools, UIMInitialize, CreateRootHubDevice, the
//   root-hub device registered and the hub driver (AppleUSBHub) started on it; stop ends them in reverse. A
//   controller whose root-hub operations answer kIOReturnUnsupported runs without a root hub.
// - Control transfers (DeviceRequest) go out stage by stage: the setup stage, the data stage when wLength is
//   not 0, the status stage, one UIMCreateControlTransfer call each on the gate with the same command; its
//   stage flags say which were sent, and the last call is marked as the final transfer of the transaction.
//   The client's completion runs once, after every sent stage has come back.
// - MakeDevice takes a new address and sends SET_ADDRESS to address 0; CreateDevice opens the control pipe at
//   the new address, reads the device, configuration and string descriptors there and sets the first
//   configuration, then leaves registration in the planes to the caller.
// - Read and Write check their arguments, take a command from the pool and run the transfer on the gate;
//   a synchronous one waits on the gate (IOUSBSyncCompletion) for its completion.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "iokit/IOService.h"
#include "iokit/usb_command.h"
#include "iokit/usb_memory.h"
#include "iokit/usb_types.h"

enum USBDeviceSpeed : UInt8 {
    kUSBDeviceSpeedLow = 0,
    kUSBDeviceSpeedFull = 1,
    kUSBDeviceSpeedHigh = 2,
};

class IOUSBController;
class IOUSBDevice;
class IOUSBRootHubDevice;
class AppleUSBHub;

inline constexpr unsigned kUSBMaxBuses = 256;
inline constexpr unsigned kUSBCommandPoolSize = 20;

// The target of a synchronous completion: the UIM's completion of the command wakes whoever sleeps on `done`
// in the controller's gate, and leaves the status in the command.
struct IOUSBSyncCompletionTarget {
    IOUSBController* controller = nullptr;
    IOUSBCommand* command = nullptr;
    bool done = false;
};
// The completion action of synchronous transfers. `parameter`, when not null, points to a UInt32 that gets
// the remaining count. A null target only stores the count (the caller waits some other way).
void IOUSBSyncCompletion(void* target, void* parameter, IOReturn status, UInt32 bufferSizeRemaining);

class IOUSBController : public IOService {
    OSDeclareDefaultStructors(IOUSBController);

  public:
    bool init(OSDictionary* dictionary = nullptr) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;

    // --- UIM operations. The family's defaults answer kIOReturnUnsupported (older forms) or pass the command
    // forms on to the older forms, so that a controller overrides only what it implements.
    virtual IOReturn UIMInitialize(IOService* provider);
    virtual IOReturn UIMFinalize();
    virtual IOReturn UIMCreateControlEndpoint(UInt8 functionNumber, UInt8 endpointNumber,
                                              UInt16 maxPacketSize, UInt8 speed);
    virtual IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber,
                                              IOUSBCompletion completion, void* CBP, bool bufferRounding,
                                              UInt32 bufferSize, short direction);
    virtual IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber,
                                              IOUSBCompletion completion, IOMemoryDescriptor* CBP,
                                              bool bufferRounding, UInt32 bufferSize, short direction);
    virtual IOReturn UIMCreateBulkEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt8 direction,
                                           UInt8 speed, UInt8 maxPacketSize);
    virtual IOReturn UIMCreateBulkTransfer(short functionNumber, short endpointNumber,
                                           IOUSBCompletion completion, IOMemoryDescriptor* CBP,
                                           bool bufferRounding, UInt32 bufferSize, short direction);
    virtual IOReturn UIMCreateInterruptEndpoint(short functionAddress, short endpointNumber, UInt8 direction,
                                                short speed, UInt16 maxPacketSize, short pollingRate);
    virtual IOReturn UIMCreateInterruptTransfer(short functionNumber, short endpointNumber,
                                                IOUSBCompletion completion, IOMemoryDescriptor* CBP,
                                                bool bufferRounding, UInt32 bufferSize, short direction);
    virtual IOReturn UIMCreateIsochEndpoint(short functionAddress, short endpointNumber, UInt32 maxPacketSize,
                                            UInt8 direction);
    virtual IOReturn UIMCreateIsochTransfer(short functionAddress, short endpointNumber,
                                            IOUSBFullSpeedIsocCompletion completion, UInt8 direction,
                                            UInt64 frameStart, IOMemoryDescriptor* pBuffer, UInt32 frameCount,
                                            IOUSBIsocFrame* pFrames);
    virtual IOReturn UIMAbortEndpoint(short functionNumber, short endpointNumber, short direction);
    virtual IOReturn UIMDeleteEndpoint(short functionNumber, short endpointNumber, short direction);
    virtual IOReturn UIMClearEndpointStall(short functionNumber, short endpointNumber, short direction);
    virtual void UIMRootHubStatusChange();
    virtual IOReturn GetRootHubDeviceDescriptor(IOUSBDeviceDescriptor* desc);
    virtual IOReturn GetRootHubDescriptor(IOUSBHubDescriptor* desc);
    virtual IOReturn SetRootHubDescriptor(OSData* buffer);
    virtual IOReturn GetRootHubConfDescriptor(OSData* desc);
    virtual IOReturn GetRootHubStatus(IOUSBHubStatus* status);
    virtual IOReturn SetRootHubFeature(UInt16 wValue);
    virtual IOReturn ClearRootHubFeature(UInt16 wValue);
    virtual IOReturn GetRootHubPortStatus(IOUSBHubPortStatus* status, UInt16 port);
    virtual IOReturn SetRootHubPortFeature(UInt16 wValue, UInt16 port);
    virtual IOReturn ClearRootHubPortFeature(UInt16 wValue, UInt16 port);
    virtual IOReturn GetRootHubPortState(UInt8* state, UInt16 port);
    virtual IOReturn SetHubAddress(UInt16 wValue);
    virtual UInt32 GetBandwidthAvailable();
    virtual UInt64 GetFrameNumber();
    virtual UInt32 GetFrameNumber32();
    virtual void PollInterrupts(IOUSBCompletionAction safeAction = nullptr);
    virtual IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber,
                                              IOUSBCommand* command, void* CBP, bool bufferRounding,
                                              UInt32 bufferSize, short direction);
    virtual IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber,
                                              IOUSBCommand* command, IOMemoryDescriptor* CBP,
                                              bool bufferRounding, UInt32 bufferSize, short direction);
    virtual IOReturn UIMCreateBulkTransfer(IOUSBCommand* command);
    virtual IOReturn UIMCreateInterruptTransfer(IOUSBCommand* command);
    virtual void UIMRootHubStatusChange(bool abort);
    // Makes, addresses and initialises the root-hub device (the family's default uses the controller's
    // GetRootHubDeviceDescriptor, address from GetNewAddress, SetHubAddress, and CreateDevice).
    virtual IOReturn CreateRootHubDevice(IOService* provider, IOUSBRootHubDevice** rootHubDevice);
    virtual IOReturn Read(IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                          IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                          IOByteCount reqCount);
    virtual IOReturn Write(IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                           IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                           IOByteCount reqCount);
    virtual IOReturn GetRootHubStringDescriptor(UInt8 index, OSData* desc);
    virtual IOReturn UIMCreateIsochTransfer(short functionAddress, short endpointNumber,
                                            IOUSBIsocCompletion completion, UInt8 direction,
                                            UInt64 frameStart, IOMemoryDescriptor* pBuffer, UInt32 frameCount,
                                            IOUSBLowLatencyIsocFrame* pFrames, UInt32 updateFrequency);
    virtual IOReturn CheckForDisjointDescriptor(IOUSBCommand* command, UInt16 maxPacketSize);
    // The family's default passes the command's fields on to the low-latency form.
    virtual IOReturn UIMCreateIsochTransfer(IOUSBIsocCommand* command);
    // Opens an endpoint of the device at `address` (on the gate); the family's default calls the UIM
    // endpoint creation of the endpoint's type.
    virtual IOReturn OpenPipe(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint);

    // --- Family services.
    // Calls `completion` (nothing when it has no action).
    virtual void Complete(IOUSBCompletion completion, IOReturn status, UInt32 actualByteCount = 0);
    virtual void Complete(IOUSBIsocCompletion completion, IOReturn status, IOUSBLowLatencyIsocFrame* pFrames);

    // A new device object and a new address, SET_ADDRESS sent to address 0 (the address on success; nullptr
    // and *address 0 when no address is free or the request failed).
    virtual IOUSBDevice* MakeDevice(USBDeviceAddress* address);
    virtual IOReturn CreateDevice(IOUSBDevice* device, USBDeviceAddress deviceAddress, UInt8 maxPacketSize,
                                  UInt8 speed, UInt32 powerAvailable);
    // The lowest free address from 1 to 127, marked in use; 0 when none is free.
    USBDeviceAddress GetNewAddress();
    void FreeAddress(USBDeviceAddress address);
    bool AddressInUse(USBDeviceAddress address) const;

    // A control request to endpoint `epNum` of the device at `address`. With a completion it answers once
    // the stages are on their way (the completion runs later, once); without one it waits and answers the
    // status (request->wLenDone gets the count moved).
    IOReturn DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion, USBDeviceAddress address,
                           UInt8 epNum, UInt32 noDataTimeout = 0, UInt32 completionTimeout = 0);
    // An isochronous transfer of `numFrames` frames from frame `frameStart` (the completion runs once).
    IOReturn IsocIO(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                    IOUSBLowLatencyIsocFrame* frameList, USBDeviceAddress address, Endpoint* endpoint,
                    IOUSBIsocCompletion* completion, UInt32 updateFrequency = 0);
    IOReturn ClosePipe(USBDeviceAddress address, Endpoint* endpoint);
    IOReturn AbortPipe(USBDeviceAddress address, Endpoint* endpoint);
    IOReturn ClearPipeStall(USBDeviceAddress address, Endpoint* endpoint);

    IOCommandGate* GetCommandGate() const { return _commandGate; }
    IOWorkLoop* getWorkLoop() const { return _workLoop; }
    IOUSBRootHubDevice* GetRootHubDevice() const { return _rootHubDevice; }
    AppleUSBHub* GetRootHubDriver() const { return _rootHubDriver; }
    UInt8 GetControllerSpeed() const { return _controllerSpeed; }
    UInt32 GetBusNumber() const { return _busNumber; }

    // The family's table of bus numbers taken by controllers.
    static bool BusNumberTaken(UInt32 busNumber);
    static void MarkBusNumber(UInt32 busNumber, bool taken);

  protected:
    void free() override;
    // Adds commands to both pools (when one ran dry).
    void IncreaseCommandPool();
    // The family's gate action of Read and Write: the bulk or interrupt UIM operation, and for a synchronous
    // command the wait for its completion.
    static IOReturn DoIOTransfer(OSObject* owner, void* command, void*, void*, void*);
    IOReturn ReadOrWrite(bool read, IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                         IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                         IOByteCount reqCount);

    // Read and Write in two steps, for a controller that overrides them to run its own gate action; each
    // refusal is logged through `log` (IOLog for the family, a driver's own log for its overrides).
    typedef void (*LogFunction)(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // The argument checks: kIOReturnSuccess when the transfer may start, otherwise the code to answer.
    IOReturn CheckReadWriteArguments(bool read, IOMemoryDescriptor* buffer, Endpoint* endpoint,
                                     IOUSBCompletion* completion, UInt32 noDataTimeout,
                                     UInt32 completionTimeout, IOByteCount reqCount, LogFunction log);
    // After the checks: a command from the pool (grown once when empty), filled for the transfer and run with
    // `action` on the gate. A started asynchronous command goes back to the pool at its completion, any other
    // at once.
    IOReturn RunReadWriteCommand(bool read, IOMemoryDescriptor* buffer, USBDeviceAddress address,
                                 Endpoint* endpoint, IOUSBCompletion* completion, UInt32 noDataTimeout,
                                 UInt32 completionTimeout, IOByteCount reqCount, IOCommandGate::Action action,
                                 LogFunction log);

    IOWorkLoop* _workLoop = nullptr;
    IOCommandGate* _commandGate = nullptr;
    IOCommandPool* _freeUSBCommandPool = nullptr;
    IOCommandPool* _freeUSBIsocCommandPool = nullptr;
    UInt32 _currentSizeOfCommandPool = 0;
    UInt32 _currentSizeOfIsocCommandPool = 0;
    IOUSBRootHubDevice* _rootHubDevice = nullptr;  // a reference is held
    AppleUSBHub* _rootHubDriver = nullptr;         // a reference is held
    UInt8 _controllerSpeed = kUSBDeviceSpeedFull;
    UInt32 _busNumber = 0;

    // The completion of every stage of a control transaction (the transaction's number is its parameter).
    static void ControlPacketHandler(void* target, void* parameter, IOReturn status, UInt32 remaining);

  private:
    std::mutex controlMutex_;
    std::map<std::uintptr_t, void*> controlTransactions_;  // the transactions in flight, by number
    std::uintptr_t nextControlId_ = 1;
    mutable std::mutex addressMutex_;
    std::array<bool, kUSBMaxDevices> addressInUse_{};
};

class IOUSBControllerV2 : public IOUSBController {
    OSDeclareDefaultStructors(IOUSBControllerV2);

  public:
    bool init(OSDictionary* dictionary = nullptr) override;

    using IOUSBController::CreateDevice;
    using IOUSBController::UIMCreateBulkEndpoint;
    using IOUSBController::UIMCreateControlEndpoint;
    using IOUSBController::UIMCreateInterruptEndpoint;
    using IOUSBController::UIMCreateIsochEndpoint;
    using IOUSBController::UIMCreateIsochTransfer;

    // Records the hub address and port of the device (for split transactions) and creates it.
    virtual IOReturn CreateDevice(IOUSBDevice* device, USBDeviceAddress deviceAddress, UInt8 maxPacketSize,
                                  UInt8 speed, UInt32 powerAvailable, USBDeviceAddress hub, int port);
    virtual IOReturn UIMCreateControlEndpoint(UInt8 functionNumber, UInt8 endpointNumber,
                                              UInt16 maxPacketSize, UInt8 speed,
                                              USBDeviceAddress highSpeedHub, int highSpeedPort);
    virtual IOReturn UIMCreateBulkEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt8 direction,
                                           UInt8 speed, UInt16 maxPacketSize, USBDeviceAddress highSpeedHub,
                                           int highSpeedPort);
    virtual IOReturn UIMCreateInterruptEndpoint(short functionAddress, short endpointNumber, UInt8 direction,
                                                short speed, UInt16 maxPacketSize, short pollingRate,
                                                USBDeviceAddress highSpeedHub, int highSpeedPort);
    virtual IOReturn UIMCreateIsochEndpoint(short functionAddress, short endpointNumber, UInt32 maxPacketSize,
                                            UInt8 direction, USBDeviceAddress highSpeedHub,
                                            int highSpeedPort);
    virtual IOReturn UIMCreateIsochEndpoint(short functionAddress, short endpointNumber, UInt32 maxPacketSize,
                                            UInt8 direction, USBDeviceAddress highSpeedHub, int highSpeedPort,
                                            UInt8 interval);
    // Dispatches by the endpoint's type to the UIM endpoint creation with the recorded hub and port.
    IOReturn OpenPipe(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint) override;

  protected:
    // The hub address and port recorded by CreateDevice, by device address.
    USBDeviceAddress _highSpeedHub[kUSBMaxDevices] = {};
    UInt8 _highSpeedPort[kUSBMaxDevices] = {};
};

#include "iokit/usb_device.h"
