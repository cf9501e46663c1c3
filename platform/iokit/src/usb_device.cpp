/*
 * Gives a USB device whose bus is the IOUSBController it is attached to, and the pipes that carry
 * its endpoint traffic. IOUSBDevice::start opens the default control pipe, reads the device,
 * configuration and string descriptors with control requests, and publishes them as registry
 * properties. It then selects the first stored configuration, which opens an IOUSBPipe for each
 * endpoint that configuration lists. Each pipe passes transfers, aborts and stall clears to the
 * controller with the device's address and its decoded endpoint. Pipes are closed and released on
 * a failed start, on reconfiguration, on termination and on free. IOUSBRootHubDevice answers
 * control requests itself by turning standard and hub-class requests into root-hub calls on the
 * controller.
 */
#include "iokit/usb_device.h"

#include <algorithm>

#include "iokit/kernel.h"
#include "iokit/usb_controller.h"

// --- IOUSBPipe.

OSDefineMetaClassAndStructors(IOUSBPipe, OSObject);

// Decodes the descriptor: the low four address bits give the endpoint number, bit 7 the direction,
// the low two attribute bits the transfer type, and the low 11 bits of wMaxPacketSize the packet
// size. For example, address 0x81 with attributes 0x02 gives endpoint 1, direction in, transfer
// type 2. Control endpoints get kUSBAnyDirn because they carry both directions. Returns null when
// the device has no bus or the controller refuses the endpoint; otherwise the caller owns the new
// pipe and must release it.
IOUSBPipe* IOUSBPipe::ToEndpoint(const IOUSBEndpointDescriptor& descriptor, IOUSBDevice* device) {
    if (device == nullptr || device->GetBus() == nullptr) {
        return nullptr;
    }
    Endpoint ep;
    ep.number = descriptor.bEndpointAddress & 0x0F;
    ep.direction = (descriptor.bEndpointAddress & 0x80) != 0 ? kUSBIn : kUSBOut;
    ep.transferType = descriptor.bmAttributes & 0x03;
    ep.maxPacketSize = descriptor.wMaxPacketSize & 0x07FF;
    ep.interval = descriptor.bInterval;
    if (ep.transferType == kUSBControl) {
        ep.direction = kUSBAnyDirn;
    }
    // The controller must accept the endpoint before any pipe object exists, so a failure here
    // leaves nothing to close or release.
    const IOReturn err = device->GetBus()->OpenPipe(device->GetAddress(), device->GetSpeed(), &ep);
    if (err != kIOReturnSuccess) {
        IOLog("IOUSBPipe: opening endpoint %02X of device %u failed (0x%x)", descriptor.bEndpointAddress,
              device->GetAddress(), static_cast<unsigned>(err));
        return nullptr;
    }
    IOUSBPipe* pipe = OSTypeAlloc(IOUSBPipe);
    pipe->device_ = device;
    pipe->endpoint_ = ep;
    pipe->open_ = true;
    return pipe;
}

// Takes the lock because ClosePipe may clear open_ from another thread.
bool IOUSBPipe::IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
}

// With a caller's completion, the request is only queued, and the result is the controller's
// submit status. Without one, a local completion is built on IOUSBSyncCompletion, and the byte
// count comes from what it leaves in remaining. Every path first requires an open pipe and a bus.
IOReturn IOUSBPipe::Transfer(bool read, IOMemoryDescriptor* buffer, UInt32 noDataTimeout,
                             UInt32 completionTimeout, IOByteCount reqCount, IOUSBCompletion* completion,
                             IOByteCount* bytes) {
    if (!IsOpen()) {
        return kIOReturnNotOpen;
    }
    IOUSBController* bus = device_->GetBus();
    if (bus == nullptr) {
        return kIOReturnNoDevice;
    }
    if (completion != nullptr) {
        return read ? bus->Read(buffer, device_->GetAddress(), &endpoint_, completion, noDataTimeout,
                                completionTimeout, reqCount)
                    : bus->Write(buffer, device_->GetAddress(), &endpoint_, completion, noDataTimeout,
                                 completionTimeout, reqCount);
    }
    // The local completion's parameter points at remaining, which starts at reqCount, so bytes is
    // reqCount minus whatever is left there. For example, reqCount 64 with 14 left gives 50. The
    // min keeps a leftover larger than reqCount at 0 instead of wrapping.
    UInt32 remaining = static_cast<UInt32>(reqCount);
    IOUSBCompletion sync{nullptr, &IOUSBSyncCompletion, &remaining};
    const IOReturn err = read ? bus->Read(buffer, device_->GetAddress(), &endpoint_, &sync, noDataTimeout,
                                          completionTimeout, reqCount)
                              : bus->Write(buffer, device_->GetAddress(), &endpoint_, &sync, noDataTimeout,
                                           completionTimeout, reqCount);
    if (bytes != nullptr) {
        *bytes = reqCount - std::min<IOByteCount>(remaining, reqCount);
    }
    return err;
}

