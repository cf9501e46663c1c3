/*
 * Finds a USB device through the service registry and wraps it in a client that runs bulk or
 * interrupt, control and isochronous transfers on it. The synchronous calls build a local buffer
 * and memory descriptor and return a UsbTransferResult directly. The asynchronous calls return a
 * shared UsbPendingTransfer. It owns its buffer, memory descriptor, frame list and control
 * request, and keeps a reference to itself in self_ while the controller may still call back. The
 * first completion fills the result and sets done_, whether it comes through OnComplete or
 * OnIsocComplete and Finish, or through Refuse when submission fails. Callers then use Wait, Done
 * and Result, each under the transfer's mutex.
 */
#include "iokit/usb_client.h"

#include <algorithm>
#include <chrono>

namespace iokit {

// Returns true once done_ is set, or false if timeoutMs passes first. The predicate form returns
// at once for a transfer that finished, or was refused, before the call, and it ignores spurious
// wake-ups.
bool UsbPendingTransfer::Wait(unsigned timeoutMs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done_; });
}

bool UsbPendingTransfer::Done() const {
    std::lock_guard lock(mu_);
    return done_;
}

UsbTransferResult UsbPendingTransfer::Result() const {
    std::lock_guard lock(mu_);
    return result_;
}

// Shared by both completion callbacks. parameter is the raw transfer pointer passed at submission,
// and apply fills the result only on the first completion.
template <typename Apply>
void UsbPendingTransfer::Finish(void* parameter, Apply apply) {
    auto* t = static_cast<UsbPendingTransfer*>(parameter);
    // The transfer's own reference keeps it until the waiter has been told; the waiter is told after the
    // lock is given back, so that it does not wake only to wait for the lock.
    std::shared_ptr<UsbPendingTransfer> keep;
    {
        std::lock_guard lock(t->mu_);
        // Counted before the duplicate test, so a completions value above 1 in the result shows a
        // repeated callback.
        ++t->result_.completions;
        if (t->done_) {
            // A second completion of one transfer is a controller fault; it is counted, not applied.
            return;
        }
        apply(*t);
        t->done_ = true;
        // Moved out rather than reset. If this was the last reference, the transfer is then
        // destroyed when keep leaves scope after notify_all, not while its own mutex is still
        // locked here.
        keep = std::move(t->self_);
    }
    t->cv_.notify_all();
}

// For an IN transfer, the bytes moved are the requested count less what the controller reports
// left, clamped at zero. Requested 64 with remaining 24 gives 40 bytes of data; remaining 80 gives
// none.
void UsbPendingTransfer::OnComplete(void* /*target*/, void* parameter, IOReturn status, UInt32 remaining) {
    Finish(parameter, [&](UsbPendingTransfer& t) {
        t.result_.status = status;
        t.result_.remaining = remaining;
        if (t.in_) {
            const std::size_t moved = t.requested_ - std::min(remaining, t.requested_);
            t.result_.data.assign(t.buffer_.begin(), t.buffer_.begin() + static_cast<std::ptrdiff_t>(moved));
        }
    });
}

// Exactly frames_.size() entries are copied, one per submitted frame. An IN result takes the whole
// buffer, and the per-frame entries tell which bytes were filled.
void UsbPendingTransfer::OnIsocComplete(void* /*target*/, void* parameter, IOReturn status,
                                        IOUSBLowLatencyIsocFrame* frames) {
    Finish(parameter, [&](UsbPendingTransfer& t) {
        t.result_.status = status;
        if (frames != nullptr) {
            t.result_.frames.assign(frames, frames + t.frames_.size());
        }
        if (t.in_) {
            t.result_.data = t.buffer_;
        }
    });
}

// Called only when submission failed, before the caller has the transfer. Nothing moved, so
// remaining is the full request. self_ is dropped so the caller's last shared_ptr frees the
// transfer. No notify is needed: a later Wait sees done_ at once.
void UsbPendingTransfer::Refuse(IOReturn status) {
    std::lock_guard lock(mu_);
    self_.reset();
    result_.status = status;
    result_.remaining = requested_;
    done_ = true;
}

