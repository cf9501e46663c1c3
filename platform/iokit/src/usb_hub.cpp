/*
 * Drives a USB root hub. start reads and checks the hub descriptor, then launches a kernel thread
 * that powers every port, waits for power-good and checks each port once. The thread then loops on
 * an interrupt status-change read. Read completions only append a Change to the shared queue and
 * notify. The worker pops each one, re-arms the read and then handles the hub and port bits. All
 * state lives in a separately owned Shared block, so a completion holding its own reference can
 * outlive the driver. Shutdown, called from willTerminate or stop, ends the worker and then aborts
 * the pipe.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>

#include "iokit/kernel.h"
#include "iokit/usb_controller.h"

// Held by shared_ and by one heap-held shared_ptr per armed read. mu guards every field below it.
// cv is notified on each queue, counter or port change, and both the worker and WaitUntil wait on
// it.
struct AppleUSBHub::Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    struct Change {
        IOReturn status;
        UInt8 bitmap;
    };
    std::deque<Change> changes;
    bool stopping = false;
    bool shutDown = false;
    bool readPending = false;
    // readsArmed counts arms, less those whose Read call failed, and readsCompleted counts
    // completions of any status.
    unsigned readsArmed = 0;
    unsigned readsCompleted = 0;
    IOUSBHubDescriptor hub;
    std::vector<PortRecord> ports;
    // Target of statusMemory; the completion keeps only byte 0, which holds hub bit 0 and port
    // bits 1 to 7.
    std::array<UInt8, 8> statusBytes{};
    iokit::OSRef<IOMemoryDescriptor> statusMemory;
};

OSDefineMetaClassAndStructors(AppleUSBHub, IOService);

// A class request addressed to a port: wIndex carries the 1-based port number and there is no data
// stage.
IOReturn AppleUSBHub::PortRequest(UInt8 request, UInt16 feature, UInt16 port) {
    IOUSBDevRequest r;
    r.bmRequestType = USBmakebmRequestType(kUSBOut, kUSBClass, kUSBOther);
    r.bRequest = request;
    r.wValue = feature;
    r.wIndex = port;
    return device_->DeviceRequest(&r);
}

bool AppleUSBHub::start(IOService* provider) {
    device_ = dynamic_cast<IOUSBRootHubDevice*>(provider);
    if (!IOService::start(provider) || device_ == nullptr) {
        return false;
    }
    shared_ = std::make_shared<Shared>();
    std::array<UInt8, 23> bytes{};
    IOUSBDevRequest r;
    r.bmRequestType = USBmakebmRequestType(kUSBIn, kUSBClass, kUSBDevice);
    r.bRequest = kUSBRqGetDescriptor;
    // The descriptor type goes in the high byte of wValue, with index 0.
    r.wValue = static_cast<UInt16>(kUSBHUBDesc << 8);
    r.wLength = static_cast<UInt16>(bytes.size());
    r.pData = bytes.data();
    const IOReturn err = device_->DeviceRequest(&r);
    // Only the wLenDone bytes actually returned are decoded. More than 7 ports is refused because
    // the change bitmap is read from a single byte.
    const auto hub = DecodeHubDescriptor(std::span<const UInt8>(bytes.data(), r.wLenDone));
    if (err != kIOReturnSuccess || !hub || hub->numPorts == 0 || hub->numPorts > 7) {
        IOLog("AppleUSBHub: no usable hub descriptor (0x%x)", static_cast<unsigned>(err));
        return false;
    }
    shared_->hub = *hub;
    shared_->ports.resize(hub->numPorts);
    shared_->statusMemory = iokit::OSRef<IOMemoryDescriptor>(IOMemoryDescriptor::withAddress(
        shared_->statusBytes.data(), shared_->statusBytes.size(), kIODirectionIn));
    // The worker owns this reference and releases it when its loop ends; if the thread cannot
    // start it is given back here.
    retain();
    if (kernel_thread_start(&AppleUSBHub::Worker, this, &worker_) != KERN_SUCCESS) {
        release();
        worker_ = nullptr;
        return false;
    }
    return true;
}

void AppleUSBHub::Worker(void* parameter, wait_result_t) {
    auto* me = static_cast<AppleUSBHub*>(parameter);
    iokit::SetKernelThreadName("AppleUSBHub");
    Shared& s = *me->shared_;
    // powerOnToGood is in 2 ms units, hence the doubled sleep below: a value of 50 sleeps 100 ms.
    const UInt8 ports = s.hub.numPorts;
    for (UInt16 p = 1; p <= ports; ++p) {
        const IOReturn err = me->PortRequest(kUSBRqSetFeature, kUSBHubPortPowerFeature, p);
        if (err != kIOReturnSuccess) {
            IOLog("AppleUSBHub: powering port %u failed (0x%x)", p, static_cast<unsigned>(err));
        }
    }
    // The ports are usable once their power is good.
    IOSleep(2u * s.hub.powerOnToGood);
    // This pass picks up devices already present; a port showing a connect change while connected
    // gets reset.
    for (UInt16 p = 1; p <= ports; ++p) {
        me->HandlePort(p);
    }
    // One read is kept armed: it is re-armed as soon as one comes back, before the change is handled, so
    // that a change made while handling it (a port reset) finds a read to complete.
    bool armed = me->ArmStatusRead();
    if (!armed) {
        IOLog("AppleUSBHub: no status-change read armed");
    }
    // The 50 ms timeout makes the worker recheck stopping even without a notify. Stopping breaks
    // out at once, leaving any queued changes unhandled.
    for (;;) {
        Shared::Change change{};
        {
            std::unique_lock lock(s.mu);
            while (!s.stopping && s.changes.empty()) {
                s.cv.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (s.stopping) {
                break;
            }
            change = s.changes.front();
            s.changes.pop_front();
        }
        // A read that failed is not armed again (a controller refusing it at once would make a loop); one
        // that was aborted while the driver stays is.
        if (change.status == kIOReturnSuccess || change.status == kIOReturnAborted) {
            armed = me->ArmStatusRead();
        }
        if (change.status == kIOReturnSuccess) {
            // For any other status the read stays unarmed, so the loop only waits for stopping
            // from then on.
            me->HandleChange(change.bitmap);
        } else if (change.status != kIOReturnAborted) {
            IOLog("AppleUSBHub: status-change read ended with 0x%x", static_cast<unsigned>(change.status));
        }
    }
    // Drops the reference taken in start.
    me->release();
}

bool AppleUSBHub::ArmStatusRead() {
    IOUSBPipe* pipe = device_->FindPipe(1, kUSBIn);
    if (pipe == nullptr) {
        IOLog("AppleUSBHub: the root hub has no status-change pipe");
        return false;
    }
    Shared& s = *shared_;
    // One bit for the hub plus one per port, rounded up to bytes: 4 ports give (4+1+7)/8 = 1 byte,
    // 7 ports give 15/8 = 1.
    const IOByteCount bytes = (s.hub.numPorts + 1u + 7u) / 8u;
    // This copy keeps Shared alive for the completion even if the driver is freed first; the
    // completion takes ownership and deletes it.
    auto* holder = new std::shared_ptr<Shared>(shared_);
    IOUSBCompletion completion{this, &AppleUSBHub::StatusChangeCompletion, holder};
    {
        std::lock_guard lock(s.mu);
        // The buffer is cleared and the arm recorded before Read, so a completion that fires
        // inside Read still finds readPending set and counts after the arm.
        s.statusBytes.fill(0);
        s.readPending = true;
        ++s.readsArmed;
        s.cv.notify_all();
    }
    const IOReturn err = pipe->Read(s.statusMemory.get(), 0, 0, bytes, &completion);
    // On failure the holder is freed here and the arm is undone, leaving readsArmed as it was.
    if (err != kIOReturnSuccess) {
        IOLog("AppleUSBHub: arming the status-change read failed (0x%x)", static_cast<unsigned>(err));
        delete holder;
        std::lock_guard lock(s.mu);
        s.readPending = false;
        --s.readsArmed;
        s.cv.notify_all();
        return false;
    }
    return true;
}

void AppleUSBHub::StatusChangeCompletion(void* /*target*/, void* parameter, IOReturn status,
                                         UInt32 /*remaining*/) {
    // Only the shared state is touched here: the driver itself may already be gone.
    std::unique_ptr<std::shared_ptr<Shared>> holder(static_cast<std::shared_ptr<Shared>*>(parameter));
    Shared& s = **holder;
    std::lock_guard lock(s.mu);
    s.readPending = false;
    ++s.readsCompleted;
    // Every status is queued, including failures and aborts, so the worker decides whether to
    // re-arm.
    s.changes.push_back({status, s.statusBytes[0]});
    s.cv.notify_all();
}