// bytesRead is filled only on the synchronous path, that is, when completion is null.
IOReturn IOUSBPipe::Read(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                         IOByteCount reqCount, IOUSBCompletion* completion, IOByteCount* bytesRead) {
    return Transfer(true, buffer, noDataTimeout, completionTimeout, reqCount, completion, bytesRead);
}

// Writes report no byte count, because Transfer is given null for it.
IOReturn IOUSBPipe::Write(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                          IOByteCount reqCount, IOUSBCompletion* completion) {
    return Transfer(false, buffer, noDataTimeout, completionTimeout, reqCount, completion, nullptr);
}

// Returns kIOReturnBadArgument unless the endpoint is isochronous and its direction matches read.
// An isochronous in-endpoint therefore only accepts Read, and an out-endpoint only accepts Write.
IOReturn IOUSBPipe::Isoc(bool read, IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                         IOUSBLowLatencyIsocFrame* frameList, IOUSBIsocCompletion* completion,
                         UInt32 updateFrequency) {
    if (!IsOpen()) {
        return kIOReturnNotOpen;
    }
    if (endpoint_.transferType != kUSBIsoc || endpoint_.direction != (read ? kUSBIn : kUSBOut)) {
        return kIOReturnBadArgument;
    }
    IOUSBController* bus = device_->GetBus();
    if (bus == nullptr) {
        return kIOReturnNoDevice;
    }
    return bus->IsocIO(buffer, frameStart, numFrames, frameList, device_->GetAddress(), &endpoint_,
                       completion, updateFrequency);
}

IOReturn IOUSBPipe::Read(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                         IOUSBLowLatencyIsocFrame* frameList, IOUSBIsocCompletion* completion,
                         UInt32 updateFrequency) {
    return Isoc(true, buffer, frameStart, numFrames, frameList, completion, updateFrequency);
}

IOReturn IOUSBPipe::Write(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                          IOUSBLowLatencyIsocFrame* frameList, IOUSBIsocCompletion* completion,
                          UInt32 updateFrequency) {
    return Isoc(false, buffer, frameStart, numFrames, frameList, completion, updateFrequency);
}

// Aborts whatever the controller has queued on this endpoint, and leaves the pipe open.
IOReturn IOUSBPipe::Abort() {
    if (!IsOpen()) {
        return kIOReturnNotOpen;
    }
    IOUSBController* bus = device_->GetBus();
    return bus == nullptr ? kIOReturnNoDevice : bus->AbortPipe(device_->GetAddress(), &endpoint_);
}

// Only the controller's clear is issued. In every branch the result equals the controller's status
// from that call.
IOReturn IOUSBPipe::ClearPipeStall(bool withDeviceRequest) {
    if (!IsOpen()) {
        return kIOReturnNotOpen;
    }
    IOUSBController* bus = device_->GetBus();
    if (bus == nullptr) {
        return kIOReturnNoDevice;
    }
    const IOReturn err = bus->ClearPipeStall(device_->GetAddress(), &endpoint_);
    if (err != kIOReturnSuccess || !withDeviceRequest || endpoint_.transferType == kUSBControl) {
        return err;
    }
    // The controller's clear-stall sends the device's CLEAR_FEATURE itself when it has one to send.
    return kIOReturnSuccess;
}

