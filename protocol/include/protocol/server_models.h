#pragma once
// The device-server models that the hosts treat apart from the rest, by the model name a server announces
// (compared exactly). The names are this project's own invention, like every model the simulated servers
// announce (a server section's `model` key in sim/ makes one announce any of them); they stand for no real
// product. The Mac driver and the Mac utility read them here and nowhere else.

#include <array>
#include <string_view>

namespace protocol {

// Models whose USB engine moves bulk data in pieces of 65536 bytes instead of 131072: the Mac driver splits
// their buses' bulk transfers that way.
inline constexpr std::array<std::string_view, 12> kSmallBulkPieceModels = {
    "SIM-LITE1",  "SIM-LITE1W", "SIM-LITE1S", "SIM-LITE1P", "SIM-LITE2",  "SIM-LITE2W",
    "SIM-LITE2S", "SIM-LITE2P", "SIM-LITE4",  "SIM-LITE4W", "SIM-LITE4S", "SIM-LITE4P",
};

// Models whose configuration service answers slowly and whose restart after new settings takes long: the Mac
// utility waits 10 s for each answer and 90 s for the restart.
inline constexpr std::array<std::string_view, 2> kSlowConfigModels = {"SIM-SLOW4", "SIM-SLOW4W"};

// The model whose firmware 2.x answers slowly and restarts in 50 s (10 s and 50 s); with any other firmware
// it waits as other models do.
inline constexpr std::string_view kSecondFirmwareSlowModel = "SIM-DUAL2";

}  // namespace protocol