void AppleUSBHub::HandleChange(UInt8 bitmap) {
    // Bit 0 is the hub itself. Its change word is in bytes 2 to 3, little-endian: bit 0 (local
    // power) and bit 1 (over-current) are each acknowledged with a hub ClearFeature.
    if ((bitmap & 0x01) != 0) {
        IOUSBHubStatus status;
        std::array<UInt8, 4> bytes{};
        IOUSBDevRequest r;
        r.bmRequestType = USBmakebmRequestType(kUSBIn, kUSBClass, kUSBDevice);
        r.bRequest = kUSBRqGetStatus;
        r.wLength = 4;
        r.pData = bytes.data();
        if (device_->DeviceRequest(&r) == kIOReturnSuccess && r.wLenDone == 4) {
            status.changeFlags = static_cast<UInt16>(bytes[2] | (bytes[3] << 8));
            IOUSBDevRequest clear;
            clear.bmRequestType = USBmakebmRequestType(kUSBOut, kUSBClass, kUSBDevice);
            clear.bRequest = kUSBRqClearFeature;
            if ((status.changeFlags & 0x1) != 0) {
                clear.wValue = kUSBHubLocalPowerChangeFeature;
                device_->DeviceRequest(&clear);
            }
            if ((status.changeFlags & 0x2) != 0) {
                clear.wValue = kUSBHubOverCurrentChangeFeature;
                device_->DeviceRequest(&clear);
            }
        }
    }
    // Bit p stands for port p, and p < 8 keeps the shift inside the byte: bitmap 0x06 handles
    // ports 1 and 2. statusChanges is counted before the port is read.
    for (UInt16 p = 1; p <= shared_->hub.numPorts && p < 8; ++p) {
        if ((bitmap & (1u << p)) != 0) {
            {
                std::lock_guard lock(shared_->mu);
                ++shared_->ports[p - 1u].statusChanges;
            }
            HandlePort(p);
        }
    }
    // Wakes waiters even when no port was reset, so they can see the new lastStatus and
    // statusChanges.
    std::lock_guard lock(shared_->mu);
    shared_->cv.notify_all();
}