// open_ is cleared under the lock, so only the first caller reaches the controller and repeated
// calls return early. The controller call is made after the lock is released.
void IOUSBPipe::ClosePipe() {
    {
        std::lock_guard lock(mu_);
        if (!open_) {
            return;
        }
        open_ = false;
    }
    if (IOUSBController* bus = device_->GetBus()) {
        bus->ClosePipe(device_->GetAddress(), &endpoint_);
    }
}

// --- IOUSBDevice.

OSDefineMetaClassAndStructors(IOUSBDevice, IOService);

IOUSBDevice* IOUSBDevice::NewDevice() {
    return OSTypeAlloc(IOUSBDevice);
}

// A zero max packet size becomes 8, so pipe zero has a nonzero size before the device descriptor
// has been read.
bool IOUSBDevice::init(USBDeviceAddress deviceAddress, UInt32 powerAvailable, UInt8 speed,
                       UInt8 maxPacketSize) {
    if (!IOService::init()) {
        return false;
    }
    address_ = deviceAddress;
    powerAvailable_ = powerAvailable;
    speed_ = speed;
    maxPacketSize_ = maxPacketSize == 0 ? 8 : maxPacketSize;
    return true;
}

// A provider that is not an IOUSBController counts as no bus. Callers turn that into
// kIOReturnNoDevice or a failed start.
IOUSBController* IOUSBDevice::GetBus() const {
    IOService* provider = getProvider();
    if (provider != nullptr) {
        return dynamic_cast<IOUSBController*>(provider);
    }
    return nullptr;
}

// The default pipe is endpoint 0, of control type, with the packet size kept by init. If reading
// descriptors fails, every pipe is closed again, so a failed start leaves nothing open.
bool IOUSBDevice::start(IOService* provider) {
    if (!IOService::start(provider) || GetBus() == nullptr) {
        return false;
    }
    IOUSBEndpointDescriptor zero;
    zero.bEndpointAddress = 0;
    zero.bmAttributes = kUSBControl;
    zero.wMaxPacketSize = maxPacketSize_;
    pipeZero_ = IOUSBPipe::ToEndpoint(zero, this);
    if (pipeZero_ == nullptr) {
        return false;
    }
    const IOReturn err = ReadDescriptors();
    if (err != kIOReturnSuccess) {
        IOLog("IOUSBDevice: reading the descriptors of device %u failed (0x%x)", address_,
              static_cast<unsigned>(err));
        ClosePipes();
        return false;
    }
    setProperty("USB Address", address_, 32);
    setProperty("Device Speed", speed_, 8);
    setProperty("Bus Power Available", powerAvailable_, 32);
    setProperty("idVendor", deviceDescriptor_.idVendor, 16);
    setProperty("idProduct", deviceDescriptor_.idProduct, 16);
    setProperty("bcdDevice", deviceDescriptor_.bcdDevice, 16);
    setProperty("bDeviceClass", deviceDescriptor_.bDeviceClass, 8);
    setProperty("bDeviceSubClass", deviceDescriptor_.bDeviceSubClass, 8);
    setProperty("bDeviceProtocol", deviceDescriptor_.bDeviceProtocol, 8);
    setProperty("bMaxPacketSize0", deviceDescriptor_.bMaxPacketSize0, 8);
    setProperty("bNumConfigurations", deviceDescriptor_.bNumConfigurations, 8);
    // Uses the descriptor at index 0. A failed SET_CONFIGURATION is only logged, so start still
    // succeeds, just without any endpoint pipes.
    if (!configurations_.empty()) {
        if (const auto config = DecodeConfigurationDescriptor(configurations_.front())) {
            const IOReturn set = SetConfiguration(config->bConfigurationValue);
            if (set != kIOReturnSuccess) {
                IOLog("IOUSBDevice: SET_CONFIGURATION %u of device %u failed (0x%x)",
                      config->bConfigurationValue, address_, static_cast<unsigned>(set));
            }
        }
    }
    return true;
}

