#pragma once
// The USB vocabulary of the USB family: addresses, directions, transfer types, standard and hub requests,
// features and port status bits, descriptors, the family's result codes, completions and frame records.
//
// Descriptors are held with their fields in host order; the Encode/Decode functions turn them into and out
// of their bytes on the bus (little-endian, fixed offsets), never by casting a structure over bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iokit/types.h"

using USBDeviceAddress = UInt16;
inline constexpr unsigned kUSBMaxDevices = 128;

// Directions as the family passes them; the setup stage of a control transfer is kUSBSetup.
enum : UInt8 {
    kUSBOut = 0,
    kUSBIn = 1,
    kUSBNone = 2,
    kUSBAnyDirn = 3,
};
inline constexpr UInt8 kUSBSetup = kUSBNone;

// Transfer types, as in bmAttributes & 3 of an endpoint descriptor.
enum : UInt8 {
    kUSBControl = 0,
    kUSBIsoc = 1,
    kUSBBulk = 2,
    kUSBInterrupt = 3,
    kUSBAnyType = 0xFF,
};

enum : UInt8 {
    kUSBStandard = 0,
    kUSBClass = 1,
    kUSBVendor = 2,
};
enum : UInt8 {
    kUSBDevice = 0,
    kUSBInterface = 1,
    kUSBEndpoint = 2,
    kUSBOther = 3,
};
constexpr UInt8 USBmakebmRequestType(UInt8 direction, UInt8 type, UInt8 recipient) {
    return static_cast<UInt8>(((direction & 1u) << 7) | ((type & 3u) << 5) | (recipient & 31u));
}

enum : UInt8 {
    kUSBRqGetStatus = 0,
    kUSBRqClearFeature = 1,
    kUSBRqSetFeature = 3,
    kUSBRqSetAddress = 5,
    kUSBRqGetDescriptor = 6,
    kUSBRqSetDescriptor = 7,
    kUSBRqGetConfig = 8,
    kUSBRqSetConfig = 9,
    kUSBRqGetInterface = 10,
    kUSBRqSetInterface = 11,
    kUSBRqSyncFrame = 12,
};

enum : UInt8 {
    kUSBDeviceDesc = 1,
    kUSBConfDesc = 2,
    kUSBStringDesc = 3,
    kUSBInterfaceDesc = 4,
    kUSBEndpointDesc = 5,
    kUSBHIDDesc = 0x21,
    kUSBClassSpecificInterfaceDesc = 0x24,
    kUSBHUBDesc = 0x29,
    kUSBSuperSpeedEndpointCompanion = 0x30,
};

inline constexpr UInt16 kUSBFeatureEndpointHalt = 0;  // for an endpoint recipient

// Hub class features (wValue of SET_FEATURE / CLEAR_FEATURE to a hub or one of its ports).
enum : UInt16 {
    kUSBHubLocalPowerChangeFeature = 0,
    kUSBHubOverCurrentChangeFeature = 1,
    kUSBHubPortConnectionFeature = 0,
    kUSBHubPortEnableFeature = 1,
    kUSBHubPortSuspendFeature = 2,
    kUSBHubPortOverCurrentFeature = 3,
    kUSBHubPortResetFeature = 4,
    kUSBHubPortPowerFeature = 8,
    kUSBHubPortLowSpeedFeature = 9,
    kUSBHubPortConnectionChangeFeature = 16,
    kUSBHubPortEnableChangeFeature = 17,
    kUSBHubPortSuspendChangeFeature = 18,
    kUSBHubPortOverCurrentChangeFeature = 19,
    kUSBHubPortResetChangeFeature = 20,
};

// Bits of a port's status word; the change word uses the low five with the same meaning.
enum : UInt16 {
    kHubPortConnection = 0x0001,
    kHubPortEnabled = 0x0002,
    kHubPortSuspend = 0x0004,
    kHubPortOverCurrent = 0x0008,
    kHubPortBeingReset = 0x0010,
    kHubPortPower = 0x0100,
    kHubPortLowSpeed = 0x0200,
    kHubPortHighSpeed = 0x0400,
};