// Each criterion given is added to the matching dictionary, vendor and product as 16-bit numbers
// and port as 32-bit. Root hub devices are skipped, and the first device that opens is returned. A
// device that matches but fails to open is dropped and the search goes on. Null means none matched
// or opened.
std::unique_ptr<UsbClient> UsbClient::Open(const UsbMatch& match) {
    OSRef<OSDictionary> matching(IOService::serviceMatching("IOUSBDevice"));
    if (match.vendor) {
        matching->setValue("idVendor", OSNumberValue{*match.vendor, 16});
    }
    if (match.product) {
        matching->setValue("idProduct", OSNumberValue{*match.product, 16});
    }
    if (match.portNumber) {
        matching->setValue("PortNum", OSNumberValue{*match.portNumber, 32});
    }
    OSRef<OSIterator> it(IOService::getMatchingServices(matching.get()));
    if (!it) {
        return nullptr;
    }
    while (OSObject* o = it->getNextObject()) {
        auto* device = dynamic_cast<IOUSBDevice*>(o);
        if (device == nullptr || dynamic_cast<IOUSBRootHubDevice*>(o) != nullptr) {
            continue;
        }
        auto client = std::make_unique<UsbClient>(device);
        if (client->Opened()) {
            return client;
        }
    }
    return nullptr;
}

// A null device leaves the client unopened and without device_. The callback handed to
// openForClient sets gone_ under mu_, the flag DeviceGone reads.
UsbClient::UsbClient(IOUSBDevice* device) {
    if (device == nullptr) {
        return;
    }
    device->retain();
    device_ = OSRef<IOUSBDevice>(device);
    opened_ = device->openForClient(this, [this] {
        std::lock_guard lock(mu_);
        gone_ = true;
    });
}

// Closes only a device that openForClient accepted.
UsbClient::~UsbClient() {
    if (device_ && opened_) {
        device_->closeForClient(this);
    }
}

// True when the device's callback has fired, there is no device, or the device reports itself
// inactive.
bool UsbClient::DeviceGone() const {
    std::lock_guard lock(mu_);
    return gone_ || !device_ || device_->isInactive();
}

IOUSBPipe* UsbClient::Pipe(UInt8 number, UInt8 direction) const {
    return device_ ? device_->FindPipe(number, direction) : nullptr;
}

// The pipe's direction follows t->in_. self_ is set before submit so that a completion arriving
// before submit returns finds the reference for Finish to take. If it were set after, a quick
// completion would leave self_ holding the transfer for good. Every failure goes through Refuse,
// including a pipe not found (kIOUSBUnknownPipeErr).
template <typename Submit>
void UsbClient::StartOnPipe(const std::shared_ptr<UsbPendingTransfer>& t, UInt8 number, Submit submit) {
    IOUSBPipe* pipe = Pipe(number, t->in_ ? kUSBIn : kUSBOut);
    IOReturn err = kIOUSBUnknownPipeErr;
    if (pipe != nullptr) {
        pipe->retain();
        OSRef<IOUSBPipe> hold(pipe);
        t->self_ = t;
        err = submit(*pipe);
    }
    if (err != kIOReturnSuccess) {
        t->Refuse(err);
    }
}

// An IN transfer gets length zeroed bytes; an OUT transfer gets a copy of out, and length is then
// unused. requested_ is the buffer's size either way. memory_ describes buffer_ itself, which the
// transfer owns, so the buffer lives as long as the controller can use it.
std::shared_ptr<UsbPendingTransfer> UsbClient::Start(bool in, UInt8 number, std::span<const UInt8> out,
                                                     std::size_t length, UInt32 noDataTimeout,
                                                     UInt32 completionTimeout) {
    auto t = std::make_shared<UsbPendingTransfer>();
    t->in_ = in;
    t->buffer_ = in ? std::vector<UInt8>(length) : std::vector<UInt8>(out.begin(), out.end());
    t->requested_ = static_cast<UInt32>(t->buffer_.size());
    t->memory_ = OSRef<IOMemoryDescriptor>(IOMemoryDescriptor::withAddress(
        t->buffer_.data(), t->buffer_.size(), in ? kIODirectionIn : kIODirectionOut));
    StartOnPipe(t, number, [&](IOUSBPipe& pipe) {
        // The target is this client, which OnComplete ignores. The parameter is the transfer,
        // which Finish casts back.
        IOUSBCompletion completion{this, &UsbPendingTransfer::OnComplete, t.get()};
        return in ? pipe.Read(t->memory_.get(), noDataTimeout, completionTimeout, t->buffer_.size(),
                              &completion)
                  : pipe.Write(t->memory_.get(), noDataTimeout, completionTimeout, t->buffer_.size(),
                               &completion);
    });
    return t;
}

