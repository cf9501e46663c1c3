/*
 * A fake USB host controller that records each UIM call it gets and plays the devices behind it
 * from in-memory functions, which hold descriptors, strings, a byte store and queued interrupt
 * packets. Control stages are only recorded until the final one arrives. That call answers the
 * whole request and then completes each stage in turn. Bulk OUT bytes fill a function's store and
 * bulk IN reads drain it. Reads that find nothing wait in queues until data comes or EndQueued
 * aborts them. Completions run at once, or are held until RunDeferred when defer_ is set, and
 * every list the calls share is guarded by mu_.
 */
#include "usb_fake_controller.h"

#include <algorithm>
#include <utility>

namespace usb_test {

// Builds the function the enumeration tests expect: a device descriptor, one configuration with
// two interfaces and five endpoints, and string indexes 1 and 2.
FakeFunction StandardFunction() {
    FakeFunction f;
    f.device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x11,
                0x11, 0x22, 0x22, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
    f.configuration = {
        0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration 1, two interfaces
        0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00,  // interface 0: vendor, three endpoints
        0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // 0x02 bulk OUT 512
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // 0x81 bulk IN 512
        0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x04,              // 0x83 interrupt IN 8, interval 4
        0x09, 0x04, 0x01, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00,  // interface 1: audio streaming
        0x07, 0x05, 0x04, 0x01, 0xC0, 0x00, 0x01,              // 0x04 isochronous OUT 192
        0x07, 0x05, 0x85, 0x01, 0xC0, 0x00, 0x01,              // 0x85 isochronous IN 192
    };
    // The total length is written after the table is built, so it follows whatever entries are
    // added. Here 9+9+3×7+9+2×7 = 62 bytes. Only the low byte is set, so the table must stay below
    // 256 bytes.
    f.configuration[2] = static_cast<UInt8>(f.configuration.size());
    // Index 0, the language list, is not kept here; AnswerControl answers it with fixed bytes.
    f.strings = {{1, "Maker"}, {2, "Loop Device"}};
    return f;
}

OSDefineMetaClassAndStructors(FakeUsbController, IOUSBControllerV2);

// Builds, starts and returns a controller running at high speed under a fresh provider, or returns
// null if the start or the root-hub wait fails.
FakeUsbController* FakeUsbController::Started() {
    auto* c = OSTypeAlloc(FakeUsbController);
    c->init();
    c->_controllerSpeed = kUSBDeviceSpeedHigh;
    IOService* provider = OSTypeAlloc(IOService);
    provider->init();
    c->attach(provider);
    provider->release();  // the controller holds it while attached
    // A failed start undoes the attach before the release, because nothing else will detach the
    // controller.
    if (!c->start(provider)) {
        c->detach(provider);
        c->release();
        return nullptr;
    }
    // The hub driver powers its ports and arms its read on its own thread; tests begin once it has, so that
    // its calls are not mixed into theirs.
    AppleUSBHub* hub = c->GetRootHubDriver();
    // The predicate's second argument counts armed reads. Waiting for at least one keeps the hub's
    // start-up calls out of the calls a test inspects. On a timeout, the half-started controller
    // is torn down through Finish.
    if (hub == nullptr ||
        !hub->WaitUntil([](const auto&, unsigned armed, unsigned) { return armed >= 1; }, 10'000)) {
        Finish(c);
        return nullptr;
    }
    return c;
}

// Null is ignored, so a SetUp that failed may still call this from TearDown.
void FakeUsbController::Finish(FakeUsbController* controller) {
    if (controller == nullptr) {
        return;
    }
    // The provider is read before stop and detach, since detach is what drops the link to it.
    IOService* provider = controller->getProvider();
    controller->stop(provider);
    controller->detach(provider);
    controller->release();
}

AppleUSBHub* HubDriver(FakeUsbController* controller) {
    return controller->GetRootHubDriver();
}

// The new function is found at whatever address Function starts with, until a SET_ADDRESS request
// to it stores a new one.
void FakeUsbController::AddFunction(FakeFunction function) {
    std::lock_guard lock(mu_);
    Function f;
    f.function = std::move(function);
    functions_.push_back(std::move(f));
}

void FakeUsbController::Record(UimCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

// Without defer_ the completion runs on the caller's thread before the UIM call returns. With
// defer_ it waits in deferred_ for RunDeferred.
void FakeUsbController::Finish(std::function<void()> completion) {
    if (defer_) {
        std::lock_guard lock(mu_);
        deferred_.push_back(std::move(completion));
        return;
    }
    completion();
}

// The queue is swapped out under mu_ and run without it, so completions can take mu_ again and any
// deferral they make goes to the next run. The closures run on a separate thread that is joined at
// once. The count returned is the number of closures, not stages: one control request gives 1.
int FakeUsbController::RunDeferred() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mu_);
        run.swap(deferred_);
    }
    std::thread t([&run] {
        for (auto& f : run) {
            f();
        }
    });
    t.join();
    return static_cast<int>(run.size());
}

