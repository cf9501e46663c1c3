#pragma once
// Which USB classes a device of a device server shows on this computer, and which Windows printer, fax
// printer and scanner source belong to it, read from the Plug and Play entries Windows keeps under
// HKEY_LOCAL_MACHINE once the device has been connected here. Nothing is asked of the device or the server.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::uint32_t USBCLASS_AUDIO = 0x1;
inline constexpr std::uint32_t USBCLASS_HID = 0x2;
inline constexpr std::uint32_t USBCLASS_PRINTER = 0x4;
inline constexpr std::uint32_t USBCLASS_MASS_STORAGE = 0x8;
inline constexpr std::uint32_t USBCLASS_HUB = 0x10;
inline constexpr std::uint32_t USBCLASS_SCANNER = 0x20;
inline constexpr std::uint32_t USBCLASS_CAMERA = 0x40;
inline constexpr std::uint32_t USBCLASS_VIDEO = 0x80;
inline constexpr std::uint32_t USBCLASS_COMPOSITE = 0x400;
inline constexpr std::uint32_t USBCLASS_DOT4 = 0x800;
inline constexpr std::uint32_t USBCLASS_PRINTER_SECOND = 0x4000;
inline constexpr std::uint32_t USBCLASS_UNKNOWN = 0x10000000;

// The Windows objects of a device; the caller starts with empty texts.
struct DeviceDriverInfo {
    std::string PrinterName;
    std::string PrinterPort;
    std::string FaxName;
    std::string FaxPort;
    std::string ScanNameWIA;
    std::string ScanNameTwain;
    std::string WiaDeviceID;
};

// The class bits of the device with these 4-digit hexadecimal IDs and serial ("0": none; ignored unless
// `useSerial`), and with `info` its printer, fax and scanner objects. 0: not found (then `info` is
// untouched). IDs that are not four hexadecimal digits find nothing, so no outside text can lead the lookup
// to another key.
std::uint32_t WhatInterface(std::string_view vendorId, std::string_view productId, std::string_view serial,
                            bool useSerial, DeviceDriverInfo* info);

// The still-image device type (1 scanner, 2 camera, 3 streaming video; 0 none) of a driver key
// ("{guid}\0000"). For a scanner, each output given is set: WIA name, TWAIN source name, WIA device ID.
std::uint32_t GetScanDriver(std::string_view driverKey, std::string* wiaName, std::string* twainName,
                            std::string* wiaDeviceId);

// The steps of WhatInterface. Instance key paths end with a backslash.
// index -1: the device; 0 to 9: that interface of a composite device.
std::string FindUsbInstanceKey(std::string_view vendorId, std::string_view productId, int index,
                               std::string_view match);
// Adds the bits of one instance's compatible IDs (or of its still-image driver); false when it has none.
bool ClassifyUsbInstance(std::string_view instancePath, std::uint32_t& usbClass);
// The printer bound to the print-class child (enumerator "USBPRINT" or "DOT4PRT") whose instance name holds
// `parentPrefix`, and a fax printer whose driver shares at least two words with the printer's driver.
bool FindPrinterQueues(std::string_view enumerator, std::string_view parentPrefix, std::string* printerName,
                       std::string* faxName, std::string* printerPort, std::string* faxPort);
std::string FindDot4InstanceKey(std::string_view functionKey, std::string_view match);
std::string FindDot4UsbInstanceKey(std::string_view functionKey, std::string_view match);