void AppleUSBHub::HandlePort(UInt16 port) {
    std::array<UInt8, 4> bytes{};
    IOUSBDevRequest r;
    r.bmRequestType = USBmakebmRequestType(kUSBIn, kUSBClass, kUSBOther);
    r.bRequest = kUSBRqGetStatus;
    r.wIndex = port;
    r.wLength = 4;
    r.pData = bytes.data();
    if (device_->DeviceRequest(&r) != kIOReturnSuccess || r.wLenDone != 4) {
        IOLog("AppleUSBHub: no status of port %u", port);
        return;
    }
    IOUSBHubPortStatus status;
    // Status word in bytes 0 to 1, change word in bytes 2 to 3, both little-endian.
    status.statusFlags = static_cast<UInt16>(bytes[0] | (bytes[1] << 8));
    status.changeFlags = static_cast<UInt16>(bytes[2] | (bytes[3] << 8));
    {
        std::lock_guard lock(shared_->mu);
        shared_->ports[port - 1u].lastStatus = status;
    }
    // Each change bit seen is acknowledged by clearing its feature.
    struct Bit {
        UInt16 bit;
        UInt16 feature;
    };
    constexpr Bit kChanges[] = {
        {kHubPortConnection, kUSBHubPortConnectionChangeFeature},
        {kHubPortEnabled, kUSBHubPortEnableChangeFeature},
        {kHubPortSuspend, kUSBHubPortSuspendChangeFeature},
        {kHubPortOverCurrent, kUSBHubPortOverCurrentChangeFeature},
        {kHubPortBeingReset, kUSBHubPortResetChangeFeature},
    };
    for (const Bit& b : kChanges) {
        if ((status.changeFlags & b.bit) != 0) {
            PortRequest(kUSBRqClearFeature, b.feature, port);
        }
    }
    // A reset-change bit counts a finished reset and wakes WaitUntil callers.
    if ((status.changeFlags & kHubPortBeingReset) != 0) {
        std::lock_guard lock(shared_->mu);
        ++shared_->ports[port - 1u].resetsCompleted;
        shared_->cv.notify_all();
    }
    // A newly connected device is reset. The end of that reset arrives later as another status
    // change, which is why the read is re-armed before HandleChange runs.
    if ((status.changeFlags & kHubPortConnection) != 0 && (status.statusFlags & kHubPortConnection) != 0) {
        ResetPort(port);
    }
}

