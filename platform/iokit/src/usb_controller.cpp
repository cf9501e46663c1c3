/*
 * Base USB controller driver. Starting sets up a gate, command pools and a root hub device with
 * its hub driver, and stopping undoes them. It also hands out device addresses per controller and
 * bus numbers shared by all controllers in the process. Hardware work goes through UIM hooks that
 * a subclass overrides; the defaults here report unsupported. Pipe operations and transfers make
 * their UIM calls under the command gate. A control request goes out as setup, data and status
 * stages, tracked in a table keyed by transaction id until ControlPacketHandler has seen every
 * sent stage return. Synchronous callers sleep on the gate until IOUSBSyncCompletion marks their
 * record done.
 */
#include "iokit/usb_controller.h"

#include <algorithm>
#include <memory>

#include "iokit/kernel.h"

namespace {

// Which bus numbers are taken, shared by all controllers in the process under one mutex.
struct BusNumbers {
    std::mutex mu;
    std::array<bool, kUSBMaxBuses> taken{};
};

BusNumbers& Buses() {
    // Allocated once and never deleted, so it stays usable however static objects are torn down.
    static BusNumbers& buses = *new BusNumbers;
    return buses;
}

// One control transaction in flight: the request, the memory its stages describe, and what has come back.
struct ControlTransaction {
    IOUSBController* controller = nullptr;
    IOUSBCommand* command = nullptr;
    // The caller's request. wLenDone is written into it when the transaction ends, so it must
    // outlive the transaction.
    IOUSBDevRequest* request = nullptr;
    // The encoded 8-byte setup packet, which setupMemory describes.
    std::array<UInt8, 8> setup{};
    iokit::OSRef<IOMemoryDescriptor> setupMemory;
    iokit::OSRef<IOMemoryDescriptor> dataMemory;
    // The completion the client hears. For a synchronous call, it is aimed at the caller's stack
    // record.
    IOUSBCompletion client{};
    // The first non-success status that any stage reported.
    IOReturn status = kIOReturnSuccess;
    // Bytes left, as reported by the data stage.
    UInt32 dataRemaining = 0;
    // The caller waits and frees the transaction itself; otherwise ControlPacketHandler frees it.
    bool sync = false;
    // A later stage could not be sent: the caller got the error, and the stages already out are only
    // collected when they come back (the client hears nothing more).
    bool abandoned = false;
    bool finished = false;  // every sent stage came back and the client's completion was started
    bool allSent = false;   // the last stage has been handed over: the transaction may end
    std::uintptr_t id = 0;  // its key in the controller's table of transactions
};

// Every call in this file passes a null pool, so the command, made for this transaction alone, is
// released. The memory references go with tx.
void ReleaseTransaction(ControlTransaction* tx, IOCommandPool* pool) {
    if (pool != nullptr) {
        pool->returnCommand(tx->command);
    } else {
        tx->command->release();
    }
    delete tx;
}

}  // namespace

// parameter, when given, receives the remaining count, and target is the waiter's
// IOUSBSyncCompletionTarget. The status goes into its command, and done is set before the wakeup
// keyed on &done.
void IOUSBSyncCompletion(void* target, void* parameter, IOReturn status, UInt32 bufferSizeRemaining) {
    if (parameter != nullptr) {
        *static_cast<UInt32*>(parameter) = bufferSizeRemaining;
    }
    auto* t = static_cast<IOUSBSyncCompletionTarget*>(target);
    if (t == nullptr || t->controller == nullptr) {
        return;
    }
    IOCommandGate* gate = t->controller->GetCommandGate();
    // Under the gate, so the waiter cannot miss the wake-up between its test of `done` and its sleep.
    IOCommandGate::Hold hold(gate);
    if (t->command != nullptr) {
        t->command->SetStatus(status);
    }
    t->done = true;
    gate->commandWakeup(&t->done);
}

OSDefineMetaClassAndStructors(IOUSBController, IOService);

bool IOUSBController::init(OSDictionary* dictionary) {
    return IOService::init(dictionary);
}

// The work loop, gate and both pools, filled once, exist before UIMInitialize runs. A
// UIMInitialize failure fails start. A root hub that cannot be made fails it too, after
// UIMFinalize, except for kIOReturnUnsupported. A hub driver that does not start is only logged,
// and the controller still starts.
bool IOUSBController::start(IOService* provider) {
    if (!IOService::start(provider)) {
        return false;
    }
    _workLoop = IOWorkLoop::workLoop();
    _commandGate = IOCommandGate::commandGate(this, _workLoop);
    _freeUSBCommandPool = IOCommandPool::withWorkLoop(_workLoop);
    _freeUSBIsocCommandPool = IOCommandPool::withWorkLoop(_workLoop);
    IncreaseCommandPool();
    IOReturn err = UIMInitialize(provider);
    if (err != kIOReturnSuccess) {
        IOLog("%s: UIMInitialize failed (0x%x)", getName(), static_cast<unsigned>(err));
        return false;
    }
    IOUSBRootHubDevice* rootHub = nullptr;
    err = CreateRootHubDevice(provider, &rootHub);
    if (err == kIOReturnUnsupported) {
        // A controller without root-hub operations runs without a root hub (and without a hub driver).
        IOLog("%s: no root hub", getName());
        return true;
    }
    if (err != kIOReturnSuccess || rootHub == nullptr) {
        IOLog("%s: root hub not created (0x%x)", getName(), static_cast<unsigned>(err));
        UIMFinalize();
        return false;
    }
    _rootHubDevice = rootHub;
    _rootHubDevice->registerService();
    AppleUSBHub* hub = OSTypeAlloc(AppleUSBHub);
    if (hub->init() && hub->attach(_rootHubDevice) && hub->start(_rootHubDevice)) {
        hub->registerService();
        _rootHubDriver = hub;
    } else {
        IOLog("%s: the root hub's driver did not start", getName());
        hub->detach(_rootHubDevice);
        hub->release();
    }
    return true;
}

// The hub driver is terminated before the root hub device, whose address is then freed.
// UIMFinalize runs only if start got as far as creating the gate.
void IOUSBController::stop(IOService* provider) {
    if (_rootHubDriver != nullptr) {
        _rootHubDriver->terminate();
        _rootHubDriver->release();
        _rootHubDriver = nullptr;
    }
    if (_rootHubDevice != nullptr) {
        _rootHubDevice->terminate();
        FreeAddress(_rootHubDevice->GetAddress());
        _rootHubDevice->release();
        _rootHubDevice = nullptr;
    }
    if (_commandGate != nullptr) {
        UIMFinalize();
    }
    IOService::stop(provider);
}