// Results of the USB family.
inline constexpr IOReturn kIOUSBCRCErr = static_cast<IOReturn>(0xE0004001u);
inline constexpr IOReturn kIOUSBBufferOverrunErr = static_cast<IOReturn>(0xE000400Cu);
inline constexpr IOReturn kIOUSBBufferUnderrunErr = static_cast<IOReturn>(0xE000400Du);
inline constexpr IOReturn kIOUSBNotSent1Err = static_cast<IOReturn>(0xE000400Eu);
inline constexpr IOReturn kIOUSBLinkErr = static_cast<IOReturn>(0xE0004010u);
inline constexpr IOReturn kIOUSBSyncRequestOnWLThread = static_cast<IOReturn>(0xE000404Au);
inline constexpr IOReturn kIOUSBPipeStalled = static_cast<IOReturn>(0xE000404Fu);
inline constexpr IOReturn kIOUSBTransactionReturned = static_cast<IOReturn>(0xE0004050u);
inline constexpr IOReturn kIOUSBTransactionTimeout = static_cast<IOReturn>(0xE0004051u);
inline constexpr IOReturn kIOUSBConfigNotFound = static_cast<IOReturn>(0xE0004056u);
inline constexpr IOReturn kIOUSBEndpointNotFound = static_cast<IOReturn>(0xE0004057u);
inline constexpr IOReturn kIOUSBUnknownPipeErr = static_cast<IOReturn>(0xE0004061u);

// The setup packet of a control request, in host order. pData is the data stage's memory (may be null
// when wLength is 0); wLenDone receives the count moved.
struct IOUSBDevRequest {
    UInt8 bmRequestType = 0;
    UInt8 bRequest = 0;
    UInt16 wValue = 0;
    UInt16 wIndex = 0;
    UInt16 wLength = 0;
    void* pData = nullptr;
    UInt32 wLenDone = 0;
};

// The 8 bytes of a setup packet on the bus.
std::vector<UInt8> EncodeSetupPacket(const IOUSBDevRequest& request);

// What the family knows of an endpoint when it opens a pipe or moves data.
struct Endpoint {
    UInt8 number = 0;
    UInt8 direction = kUSBOut;
    UInt8 transferType = kUSBControl;
    UInt16 maxPacketSize = 0;
    UInt8 interval = 0;
};

// A completion: action(target, parameter, status, bufferSizeRemaining). The remaining count is the number
// of requested bytes that were not moved.
using IOUSBCompletionAction = void (*)(void* target, void* parameter, IOReturn status,
                                       UInt32 bufferSizeRemaining);
struct IOUSBCompletion {
    void* target = nullptr;
    IOUSBCompletionAction action = nullptr;
    void* parameter = nullptr;
};

// One frame of an isochronous transfer: status, requested and moved length, and (for the low-latency form)
// the time the frame was done.
struct IOUSBIsocFrame {
    IOReturn frStatus = 0;
    UInt16 frReqCount = 0;
    UInt16 frActCount = 0;
};
struct IOUSBLowLatencyIsocFrame {
    IOReturn frStatus = 0;
    UInt16 frReqCount = 0;
    UInt16 frActCount = 0;
    UInt64 frTimeStamp = 0;
};
// Isochronous transfers of this family always carry the low-latency frame records.
using IOUSBIsocCompletionAction = void (*)(void* target, void* parameter, IOReturn status,
                                           IOUSBLowLatencyIsocFrame* pFrames);
struct IOUSBIsocCompletion {
    void* target = nullptr;
    IOUSBIsocCompletionAction action = nullptr;
    void* parameter = nullptr;
};
using IOUSBLowLatencyIsocCompletion = IOUSBIsocCompletion;

// The full-speed frame list form, only for the older entry point.
using IOUSBFullSpeedIsocCompletionAction = void (*)(void* target, void* parameter, IOReturn status,
                                                    IOUSBIsocFrame* pFrames);
struct IOUSBFullSpeedIsocCompletion {
    void* target = nullptr;
    IOUSBFullSpeedIsocCompletionAction action = nullptr;
    void* parameter = nullptr;
};

