#pragma once
// Inside the simulated USB devices: the walk over a configuration descriptor that the shared part and the
// functions use, and the makers of the functions (function_*.cpp).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/config.h"
#include "sim/usb_function.h"

namespace sim {

inline constexpr std::uint8_t kEndpointControl = 0;
inline constexpr std::uint8_t kEndpointIsochronous = 1;
inline constexpr std::uint8_t kEndpointBulk = 2;
inline constexpr std::uint8_t kEndpointInterrupt = 3;

struct UsbEndpointDesc {
    std::uint8_t address = 0;
    std::uint8_t type = 0;  // bmAttributes & 3
    std::uint16_t maxPacket = 0;
};

// One alternate setting of one interface, with its endpoints.
struct UsbAlternateDesc {
    std::uint8_t interface = 0;
    std::uint8_t alternate = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t subclass = 0;
    std::vector<UsbEndpointDesc> endpoints;
};

struct UsbLayout {
    std::uint8_t configurationValue = 1;
    std::uint8_t attributes = 0;
    std::vector<UsbAlternateDesc> alternates;  // in the order of the descriptor
};

// Walks by bLength; stops at a descriptor that is empty or runs past the end, so a malformed configuration
// given whole yields what came before the fault.
UsbLayout ParseUsbLayout(std::span<const std::uint8_t> configuration);

// Whether some alternate setting 0 has an endpoint of this type and direction (any: any alternate setting).
bool HasEndpoint(const UsbLayout& layout, std::uint8_t type, bool in, bool anyAlternate = false);

std::unique_ptr<UsbFunction> MakeLoopbackFunction(const DeviceConfig& device);
std::unique_ptr<UsbFunction> MakeStorageFunction(const DeviceConfig& device);
std::unique_ptr<UsbFunction> MakePrinterFunction(const DeviceConfig& device);
std::unique_ptr<UsbFunction> MakeAudioFunction(const DeviceConfig& device);
std::unique_ptr<UsbFunction> MakeInterruptFunction(const DeviceConfig& device);
std::unique_ptr<UsbFunction> MakeScannerFunction(const DeviceConfig& device);

// The configuration of an audio function: an audio-control interface and an audio-streaming interface with
// alternate settings 0 (no bandwidth), 1 (stereo) and 2 (mono), 16-bit PCM at the device's sample rates, on
// an isochronous OUT endpoint 0x01.
std::vector<std::uint8_t> AudioConfigurationDescriptor(const DeviceConfig& device);
inline constexpr std::uint8_t kAudioEndpoint = 0x01;

}  // namespace sim
