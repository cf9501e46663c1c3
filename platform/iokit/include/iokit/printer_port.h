#pragma once
// The printer side of the kernel stand-in: what the print system's USB back end reaches through the
// registry. Bytes for a printer go to the bulk OUT endpoint of the printer interface (class 7) of the
// registered USB device with the printer's vendor ID, product ID and serial number.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "iokit/types.h"
#include "iokit/usb_types.h"

namespace iokit {

// The endpoint number of the first bulk OUT endpoint of a printer interface in `configuration`; none
// without one.
std::optional<UInt8> PrinterOutEndpoint(std::span<const UInt8> configuration);

// Writes `data` to the first registered printer of these IDs (a device that is not open elsewhere);
// `taken` counts the bytes it took. kIOReturnNotFound without such a printer.
IOReturn WriteToRegisteredPrinter(UInt16 vendorId, UInt16 productId, const std::string& serial,
                                  std::span<const UInt8> data, UInt32& taken);

}  // namespace iokit