// Releases what start made: the pools before the gate, and the gate before the work loop the gate
// itself retains. A non-zero bus number is marked free again.
void IOUSBController::free() {
    if (_rootHubDriver != nullptr) {
        _rootHubDriver->release();
        _rootHubDriver = nullptr;
    }
    if (_rootHubDevice != nullptr) {
        _rootHubDevice->release();
        _rootHubDevice = nullptr;
    }
    for (IOCommandPool** pool : {&_freeUSBCommandPool, &_freeUSBIsocCommandPool}) {
        if (*pool != nullptr) {
            (*pool)->release();
            *pool = nullptr;
        }
    }
    if (_commandGate != nullptr) {
        _commandGate->release();
        _commandGate = nullptr;
    }
    if (_workLoop != nullptr) {
        _workLoop->release();
        _workLoop = nullptr;
    }
    if (_busNumber != 0) {
        MarkBusNumber(_busNumber, false);
    }
    IOService::free();
}

// Each call adds kUSBCommandPoolSize new commands to each pool that exists. The pools keep the new
// commands' only references, and the counters record how many were made.
void IOUSBController::IncreaseCommandPool() {
    if (_freeUSBCommandPool != nullptr) {
        for (unsigned i = 0; i < kUSBCommandPoolSize; ++i) {
            _freeUSBCommandPool->returnCommand(IOUSBCommand::NewCommand());
        }
        _currentSizeOfCommandPool += kUSBCommandPoolSize;
    }
    if (_freeUSBIsocCommandPool != nullptr) {
        for (unsigned i = 0; i < kUSBCommandPoolSize; ++i) {
            _freeUSBIsocCommandPool->returnCommand(IOUSBIsocCommand::NewCommand());
        }
        _currentSizeOfIsocCommandPool += kUSBCommandPoolSize;
    }
}

// Numbers at or above kUSBMaxBuses read as free, and MarkBusNumber ignores them.
bool IOUSBController::BusNumberTaken(UInt32 busNumber) {
    BusNumbers& b = Buses();
    std::lock_guard lock(b.mu);
    return busNumber < kUSBMaxBuses && b.taken[busNumber];
}

void IOUSBController::MarkBusNumber(UInt32 busNumber, bool taken) {
    BusNumbers& b = Buses();
    std::lock_guard lock(b.mu);
    if (busNumber < kUSBMaxBuses) {
        b.taken[busNumber] = taken;
    }
}

// --- UIM defaults.

IOReturn IOUSBController::UIMInitialize(IOService* /*provider*/) {
    // Defaults: initialize and finalize succeed. The endpoint, transfer and root-hub hooks below
    // report kIOReturnUnsupported, the status-change and polling hooks do nothing, and the
    // bandwidth and frame-number queries report 0.
    return kIOReturnSuccess;
}
IOReturn IOUSBController::UIMFinalize() {
    return kIOReturnSuccess;
}
IOReturn IOUSBController::UIMCreateControlEndpoint(UInt8, UInt8, UInt16, UInt8) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateControlTransfer(short, short, IOUSBCompletion, void*, bool, UInt32,
                                                   short) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateControlTransfer(short, short, IOUSBCompletion, IOMemoryDescriptor*, bool,
                                                   UInt32, short) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateBulkEndpoint(UInt8, UInt8, UInt8, UInt8, UInt8) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateBulkTransfer(short, short, IOUSBCompletion, IOMemoryDescriptor*, bool,
                                                UInt32, short) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateInterruptEndpoint(short, short, UInt8, short, UInt16, short) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateInterruptTransfer(short, short, IOUSBCompletion, IOMemoryDescriptor*, bool,
                                                     UInt32, short) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateIsochEndpoint(short, short, UInt32, UInt8) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMCreateIsochTransfer(short, short, IOUSBFullSpeedIsocCompletion, UInt8, UInt64,
                                                 IOMemoryDescriptor*, UInt32, IOUSBIsocFrame*) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMAbortEndpoint(short, short, short) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMDeleteEndpoint(short, short, short) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::UIMClearEndpointStall(short, short, short) {
    return kIOReturnUnsupported;
}
void IOUSBController::UIMRootHubStatusChange() {}
IOReturn IOUSBController::GetRootHubDeviceDescriptor(IOUSBDeviceDescriptor*) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::GetRootHubDescriptor(IOUSBHubDescriptor*) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::SetRootHubDescriptor(OSData*) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::GetRootHubConfDescriptor(OSData*) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::GetRootHubStatus(IOUSBHubStatus*) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::SetRootHubFeature(UInt16) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::ClearRootHubFeature(UInt16) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::GetRootHubPortStatus(IOUSBHubPortStatus*, UInt16) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::SetRootHubPortFeature(UInt16, UInt16) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::ClearRootHubPortFeature(UInt16, UInt16) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::GetRootHubPortState(UInt8*, UInt16) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBController::SetHubAddress(UInt16) {
    return kIOReturnUnsupported;
}
UInt32 IOUSBController::GetBandwidthAvailable() {
    return 0;
}
UInt64 IOUSBController::GetFrameNumber() {
    return 0;
}
// The low 32 bits of GetFrameNumber.
UInt32 IOUSBController::GetFrameNumber32() {
    return static_cast<UInt32>(GetFrameNumber());
}
void IOUSBController::PollInterrupts(IOUSBCompletionAction) {}

// The command overloads unpack the command into the hook's plain arguments. For control transfers
// only its USL completion is taken; the memory, size and direction come from the caller.
IOReturn IOUSBController::UIMCreateControlTransfer(short functionNumber, short endpointNumber,
                                                   IOUSBCommand* command, void* CBP, bool bufferRounding,
                                                   UInt32 bufferSize, short direction) {
    return UIMCreateControlTransfer(functionNumber, endpointNumber, command->GetUSLCompletion(), CBP,
                                    bufferRounding, bufferSize, direction);
}

IOReturn IOUSBController::UIMCreateControlTransfer(short functionNumber, short endpointNumber,
                                                   IOUSBCommand* command, IOMemoryDescriptor* CBP,
                                                   bool bufferRounding, UInt32 bufferSize, short direction) {
    return UIMCreateControlTransfer(functionNumber, endpointNumber, command->GetUSLCompletion(), CBP,
                                    bufferRounding, bufferSize, direction);
}