// wValue carries the type in its high byte and the index in its low byte; for example, type 2 with
// index 1 gives 0x0201. actual receives wLenDone even when the request fails.
IOReturn IOUSBDevice::GetDescriptor(UInt8 type, UInt8 index, UInt16 languageId, UInt8* buffer, UInt16 length,
                                    UInt32* actual) {
    IOUSBDevRequest request;
    request.bmRequestType = USBmakebmRequestType(kUSBIn, kUSBStandard, kUSBDevice);
    request.bRequest = kUSBRqGetDescriptor;
    request.wValue = static_cast<UInt16>((type << 8) | index);
    request.wIndex = languageId;
    request.wLength = length;
    request.pData = buffer;
    const IOReturn err = DeviceRequest(&request);
    if (actual != nullptr) {
        *actual = request.wLenDone;
    }
    return err;
}

// Reads the device descriptor, then each configuration twice: first its 9-byte header to learn
// wTotalLength, then that many bytes. Any configuration error stops the whole read with that
// error. A short or undecodable header, or a wTotalLength under 9, gives kIOReturnDeviceError
// instead. String failures never fail the call.
IOReturn IOUSBDevice::ReadDescriptors() {
    std::array<UInt8, kUSBDeviceDescriptorSize> device{};
    UInt32 got = 0;
    IOReturn err = GetDescriptor(kUSBDeviceDesc, 0, 0, device.data(), device.size(), &got);
    if (err != kIOReturnSuccess) {
        return err;
    }
    const auto decoded = DecodeDeviceDescriptor(std::span<const UInt8>(device.data(), got));
    if (!decoded || decoded->bDescriptorType != kUSBDeviceDesc) {
        return kIOReturnDeviceError;
    }
    deviceDescriptor_ = *decoded;
    configurations_.clear();
    // At most 8 configurations are read, whatever bNumConfigurations claims.
    for (UInt8 i = 0; i < std::min<UInt8>(deviceDescriptor_.bNumConfigurations, 8); ++i) {
        std::array<UInt8, 9> head{};
        err = GetDescriptor(kUSBConfDesc, i, 0, head.data(), head.size(), &got);
        const auto config = DecodeConfigurationDescriptor(std::span<const UInt8>(head.data(), got));
        if (err != kIOReturnSuccess || !config || config->wTotalLength < 9) {
            return err != kIOReturnSuccess ? err : kIOReturnDeviceError;
        }
        std::vector<UInt8> all(config->wTotalLength);
        err = GetDescriptor(kUSBConfDesc, i, 0, all.data(), static_cast<UInt16>(all.size()), &got);
        if (err != kIOReturnSuccess) {
            return err;
        }
        // Trims the buffer to the bytes actually returned, so a device that sends less than
        // wTotalLength is stored short rather than padded with zeros.
        all.resize(std::min<std::size_t>(got, all.size()));
        configurations_.push_back(std::move(all));
    }
    // Names are read for the registry; a device that does not answer them still works.
    const UInt8 indexes[] = {deviceDescriptor_.iManufacturer, deviceDescriptor_.iProduct,
                             deviceDescriptor_.iSerialNumber};
    const char* keys[] = {"USB Vendor Name", "USB Product Name", "USB Serial Number"};
    // This default is kept when string descriptor 0 fails or returns fewer than 4 bytes.
    UInt16 language = 0x0409;
    bool languageRead = false;
    for (std::size_t k = 0; k < 3; ++k) {
        if (indexes[k] == 0) {
            continue;
        }
        std::array<UInt8, 255> text{};
        // String descriptor 0 is fetched at most once, just before the first nonzero string index.
        // Its bytes 2 and 3 form the first language ID in little-endian order; for example, bytes
        // 0x07 and 0x04 give 0x0407.
        if (!languageRead) {
            languageRead = true;
            if (GetDescriptor(kUSBStringDesc, 0, 0, text.data(), 4, &got) == kIOReturnSuccess && got >= 4) {
                language = static_cast<UInt16>(text[2] | (text[3] << 8));
            }
        }
        // A string that fails to read or decode is skipped, and its property is simply not set.
        if (GetDescriptor(kUSBStringDesc, indexes[k], language, text.data(), text.size(), &got) ==
            kIOReturnSuccess) {
            if (const auto s = DecodeStringDescriptor(std::span<const UInt8>(text.data(), got))) {
                setProperty(keys[k], s->c_str());
            }
        }
    }
    return kIOReturnSuccess;
}

