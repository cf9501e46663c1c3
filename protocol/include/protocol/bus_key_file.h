#pragma once
// The file that holds the bus connection's key material: two lines of 32 hexadecimal digits, the
// key-encryption key first and the wrapped key second. The file must be a regular file of the user who reads
// it, readable by that user alone (mode 0600 or 0400); anything else is refused with a message that names the
// file and the fault but never any of its content.

#include <optional>
#include <string>

#include "protocol/bus_handshake.h"

namespace protocol {

struct BusKeyFileResult {
    std::optional<BusKeyMaterial> material;
    std::string error;  // empty when the material was read
};

BusKeyFileResult LoadBusKeyFile(const std::string& path);

}  // namespace protocol