IOReturn IOUSBController::UIMCreateBulkTransfer(IOUSBCommand* command) {
    return UIMCreateBulkTransfer(static_cast<short>(command->GetAddress()), command->GetEndpoint(),
                                 command->GetUSLCompletion(), command->GetBuffer(),
                                 command->GetBufferRounding(), static_cast<UInt32>(command->GetReqCount()),
                                 command->GetDirection());
}

IOReturn IOUSBController::UIMCreateInterruptTransfer(IOUSBCommand* command) {
    return UIMCreateInterruptTransfer(static_cast<short>(command->GetAddress()), command->GetEndpoint(),
                                      command->GetUSLCompletion(), command->GetBuffer(),
                                      command->GetBufferRounding(),
                                      static_cast<UInt32>(command->GetReqCount()), command->GetDirection());
}

void IOUSBController::UIMRootHubStatusChange(bool /*abort*/) {}

// The device descriptor is read first, so a controller without one uses no address. The new
// address goes to SetHubAddress, whose result is not checked, and is freed again if CreateDevice
// fails. The bus is the lowest number not taken, and the last index is reused when all lower ones
// are taken. With buses 0 and 1 taken, this gives bus 2 and locationID 0x02000000, the bus number
// in the top byte.
IOReturn IOUSBController::CreateRootHubDevice(IOService* provider, IOUSBRootHubDevice** rootHubDevice) {
    if (rootHubDevice == nullptr) {
        return kIOReturnBadArgument;
    }
    IOUSBDeviceDescriptor desc;
    IOReturn err = GetRootHubDeviceDescriptor(&desc);
    if (err != kIOReturnSuccess) {
        return err;
    }
    IOUSBRootHubDevice* hub = IOUSBRootHubDevice::NewRootHubDevice();
    const USBDeviceAddress address = GetNewAddress();
    SetHubAddress(address);
    err = CreateDevice(hub, address, desc.bMaxPacketSize0, _controllerSpeed, 500);
    if (err != kIOReturnSuccess) {
        FreeAddress(address);
        hub->release();
        return err;
    }
    UInt32 bus = 0;
    while (bus + 1 < kUSBMaxBuses && BusNumberTaken(bus)) {
        ++bus;
    }
    MarkBusNumber(bus, true);
    _busNumber = bus;
    const UInt32 location = bus << 24;
    if (provider != nullptr) {
        provider->setProperty("USBBusNumber", bus, 32);
        provider->setProperty("locationID", location, 32);
    }
    hub->setProperty("locationID", location, 32);
    *rootHubDevice = hub;
    return kIOReturnSuccess;
}

IOReturn IOUSBController::GetRootHubStringDescriptor(UInt8, OSData*) {
    return kIOReturnUnsupported;
}

IOReturn IOUSBController::UIMCreateIsochTransfer(short, short, IOUSBIsocCompletion, UInt8, UInt64,
                                                 IOMemoryDescriptor*, UInt32, IOUSBLowLatencyIsocFrame*,
                                                 UInt32) {
    return kIOReturnUnsupported;
}

// The default finds nothing to do.
IOReturn IOUSBController::CheckForDisjointDescriptor(IOUSBCommand*, UInt16) {
    return kIOReturnSuccess;
}

IOReturn IOUSBController::UIMCreateIsochTransfer(IOUSBIsocCommand* command) {
    return UIMCreateIsochTransfer(static_cast<short>(command->GetAddress()), command->GetEndpoint(),
                                  command->GetCompletion(), command->GetDirection(), command->GetStartFrame(),
                                  command->GetBuffer(), command->GetNumFrames(), command->GetFrameList(),
                                  command->GetUpdateFrequency());
}

namespace {

// Lives on the caller's stack. runAction runs the action before returning, so the pointer stays
// good.
struct OpenPipeArgs {
    USBDeviceAddress address;
    UInt8 speed;
    Endpoint* endpoint;
};

}  // namespace

// Under the gate, the endpoint's transfer type picks the UIM hook, and an unknown type gives
// kIOReturnBadArgument. The base bulk hook takes the packet size as 8 bits.
IOReturn IOUSBController::OpenPipe(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint) {
    if (endpoint == nullptr || _commandGate == nullptr) {
        return kIOReturnBadArgument;
    }
    OpenPipeArgs args{address, speed, endpoint};
    return _commandGate->runAction(
        [](OSObject* owner, void* a, void*, void*, void*) -> IOReturn {
            auto* me = static_cast<IOUSBController*>(owner);
            const auto* p = static_cast<OpenPipeArgs*>(a);
            const Endpoint& ep = *p->endpoint;
            switch (ep.transferType) {
                case kUSBControl:
                    return me->UIMCreateControlEndpoint(static_cast<UInt8>(p->address), ep.number,
                                                        ep.maxPacketSize, p->speed);
                case kUSBIsoc:
                    return me->UIMCreateIsochEndpoint(static_cast<short>(p->address), ep.number,
                                                      ep.maxPacketSize, ep.direction);
                case kUSBBulk:
                    return me->UIMCreateBulkEndpoint(static_cast<UInt8>(p->address), ep.number, ep.direction,
                                                     p->speed, static_cast<UInt8>(ep.maxPacketSize));
                case kUSBInterrupt:
                    return me->UIMCreateInterruptEndpoint(static_cast<short>(p->address), ep.number,
                                                          ep.direction, p->speed, ep.maxPacketSize,
                                                          ep.interval);
                default:
                    return kIOReturnBadArgument;
            }
        },
        &args);
}

// --- Family services.

void IOUSBController::Complete(IOUSBCompletion completion, IOReturn status, UInt32 actualByteCount) {
    if (completion.action != nullptr) {
        completion.action(completion.target, completion.parameter, status, actualByteCount);
    }
}

void IOUSBController::Complete(IOUSBIsocCompletion completion, IOReturn status,
                               IOUSBLowLatencyIsocFrame* pFrames) {
    if (completion.action != nullptr) {
        completion.action(completion.target, completion.parameter, status, pFrames);
    }
}