std::vector<UimCall> FakeUsbController::Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

// Only the final stage of each control request is kept, so each request appears once, with the
// setup bytes it carried.
std::vector<UimCall> FakeUsbController::ControlRequests() const {
    std::vector<UimCall> out;
    for (const UimCall& c : Calls()) {
        if (c.op == "control" && c.final) {
            out.push_back(c);
        }
    }
    return out;
}

// This is the store of the first function at the address. Bulk IN reads drain it, so it holds only
// the bytes not yet read. An unknown address gives an empty vector.
std::vector<UInt8> FakeUsbController::BulkOutData(USBDeviceAddress address) const {
    std::lock_guard lock(mu_);
    for (const Function& f : functions_) {
        if (f.address == address) {
            return f.bulkStore;
        }
    }
    return {};
}

std::vector<IOUSBLowLatencyIsocFrame> FakeUsbController::LastIsocFrames() const {
    std::lock_guard lock(mu_);
    return lastFrames_;
}

std::size_t FakeUsbController::PendingRootHubReads() const {
    std::lock_guard lock(mu_);
    return rootReads_.size();
}

// Only ports 1 and 2 exist; any other number gives a zeroed status instead of an error.
IOUSBHubPortStatus FakeUsbController::PortWords(UInt16 port) const {
    std::lock_guard lock(mu_);
    return port >= 1 && port <= 2 ? ports_[port - 1] : IOUSBHubPortStatus{};
}

USBDeviceAddress FakeUsbController::HubAddress() const {
    std::lock_guard lock(mu_);
    return hubAddress_;
}

// Returns the first function at the address. The caller must hold mu_, and each caller in this
// file does.
FakeUsbController::Function* FakeUsbController::FindFunction(USBDeviceAddress address) {
    for (Function& f : functions_) {
        if (f.address == address) {
            return &f;
        }
    }
    return nullptr;
}

// --- Endpoints.