// Blocking read: with no completion, the pipe reports the byte count through got. Asking for 512
// bytes and getting 100 gives remaining 412 and 100 bytes of data. completions is set to 1 so the
// result looks like a finished asynchronous transfer.
UsbTransferResult UsbClient::Read(UInt8 number, std::size_t length, UInt32 noDataTimeout,
                                  UInt32 completionTimeout) {
    UsbTransferResult r;
    IOUSBPipe* pipe = Pipe(number, kUSBIn);
    if (pipe == nullptr) {
        r.status = kIOUSBUnknownPipeErr;
        return r;
    }
    pipe->retain();
    OSRef<IOUSBPipe> hold(pipe);
    std::vector<UInt8> buffer(length);
    OSRef<IOMemoryDescriptor> memory(
        IOMemoryDescriptor::withAddress(buffer.data(), buffer.size(), kIODirectionIn));
    IOByteCount got = 0;
    r.status = pipe->Read(memory.get(), noDataTimeout, completionTimeout, length, nullptr, &got);
    r.remaining = static_cast<UInt32>(length - got);
    buffer.resize(got);
    r.data = std::move(buffer);
    r.completions = 1;
    return r;
}

// Blocking write from a private copy of data; only the status and completions are recorded.
UsbTransferResult UsbClient::Write(UInt8 number, std::span<const UInt8> data, UInt32 noDataTimeout,
                                   UInt32 completionTimeout) {
    UsbTransferResult r;
    IOUSBPipe* pipe = Pipe(number, kUSBOut);
    if (pipe == nullptr) {
        r.status = kIOUSBUnknownPipeErr;
        return r;
    }
    pipe->retain();
    OSRef<IOUSBPipe> hold(pipe);
    std::vector<UInt8> buffer(data.begin(), data.end());
    OSRef<IOMemoryDescriptor> memory(
        IOMemoryDescriptor::withAddress(buffer.data(), buffer.size(), kIODirectionOut));
    r.status = pipe->Write(memory.get(), noDataTimeout, completionTimeout, buffer.size(), nullptr);
    r.completions = 1;
    return r;
}

std::shared_ptr<UsbPendingTransfer> UsbClient::ReadAsync(UInt8 number, std::size_t length,
                                                         UInt32 noDataTimeout, UInt32 completionTimeout) {
    return Start(true, number, {}, length, noDataTimeout, completionTimeout);
}

// Start ignores length for an OUT transfer and sizes the buffer from data.
std::shared_ptr<UsbPendingTransfer> UsbClient::WriteAsync(UInt8 number, std::span<const UInt8> data,
                                                          UInt32 noDataTimeout, UInt32 completionTimeout) {
    return Start(false, number, data, data.size(), noDataTimeout, completionTimeout);
}

UsbTransferResult UsbClient::Control(const IOUSBDevRequest& setup, std::span<const UInt8> out) {
    UsbTransferResult r;
    if (!device_) {
        r.status = kIOReturnNoDevice;
        return r;
    }
    const bool in = (setup.bmRequestType & 0x80) != 0;
    std::vector<UInt8> buffer =
        in ? std::vector<UInt8>(setup.wLength) : std::vector<UInt8>(out.begin(), out.end());
    IOUSBDevRequest request = setup;
    request.wLength = static_cast<UInt16>(std::min<std::size_t>(buffer.size(), 0xFFFF));
    request.pData = buffer.empty() ? nullptr : buffer.data();
    r.status = device_->DeviceRequest(&request);
    // wLenDone is clamped so remaining cannot wrap. wLength 18 with wLenDone 9 gives remaining 9
    // and, for IN, 9 bytes of data.
    r.remaining = request.wLength - std::min<UInt32>(request.wLenDone, request.wLength);
    if (in) {
        buffer.resize(request.wLenDone);
        r.data = std::move(buffer);
    }
    r.completions = 1;
    return r;
}