// Hands out the lowest free address from 1. Address 0 is never handed out, and 0 is returned when
// all are in use. With 1 and 2 taken, the result is 3.
USBDeviceAddress IOUSBController::GetNewAddress() {
    std::lock_guard lock(addressMutex_);
    for (std::size_t a = 1; a < addressInUse_.size(); ++a) {
        if (!addressInUse_[a]) {
            addressInUse_[a] = true;
            return static_cast<USBDeviceAddress>(a);
        }
    }
    return 0;
}

// 0 and out-of-range addresses are ignored.
void IOUSBController::FreeAddress(USBDeviceAddress address) {
    std::lock_guard lock(addressMutex_);
    if (address > 0 && address < addressInUse_.size()) {
        addressInUse_[address] = false;
    }
}

bool IOUSBController::AddressInUse(USBDeviceAddress address) const {
    std::lock_guard lock(addressMutex_);
    return address < addressInUse_.size() && addressInUse_[address];
}

// *address is 0 on every failure. A new address is chosen and sent in a synchronous SET_ADDRESS to
// address 0, endpoint 0; if that fails, the address is freed. The device returned is only
// allocated: CreateDevice initializes, attaches and starts it.
IOUSBDevice* IOUSBController::MakeDevice(USBDeviceAddress* address) {
    if (address == nullptr) {
        return nullptr;
    }
    *address = 0;
    const USBDeviceAddress a = GetNewAddress();
    if (a == 0) {
        IOLog("%s: MakeDevice: no free address", getName());
        return nullptr;
    }
    IOUSBDevRequest request;
    request.bmRequestType = USBmakebmRequestType(kUSBOut, kUSBStandard, kUSBDevice);
    request.bRequest = kUSBRqSetAddress;
    request.wValue = a;
    const IOReturn err = DeviceRequest(&request, nullptr, 0, 0);
    if (err != kIOReturnSuccess) {
        IOLog("%s: MakeDevice: SET_ADDRESS %u failed (0x%x)", getName(), a, static_cast<unsigned>(err));
        FreeAddress(a);
        return nullptr;
    }
    *address = a;
    return IOUSBDevice::NewDevice();
}

// init or attach failing gives kIOReturnNoMemory. start failing detaches the device and gives
// kIOReturnNotResponding.
IOReturn IOUSBController::CreateDevice(IOUSBDevice* device, USBDeviceAddress deviceAddress,
                                       UInt8 maxPacketSize, UInt8 speed, UInt32 powerAvailable) {
    if (device == nullptr) {
        return kIOReturnBadArgument;
    }
    if (!device->init(deviceAddress, powerAvailable, speed, maxPacketSize) || !device->attach(this)) {
        return kIOReturnNoMemory;
    }
    if (!device->start(this)) {
        device->detach(this);
        return kIOReturnNotResponding;
    }
    return kIOReturnSuccess;
}

// parameter is the transaction's id, not a pointer, so a completion for a transaction already
// ended finds nothing in the table instead of touching freed memory. Each call marks the earliest
// stage sent but not yet back. The transaction ends when the back bits, shifted down by four,
// equal the sent bits and either the last stage was sent or the transaction was abandoned. For an
// 18-byte IN request whose data stage left 2, wLenDone becomes 16 and the client hears 2.
void IOUSBController::ControlPacketHandler(void* target, void* parameter, IOReturn status, UInt32 remaining) {
    auto* me = static_cast<IOUSBController*>(target);
    const auto id = reinterpret_cast<std::uintptr_t>(parameter);
    ControlTransaction* tx = nullptr;
    UInt32 left = 0;
    {
        std::lock_guard lock(me->controlMutex_);
        const auto it = me->controlTransactions_.find(id);
        if (it == me->controlTransactions_.end()) {
            // A stage of a transaction that has ended already: a controller that completes twice.
            IOLog("%s: control completion for a transaction that has ended (%lu)", me->getName(),
                  static_cast<unsigned long>(id));
            return;
        }
        tx = static_cast<ControlTransaction*>(it->second);
        IOUSBCommand* command = tx->command;
        UInt8 stage = command->GetStage();
        // Stages come back in the order they were sent; each is counted once.
        if ((stage & kSetupSent) != 0 && (stage & kSetupBack) == 0) {
            stage |= kSetupBack;
        } else if ((stage & kDataSent) != 0 && (stage & kDataBack) == 0) {
            stage |= kDataBack;
            tx->dataRemaining = remaining;
        } else if ((stage & kStatusSent) != 0 && (stage & kStatusBack) == 0) {
            stage |= kStatusBack;
        } else {
            IOLog("%s: control completion for a stage that was not outstanding (0x%02x)", me->getName(),
                  stage);
            return;
        }
        command->SetStage(stage);
        // Only the first failing stage's status is kept.
        if (status != kIOReturnSuccess && tx->status == kIOReturnSuccess) {
            tx->status = status;
        }
        const UInt8 sent = stage & (kSetupSent | kDataSent | kStatusSent);
        const UInt8 back = static_cast<UInt8>((stage >> 4) & 0x07);
        // An early stage may come back before the later ones are even sent; that ends nothing yet.
        if (sent != back || !(tx->allSent || tx->abandoned)) {
            return;
        }
        me->controlTransactions_.erase(it);
        // An abandoned transaction has already given its error to the caller, so it is freed
        // without a completion.
        if (tx->abandoned) {
            ReleaseTransaction(tx, nullptr);
            return;
        }
        tx->finished = true;
        const UInt32 length = tx->request->wLength;
        left = (sent & kDataSent) != 0 ? std::min(tx->dataRemaining, length) : length;
        tx->request->wLenDone = length - left;
        command->SetStatus(tx->status);
    }
    // Out of the table, the transaction is this call's alone (the synchronous caller frees its own).
    const IOReturn result = tx->status;
    // Copied out before tx may be freed below.
    const IOUSBCompletion client = tx->client;
    if (!tx->sync) {
        ReleaseTransaction(tx, nullptr);
    }
    me->Complete(client, result, left);
}