// Sends to endpoint 0 at this device's address. IOUSBRootHubDevice declares its own DeviceRequest
// with the same signature.
IOReturn IOUSBDevice::DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion,
                                    UInt32 noDataTimeout, UInt32 completionTimeout) {
    IOUSBController* bus = GetBus();
    if (bus == nullptr) {
        return kIOReturnNoDevice;
    }
    return bus->DeviceRequest(request, completion, address_, 0, noDataTimeout, completionTimeout);
}

// The device request comes first. The old pipes are closed and replaced only if it succeeds. New
// pipes come from the stored configuration whose bConfigurationValue matches. If none matches, no
// pipes are opened, yet the value is still recorded and success is returned. Endpoints the
// controller refuses are skipped without error.
IOReturn IOUSBDevice::SetConfiguration(UInt8 configValue) {
    IOUSBDevRequest request;
    request.bmRequestType = USBmakebmRequestType(kUSBOut, kUSBStandard, kUSBDevice);
    request.bRequest = kUSBRqSetConfig;
    request.wValue = configValue;
    const IOReturn err = DeviceRequest(&request);
    if (err != kIOReturnSuccess) {
        return err;
    }
    std::vector<IOUSBPipe*> old;
    {
        std::lock_guard lock(mu_);
        // Detaching the list under the lock keeps FindPipe from seeing pipes while they are
        // closed. Closing and releasing happen after the lock is dropped.
        old.swap(pipes_);
        currentConfiguration_ = configValue;
    }
    for (IOUSBPipe* p : old) {
        p->ClosePipe();
        p->release();
    }
    for (const std::vector<UInt8>& config : configurations_) {
        const auto head = DecodeConfigurationDescriptor(config);
        if (!head || head->bConfigurationValue != configValue) {
            continue;
        }
        for (const IOUSBEndpointDescriptor& e : FindEndpoints(config)) {
            if (IOUSBPipe* pipe = IOUSBPipe::ToEndpoint(e, this)) {
                std::lock_guard lock(mu_);
                pipes_.push_back(pipe);
            }
        }
        break;
    }
    return kIOReturnSuccess;
}

UInt8 IOUSBDevice::GetConfiguration() const {
    std::lock_guard lock(mu_);
    return currentConfiguration_;
}

void IOUSBDevice::SetHubParent(AppleUSBHub* hub) {
    std::lock_guard lock(mu_);
    hub_ = hub;
}

AppleUSBHub* IOUSBDevice::GetHubParent() const {
    std::lock_guard lock(mu_);
    return hub_;
}

// The port comes from the "PortNum" property, which reads as 0 when absent. Both 0 and a number
// beyond the hub's port count return success without any reset.
IOReturn IOUSBDevice::ResetDevice() {
    AppleUSBHub* hub = GetHubParent();
    if (hub == nullptr) {
        return kIOReturnNotAttached;
    }
    const UInt64 port = getPropertyNumber("PortNum", 0);
    if (port == 0 || port > hub->NumberOfPorts()) {
        // Its port is not one of the hub's own; there is nothing to reset on the hub.
        return kIOReturnSuccess;
    }
    return hub->ResetPort(static_cast<UInt16>(port));
}

// Returns the first open pipe matching both number and direction. The pointer is not retained, so
// it stays valid only while the pipe remains in pipes_.
IOUSBPipe* IOUSBDevice::FindPipe(UInt8 endpointNumber, UInt8 direction) const {
    std::lock_guard lock(mu_);
    for (IOUSBPipe* p : pipes_) {
        if (p->GetEndpointNumber() == endpointNumber && p->GetDirection() == direction && p->IsOpen()) {
            return p;
        }
    }
    return nullptr;
}

// Returns a copy. index is a position in configurations_, not a bConfigurationValue, and an
// out-of-range index gives an empty vector.
std::vector<UInt8> IOUSBDevice::GetFullConfigurationDescriptor(UInt8 index) const {
    return index < configurations_.size() ? configurations_[index] : std::vector<UInt8>{};
}

