#include "iokit/printer_port.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "iokit/IOService.h"
#include "iokit/testing.h"
#include "iokit/usb_client.h"
#include "iokit/usb_device.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace iokit {

namespace {

constexpr UInt8 kPrinterClass = 7;
// A printer that takes nothing for this long has stopped; a piece of a job must be done within the longer.
constexpr UInt32 kNoDataTimeoutMs = 5000;
constexpr UInt32 kCompletionTimeoutMs = 30000;
constexpr UInt32 kCompletionGraceMs = 10000;

std::mutex& PauseMutex() {
    static std::mutex mu;
    return mu;
}

std::function<void()>& HandOverPause() {
    static std::function<void()> pause;
    return pause;
}

void PauseBeforeHandingOver() {
    std::function<void()> pause;
    {
        std::lock_guard lock(PauseMutex());
        pause = HandOverPause();
    }
    if (pause) {
        pause();
    }
}

bool SerialIs(IOService* device, const std::string& serial) {
    const auto value = device->getPropertyValue("USB Serial Number");
    if (!value) {
        return serial.empty();
    }
    return std::holds_alternative<std::string>(*value) && std::get<std::string>(*value) == serial;
}

}  // namespace

std::optional<UInt8> PrinterOutEndpoint(std::span<const UInt8> configuration) {
    bool inPrinter = false;
    for (const USBDescriptorView& d : WalkDescriptors(configuration)) {
        if (d.type == kUSBInterfaceDesc && d.bytes.size() >= 9) {
            inPrinter = d.bytes[5] == kPrinterClass;
        } else if (inPrinter && d.type == kUSBEndpointDesc && d.bytes.size() >= 7 &&
                   (d.bytes[3] & 0x03) == kUSBBulk && (d.bytes[2] & 0x80) == 0) {
            return static_cast<UInt8>(d.bytes[2] & 0x0F);
        }
    }
    return std::nullopt;
}

// One transfer: the bytes of the writes gathered into it, in order, and their answers.
struct PrinterOutput::Transfer {
    State* state = nullptr;
    std::vector<UInt8> data;
    struct Part {
        UInt32 size = 0;
        Answer answer;
    };
    std::vector<Part> parts;
    OSRef<IOMemoryDescriptor> memory;
};

struct PrinterOutput::State {
    std::mutex mu;
    std::condition_variable changed;
    runtime::Event ended{false, false};  // a transfer's completion is over (the time-outs' waits)
    int underWay = 0;
    int started = 0;
    std::unique_ptr<Transfer> gathered;  // the next transfer, while the pipe has enough queued
    bool failed = false;                 // the stream has ended: every later write is refused
    // Held while a transfer is handed to the pipe, and by the abort that ends the stream: a transfer is
    // either handed over before the abort, which then takes it back, or sees the stream ended and is never
    // handed over. Recursive, as a pipe may complete a transfer inside the call that hands it over.
    std::recursive_mutex handing;
    // An abort that could not wait for a hand-over (it ran in the controller's gate, which the hand-over
    // waits for): the writer takes back what it handed over itself.
    bool abortOwed = false;
    // Held by the printer's client; changed only while no transfer is under way or gathered.
    IOUSBPipe* pipe = nullptr;
    IOWorkLoop* loop = nullptr;  // the controller's, while `pipe` is set
};

PrinterOutput::PrinterOutput() : state_(std::make_unique<State>()) {}

PrinterOutput::~PrinterOutput() {
    if (WaitIdle(kCompletionTimeoutMs + kCompletionGraceMs)) {
        return;
    }
    AbortPipe(*state_);
    if (!WaitIdle(kCompletionGraceMs)) {
        // A transfer that never ends would still read its bytes and call back: they are left to it.
        static_cast<void>(state_.release());
        static_cast<void>(client_.release());
    }
}

void PrinterOutput::AbortPipe(State& state) {
    std::lock_guard handing(state.handing);
    IOUSBPipe* pipe = nullptr;
    {
        std::lock_guard lock(state.mu);
        pipe = state.pipe;
    }
    if (pipe != nullptr) {
        pipe->Abort();
    }
}

bool PrinterOutput::WaitIdle(unsigned ms) {
    State& state = *state_;
    const auto idle = [&state] { return state.underWay == 0 && !state.gathered; };
    // On the runtime clock, as every time-out of the host.
    const std::uint64_t start = runtime::NowMs();
    for (;;) {
        {
            std::lock_guard lock(state.mu);
            if (idle()) {
                return true;
            }
        }
        const std::uint64_t spent = runtime::NowMs() - start;
        if (spent >= ms) {
            return false;
        }
        const auto left = static_cast<std::int64_t>(ms - spent);
        if (state.ended.Waitable()) {
            state.ended.Wait(left);
        } else {
            // No descriptor to wait on: the completions' notice through the lock, in real time.
            std::unique_lock lock(state.mu);
            state.changed.wait_for(lock, std::chrono::milliseconds(left), idle);
        }
    }
}

