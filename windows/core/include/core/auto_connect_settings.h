#pragma once
// The auto-connect settings of a device in the registry: one key per device below the base key's
// "Auto-Connect" key, named by the device's server MAC, vendor and product IDs and serial, holding the 22
// values of its AutoConnectInfo as texts. None of these functions raises or tells the user anything.

#include <string>
#include <string_view>
#include <vector>

// The auto-connect settings of one device, in the order of their registry values.
struct AutoConnectInfo {
    std::string ServerName, ServerIP, ServerMAC, DeviceVid, DevicePid, DeviceSNo, DeviceType,
        DeviceManufacturer, DeviceProduct;
    bool PrinterEnable = false;
    std::string PrinterName, PrinterPort;
    bool FaxEnable = false;
    std::string FaxName, FaxPort;
    int ScanIndex = 0;
    std::string ScanNameWIA, ScanNameTwain;
    bool ScanToTwainEnable = false;
    bool AutoAskUser = false;
    std::string Reserve2, Reserve3;
};

// The base key every caller passes, below HKEY_CURRENT_USER.
inline constexpr std::string_view kAutoConnectBaseKey = "Software\\Quillon\\USB Device Server";

// The name of the device's key. Characters that would make a path or a control character in a key name (a
// "\" in a serial, say) are escaped, so the name is always one key; a name without them is the plain join.
std::string AutoConnectKey(const AutoConnectInfo& info);

// Reads the device's key (named from the four key fields the caller filled) into `info`; false, `info`
// unchanged and nothing created when the key does not exist.
bool ReadDeviceReg(std::string_view baseKey, AutoConnectInfo& info);
// Creates "Auto-Connect" and the device's key when missing and writes all 22 values.
bool WriteDeviceReg(std::string_view baseKey, const AutoConnectInfo& info);
// The names of the keys below "Auto-Connect" (created when missing); `names` unchanged when it cannot be
// opened.
void ListAutoConnectKeys(std::string_view baseKey, std::vector<std::string>& names);
// Reads the index-th key of that list; false for an index out of range or a key that cannot be opened.
bool ReadAutoConnectByIndex(std::string_view baseKey, int index, AutoConnectInfo& info);
void ReadAutoConnectValues(std::string_view baseKey, std::string_view keyName, AutoConnectInfo& info);