// Allows one client at a time. The same client may reopen, which replaces its termination
// callback. Every open is refused once the device is inactive.
bool IOUSBDevice::openForClient(const void* client, std::function<void()> onTerminated) {
    std::lock_guard lock(mu_);
    if (isInactive() || (client_ != nullptr && client_ != client)) {
        return false;
    }
    client_ = client;
    onTerminated_ = std::move(onTerminated);
    return true;
}

// Only the client that opened the device can clear the claim; any other pointer is ignored.
void IOUSBDevice::closeForClient(const void* client) {
    std::lock_guard lock(mu_);
    if (client_ == client) {
        client_ = nullptr;
        onTerminated_ = nullptr;
    }
}

// Both the endpoint list and pipe zero are detached under the lock, so a second call finds nothing
// to close. Endpoint pipes are closed before the default pipe.
void IOUSBDevice::ClosePipes() {
    std::vector<IOUSBPipe*> pipes;
    IOUSBPipe* zero = nullptr;
    {
        std::lock_guard lock(mu_);
        pipes.swap(pipes_);
        zero = pipeZero_;
        pipeZero_ = nullptr;
    }
    for (IOUSBPipe* p : pipes) {
        p->ClosePipe();
        p->release();
    }
    if (zero != nullptr) {
        zero->ClosePipe();
        zero->release();
    }
}

// The client callback is moved out under the lock, so it runs at most once. It runs after the lock
// is released, so it can call closeForClient or other locking methods without blocking on mu_.
bool IOUSBDevice::willTerminate(IOService* provider, IOOptionBits options) {
    // Closing a pipe deletes its endpoint in the controller, which ends the transfers still queued there.
    ClosePipes();
    std::function<void()> tell;
    {
        std::lock_guard lock(mu_);
        tell = std::move(onTerminated_);
        onTerminated_ = nullptr;
    }
    if (tell) {
        tell();
    }
    return IOService::willTerminate(provider, options);
}

// Closing again after willTerminate does nothing, because the lists are already empty.
void IOUSBDevice::free() {
    ClosePipes();
    IOService::free();
}

// --- IOUSBRootHubDevice.

OSDefineMetaClassAndStructors(IOUSBRootHubDevice, IOUSBDevice);

IOUSBRootHubDevice* IOUSBRootHubDevice::NewRootHubDevice() {
    return OSTypeAlloc(IOUSBRootHubDevice);
}

// Timeouts are ignored because the answer is produced right away. Without a completion, the call
// returns Answer's status. With one, the status and residual count go to the controller's
// Complete, and the call itself returns success; for example, wLength 18 with wLenDone 18 gives a
// residual of 0. If there is no bus, the completion is never reported.
IOReturn IOUSBRootHubDevice::DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion,
                                           UInt32 /*noDataTimeout*/, UInt32 /*completionTimeout*/) {
    if (request == nullptr || (request->wLength > 0 && request->pData == nullptr)) {
        return kIOReturnBadArgument;
    }
    const IOReturn status = Answer(request);
    if (completion == nullptr) {
        return status;
    }
    IOUSBController* bus = GetBus();
    if (bus != nullptr) {
        bus->Complete(*completion, status, request->wLength - request->wLenDone);
    }
    return kIOReturnSuccess;
}

