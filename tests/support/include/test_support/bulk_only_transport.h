#pragma once
// What a disk driver and a disk put on a bulk-only transport, for the tests that talk to a disk: 31-byte
// command blocks, 13-byte status blocks and the SCSI command bytes they carry.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace test_support::bot {

inline constexpr std::size_t kCommandBlockSize = 31;
inline constexpr std::size_t kStatusBlockSize = 13;
inline constexpr std::uint8_t kStatusGood = 0;
inline constexpr std::uint8_t kStatusFailed = 1;

// A command block: signature "USBC", tag, data length, direction (IN when `in`), LUN 0, the command bytes.
inline std::vector<std::uint8_t> CommandBlock(std::uint32_t tag, std::uint32_t dataLength, bool in,
                                              std::span<const std::uint8_t> cdb) {
    std::vector<std::uint8_t> b = {'U', 'S', 'B', 'C'};
    for (const std::uint32_t v : {tag, dataLength}) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    b.push_back(in ? 0x80 : 0x00);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(cdb.size()));
    b.insert(b.end(), cdb.begin(), cdb.end());
    b.resize(kCommandBlockSize, 0);
    return b;
}

struct StatusBlock {
    std::uint32_t tag = 0;
    std::uint32_t residue = 0;
    std::uint8_t status = 0xFF;
};

// A status block: signature "USBS", tag, residue, status.
inline std::vector<std::uint8_t> StatusBlockBytes(std::uint32_t tag, std::uint32_t residue,
                                                  std::uint8_t status) {
    std::vector<std::uint8_t> b = {'U', 'S', 'B', 'S'};
    for (const std::uint32_t v : {tag, residue}) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    b.push_back(status);
    return b;
}

// The status block in `b`, when `b` is one (13 bytes, signature "USBS").
inline std::optional<StatusBlock> ParseStatus(std::span<const std::uint8_t> b) {
    if (b.size() != kStatusBlockSize || b[0] != 'U' || b[1] != 'S' || b[2] != 'B' || b[3] != 'S') {
        return std::nullopt;
    }
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    };
    return StatusBlock{le32(4), le32(8), b[12]};
}

// SCSI command bytes (big-endian fields).
inline std::vector<std::uint8_t> Inquiry(std::uint16_t allocation, bool vital = false,
                                         std::uint8_t page = 0) {
    return {0x12,
            static_cast<std::uint8_t>(vital ? 1 : 0),
            page,
            static_cast<std::uint8_t>(allocation >> 8),
            static_cast<std::uint8_t>(allocation),
            0};
}
inline std::vector<std::uint8_t> RequestSense(std::uint8_t allocation) {
    return {0x03, 0, 0, 0, allocation, 0};
}
inline std::vector<std::uint8_t> ReadCapacity10() {
    return {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
inline std::vector<std::uint8_t> ReadWrite10(bool write, std::uint32_t lba, std::uint16_t blocks) {
    return {static_cast<std::uint8_t>(write ? 0x2A : 0x28),
            0,
            static_cast<std::uint8_t>(lba >> 24),
            static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8),
            static_cast<std::uint8_t>(lba),
            0,
            static_cast<std::uint8_t>(blocks >> 8),
            static_cast<std::uint8_t>(blocks),
            0};
}

}  // namespace test_support::bot
