#pragma once
// The printer side of the kernel stand-in: what the print system's USB back end reaches through the
// registry. Bytes for a printer go to the bulk OUT endpoint of the printer interface (class 7) of the
// registered USB device with the printer's vendor ID, product ID and serial number.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iokit/types.h"
#include "iokit/usb_types.h"

namespace iokit {

// The endpoint number of the first bulk OUT endpoint of a printer interface in `configuration`; none
// without one.
std::optional<UInt8> PrinterOutEndpoint(std::span<const UInt8> configuration);

class UsbClient;

// A printer held open for a stream of writes (the print requests of one connection): the first write opens
// the first registered printer of its IDs (a device that is not open elsewhere), and the printer stays open
// for the next writes of the same IDs. Up to kTransfersUnderWay transfers are queued on the printer's pipe at
// once, so that the next one goes out the moment the last is done; while they are, the writes that come are
// gathered into the next transfer (up to kMaxTransfer bytes), so that a stream keeps the pipe busy with few
// transfers and the cost of each is spread over many bytes. Each write is answered, in order, once the
// printer has taken its bytes or the transfer has failed. A transfer the printer took in part or not at all
// ends the stream: whatever was queued behind it is aborted and every later write refused
// (kIOReturnAborted, nothing taken), as bytes after a gap must never reach the paper. A write for another
// printer waits until the transfers to the last one have ended; those that outlive their time-out are
// aborted, and the stream ends there (kIOReturnAborted, or kIOReturnNotResponding while one is still under
// way).
class PrinterOutput {
  public:
    static constexpr int kTransfersUnderWay = 2;
    static constexpr std::size_t kMaxTransfer = 1024 * 1024;
    // The result and the bytes of this write the printer took. Called on whichever thread ended its transfer
    // (the bus's reader, say), or on the caller's when the write is refused at once.
    using Answer = std::function<void(IOReturn result, UInt32 taken)>;

    PrinterOutput();
    // Waits for the transfers under way (aborting them when they outlive their time-out).
    ~PrinterOutput();
    PrinterOutput(const PrinterOutput&) = delete;
    PrinterOutput& operator=(const PrinterOutput&) = delete;

    // Writes `data` to the printer's bulk OUT endpoint: at once when a transfer can start, else gathered into
    // the next one (waiting while that one is full). kIOReturnNotFound without such a printer,
    // kIOReturnExclusiveAccess when it is open elsewhere.
    void Write(UInt16 vendorId, UInt16 productId, const std::string& serial, std::vector<UInt8> data,
               Answer answer);
    // Printers opened so far (one for a whole job), and transfers started.
    int Opens() const { return opens_; }
    int Transfers() const;

  private:
    struct Transfer;
    struct State;
    IOReturn Open(UInt16 vendorId, UInt16 productId, const std::string& serial);
    static void Start(State& state, std::unique_ptr<Transfer> transfer);
    static void OnWritten(void* target, void* parameter, IOReturn status, UInt32 remaining);
    static void AbortPipe(State& state);
    // Waits until no transfer is under way or gathered, or `ms` have passed; true when none is.
    bool WaitIdle(unsigned ms);

    std::unique_ptr<State> state_;
    std::unique_ptr<UsbClient> client_;
    UInt8 endpoint_ = 0;
    UInt16 vendorId_ = 0;
    UInt16 productId_ = 0;
    std::string serial_;
    int opens_ = 0;
};

}  // namespace iokit
