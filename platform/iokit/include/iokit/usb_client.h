#pragma once
// A client of a USB device, as a class driver of the system would be: it finds a registered device by
// matching, opens it, and moves control, bulk, interrupt and isochronous transfers through the family,
// synchronously (the call waits) or asynchronously (a handle to wait on). Results carry the family's status,
// the count not moved and, for IN transfers, the bytes received.
//
// Synchronous calls wait inside the family (IOUSBSyncCompletion) until the controller completes them;
// asynchronous ones answer a handle whose Wait is bounded by the caller's time-out.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "iokit/usb_controller.h"

namespace iokit {

struct UsbTransferResult {
    IOReturn status = kIOReturnNotReady;
    UInt32 remaining = 0;     // requested bytes not moved
    std::vector<UInt8> data;  // IN: the bytes received (request count less the remaining)
    std::vector<IOUSBLowLatencyIsocFrame> frames;  // isochronous: the frame list as completed
    unsigned completions = 0;  // how often the completion ran (1 for a well-behaved controller)
};

// A transfer under way.
class UsbPendingTransfer {
  public:
    // Waits at most `timeoutMs` in real time; true when it ended.
    bool Wait(unsigned timeoutMs);
    bool Done() const;
    UsbTransferResult Result() const;

  private:
    friend class UsbClient;
    static void OnComplete(void* target, void* parameter, IOReturn status, UInt32 remaining);
    static void OnIsocComplete(void* target, void* parameter, IOReturn status,
                               IOUSBLowLatencyIsocFrame* frames);
    // The common part of both completions: `apply` records the outcome, once.
    template <typename Apply>
    static void Finish(void* parameter, Apply apply);
    // Ends a transfer the family refused to start: nothing was moved.
    void Refuse(IOReturn status);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool in_ = false;
    bool done_ = false;
    UInt32 requested_ = 0;
    UsbTransferResult result_;
    std::vector<UInt8> buffer_;
    IOUSBDevRequest request_;
    iokit::OSRef<IOMemoryDescriptor> memory_;
    std::vector<IOUSBLowLatencyIsocFrame> frames_;
    std::shared_ptr<UsbPendingTransfer> self_;  // kept until the completion has run
};

// What a client looks for: a registered IOUSBDevice whose properties hold these values.
struct UsbMatch {
    std::optional<UInt16> vendor;
    std::optional<UInt16> product;
    std::optional<UInt32> portNumber;  // "PortNum"
};

class UsbClient {
  public:
    // The first registered device that matches, opened; nullptr when none is or it is open elsewhere.
    static std::unique_ptr<UsbClient> Open(const UsbMatch& match);
    // Opens `device` (a reference is taken); Opened() says whether that worked.
    explicit UsbClient(IOUSBDevice* device);
    ~UsbClient();
    UsbClient(const UsbClient&) = delete;
    UsbClient& operator=(const UsbClient&) = delete;

    bool Opened() const { return opened_; }
    IOUSBDevice* Device() const { return device_.get(); }
    // True once the device was terminated.
    bool DeviceGone() const;

    // A control request to endpoint 0; for IN requests `out` is ignored and wLength bytes are asked for.
    UsbTransferResult Control(const IOUSBDevRequest& setup, std::span<const UInt8> out = {});
    std::shared_ptr<UsbPendingTransfer> ControlAsync(const IOUSBDevRequest& setup,
                                                     std::span<const UInt8> out = {});

    // Bulk or interrupt transfers on the pipe of endpoint `number` in the transfer's direction.
    UsbTransferResult Read(UInt8 number, std::size_t length, UInt32 noDataTimeout = 0,
                           UInt32 completionTimeout = 0);
    UsbTransferResult Write(UInt8 number, std::span<const UInt8> data, UInt32 noDataTimeout = 0,
                            UInt32 completionTimeout = 0);
    std::shared_ptr<UsbPendingTransfer> ReadAsync(UInt8 number, std::size_t length, UInt32 noDataTimeout = 0,
                                                  UInt32 completionTimeout = 0);
    std::shared_ptr<UsbPendingTransfer> WriteAsync(UInt8 number, std::span<const UInt8> data,
                                                   UInt32 noDataTimeout = 0, UInt32 completionTimeout = 0);

    // Isochronous: one frame per entry of `frameLengths`, from `frameStart`.
    std::shared_ptr<UsbPendingTransfer> IsocWrite(UInt8 number, UInt64 frameStart,
                                                  std::span<const UInt16> frameLengths,
                                                  std::span<const UInt8> data);
    std::shared_ptr<UsbPendingTransfer> IsocRead(UInt8 number, UInt64 frameStart,
                                                 std::span<const UInt16> frameLengths);

    IOReturn Abort(UInt8 number, UInt8 direction);
    IOReturn ClearStall(UInt8 number, UInt8 direction);

  private:
    IOUSBPipe* Pipe(UInt8 number, UInt8 direction) const;
    std::shared_ptr<UsbPendingTransfer> Start(bool in, UInt8 number, std::span<const UInt8> out,
                                              std::size_t length, UInt32 noDataTimeout,
                                              UInt32 completionTimeout);
    // Hands `t` to the pipe of endpoint `number` in its direction through `submit`; a refusal (or no such
    // pipe) ends `t` at once.
    template <typename Submit>
    void StartOnPipe(const std::shared_ptr<UsbPendingTransfer>& t, UInt8 number, Submit submit);
    std::shared_ptr<UsbPendingTransfer> IsocTransfer(bool in, UInt8 number, UInt64 frameStart,
                                                     std::span<const UInt16> frameLengths,
                                                     std::span<const UInt8> out);

    OSRef<IOUSBDevice> device_;
    bool opened_ = false;
    mutable std::mutex mu_;
    bool gone_ = false;
};

}  // namespace iokit
