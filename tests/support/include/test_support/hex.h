#pragma once
// Byte buffers shown as hex, so that a mismatch prints expected against actual.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace test_support {

std::string Hex(std::span<const std::uint8_t> bytes);
// "01 02 ff" -> bytes; spaces ignored.
std::vector<std::uint8_t> FromHex(const std::string& text);
// The parts one after the other.
std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts);
// The four bytes of `v`, least significant first.
std::vector<std::uint8_t> LE32(std::uint32_t v);
// `size` bytes that differ from seed to seed and from place to place, so that a piece lost, repeated or
// swapped on its way shows.
std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed);

}  // namespace test_support
