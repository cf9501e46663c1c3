/*
 * Converts between bytes and hex text, joins byte vectors, writes a value little-endian and fills
 * buffers with a seeded pattern, so tests can build byte buffers and compare them readably.
 */
#include "test_support/hex.h"

#include <cctype>
#include <cstdio>

namespace test_support {

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i != 0) {
            // Bytes are joined by spaces with a newline before every sixteenth, so 17 bytes print
            // as a line of 16 and a line of one.
            out += (i % 16 == 0) ? '\n' : ' ';
        }
        out += buf;
    }
    return out;
}

std::vector<std::uint8_t> FromHex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            continue;
        }
        const int v =
            std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : (std::tolower(c) - 'a' + 10);
        // Any non-hex character is skipped; digits pair high then low, so "1 f" gives 0x1f, and a
        // last digit without a partner is dropped.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<std::uint8_t> LE32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    // Each byte is bits 16 to 23 of a state stepped once per byte from a seed-derived start, so
    // equal size and seed give equal bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

}  // namespace test_support
