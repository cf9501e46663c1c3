#pragma once
// The base class of a USB host-controller driver, as far as the controller's set-up uses it.

#include "iokit/IOService.h"

enum USBDeviceSpeed : UInt8 {
    kUSBDeviceSpeedLow = 0,
    kUSBDeviceSpeedFull = 1,
    kUSBDeviceSpeedHigh = 2,
};

class IOUSBControllerV2 : public IOService {
    OSDeclareDefaultStructors(IOUSBControllerV2);

  public:
    bool init(OSDictionary* dictionary = nullptr) override;

  protected:
    UInt8 _controllerSpeed = kUSBDeviceSpeedFull;
};