// Returns kIOReturnBadArgument for a null request, no gate, or a data length with no buffer. It
// returns kIOReturnNoCompletion for a completion without an action. With no completion, the call
// waits and returns the request's status; otherwise it returns once all stages are handed over.
// The transaction is registered before any stage goes out, so every completion can find it. It
// gets its own command rather than a pooled one.
IOReturn IOUSBController::DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion,
                                        USBDeviceAddress address, UInt8 epNum, UInt32 noDataTimeout,
                                        UInt32 completionTimeout) {
    if (request == nullptr || _commandGate == nullptr) {
        return kIOReturnBadArgument;
    }
    if (request->wLength > 0 && request->pData == nullptr) {
        return kIOReturnBadArgument;
    }
    if (completion != nullptr && completion->action == nullptr) {
        return kIOReturnNoCompletion;
    }
    auto* tx = new ControlTransaction;
    tx->controller = this;
    {
        std::lock_guard lock(controlMutex_);
        // Ids only grow, so a late completion for a freed transaction does not match a newer one.
        tx->id = nextControlId_++;
        controlTransactions_[tx->id] = tx;
    }
    tx->command = IOUSBCommand::NewCommand();
    tx->request = request;
    request->wLenDone = 0;
    // The encoded packet is copied into tx, so the memory describing it lasts until the
    // transaction ends.
    const std::vector<UInt8> setup = EncodeSetupPacket(*request);
    std::copy(setup.begin(), setup.end(), tx->setup.begin());
    tx->setupMemory = iokit::OSRef<IOMemoryDescriptor>(
        IOMemoryDescriptor::withAddress(tx->setup.data(), tx->setup.size(), kIODirectionOut));
    const bool in = (request->bmRequestType & 0x80) != 0;
    if (request->wLength > 0) {
        tx->dataMemory = iokit::OSRef<IOMemoryDescriptor>(IOMemoryDescriptor::withAddress(
            request->pData, request->wLength, in ? kIODirectionIn : kIODirectionOut));
    }
    // For a synchronous call, the client completion targets this stack record and writes the
    // remaining count into syncRemaining. The record is reachable only while the transaction can
    // still complete to it.
    IOUSBSyncCompletionTarget syncTarget{this, tx->command, false};
    UInt32 syncRemaining = 0;
    tx->sync = completion == nullptr;
    tx->client = tx->sync ? IOUSBCompletion{&syncTarget, &IOUSBSyncCompletion, &syncRemaining} : *completion;

    IOUSBCommand* command = tx->command;
    command->SetSelector(DEVICE_REQUEST);
    command->SetRequest(request);
    command->SetAddress(address);
    command->SetEndpoint(epNum);
    command->SetType(kUSBControl);
    command->SetDirection(in ? kUSBIn : kUSBOut);
    command->SetBuffer(tx->dataMemory.get());
    command->SetBufferMemoryDescriptor(tx->dataMemory.get());
    command->SetRequestMemoryDescriptor(tx->setupMemory.get());
    command->SetReqCount(request->wLength);
    command->SetClientCompletion(tx->client);
    // The UIM reports every stage to ControlPacketHandler with this id.
    command->SetUSLCompletion(
        IOUSBCompletion{this, &IOUSBController::ControlPacketHandler, reinterpret_cast<void*>(tx->id)});
    command->SetNoDataTimeout(noDataTimeout);
    command->SetCompletionTimeout(completionTimeout);
    command->SetMultiTransferTransaction(true);
    command->SetIsSyncTransfer(tx->sync);

    // Once the first stage is out the transaction may end (and be freed) at any moment; what is needed of
    // it afterwards is copied now.
    const bool sync = tx->sync;
    const std::uintptr_t id = tx->id;
    // Held while stages are sent and through the wait. commandSleep gives it up so
    // IOUSBSyncCompletion can take it.
    IOCommandGate::Hold hold(_commandGate);
    const short fn = static_cast<short>(address);
    const short ep = epNum;
    // Setup, data (when there is any) and status, each sent only after the one before was accepted. The
    // status stage moves the other way from the data (IN when there is no data).
    struct Stage {
        UInt8 flag;
        IOMemoryDescriptor* memory;
        UInt32 size;
        short direction;
    };
    // An 18-byte IN request goes as setup (8 bytes), then data IN 18, then status OUT. A request
    // with no data goes as setup, then status IN.
    std::vector<Stage> stages{{kSetupSent, tx->setupMemory.get(), 8, kUSBSetup}};
    if (request->wLength > 0) {
        stages.push_back({kDataSent, tx->dataMemory.get(), request->wLength, in ? kUSBIn : kUSBOut});
    }
    stages.push_back({kStatusSent, nullptr, 0, (request->wLength > 0 && in) ? kUSBOut : kUSBIn});
    IOReturn err = kIOReturnSuccess;
    bool anySent = false;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        {
            std::lock_guard lock(controlMutex_);
            // Marked under the mutex before the hook is called, so a stage completing inside the
            // call is already counted as sent. allSent is set with the last stage for the same
            // reason, letting the handler end the transaction at once.
            command->SetStage(static_cast<UInt8>(command->GetStage() | stages[i].flag));
            command->SetFinalTransferInTransaction(i + 1 == stages.size());
            tx->allSent = i + 1 == stages.size();
        }
        err = UIMCreateControlTransfer(fn, ep, command, stages[i].memory, true, stages[i].size,
                                       stages[i].direction);
        if (err != kIOReturnSuccess) {
            std::lock_guard lock(controlMutex_);
            // Only a transaction still in the table is touched; once out of it, it may already be
            // freed.
            if (controlTransactions_.count(id) > 0) {
                command->SetStage(static_cast<UInt8>(command->GetStage() & ~stages[i].flag));
                tx->allSent = false;
            }
            break;
        }
        anySent = true;
    }
    if (err != kIOReturnSuccess) {
        IOLog("%s: DeviceRequest to %u: a stage could not be sent (0x%x)", getName(), address,
              static_cast<unsigned>(err));
        std::unique_lock lock(controlMutex_);
        const auto it = controlTransactions_.find(id);
        if (it != controlTransactions_.end()) {
            // The caller has the error and its completion will not run. Stages already out belong to the
            // controller until they come back.
            const UInt8 stage = command->GetStage();
            // The sent flags are bits 0 to 2, and the returned ones are bits 4 to 6.
            const UInt8 sent = stage & 0x07;
            const UInt8 back = static_cast<UInt8>((stage >> 4) & 0x07);
            // If nothing was sent, or everything sent is already back, nothing else will see the
            // transaction, so it is freed now. Otherwise the handler frees it when the last stage
            // returns.
            if (!anySent || sent == back) {
                controlTransactions_.erase(it);
                lock.unlock();
                ReleaseTransaction(tx, nullptr);
            } else {
                tx->abandoned = true;
            }
            return err;
        }
        // Every stage sent came back before the failure was seen: the completion has run (or runs now).
    }
    // ControlPacketHandler frees the transaction and calls the client.
    if (!sync) {
        return kIOReturnSuccess;
    }
    // After the first interruption, the wait goes on uninterruptibly.
    bool interruptible = true;
    while (!syncTarget.done) {
        if (_commandGate->commandSleep(&syncTarget.done, interruptible ? THREAD_ABORTSAFE : THREAD_UNINT) ==
            THREAD_AWAKENED) {
            continue;
        }
        // Asked to end while waiting: the stages left are abandoned to the controller, unless they have all
        // come back and the completion is on its way to this caller's record (then it is waited for).
        std::lock_guard lock(controlMutex_);
        // Still in the table means stages are out. Marking the transaction abandoned makes the
        // handler free it without touching syncTarget on this stack.
        if (controlTransactions_.count(id) > 0) {
            tx->abandoned = true;
            return kIOReturnAborted;
        }
        interruptible = false;
    }
    // Set by ControlPacketHandler and again by IOUSBSyncCompletion. The transaction is then this
    // caller's to free.
    const IOReturn status = command->GetStatus();
    ReleaseTransaction(tx, nullptr);
    return status;
}