// The request is kept in the transfer, with pData pointing into the transfer's own buffer, so both
// outlive this call while the request is in flight. The result's remaining arrives through
// OnComplete. Without a device, the transfer is refused with kIOReturnNoDevice.
std::shared_ptr<UsbPendingTransfer> UsbClient::ControlAsync(const IOUSBDevRequest& setup,
                                                            std::span<const UInt8> out) {
    auto t = std::make_shared<UsbPendingTransfer>();
    t->in_ = (setup.bmRequestType & 0x80) != 0;
    t->buffer_ = t->in_ ? std::vector<UInt8>(setup.wLength) : std::vector<UInt8>(out.begin(), out.end());
    t->requested_ = static_cast<UInt32>(t->buffer_.size());
    t->request_ = setup;
    t->request_.wLength = static_cast<UInt16>(std::min<std::size_t>(t->buffer_.size(), 0xFFFF));
    t->request_.pData = t->buffer_.empty() ? nullptr : t->buffer_.data();
    IOReturn err = kIOReturnNoDevice;
    if (device_) {
        t->self_ = t;
        IOUSBCompletion completion{this, &UsbPendingTransfer::OnComplete, t.get()};
        err = device_->DeviceRequest(&t->request_, &completion);
    }
    if (err != kIOReturnSuccess) {
        t->Refuse(err);
    }
    return t;
}

namespace {

// Sum of the per-frame lengths: {192, 192, 0} gives 384.
std::size_t FramesTotal(std::span<const UInt16> lengths) {
    std::size_t total = 0;
    for (UInt16 l : lengths) {
        total += l;
    }
    return total;
}

}  // namespace

std::shared_ptr<UsbPendingTransfer> UsbClient::IsocWrite(UInt8 number, UInt64 frameStart,
                                                         std::span<const UInt16> frameLengths,
                                                         std::span<const UInt8> data) {
    return IsocTransfer(false, number, frameStart, frameLengths, data);
}

std::shared_ptr<UsbPendingTransfer> UsbClient::IsocRead(UInt8 number, UInt64 frameStart,
                                                        std::span<const UInt16> frameLengths) {
    return IsocTransfer(true, number, frameStart, frameLengths, {});
}

// The buffer is sized to the sum of the frame lengths, and an OUT buffer keeps all of out even
// when out is longer. With lengths totalling 384 and 100 bytes given, 284 zero bytes follow the
// data. Each frame's requested count comes from frameLengths, and the pipe is given one frame per
// entry.
std::shared_ptr<UsbPendingTransfer> UsbClient::IsocTransfer(bool in, UInt8 number, UInt64 frameStart,
                                                            std::span<const UInt16> frameLengths,
                                                            std::span<const UInt8> out) {
    auto t = std::make_shared<UsbPendingTransfer>();
    t->in_ = in;
    const std::size_t total = FramesTotal(frameLengths);
    if (in) {
        // Bytes of a frame the controller never filled stand out in the result.
        t->buffer_.assign(total, 0xEE);
    } else {
        // Frames asked for beyond the data given go out as zeros.
        t->buffer_.assign(out.begin(), out.end());
        t->buffer_.resize(std::max(t->buffer_.size(), total));
    }
    t->frames_.resize(frameLengths.size());
    for (std::size_t i = 0; i < frameLengths.size(); ++i) {
        t->frames_[i].frReqCount = frameLengths[i];
    }
    t->memory_ = OSRef<IOMemoryDescriptor>(IOMemoryDescriptor::withAddress(
        t->buffer_.data(), t->buffer_.size(), in ? kIODirectionIn : kIODirectionOut));
    StartOnPipe(t, number, [&](IOUSBPipe& pipe) {
        IOUSBIsocCompletion completion{this, &UsbPendingTransfer::OnIsocComplete, t.get()};
        const auto count = static_cast<UInt32>(t->frames_.size());
        return in ? pipe.Read(t->memory_.get(), frameStart, count, t->frames_.data(), &completion)
                  : pipe.Write(t->memory_.get(), frameStart, count, t->frames_.data(), &completion);
    });
    return t;
}

// Both Abort and ClearStall return kIOUSBUnknownPipeErr when no pipe matches the number and
// direction.
IOReturn UsbClient::Abort(UInt8 number, UInt8 direction) {
    IOUSBPipe* pipe = Pipe(number, direction);
    return pipe == nullptr ? kIOUSBUnknownPipeErr : pipe->Abort();
}

IOReturn UsbClient::ClearStall(UInt8 number, UInt8 direction) {
    IOUSBPipe* pipe = Pipe(number, direction);
    return pipe == nullptr ? kIOUSBUnknownPipeErr : pipe->ClearPipeStall(true);
}

}  // namespace iokit
