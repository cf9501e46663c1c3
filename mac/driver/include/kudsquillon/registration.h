#pragma once
// A device's life as a system USB device: made on the root hub once this computer holds the device, taken
// away when it is released, removed or its bus ends.

#include <cstdint>

#include "iokit/locks.h"
#include "kudsquillon/ref.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/usb_device.h"

// Registrations and removals of system devices run one at a time, under this lock.
IOLock* CreateDeviceSerializeLock();

// Starts the registration of device `devNO` of the bus of `ipv4` on a short-lived thread of its own. A
// device that has a system device already, or that was released meanwhile, is not registered again.
void regDeviceToKernel(std::uint32_t ipv4, int devNO);

// Ends every queued command of the device (kIOReturnAborted) and removes its system device.
void deRegOsUsbDevice(USBDevice& device);

// `deleteUsbDevice`: marks the device detached and removes its system device; the caller's reference goes
// with `device`.
void deleteUsbDevice(kudsquillon::Ref<USBDevice> device);

// The release step of the release selector: waits until more than 3 s have passed since the claim, marks the
// device detached and sends the release. 0 sent; -1 no device, not claimed, or the send failed.
int prepareReleaseDeviceRequest(TcpBus& bus, int devNO);