int PrinterOutput::Transfers() const {
    std::lock_guard lock(state_->mu);
    return state_->started;
}

IOReturn PrinterOutput::Open(UInt16 vendorId, UInt16 productId, const std::string& serial) {
    client_.reset();
    OSRef<OSDictionary> matching(IOService::serviceMatching("IOUSBDevice"));
    matching->setValue("idVendor", OSNumberValue{vendorId, 16});
    matching->setValue("idProduct", OSNumberValue{productId, 16});
    OSRef<OSIterator> it(IOService::getMatchingServices(matching.get()));
    if (!it) {
        return kIOReturnNotFound;
    }
    bool busy = false;
    while (OSObject* o = it->getNextObject()) {
        auto* device = dynamic_cast<IOUSBDevice*>(o);
        if (device == nullptr || dynamic_cast<IOUSBRootHubDevice*>(o) != nullptr ||
            !SerialIs(device, serial)) {
            continue;
        }
        const std::optional<UInt8> out = PrinterOutEndpoint(device->GetFullConfigurationDescriptor(0));
        if (!out) {
            continue;
        }
        auto client = std::make_unique<UsbClient>(device);
        if (!client->Opened()) {
            busy = true;
            continue;
        }
        client_ = std::move(client);
        endpoint_ = *out;
        vendorId_ = vendorId;
        productId_ = productId;
        serial_ = serial;
        ++opens_;
        return kIOReturnSuccess;
    }
    return busy ? kIOReturnExclusiveAccess : kIOReturnNotFound;
}

void PrinterOutput::Start(State& state, std::unique_ptr<Transfer> transfer) {
    PauseBeforeHandingOver();
    Transfer* t = transfer.release();  // OnWritten takes it back
    const auto size = static_cast<UInt32>(t->data.size());
    std::unique_lock handing(state.handing);
    IOUSBPipe* pipe = nullptr;
    bool ended = false;
    {
        std::lock_guard lock(state.mu);
        pipe = state.pipe;  // stays while this transfer is under way
        ended = state.failed;
    }
    if (ended) {
        // The transfer before this one left a gap while this one was on its way here: it must not follow.
        handing.unlock();
        OnWritten(nullptr, t, kIOReturnAborted, size);
        return;
    }
    t->memory =
        OSRef<IOMemoryDescriptor>(IOMemoryDescriptor::withAddress(t->data.data(), size, kIODirectionOut));
    // The driver ends a transfer by its completion time-out at the latest.
    IOUSBCompletion completion{nullptr, &PrinterOutput::OnWritten, t};
    const IOReturn err =
        pipe->Write(t->memory.get(), kNoDataTimeoutMs, kCompletionTimeoutMs, size, &completion);
    bool owed = false;
    {
        std::lock_guard lock(state.mu);
        owed = std::exchange(state.abortOwed, false);
    }
    if (owed) {
        pipe->Abort();
    }
    handing.unlock();
    if (err != kIOReturnSuccess) {
        OnWritten(nullptr, t, err, size);
    }
}

void PrinterOutput::OnWritten(void* /*target*/, void* parameter, IOReturn status, UInt32 remaining) {
    std::unique_ptr<Transfer> done(static_cast<Transfer*>(parameter));
    State& state = *done->state;
    const auto size = static_cast<UInt32>(done->data.size());
    const UInt32 taken = size - std::min(remaining, size);
    std::unique_ptr<Transfer> dropped;
    std::unique_ptr<Transfer> next;
    bool abortBehind = false;
    IOUSBPipe* pipe = nullptr;
    IOWorkLoop* loop = nullptr;
    {
        std::lock_guard lock(state.mu);
        pipe = state.pipe;
        loop = state.loop;
        // A printer that took less has a gap after what it took: nothing more of this stream may follow.
        if ((status != kIOReturnSuccess || taken < size) && !state.failed) {
            state.failed = true;
            dropped = std::move(state.gathered);
            abortBehind = state.underWay > 1;
        }
        if (!state.failed && state.gathered) {
            next = std::move(state.gathered);  // goes out in this transfer's place
            ++state.started;
        }
    }
    // Each write learns what of its own bytes the printer took. A write taken whole has succeeded, whatever
    // befell the bytes behind it in the same transfer: the job's writer stops at the first failure, and what
    // it was told taken must be what the printer got.
    UInt32 at = 0;
    for (Transfer::Part& part : done->parts) {
        const UInt32 mine = taken > at ? std::min(part.size, taken - at) : 0;
        at += part.size;
        part.answer(mine == part.size ? kIOReturnSuccess : status, mine);
    }
    if (dropped) {
        for (Transfer::Part& part : dropped->parts) {
            part.answer(kIOReturnAborted, 0);
        }
    }
    // What was queued behind goes out only once this completion is over: aborted now, it never reaches the
    // printer.
    if (abortBehind && pipe != nullptr) {
        if (loop != nullptr && loop->inGate()) {
            // An abort or a close of the controller's ended this one: a writer handing over now waits for
            // the gate this thread holds, so it cannot be waited for here.
            {
                std::lock_guard lock(state.mu);
                state.abortOwed = true;
            }
            pipe->Abort();
        } else {
            std::lock_guard handing(state.handing);
            pipe->Abort();
        }
    }
    const bool ended = !next;
    if (next) {
        Start(state, std::move(next));
    }
    // Counted as under way until here, so that the output (and its state) is not let go while this still
    // uses it; a write gathered meanwhile goes out in its place.
    std::unique_ptr<Transfer> late;
    {
        std::lock_guard lock(state.mu);
        if (ended) {
            if (!state.failed && state.gathered) {
                late = std::move(state.gathered);
                ++state.started;
            } else {
                --state.underWay;
            }
        }
        state.changed.notify_all();
        // Under the lock: once it is let go, the output may be gone.
        state.ended.Set();
    }
    if (late) {
        Start(state, std::move(late));
    }
}

