#pragma once
// The order of the auto-connect lists. The devices' stored settings are core/auto_connect_settings.h, the
// printer-vendor table core/vendor_table.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/auto_connect_settings.h"
#include "core/vendor_table.h"
#include "sharing/sharing_services.h"

// The sort order of the auto-connect lists: server address, then manufacturer, then product, each without
// regard to the case of ASCII letters.
int CompareAutoConnectEntries(const AutoConnectPrinter& a, const AutoConnectPrinter& b);
