/*
 * Ejects a USB device given its vendor and product IDs and a serial: instance names come from the
 * USB enumeration key in the registry, one is chosen, and the Configuration Manager is asked to
 * eject its device node.
 */
#include "link/usb_eject.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/trace.h"
#include "win/device_model.h"
#include "win/registry.h"

using namespace win;

// Returns -1 when the key cannot be opened, -2 when the node is not found, -3 when the eject is
// refused, and 0 both on success and when no instance matches.
int ejectDevice(std::uint32_t vendorId, std::uint32_t productId, std::string_view serial) {
    char path[96];
    std::snprintf(path, sizeof path, "%sVid_%04x&Pid_%04X\\", "SYSTEM\\CurrentControlSet\\Enum\\USB\\",
                  vendorId, productId);
    TRegistry registry(KEY_READ);
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKeyReadOnly(path)) {
        DebugLog(std::string("ejectDevice : Registry->OpenKey Failed : ") + path);
        return -1;
    }
    const std::vector<std::string> instances = registry.GetKeyNames();
    registry.CloseKey();

    const std::string* chosen = nullptr;
    // Serial "0" takes the first instance name the registry returned; any other serial must equal
    // a name exactly.
    if (serial == "0") {
        if (!instances.empty()) {
            chosen = &instances.front();
        }
    } else {
        for (const auto& name : instances) {
            if (name == serial) {
                chosen = &name;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        return 0;
    }

    char ids[40];
    // Vendor 0x0abc and product 0x0DEF give "USB\Vid_0abc&Pid_0def\" followed by the chosen name.
    std::snprintf(ids, sizeof ids, "USB\\Vid_%04x&Pid_%04x\\", vendorId, productId);
    const std::string instance = ids + *chosen;
    DebugLog("ejectDevice : " + instance);

    DEVINST node = 0;
    if (CM_Locate_DevNodeA(&node, instance, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        DebugLog("ejectDevice : CM_Locate_DevNode Failed : not error : Device not exist?? " + instance);
        return -2;
    }
    PNP_VETO_TYPE veto = PNP_VetoTypeUnknown;
    std::array<char, 260> vetoName{};
    const CONFIGRET result = CM_Request_Device_EjectA(node, &veto, vetoName, 0);
    // A request that did not succeed is a refusal even when no veto type came back with it.
    if (result != CR_SUCCESS || veto != PNP_VetoTypeUnknown) {
        DebugLog("ejectDevice : CM_Request_Device_Eject Failed : " + instance);
        return -3;
    }
    DebugLog("ejectDevice : CM_Request_Device_Eject OK : " + instance);
    return 0;
}
