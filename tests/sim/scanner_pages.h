#pragma once
// What a hostile or stalled scanner is fed to send: a page header and the first bytes of its picture.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/scanner.h"

namespace sim_test {

// The header's 16 bytes, then `pictureBytes` bytes of 0x5a.
inline std::vector<std::uint8_t> ScanPageStart(const protocol::ScanPageHeader& header,
                                               std::size_t pictureBytes) {
    const auto h = protocol::EncodeScanPageHeader(header);
    std::vector<std::uint8_t> out(h.begin(), h.end());
    out.resize(out.size() + pictureBytes, 0x5a);
    return out;
}

}  // namespace sim_test