IOReturn AppleUSBHub::ResetPort(UInt16 port) {
    // Ports are 1-based; calls made before start or with an out-of-range port are refused without
    // a request.
    if (device_ == nullptr || shared_ == nullptr || port == 0 || port > shared_->hub.numPorts) {
        return kIOReturnBadArgument;
    }
    return PortRequest(kUSBRqSetFeature, kUSBHubPortResetFeature, port);
}

UInt8 AppleUSBHub::NumberOfPorts() const {
    return shared_ ? shared_->hub.numPorts : 0;
}

std::vector<AppleUSBHub::PortRecord> AppleUSBHub::Ports() const {
    if (!shared_) {
        return {};
    }
    std::lock_guard lock(shared_->mu);
    // Returns a copy taken under the lock, so callers may read it without holding mu.
    return shared_->ports;
}

unsigned AppleUSBHub::StatusReadsArmed() const {
    if (!shared_) {
        return 0;
    }
    std::lock_guard lock(shared_->mu);
    return shared_->readsArmed;
}

unsigned AppleUSBHub::StatusReadsCompleted() const {
    if (!shared_) {
        return 0;
    }
    std::lock_guard lock(shared_->mu);
    return shared_->readsCompleted;
}

IOUSBHubDescriptor AppleUSBHub::HubDescriptor() const {
    return shared_ ? shared_->hub : IOUSBHubDescriptor{};
}

// done runs under mu, at the start and on each wake. It must not call Ports or the read counters,
// which lock the same non-recursive mutex. Returns false on timeout or before start.
bool AppleUSBHub::WaitUntil(
    const std::function<bool(const std::vector<PortRecord>&, unsigned, unsigned)>& done,
    unsigned timeoutMs) const {
    if (!shared_) {
        return false;
    }
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return done(shared_->ports, shared_->readsArmed, shared_->readsCompleted);
    });
}

void AppleUSBHub::Shutdown() {
    if (!shared_) {
        return;
    }
    {
        std::lock_guard lock(shared_->mu);
        // Makes the call idempotent: willTerminate and stop can both reach it, and only the first
        // does the work.
        if (shared_->shutDown) {
            return;
        }
        shared_->shutDown = true;
        shared_->stopping = true;
        shared_->cv.notify_all();
    }
    // The worker is ended before the pipe is aborted. A live worker would re-arm on an aborted
    // status.
    if (worker_ != nullptr) {
        // Wakes it out of the power-good sleep if it is still there.
        thread_terminate(worker_);
        // Waits at most 10000 ms for the thread to finish.
        iokit::JoinKernelThread(worker_, 10'000);
        thread_deallocate(worker_);
        worker_ = nullptr;
    }
    // The armed read ends with the abort; its completion only touches the shared state.
    if (IOUSBPipe* pipe = device_ != nullptr ? device_->FindPipe(1, kUSBIn) : nullptr) {
        pipe->Abort();
    }
}

bool AppleUSBHub::willTerminate(IOService* provider, IOOptionBits options) {
    Shutdown();
    return IOService::willTerminate(provider, options);
}

void AppleUSBHub::stop(IOService* provider) {
    Shutdown();
    IOService::stop(provider);
}
