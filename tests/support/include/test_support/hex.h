#pragma once
// Byte buffers shown as hex, so that a mismatch prints expected against actual.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test_support {

std::string Hex(std::span<const std::uint8_t> bytes);
// "01 02 ff" -> bytes; spaces ignored.
std::vector<std::uint8_t> FromHex(const std::string& text);

}  // namespace test_support
