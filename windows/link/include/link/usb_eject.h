#pragma once
// Asks Windows to stop using a USB device of a server that this computer holds (a disk, say) before it is
// released, as for a disk about to be unplugged.

#include <cstdint>
#include <string_view>

// 0: ejected, or Windows lists no instance of this vendor and product with that serial ("0": a device without
// a serial, whose first instance is taken). -1: Windows has no device of this vendor and product at all. -2:
// the instance is listed but not present. -3: the eject was refused or did not succeed.
int ejectDevice(std::uint32_t vendorId, std::uint32_t productId, std::string_view serial);
