#pragma once
// The test picture the simulated scanner sends: a gradient that tells position and page apart, so that a host
// can check that rows arrive whole, in order, and that pages differ.

#include <cstdint>
#include <vector>

namespace sim {

// Row `y` of the `page`th picture (1-based, counted over the device's life) in the scanner's row format
// (protocol/scanner.h).
std::vector<std::uint8_t> ScanPictureRow(std::uint32_t page, std::uint32_t width, std::uint32_t height,
                                         std::uint8_t depth, std::uint32_t y);

}  // namespace sim