// Null buffer, frame list or endpoint, or zero frames, gives kIOReturnBadArgument; a completion
// without an action gives kIOReturnNoCompletion. A pooled command carries the request, and the
// pool is grown once if empty. Its completion copies the client's completion out, returns the
// command to the pool, then calls the client.
IOReturn IOUSBController::IsocIO(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                                 IOUSBLowLatencyIsocFrame* frameList, USBDeviceAddress address,
                                 Endpoint* endpoint, IOUSBIsocCompletion* completion,
                                 UInt32 updateFrequency) {
    if (buffer == nullptr || frameList == nullptr || endpoint == nullptr || numFrames == 0) {
        return kIOReturnBadArgument;
    }
    if (completion == nullptr || completion->action == nullptr) {
        return kIOReturnNoCompletion;
    }
    if (_commandGate == nullptr || _freeUSBIsocCommandPool == nullptr) {
        return kIOReturnInternalError;
    }
    auto* command = static_cast<IOUSBIsocCommand*>(_freeUSBIsocCommandPool->getCommand(false));
    if (command == nullptr) {
        IncreaseCommandPool();
        command = static_cast<IOUSBIsocCommand*>(_freeUSBIsocCommandPool->getCommand(false));
        if (command == nullptr) {
            return kIOReturnNoResources;
        }
    }
    // Selector and direction both follow the endpoint's direction.
    command->SetSelector(endpoint->direction == kUSBIn ? READ : WRITE);
    command->SetAddress(address);
    command->SetEndpoint(endpoint->number);
    command->SetDirection(endpoint->direction);
    command->SetBuffer(buffer);
    command->SetStartFrame(frameStart);
    command->SetNumFrames(numFrames);
    command->SetFrameList(frameList);
    command->SetUpdateFrequency(updateFrequency);
    command->SetClientCompletion(*completion);
    command->SetCompletion(IOUSBIsocCompletion{
        this,
        [](void* target, void* parameter, IOReturn status, IOUSBLowLatencyIsocFrame* frames) {
            auto* me = static_cast<IOUSBController*>(target);
            auto* c = static_cast<IOUSBIsocCommand*>(parameter);
            const IOUSBIsocCompletion client = c->GetClientCompletion();
            me->_freeUSBIsocCommandPool->returnCommand(c);
            me->Complete(client, status, frames);
        },
        command});
    const IOReturn err = _commandGate->runAction(
        [](OSObject* owner, void* c, void*, void*, void*) -> IOReturn {
            return static_cast<IOUSBController*>(owner)->UIMCreateIsochTransfer(
                static_cast<IOUSBIsocCommand*>(c));
        },
        command);
    // A refused transfer gets no completion, so the command goes back to the pool here.
    if (err != kIOReturnSuccess) {
        _freeUSBIsocCommandPool->returnCommand(command);
    }
    return err;
}

namespace {

struct PipeArgs {
    USBDeviceAddress address;
    Endpoint* endpoint;
    int op;  // 0 delete, 1 abort, 2 clear stall
};

}  // namespace

// Control endpoints are addressed with kUSBAnyDirn, others by their direction. Any op other than 0
// or 1 clears a stall.
static IOReturn PipeOperation(IOCommandGate* gate, USBDeviceAddress address, Endpoint* endpoint, int op) {
    if (gate == nullptr || endpoint == nullptr) {
        return kIOReturnBadArgument;
    }
    PipeArgs args{address, endpoint, op};
    return gate->runAction(
        [](OSObject* owner, void* a, void*, void*, void*) -> IOReturn {
            auto* me = static_cast<IOUSBController*>(owner);
            const auto* p = static_cast<PipeArgs*>(a);
            const short fn = static_cast<short>(p->address);
            const short ep = p->endpoint->number;
            const short dir = p->endpoint->transferType == kUSBControl
                                  ? static_cast<short>(kUSBAnyDirn)
                                  : static_cast<short>(p->endpoint->direction);
            switch (p->op) {
                case 0:
                    return me->UIMDeleteEndpoint(fn, ep, dir);
                case 1:
                    return me->UIMAbortEndpoint(fn, ep, dir);
                default:
                    return me->UIMClearEndpointStall(fn, ep, dir);
            }
        },
        &args);
}

IOReturn IOUSBController::ClosePipe(USBDeviceAddress address, Endpoint* endpoint) {
    return PipeOperation(_commandGate, address, endpoint, 0);
}

IOReturn IOUSBController::AbortPipe(USBDeviceAddress address, Endpoint* endpoint) {
    return PipeOperation(_commandGate, address, endpoint, 1);
}

IOReturn IOUSBController::ClearPipeStall(USBDeviceAddress address, Endpoint* endpoint) {
    return PipeOperation(_commandGate, address, endpoint, 2);
}

// --- Read and Write.

IOReturn IOUSBController::Read(IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                               IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                               IOByteCount reqCount) {
    return ReadOrWrite(true, buffer, address, endpoint, completion, noDataTimeout, completionTimeout,
                       reqCount);
}

IOReturn IOUSBController::Write(IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                                IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                                IOByteCount reqCount) {
    return ReadOrWrite(false, buffer, address, endpoint, completion, noDataTimeout, completionTimeout,
                       reqCount);
}