IOReturn FakeUsbController::UIMCreateControlEndpoint(UInt8 fn, UInt8 ep, UInt16 mps, UInt8,
                                                     USBDeviceAddress hub, int port) {
    // Endpoint creation is only recorded and always succeeds. The hub and port are kept so tests
    // can check the values a pipe was opened with.
    Record({"ep-control", fn, ep, kUSBAnyDirn, 0, false, mps, {}, hub, port, 0});
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::UIMCreateBulkEndpoint(UInt8 fn, UInt8 ep, UInt8 dir, UInt8, UInt16 mps,
                                                  USBDeviceAddress hub, int port) {
    Record({"ep-bulk", fn, ep, dir, 0, false, mps, {}, hub, port, 0});
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::UIMCreateInterruptEndpoint(short fn, short ep, UInt8 dir, short, UInt16 mps,
                                                       short interval, USBDeviceAddress hub, int port) {
    // The interval is recorded as given, with no conversion.
    Record(
        {"ep-interrupt", static_cast<USBDeviceAddress>(fn), ep, dir, 0, false, mps, {}, hub, port, interval});
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::UIMCreateIsochEndpoint(short fn, short ep, UInt32 mps, UInt8 dir,
                                                   USBDeviceAddress hub, int port, UInt8 interval) {
    // The interval is recorded unchanged, so a descriptor interval of 1 shows as 1.
    Record({"ep-isoch", static_cast<USBDeviceAddress>(fn), ep, dir, 0, false, mps, {}, hub, port, interval});
    return kIOReturnSuccess;
}

// --- Control.

IOReturn FakeUsbController::UIMCreateControlTransfer(short functionNumber, short endpointNumber,
                                                     IOUSBCommand* command, IOMemoryDescriptor* /*CBP*/,
                                                     bool /*bufferRounding*/, UInt32 bufferSize,
                                                     short direction) {
    // Each stage is recorded as its own call with its cumulative stage flags and final flag.
    const auto address = static_cast<USBDeviceAddress>(functionNumber);
    UimCall call{"control",
                 address,
                 endpointNumber,
                 direction,
                 command->GetStage(),
                 command->GetFinalTransferInTransaction(),
                 bufferSize,
                 {},
                 0,
                 0,
                 0};
    // The setup bytes are recorded only when the command carries a request.
    if (command->GetRequest() != nullptr) {
        call.setup = EncodeSetupPacket(*command->GetRequest());
    }
    Record(call);
    // The stage just added is the highest flag set.
    const UInt8 thisStage = (command->GetStage() & kStatusSent) != 0 ? kStatusSent
                            : (command->GetStage() & kDataSent) != 0 ? kDataSent
                                                                     : kSetupSent;
    // When the chosen stage is refused, each earlier stage flagged on this command is completed as
    // aborted, and the refusal code is returned without answering the request.
    if (failStage_ != 0 && thisStage == failStage_) {
        // A controller that refuses a stage gives back the ones it had taken.
        const IOUSBCompletion c = command->GetUSLCompletion();
        for (UInt8 earlier : {kSetupSent, kDataSent}) {
            if (earlier != thisStage && (command->GetStage() & earlier) != 0) {
                Complete(c, kIOReturnAborted, 0);
            }
        }
        return failWith_;
    }
    // An early setup completion is given before the data and status stages are sent. The closure
    // built in AnswerControl then skips its own setup completion, so setup is completed once.
    if (setupEarly_ && thisStage == kSetupSent) {
        Complete(command->GetUSLCompletion(), kIOReturnSuccess, 0);
    }
    // Stages before the final one are only recorded. The final call carries the request and buffer
    // needed to answer it.
    if (!command->GetFinalTransferInTransaction()) {
        return kIOReturnSuccess;
    }
    AnswerControl(command, address);
    return kIOReturnSuccess;
}

void FakeUsbController::AnswerControl(IOUSBCommand* command, USBDeviceAddress address) {
    // The request is answered under mu_. Only the resulting status and byte count go on to the
    // completions, which run after the lock is released.
    const IOUSBDevRequest r = *command->GetRequest();
    IOMemoryDescriptor* data = command->GetBuffer();
    IOReturn status = kIOReturnSuccess;
    UInt32 moved = 0;
    {
        std::lock_guard lock(mu_);
        Function* f = FindFunction(address);
        // Copies at most wLength bytes. For example, the 9-byte configuration header read takes
        // only 9 of the 62 bytes. Without a buffer, moved stays 0.
        auto reply = [&](const std::vector<UInt8>& bytes) {
            if (data != nullptr) {
                moved = static_cast<UInt32>(
                    data->writeBytes(0, bytes.data(), std::min<std::size_t>(bytes.size(), r.wLength)));
            }
        };
        // An unknown address gives not responding. A stallRequest_ below zero stalls nothing.
        if (f == nullptr || (stallRequest_ >= 0 && r.bRequest == stallRequest_)) {
            status = f == nullptr ? kIOReturnNotResponding : kIOUSBPipeStalled;
        } else if (r.bmRequestType == 0x00 && r.bRequest == kUSBRqSetAddress) {
            if (f->function.stallSetAddress) {
                status = kIOUSBPipeStalled;
            } else {
                f->address = r.wValue;
            }
        } else if (r.bmRequestType == 0x80 && r.bRequest == kUSBRqGetDescriptor) {
            // wValue holds the descriptor type in its high byte and the index in its low byte.
            const UInt8 type = static_cast<UInt8>(r.wValue >> 8);
            const UInt8 index = static_cast<UInt8>(r.wValue & 0xFF);
            if (type == kUSBDeviceDesc) {
                reply(f->function.device);
            } else if (type == kUSBConfDesc && index == 0) {
                reply(f->function.configuration);
            } else if (type == kUSBStringDesc && index == 0) {
                // String index 0 is answered with a fixed language list.
                reply({0x04, 0x03, 0x09, 0x04});
            } else if (type == kUSBStringDesc && f->function.strings.count(index) > 0) {
                // count is checked first, so operator[] never adds an entry here; unknown indexes
                // stall.
                reply(EncodeStringDescriptor(f->function.strings[index]));
            } else {
                status = kIOUSBPipeStalled;
            }
        } else if (r.bmRequestType == 0x00 && r.bRequest == kUSBRqSetConfig) {
        } else if (r.bmRequestType == 0xC0 && r.bRequest == 0x01) {
            // Vendor echo: wValue's two bytes, then the count asked for as a third byte.
            reply({static_cast<UInt8>(r.wValue & 0xFF), static_cast<UInt8>(r.wValue >> 8),
                   static_cast<UInt8>(r.wLength)});
        } else if (r.bmRequestType == 0x40 && r.bRequest == 0x02) {
            // A vendor OUT keeps only the bytes actually read from the buffer. For example, AA BB
            // CC DD with wLength 4 lands in the store that BulkOutData shows.
            std::vector<UInt8> bytes(r.wLength);
            if (data != nullptr) {
                moved = static_cast<UInt32>(data->readBytes(0, bytes.data(), bytes.size()));
            }
            f->bulkStore.insert(f->bulkStore.end(), bytes.begin(), bytes.begin() + moved);
        } else {
            // Requests not handled above stall, SET_CONFIGURATION excepted, which is accepted with
            // nothing stored.
            status = kIOUSBPipeStalled;
        }
    }
    // Everything the closure needs is copied now, so a deferred run holds no pointer to the
    // command and is not changed by later flag settings.
    const UInt8 stage = command->GetStage();
    const IOUSBCompletion completion = command->GetUSLCompletion();
    const UInt32 length = r.wLength;
    const bool twice = statusTwice_;
    const bool setupDone = setupEarly_;
    // Stages complete in order: setup with wLength, then data with wLength minus moved (only when
    // a data stage was sent), then status with 0. For a vendor IN of 8 answered with 3, data
    // reports 5 left.
    Finish([this, completion, stage, status, length, moved, twice, setupDone] {
        if (!setupDone) {
            Complete(completion, status, length);
        }
        if ((stage & kDataSent) != 0) {
            Complete(completion, status, length - moved);
        }
        Complete(completion, status, 0);
        // A repeated status completion models a faulty controller completing one stage twice.
        if (twice) {
            Complete(completion, status, 0);
        }
    });
}

// --- Bulk and interrupt.

IOReturn FakeUsbController::UIMCreateBulkTransfer(IOUSBCommand* command) {
    Record({"bulk",
            command->GetAddress(),
            command->GetEndpoint(),
            command->GetDirection(),
            0,
            false,
            static_cast<UInt32>(command->GetReqCount()),
            {},
            0,
            0,
            0});
    IOMemoryDescriptor* buffer = command->GetBuffer();
    const auto count = static_cast<UInt32>(command->GetReqCount());
    // A unique_lock is used so the lock can be dropped before the completions go to Finish.
    std::unique_lock lock(mu_);
    Function* f = FindFunction(command->GetAddress());
    if (f == nullptr) {
        // No function at the address gives a link error; the unique_lock releases mu_ on return.
        return kIOUSBLinkErr;
    }
    if (command->GetDirection() == kUSBOut) {
        // A cut applies to one OUT only and is cleared as it is taken. With count 10 and taken 4,
        // four bytes are stored, and the completion reports 6 left with the cut's status.
        const std::optional<Cut> cut = std::exchange(cut_, std::nullopt);
        const UInt32 kept = cut ? std::min(cut->taken, count) : count;
        std::vector<UInt8> bytes(kept);
        buffer->readBytes(0, bytes.data(), kept);
        f->bulkStore.insert(f->bulkStore.end(), bytes.begin(), bytes.end());
        // A read that waited for data gets it now.
        std::vector<std::function<void()>> served;
        // Waiting reads are matched by address alone and served in queue order while the store has
        // bytes. Each takes up to its own count, and a read left unserved stays queued.
        for (auto it = pendingBulkIn_.begin(); it != pendingBulkIn_.end() && !f->bulkStore.empty();) {
            IOUSBCommand* in = *it;
            if (in->GetAddress() != command->GetAddress()) {
                ++it;
                continue;
            }
            const std::size_t n = std::min<std::size_t>(in->GetReqCount(), f->bulkStore.size());
            in->GetBuffer()->writeBytes(0, f->bulkStore.data(), n);
            f->bulkStore.erase(f->bulkStore.begin(), f->bulkStore.begin() + static_cast<std::ptrdiff_t>(n));
            const IOUSBCompletion ic = in->GetUSLCompletion();
            const auto left = static_cast<UInt32>(in->GetReqCount() - n);
            served.push_back([this, ic, left] { Complete(ic, kIOReturnSuccess, left); });
            it = pendingBulkIn_.erase(it);
        }
        // The lock is released first, so a completion that Finish runs at once does not run under
        // mu_.
        lock.unlock();
        const IOUSBCompletion c = command->GetUSLCompletion();
        const IOReturn status = cut ? cut->status : kIOReturnSuccess;
        // The OUT is completed before the reads it served.
        Finish([this, c, status, left = count - kept] { Complete(c, status, left); });
        for (auto& done : served) {
            Finish(std::move(done));
        }
        return kIOReturnSuccess;
    }
    // An IN with nothing to read gets no completion until a later OUT fills the store or EndQueued
    // aborts it.
    if (f->bulkStore.empty()) {
        pendingBulkIn_.push_back(command);
        return kIOReturnSuccess;
    }
    // With count 64 and 4 bytes stored, 4 are copied and the completion reports 60 left.
    const std::size_t n = std::min<std::size_t>(count, f->bulkStore.size());
    buffer->writeBytes(0, f->bulkStore.data(), n);
    f->bulkStore.erase(f->bulkStore.begin(), f->bulkStore.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    const IOUSBCompletion c = command->GetUSLCompletion();
    const auto left = static_cast<UInt32>(count - n);
    Finish([this, c, left] { Complete(c, kIOReturnSuccess, left); });
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::UIMCreateInterruptTransfer(IOUSBCommand* command) {
    Record({"interrupt",
            command->GetAddress(),
            command->GetEndpoint(),
            command->GetDirection(),
            0,
            false,
            static_cast<UInt32>(command->GetReqCount()),
            {},
            0,
            0,
            0});
    {
        std::lock_guard lock(mu_);
        // Reads addressed to the root hub are only accepted on endpoint 1 IN. They wait in
        // rootReads_ for TriggerRootHub and never touch a function.
        if (command->GetAddress() == hubAddress_) {
            if (command->GetEndpoint() != 1 || command->GetDirection() != kUSBIn) {
                return kIOReturnBadArgument;
            }
            rootReads_.push_back(command);
            return kIOReturnSuccess;
        }
        if (FindFunction(command->GetAddress()) == nullptr) {
            return kIOUSBLinkErr;
        }
        // The read is queued first; TryInterrupt then serves it at once if a packet is already
        // waiting.
        pendingInterrupt_.push_back(command);
    }
    TryInterrupt(command->GetAddress(), command->GetEndpoint());
    return kIOReturnSuccess;
}

// Data for an unknown address is dropped without an error.
void FakeUsbController::PushInterruptData(USBDeviceAddress address, int endpoint, std::vector<UInt8> data) {
    {
        std::lock_guard lock(mu_);
        if (Function* f = FindFunction(address)) {
            f->interruptData[endpoint].push_back(std::move(data));
        }
    }
    TryInterrupt(address, endpoint);
}

// Pairs the oldest queued read for this address and endpoint with the oldest packet, serving at
// most one read per call.
void FakeUsbController::TryInterrupt(USBDeviceAddress address, int endpoint) {
    IOUSBCompletion c{};
    UInt32 left = 0;
    {
        std::lock_guard lock(mu_);
        Function* f = FindFunction(address);
        auto it = std::find_if(pendingInterrupt_.begin(), pendingInterrupt_.end(), [&](IOUSBCommand* cmd) {
            return cmd->GetAddress() == address && cmd->GetEndpoint() == endpoint;
        });
        if (f == nullptr || it == pendingInterrupt_.end() || f->interruptData[endpoint].empty()) {
            return;
        }
        IOUSBCommand* command = *it;
        pendingInterrupt_.erase(it);
        std::vector<UInt8> bytes = std::move(f->interruptData[endpoint].front());
        f->interruptData[endpoint].pop_front();
        const std::size_t n = command->GetBuffer()->writeBytes(0, bytes.data(), bytes.size());
        // The written count is clamped to the requested count so the remaining count cannot wrap
        // below zero.
        left = static_cast<UInt32>(command->GetReqCount() - std::min<std::size_t>(n, command->GetReqCount()));
        c = command->GetUSLCompletion();
    }
    Finish([this, c, left] { Complete(c, kIOReturnSuccess, left); });
}

// --- Isochronous.

IOReturn FakeUsbController::UIMCreateIsochTransfer(short functionAddress, short endpointNumber,
                                                   IOUSBIsocCompletion completion, UInt8 direction,
                                                   UInt64 frameStart, IOMemoryDescriptor* pBuffer,
                                                   UInt32 frameCount, IOUSBLowLatencyIsocFrame* pFrames,
                                                   UInt32 /*updateFrequency*/) {
    // The start frame is recorded in the interval slot of the call.
    Record({"isoch",
            static_cast<USBDeviceAddress>(functionAddress),
            endpointNumber,
            direction,
            0,
            false,
            frameCount,
            {},
            0,
            0,
            static_cast<int>(frameStart)});
    std::size_t offset = 0;
    // Every frame is reported fully transferred, with success and timestamp frameStart + i. IN
    // frames are filled with the byte i + 1, so frame 0 reads as ones. Frames are packed back to
    // back in the buffer by their requested counts.
    for (UInt32 i = 0; i < frameCount; ++i) {
        pFrames[i].frActCount = pFrames[i].frReqCount;
        pFrames[i].frStatus = kIOReturnSuccess;
        pFrames[i].frTimeStamp = frameStart + i;
        if (direction == kUSBIn) {
            std::vector<UInt8> fill(pFrames[i].frReqCount, static_cast<UInt8>(i + 1));
            pBuffer->writeBytes(offset, fill.data(), fill.size());
        }
        offset += pFrames[i].frReqCount;
    }
    {
        std::lock_guard lock(mu_);
        lastFrames_.assign(pFrames, pFrames + frameCount);
    }
    // The completion gets the caller's frame array, not the copy, so that array must stay valid
    // until a deferred completion runs.
    Finish([this, completion, pFrames] { Complete(completion, kIOReturnSuccess, pFrames); });
    return kIOReturnSuccess;
}

// --- Endpoint operations.

void FakeUsbController::EndQueued(USBDeviceAddress address, int endpoint, int direction) {
    std::vector<IOUSBCommand*> ended;
    {
        std::lock_guard lock(mu_);
        // stable_partition keeps the unmatched commands in their order at the front. kUSBAnyDirn
        // matches every direction.
        for (auto* list : {&pendingBulkIn_, &pendingInterrupt_, &rootReads_}) {
            auto keep = std::stable_partition(list->begin(), list->end(), [&](IOUSBCommand* c) {
                return !(c->GetAddress() == address && c->GetEndpoint() == endpoint &&
                         (direction == kUSBAnyDirn || c->GetDirection() == direction));
            });
            ended.insert(ended.end(), keep, list->end());
            list->erase(keep, list->end());
        }
    }
    // Ended commands are completed as aborted with their whole count outside the lock. They are
    // completed directly, not through Finish, so this happens even when completions are deferred.
    for (IOUSBCommand* c : ended) {
        Complete(c->GetUSLCompletion(), kIOReturnAborted, static_cast<UInt32>(c->GetReqCount()));
    }
}

// Abort, delete and clear-stall all end the queued reads of the endpoint in the same way.
IOReturn FakeUsbController::UIMAbortEndpoint(short fn, short ep, short dir) {
    Record({"abort", static_cast<USBDeviceAddress>(fn), ep, dir, 0, false, 0, {}, 0, 0, 0});
    EndQueued(static_cast<USBDeviceAddress>(fn), ep, dir);
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::UIMDeleteEndpoint(short fn, short ep, short dir) {
    Record({"delete", static_cast<USBDeviceAddress>(fn), ep, dir, 0, false, 0, {}, 0, 0, 0});
    EndQueued(static_cast<USBDeviceAddress>(fn), ep, dir);
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::UIMClearEndpointStall(short fn, short ep, short dir) {
    Record({"clear-stall", static_cast<USBDeviceAddress>(fn), ep, dir, 0, false, 0, {}, 0, 0, 0});
    EndQueued(static_cast<USBDeviceAddress>(fn), ep, dir);
    return kIOReturnSuccess;
}

// --- Root hub.

IOReturn FakeUsbController::GetRootHubDeviceDescriptor(IOUSBDeviceDescriptor* desc) {
    *desc = *DecodeDeviceDescriptor(std::vector<UInt8>{0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0xAA,
                                                       0xAA, 0xBB, 0xBB, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01});
    return kIOReturnSuccess;
}

// Two ports, matching the 1-to-2 range every port call here checks.
IOReturn FakeUsbController::GetRootHubDescriptor(IOUSBHubDescriptor* desc) {
    IOUSBHubDescriptor d;
    d.numPorts = 2;
    d.powerOnToGood = 1;
    d.pwrCtlPortFlags[0] = 0xFF;
    *desc = d;
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::GetRootHubConfDescriptor(OSData* desc) {
    const UInt8 bytes[] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,  //
                           0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  //
                           0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0x0C};
    desc->appendBytes(bytes, sizeof(bytes));
    return kIOReturnSuccess;
}

// Every string index stalls, so the root hub has no strings.
IOReturn FakeUsbController::GetRootHubStringDescriptor(UInt8, OSData*) {
    return kIOUSBPipeStalled;
}

IOReturn FakeUsbController::GetRootHubStatus(IOUSBHubStatus* status) {
    *status = {};
    return kIOReturnSuccess;
}

IOReturn FakeUsbController::GetRootHubPortStatus(IOUSBHubPortStatus* status, UInt16 port) {
    if (port < 1 || port > 2) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(mu_);
    *status = ports_[port - 1];
    return kIOReturnSuccess;
}

// The call is recorded before the port check, so calls with a bad port or unsupported feature
// still appear.
IOReturn FakeUsbController::SetRootHubPortFeature(UInt16 wValue, UInt16 port) {
    Record({"set-port-feature", 0, port, 0, 0, false, wValue, {}, 0, 0, 0});
    if (port < 1 || port > 2) {
        return kIOReturnBadArgument;
    }
    {
        std::lock_guard lock(mu_);
        IOUSBHubPortStatus& p = ports_[port - 1];
        if (wValue == kUSBHubPortPowerFeature) {
            p.statusFlags |= kHubPortPower;
        } else if (wValue == kUSBHubPortResetFeature) {
            // The reset is over at once: the port is enabled and says so in its change word.
            p.statusFlags |= kHubPortEnabled;
            // A reset finishes at once: the port is enabled and the reset change is flagged for
            // the hub to clear.
            p.changeFlags |= kHubPortBeingReset;
        } else {
            return kIOReturnUnsupported;
        }
    }
    // The hub's read is triggered only after mu_ is released, since TriggerRootHub takes it again.
    if (wValue == kUSBHubPortResetFeature) {
        TriggerRootHub(port);
    }
    return kIOReturnSuccess;
}

// Only change bits are cleared here; the status bits stay as they were.
IOReturn FakeUsbController::ClearRootHubPortFeature(UInt16 wValue, UInt16 port) {
    Record({"clear-port-feature", 0, port, 0, 0, false, wValue, {}, 0, 0, 0});
    if (port < 1 || port > 2) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(mu_);
    IOUSBHubPortStatus& p = ports_[port - 1];
    switch (wValue) {
        case kUSBHubPortConnectionChangeFeature:
            p.changeFlags &= static_cast<UInt16>(~kHubPortConnection);
            break;
        case kUSBHubPortEnableChangeFeature:
            p.changeFlags &= static_cast<UInt16>(~kHubPortEnabled);
            break;
        case kUSBHubPortResetChangeFeature:
            p.changeFlags &= static_cast<UInt16>(~kHubPortBeingReset);
            break;
        default:
            return kIOReturnUnsupported;
    }
    return kIOReturnSuccess;
}

// Once stored, interrupt reads sent to this address are taken as root hub reads.
IOReturn FakeUsbController::SetHubAddress(UInt16 wValue) {
    std::lock_guard lock(mu_);
    hubAddress_ = wValue;
    return kIOReturnSuccess;
}

// The port is not range-checked here, so callers must pass 1 or 2.
void FakeUsbController::ConnectPort(UInt16 port) {
    {
        std::lock_guard lock(mu_);
        ports_[port - 1].statusFlags |= kHubPortConnection;
        ports_[port - 1].changeFlags |= kHubPortConnection;
    }
    TriggerRootHub(port);
}

// Completes the oldest waiting root hub read with a one-byte bitmap. With no read waiting, nothing
// is sent, and the change stays in the port words for the next status read.
void FakeUsbController::TriggerRootHub(UInt16 port) {
    IOUSBCommand* read = nullptr;
    {
        std::lock_guard lock(mu_);
        if (rootReads_.empty()) {
            return;
        }
        read = rootReads_.front();
        rootReads_.erase(rootReads_.begin());
    }
    // The bit at the port's own position is set, so port 2 gives 0x04.
    const UInt8 bitmap = static_cast<UInt8>(1u << port);
    read->GetBuffer()->writeBytes(0, &bitmap, 1);
    const IOUSBCompletion c = read->GetUSLCompletion();
    Finish([this, c] { Complete(c, kIOReturnSuccess, 0); });
}

}  // namespace usb_test