void PrinterOutput::Write(UInt16 vendorId, UInt16 productId, const std::string& serial,
                          std::vector<UInt8> data, Answer answer) {
    State& state = *state_;
    {
        std::lock_guard lock(state.mu);
        if (state.failed) {
            answer(kIOReturnAborted, 0);
            return;
        }
    }
    if (!client_ || vendorId != vendorId_ || productId != productId_ || serial != serial_) {
        // Another printer: the transfers to the last one end first. Those that outlive their time are
        // aborted, and while any is still under way (its completion reads the pipe, and what was gathered
        // behind it would go out on whatever pipe is there then) nothing is changed: the stream ends.
        if (!WaitIdle(kCompletionTimeoutMs + kCompletionGraceMs)) {
            AbortPipe(state);
            const bool idle = WaitIdle(kCompletionGraceMs);
            {
                std::lock_guard lock(state.mu);
                state.failed = true;
            }
            if (!idle) {
                answer(kIOReturnNotResponding, 0);
                return;
            }
            answer(kIOReturnAborted, 0);
            return;
        }
        {
            std::lock_guard lock(state.mu);
            state.pipe = nullptr;
            state.loop = nullptr;
        }
        const IOReturn opened = Open(vendorId, productId, serial);
        IOUSBPipe* pipe = nullptr;
        IOWorkLoop* loop = nullptr;
        if (opened == kIOReturnSuccess && client_->Device() != nullptr) {
            pipe = client_->Device()->FindPipe(endpoint_, kUSBOut);
            if (IOUSBController* bus = client_->Device()->GetBus()) {
                loop = bus->getWorkLoop();
            }
        }
        {
            std::lock_guard lock(state.mu);
            state.pipe = pipe;
            state.loop = loop;
            state.failed = state.failed || pipe == nullptr;
        }
        if (pipe == nullptr) {
            answer(opened != kIOReturnSuccess ? opened : kIOUSBUnknownPipeErr, 0);
            return;
        }
    }
    std::unique_ptr<Transfer> now;
    {
        std::unique_lock lock(state.mu);
        state.changed.wait(lock, [&] {
            return state.failed || !state.gathered ||
                   state.gathered->data.size() + data.size() <= kMaxTransfer;
        });
        if (state.failed) {
            lock.unlock();
            answer(kIOReturnAborted, 0);
            return;
        }
        if (!state.gathered) {
            state.gathered = std::make_unique<Transfer>();
            state.gathered->state = &state;
        }
        Transfer& t = *state.gathered;
        const auto partSize = static_cast<UInt32>(data.size());
        if (t.data.empty()) {
            t.data = std::move(data);  // no copy for the first write of a transfer
        } else {
            t.data.insert(t.data.end(), data.begin(), data.end());
        }
        t.parts.push_back(Transfer::Part{partSize, std::move(answer)});
        if (state.underWay < kTransfersUnderWay) {
            now = std::move(state.gathered);
            ++state.underWay;
            ++state.started;
        }
    }
    if (now) {
        Start(state, std::move(now));
    }
}

}  // namespace iokit

namespace iokit::testing {

ScopedPrinterHandOverPause::ScopedPrinterHandOverPause(std::function<void()> pause) {
    std::lock_guard lock(PauseMutex());
    previous_ = std::exchange(HandOverPause(), std::move(pause));
}

ScopedPrinterHandOverPause::~ScopedPrinterHandOverPause() {
    std::lock_guard lock(PauseMutex());
    HandOverPause() = std::move(previous_);
}

}  // namespace iokit::testing