// wLenDone starts at 0, so requests that return no data report 0 bytes. Unrecognised requests
// return kIOUSBPipeStalled, the way a device stalls an unsupported request.
IOReturn IOUSBRootHubDevice::Answer(IOUSBDevRequest* request) {
    IOUSBController* bus = GetBus();
    request->wLenDone = 0;
    if (bus == nullptr) {
        return kIOReturnNoDevice;
    }
    // Copies at most wLength bytes; for example, a 25-byte configuration descriptor asked for with
    // wLength 9 copies 9. pData was checked by DeviceRequest whenever wLength is nonzero.
    auto reply = [&](std::span<const UInt8> bytes) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), request->wLength);
        std::copy_n(bytes.begin(), n, static_cast<UInt8*>(request->pData));
        request->wLenDone = static_cast<UInt32>(n);
        return kIOReturnSuccess;
    };
    const UInt8 type = request->bmRequestType;
    const UInt8 rq = request->bRequest;
    // For descriptor requests, the high byte of wValue selects the descriptor type and the low
    // byte the index, as GetDescriptor packs them.
    const UInt8 high = static_cast<UInt8>(request->wValue >> 8);
    const UInt8 low = static_cast<UInt8>(request->wValue & 0xFF);
    const UInt8 stdDevIn = USBmakebmRequestType(kUSBIn, kUSBStandard, kUSBDevice);
    const UInt8 stdDevOut = USBmakebmRequestType(kUSBOut, kUSBStandard, kUSBDevice);
    const UInt8 hubIn = USBmakebmRequestType(kUSBIn, kUSBClass, kUSBDevice);
    const UInt8 hubOut = USBmakebmRequestType(kUSBOut, kUSBClass, kUSBDevice);
    const UInt8 portIn = USBmakebmRequestType(kUSBIn, kUSBClass, kUSBOther);
    const UInt8 portOut = USBmakebmRequestType(kUSBOut, kUSBClass, kUSBOther);

    if (type == stdDevIn && rq == kUSBRqGetDescriptor) {
        IOReturn err = kIOReturnSuccess;
        if (high == kUSBDeviceDesc) {
            IOUSBDeviceDescriptor d;
            err = bus->GetRootHubDeviceDescriptor(&d);
            return err != kIOReturnSuccess ? err : reply(EncodeDeviceDescriptor(d));
        }
        if (high == kUSBConfDesc || high == kUSBStringDesc) {
            iokit::OSRef<OSData> data(OSData::withCapacity(64));
            err = high == kUSBConfDesc ? bus->GetRootHubConfDescriptor(data.get())
                                       : bus->GetRootHubStringDescriptor(low, data.get());
            return err != kIOReturnSuccess ? err : reply(data->bytes());
        }
        return kIOUSBPipeStalled;
    }
    // SET_ADDRESS and SET_CONFIGURATION are accepted with no effect on the controller.
    // GET_CONFIGURATION below answers from the value that SetConfiguration records after this
    // request succeeds.
    if (type == stdDevOut && (rq == kUSBRqSetAddress || rq == kUSBRqSetConfig)) {
        return kIOReturnSuccess;
    }
    if (type == stdDevIn && rq == kUSBRqGetConfig) {
        const UInt8 value = GetConfiguration();
        return reply(std::span<const UInt8>(&value, 1));
    }
    // Answers two bytes with only bit 0 of the first byte set.
    if (type == stdDevIn && rq == kUSBRqGetStatus) {
        const UInt8 selfPowered[2] = {1, 0};
        return reply(selfPowered);
    }
    if (type == hubIn && rq == kUSBRqGetDescriptor && high == kUSBHUBDesc) {
        IOUSBHubDescriptor d;
        const IOReturn err = bus->GetRootHubDescriptor(&d);
        return err != kIOReturnSuccess ? err : reply(EncodeHubDescriptor(d));
    }
    if (type == hubIn && rq == kUSBRqGetStatus) {
        IOUSBHubStatus s;
        const IOReturn err = bus->GetRootHubStatus(&s);
        return err != kIOReturnSuccess ? err : reply(EncodeHubStatus(s));
    }
    if (type == hubOut && rq == kUSBRqSetFeature) {
        return bus->SetRootHubFeature(request->wValue);
    }
    if (type == hubOut && rq == kUSBRqClearFeature) {
        return bus->ClearRootHubFeature(request->wValue);
    }
    // Port requests carry the port number in wIndex. For set and clear, the feature selector is in
    // wValue.
    if (type == portIn && rq == kUSBRqGetStatus) {
        IOUSBHubPortStatus s;
        const IOReturn err = bus->GetRootHubPortStatus(&s, request->wIndex);
        return err != kIOReturnSuccess ? err : reply(EncodeHubStatus(s));
    }
    if (type == portOut && rq == kUSBRqSetFeature) {
        return bus->SetRootHubPortFeature(request->wValue, request->wIndex);
    }
    if (type == portOut && rq == kUSBRqClearFeature) {
        return bus->ClearRootHubPortFeature(request->wValue, request->wIndex);
    }
    return kIOUSBPipeStalled;
}