// The arguments are checked first; the transfer itself runs as DoIOTransfer under the gate.
IOReturn IOUSBController::ReadOrWrite(bool read, IOMemoryDescriptor* buffer, USBDeviceAddress address,
                                      Endpoint* endpoint, IOUSBCompletion* completion, UInt32 noDataTimeout,
                                      UInt32 completionTimeout, IOByteCount reqCount) {
    const IOReturn err = CheckReadWriteArguments(read, buffer, endpoint, completion, noDataTimeout,
                                                 completionTimeout, reqCount, &IOLog);
    if (err != kIOReturnSuccess) {
        return err;
    }
    return RunReadWriteCommand(read, buffer, address, endpoint, completion, noDataTimeout, completionTimeout,
                               reqCount, &IOUSBController::DoIOTransfer, &IOLog);
}

// kIOReturnBadArgument: no endpoint, an endpoint the wrong way, no buffer, a buffer shorter than
// reqCount, or a timeout for a pipe that is not bulk. kIOReturnNoCompletion: no completion action.
// kIOReturnInternalError: no gate or pool yet. kIOUSBSyncRequestOnWLThread: a synchronous request
// from a thread already holding the gate. Each failure is logged through log.
IOReturn IOUSBController::CheckReadWriteArguments(bool read, IOMemoryDescriptor* buffer, Endpoint* endpoint,
                                                  IOUSBCompletion* completion, UInt32 noDataTimeout,
                                                  UInt32 completionTimeout, IOByteCount reqCount,
                                                  LogFunction log) {
    const char* what = read ? "Read" : "Write";
    const UInt8 wanted = read ? kUSBIn : kUSBOut;
    const char* name = getName();
    if (endpoint == nullptr || endpoint->direction != wanted || buffer == nullptr ||
        buffer->getLength() < reqCount) {
        log("%s:%s - direction is not %s (%d), No Buffer, or buffer length < reqCount (%llu < %llu). "
            "Returning kIOReturnBadArgument(0x%x)",
            name, what, read ? "kUSBIn" : "kUSBOut", endpoint != nullptr ? endpoint->direction : -1,
            static_cast<unsigned long long>(buffer != nullptr ? buffer->getLength() : 0),
            static_cast<unsigned long long>(reqCount), static_cast<unsigned>(kIOReturnBadArgument));
        return kIOReturnBadArgument;
    }
    if ((noDataTimeout != 0 || completionTimeout != 0) && endpoint->transferType != kUSBBulk) {
        log("%s:%s - Pipe is NOT kUSBBulk (%d) AND specified a timeout (%u, %u).  Returning "
            "kIOReturnBadArgument(0x%x)",
            name, what, endpoint->transferType, noDataTimeout, completionTimeout,
            static_cast<unsigned>(kIOReturnBadArgument));
        return kIOReturnBadArgument;
    }
    if (completion == nullptr || completion->action == nullptr) {
        log("%s[%p]::%s - No Completion routine.  Returning kIOReturnNoCompletion(0x%x)", name,
            static_cast<void*>(this), what, static_cast<unsigned>(kIOReturnNoCompletion));
        return kIOReturnNoCompletion;
    }
    if (_commandGate == nullptr || _freeUSBCommandPool == nullptr) {
        log("%s[%p]::%s - Could not get _commandGate.  Returning kIOReturnInternalError(0x%x)", name,
            static_cast<void*>(this), what, static_cast<unsigned>(kIOReturnInternalError));
        return kIOReturnInternalError;
    }
    if (completion->action == &IOUSBSyncCompletion && _workLoop != nullptr && _workLoop->onThread()) {
        log("IOUSBController(%s):%s sync request on workloop thread.  Use async!", name, what);
        return kIOUSBSyncRequestOnWLThread;
    }
    return kIOReturnSuccess;
}

// Takes a pooled command, growing the pool once if it is empty. A synchronous command has finished
// when runAction returns and goes straight back. An asynchronous one goes back from its
// completion, or now if it was not started.
IOReturn IOUSBController::RunReadWriteCommand(bool read, IOMemoryDescriptor* buffer, USBDeviceAddress address,
                                              Endpoint* endpoint, IOUSBCompletion* completion,
                                              UInt32 noDataTimeout, UInt32 completionTimeout,
                                              IOByteCount reqCount, IOCommandGate::Action action,
                                              LogFunction log) {
    auto* command = static_cast<IOUSBCommand*>(_freeUSBCommandPool->getCommand(false));
    if (command == nullptr) {
        IncreaseCommandPool();
        command = static_cast<IOUSBCommand*>(_freeUSBCommandPool->getCommand(false));
        if (command == nullptr) {
            log("%s[%p]::%s Could not get a IOUSBCommand", getName(), static_cast<void*>(this),
                read ? "Read" : "Write");
            return kIOReturnNoResources;
        }
    }
    // Synchronous exactly when the client's action is IOUSBSyncCompletion.
    const bool sync = completion->action == &IOUSBSyncCompletion;
    command->SetIsSyncTransfer(sync);
    command->SetUseTimeStamp(false);
    command->SetSelector(read ? READ : WRITE);
    command->SetRequest(nullptr);
    command->SetAddress(address);
    command->SetEndpoint(endpoint->number);
    command->SetDirection(read ? kUSBIn : kUSBOut);
    command->SetType(endpoint->transferType);
    command->SetBuffer(buffer);
    command->SetReqCount(reqCount);
    command->SetClientCompletion(*completion);
    command->SetNoDataTimeout(noDataTimeout);
    command->SetCompletionTimeout(completionTimeout);
    command->SetMultiTransferTransaction(false);
    command->SetFinalTransferInTransaction(false);
    // A pooled command still carries what the last transfer's UIM left in it.
    for (UInt32 i = 0; i < kUSBCommandScratchSize; ++i) {
        command->SetUIMScratch(i, 0);
    }
    command->SetDisjointCompletion(IOUSBCompletion{});
    const IOReturn err = _commandGate->runAction(action, command);
    if (sync || err != kIOReturnSuccess) {
        _freeUSBCommandPool->returnCommand(command);
    }
    return err;
}