struct IOUSBDeviceDescriptor {
    UInt8 bLength = 18;
    UInt8 bDescriptorType = kUSBDeviceDesc;
    UInt16 bcdUSB = 0;
    UInt8 bDeviceClass = 0;
    UInt8 bDeviceSubClass = 0;
    UInt8 bDeviceProtocol = 0;
    UInt8 bMaxPacketSize0 = 0;
    UInt16 idVendor = 0;
    UInt16 idProduct = 0;
    UInt16 bcdDevice = 0;
    UInt8 iManufacturer = 0;
    UInt8 iProduct = 0;
    UInt8 iSerialNumber = 0;
    UInt8 bNumConfigurations = 0;
};
inline constexpr std::size_t kUSBDeviceDescriptorSize = 18;
std::vector<UInt8> EncodeDeviceDescriptor(const IOUSBDeviceDescriptor& d);
// nullopt when fewer than 18 bytes are given.
std::optional<IOUSBDeviceDescriptor> DecodeDeviceDescriptor(std::span<const UInt8> bytes);

// A hub descriptor of up to 8 ports' worth of flags (the family's form, 9 bytes on the bus for up to 7
// ports: one byte of removable flags and one of power-control flags).
struct IOUSBHubDescriptor {
    UInt8 length = 9;
    UInt8 hubType = kUSBHUBDesc;
    UInt8 numPorts = 0;
    UInt16 characteristics = 0;
    UInt8 powerOnToGood = 0;  // in 2-ms units
    UInt8 hubCurrent = 0;
    UInt8 removablePortFlags[8] = {};
    UInt8 pwrCtlPortFlags[8] = {};
};
// The first `length` bytes (at most 23) of the descriptor on the bus.
std::vector<UInt8> EncodeHubDescriptor(const IOUSBHubDescriptor& d);
std::optional<IOUSBHubDescriptor> DecodeHubDescriptor(std::span<const UInt8> bytes);

struct IOUSBHubStatus {
    UInt16 statusFlags = 0;
    UInt16 changeFlags = 0;
};
using IOUSBHubPortStatus = IOUSBHubStatus;
// The 4 bytes of GET_STATUS to a hub or port (status word, then change word, little-endian).
std::vector<UInt8> EncodeHubStatus(const IOUSBHubStatus& s);

struct IOUSBConfigurationDescriptor {
    UInt8 bLength = 9;
    UInt8 bDescriptorType = kUSBConfDesc;
    UInt16 wTotalLength = 0;
    UInt8 bNumInterfaces = 0;
    UInt8 bConfigurationValue = 0;
    UInt8 iConfiguration = 0;
    UInt8 bmAttributes = 0;
    UInt8 MaxPower = 0;
};
std::optional<IOUSBConfigurationDescriptor> DecodeConfigurationDescriptor(std::span<const UInt8> bytes);

struct IOUSBInterfaceDescriptor {
    UInt8 bInterfaceNumber = 0;
    UInt8 bAlternateSetting = 0;
    UInt8 bNumEndpoints = 0;
    UInt8 bInterfaceClass = 0;
    UInt8 bInterfaceSubClass = 0;
    UInt8 bInterfaceProtocol = 0;
};

struct IOUSBEndpointDescriptor {
    UInt8 bEndpointAddress = 0;
    UInt8 bmAttributes = 0;
    UInt16 wMaxPacketSize = 0;
    UInt8 bInterval = 0;
};

// One descriptor found in a configuration: its type and its bytes (within the configuration).
struct USBDescriptorView {
    UInt8 type = 0;
    std::span<const UInt8> bytes;
};
// Walks the descriptors of a configuration (its first descriptor included) by their bLength, up to the
// end of `configuration`; stops at a bLength below 2 or one that would pass the end.
std::vector<USBDescriptorView> WalkDescriptors(std::span<const UInt8> configuration);
// The endpoints of a configuration, in order.
std::vector<IOUSBEndpointDescriptor> FindEndpoints(std::span<const UInt8> configuration);
std::vector<IOUSBInterfaceDescriptor> FindInterfaces(std::span<const UInt8> configuration);

// A string descriptor of `text` (ASCII, each character one 16-bit little-endian code), at most 126 chars.
std::vector<UInt8> EncodeStringDescriptor(std::string_view text);
// The text of a string descriptor (the low byte of each code), or nullopt when it is malformed.
std::optional<std::string> DecodeStringDescriptor(std::span<const UInt8> bytes);
