#pragma once
// The printer side of the kernel stand-in: what the print system's USB back end reaches through the
// registry. Bytes for a printer go to the bulk OUT endpoint of the printer interface (class 7) of the
// registered USB device with the printer's vendor ID, product ID and serial number.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "iokit/types.h"
#include "iokit/usb_types.h"

namespace iokit {

// The endpoint number of the first bulk OUT endpoint of a printer interface in `configuration`; none
// without one.
std::optional<UInt8> PrinterOutEndpoint(std::span<const UInt8> configuration);

class UsbClient;

// A printer held open for a stream of writes (the print requests of one connection): the first write opens
// the first registered printer of its IDs (a device that is not open elsewhere), and the printer stays open
// for the next writes of the same IDs. Once a write has failed, every later one is refused
// (kIOReturnAborted, nothing taken): bytes after a gap must never reach the paper.
class PrinterOutput {
  public:
    PrinterOutput();
    ~PrinterOutput();
    PrinterOutput(const PrinterOutput&) = delete;
    PrinterOutput& operator=(const PrinterOutput&) = delete;

    // Writes `data` to the printer's bulk OUT endpoint; `taken` counts the bytes it took.
    // kIOReturnNotFound without such a printer, kIOReturnExclusiveAccess when it is open elsewhere.
    IOReturn Write(UInt16 vendorId, UInt16 productId, const std::string& serial, std::span<const UInt8> data,
                   UInt32& taken);
    // Printers opened so far (one for a whole job).
    int Opens() const { return opens_; }

  private:
    IOReturn Open(UInt16 vendorId, UInt16 productId, const std::string& serial);

    std::unique_ptr<UsbClient> client_;
    UInt8 endpoint_ = 0;
    UInt16 vendorId_ = 0;
    UInt16 productId_ = 0;
    std::string serial_;
    bool failed_ = false;
    int opens_ = 0;
};

}  // namespace iokit