// Runs under the gate. A synchronous command completes through the client's own completion, given
// this stack record as target when it has none. An asynchronous one completes through a wrapper
// that returns the command to the pool before calling the client. Only bulk and interrupt types
// are sent; others give kIOReturnBadArgument.
IOReturn IOUSBController::DoIOTransfer(OSObject* owner, void* arg, void*, void*, void*) {
    auto* me = static_cast<IOUSBController*>(owner);
    auto* command = static_cast<IOUSBCommand*>(arg);
    IOUSBSyncCompletionTarget syncTarget{me, command, false};
    if (command->GetIsSyncTransfer()) {
        IOUSBCompletion c = command->GetClientCompletion();
        if (c.target == nullptr) {
            c.target = &syncTarget;
        }
        command->SetUSLCompletion(c);
    } else {
        command->SetUSLCompletion(
            IOUSBCompletion{me,
                            [](void* target, void* parameter, IOReturn status, UInt32 remaining) {
                                auto* controller = static_cast<IOUSBController*>(target);
                                auto* c = static_cast<IOUSBCommand*>(parameter);
                                const IOUSBCompletion client = c->GetClientCompletion();
                                controller->_freeUSBCommandPool->returnCommand(c);
                                controller->Complete(client, status, remaining);
                            },
                            command});
    }
    IOReturn err = kIOReturnBadArgument;
    switch (command->GetType()) {
        case kUSBBulk:
            err = me->UIMCreateBulkTransfer(command);
            break;
        case kUSBInterrupt:
            err = me->UIMCreateInterruptTransfer(command);
            break;
        default:
            break;
    }
    if (!command->GetIsSyncTransfer() || err != kIOReturnSuccess) {
        return err;
    }
    // commandSleep gives the gate up, so IOUSBSyncCompletion can take it and set done.
    bool interruptible = true;
    while (!syncTarget.done) {
        if (me->_commandGate->commandSleep(
                &syncTarget.done, interruptible ? THREAD_ABORTSAFE : THREAD_UNINT) != THREAD_AWAKENED) {
            // Asked to end while waiting: the endpoint is aborted, which ends the command; its completion
            // still points at this record, so it is waited for.
            me->UIMAbortEndpoint(static_cast<short>(command->GetAddress()), command->GetEndpoint(),
                                 command->GetDirection());
            interruptible = false;
        }
    }
    // Set by IOUSBSyncCompletion before it woke this thread.
    return command->GetStatus();
}

// --- IOUSBControllerV2.

OSDefineMetaClassAndStructors(IOUSBControllerV2, IOUSBController);

bool IOUSBControllerV2::init(OSDictionary* dictionary) {
    return IOUSBController::init(dictionary);
}

// For addresses below kUSBMaxDevices, records the hub and port the device sits behind; OpenPipe
// reads them back.
IOReturn IOUSBControllerV2::CreateDevice(IOUSBDevice* device, USBDeviceAddress deviceAddress,
                                         UInt8 maxPacketSize, UInt8 speed, UInt32 powerAvailable,
                                         USBDeviceAddress hub, int port) {
    if (deviceAddress < kUSBMaxDevices) {
        _highSpeedHub[deviceAddress] = hub;
        _highSpeedPort[deviceAddress] = static_cast<UInt8>(port);
    }
    return IOUSBController::CreateDevice(device, deviceAddress, maxPacketSize, speed, powerAvailable);
}

IOReturn IOUSBControllerV2::UIMCreateControlEndpoint(UInt8, UInt8, UInt16, UInt8, USBDeviceAddress, int) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBControllerV2::UIMCreateBulkEndpoint(UInt8, UInt8, UInt8, UInt8, UInt16, USBDeviceAddress, int) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBControllerV2::UIMCreateInterruptEndpoint(short, short, UInt8, short, UInt16, short,
                                                       USBDeviceAddress, int) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBControllerV2::UIMCreateIsochEndpoint(short, short, UInt32, UInt8, USBDeviceAddress, int) {
    return kIOReturnUnsupported;
}
IOReturn IOUSBControllerV2::UIMCreateIsochEndpoint(short, short, UInt32, UInt8, USBDeviceAddress, int,
                                                   UInt8) {
    return kIOReturnUnsupported;
}

// Like the base OpenPipe, but each hook also gets the hub and port recorded for the address, using
// slot 0 for an address out of range. The bulk packet size is passed in full.
IOReturn IOUSBControllerV2::OpenPipe(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint) {
    if (endpoint == nullptr || _commandGate == nullptr) {
        return kIOReturnBadArgument;
    }
    OpenPipeArgs args{address, speed, endpoint};
    return _commandGate->runAction(
        [](OSObject* owner, void* a, void*, void*, void*) -> IOReturn {
            auto* me = static_cast<IOUSBControllerV2*>(owner);
            const auto* p = static_cast<OpenPipeArgs*>(a);
            const Endpoint& ep = *p->endpoint;
            const std::size_t i = p->address < kUSBMaxDevices ? p->address : 0;
            const USBDeviceAddress hub = me->_highSpeedHub[i];
            const int port = me->_highSpeedPort[i];
            switch (ep.transferType) {
                case kUSBControl:
                    return me->UIMCreateControlEndpoint(static_cast<UInt8>(p->address), ep.number,
                                                        ep.maxPacketSize, p->speed, hub, port);
                case kUSBIsoc: {
                    UInt8 interval = 1;
                    // A high-speed isochronous interval is an exponent: 1 gives 1, 4 gives 8, and
                    // 9 gives 256, capped to 255. 0 or anything above 16 is refused. Other speeds
                    // use 1.
                    if (p->speed == kUSBDeviceSpeedHigh) {
                        if (ep.interval < 1 || ep.interval > 16) {
                            return kIOReturnBadArgument;
                        }
                        interval = static_cast<UInt8>(std::min(1u << (ep.interval - 1), 255u));
                    }
                    return me->UIMCreateIsochEndpoint(static_cast<short>(p->address), ep.number,
                                                      ep.maxPacketSize, ep.direction, hub, port, interval);
                }
                case kUSBBulk:
                    return me->UIMCreateBulkEndpoint(static_cast<UInt8>(p->address), ep.number, ep.direction,
                                                     p->speed, ep.maxPacketSize, hub, port);
                case kUSBInterrupt:
                    return me->UIMCreateInterruptEndpoint(static_cast<short>(p->address), ep.number,
                                                          ep.direction, p->speed, ep.maxPacketSize,
                                                          ep.interval, hub, port);
                default:
                    return kIOReturnBadArgument;
            }
        },
        &args);
}
