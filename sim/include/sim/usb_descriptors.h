#pragma once
// The USB descriptors a simulated device shows its hosts: generated from the fields of its [device NAME]
// section (one configuration; endpoints chosen by interface class), or taken whole when the section gives
// them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/config.h"

namespace sim {

inline constexpr std::size_t kDeviceDescriptorSize = 18;

std::array<std::uint8_t, kDeviceDescriptorSize> DeviceDescriptorOf(const DeviceConfig& device);
std::vector<std::uint8_t> ConfigurationDescriptorOf(const DeviceConfig& device);

// The interface classes of a configuration descriptor, in order. The walk goes by bLength and stops at a
// descriptor that is empty or runs past the end, so a malformed one given whole yields what came before it.
std::vector<std::uint8_t> InterfaceClassesOf(std::span<const std::uint8_t> configuration);

}  // namespace sim
