/*
 * Keeps each device's auto-connect settings as one registry key under HKEY_CURRENT_USER: the
 * caller's base key, then "\Auto-Connect", then a name built from the server's MAC and the
 * device's vendor ID, product ID and serial. All values are stored as texts, flags as "1" or "0".
 * Each function opens its own TRegistry, so calls share no state. A key is reached by a device's
 * identity, by its listed name or by its place in the list.
 */
#include "core/auto_connect_settings.h"

#include <charconv>

#include "runtime/trace.h"
#include "win/registry.h"

namespace {

constexpr std::string_view kAutoConnect = "\\Auto-Connect";

// A decimal integer, or none for any other text.
bool ParseInt(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    // from_chars refuses leading spaces and a plus sign; ptr == end also rejects trailing text
    // such as "12x", and an out-of-range number sets ec.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

bool FlagOf(const std::string& text) {
    int v = 0;
    // Only exactly 1 is on: "0", "2", "yes" and an empty text all read as off.
    return ParseInt(text, v) && v == 1;
}

int ScanIndexOf(const std::string& text) {
    int v = 0;
    // Anything but 1 or 2, e.g. "3" or "-1", gives 0, as a missing value does.
    return ParseInt(text, v) && (v == 1 || v == 2) ? v : 0;
}

// A value of another type than a text reads as empty, as a missing one does.
std::string ReadText(win::TRegistry& reg, std::string_view name) {
    // Any std::exception from ReadString becomes an empty text, so one odd value does not stop
    // ReadValues reading the rest.
    try {
        return reg.ReadString(name);
    } catch (const std::exception&) {
        return {};
    }
}

void ReadValues(win::TRegistry& reg, AutoConnectInfo& info) {
    info.ServerName = ReadText(reg, "ServerName");
    info.ServerIP = ReadText(reg, "ServerIP");
    info.ServerMAC = ReadText(reg, "ServerMAC");
    info.DeviceVid = ReadText(reg, "DeviceVid");
    info.DevicePid = ReadText(reg, "DevicePid");
    info.DeviceSNo = ReadText(reg, "DeviceSNo");
    info.DeviceType = ReadText(reg, "DeviceType");
    info.DeviceManufacturer = ReadText(reg, "DeviceManufacturer");
    info.DeviceProduct = ReadText(reg, "DeviceProduct");
    info.PrinterEnable = FlagOf(ReadText(reg, "PrinterEnable"));
    info.PrinterName = ReadText(reg, "PrinterName");
    info.PrinterPort = ReadText(reg, "PrinterPort");
    info.FaxEnable = FlagOf(ReadText(reg, "FaxEnable"));
    info.FaxName = ReadText(reg, "FaxName");
    info.FaxPort = ReadText(reg, "FaxPort");
    info.ScanIndex = ScanIndexOf(ReadText(reg, "ScanIndex"));
    info.ScanNameWIA = ReadText(reg, "ScanNameWIA");
    info.ScanNameTwain = ReadText(reg, "ScanNameTwain");
    info.ScanToTwainEnable = FlagOf(ReadText(reg, "ScanToTwainEnable"));
    info.AutoAskUser = FlagOf(ReadText(reg, "AutoAskUser"));
    info.Reserve2 = ReadText(reg, "Reserve2");
    info.Reserve3 = ReadText(reg, "Reserve3");
}

bool WriteValues(win::TRegistry& reg, const AutoConnectInfo& info) {
    const auto flag = [](bool b) { return b ? "1" : "0"; };
    // A throw part-way leaves the earlier values written and the later ones not, and the call
    // reports false.
    try {
        reg.WriteString("ServerName", info.ServerName);
        reg.WriteString("ServerIP", info.ServerIP);
        reg.WriteString("ServerMAC", info.ServerMAC);
        reg.WriteString("DeviceVid", info.DeviceVid);
        reg.WriteString("DevicePid", info.DevicePid);
        reg.WriteString("DeviceSNo", info.DeviceSNo);
        reg.WriteString("DeviceType", info.DeviceType);
        reg.WriteString("DeviceManufacturer", info.DeviceManufacturer);
        reg.WriteString("DeviceProduct", info.DeviceProduct);
        reg.WriteString("PrinterEnable", flag(info.PrinterEnable));
        reg.WriteString("PrinterName", info.PrinterName);
        reg.WriteString("PrinterPort", info.PrinterPort);
        reg.WriteString("FaxEnable", flag(info.FaxEnable));
        reg.WriteString("FaxName", info.FaxName);
        reg.WriteString("FaxPort", info.FaxPort);
        reg.WriteString("ScanIndex", std::to_string(info.ScanIndex));
        reg.WriteString("ScanNameWIA", info.ScanNameWIA);
        reg.WriteString("ScanNameTwain", info.ScanNameTwain);
        reg.WriteString("ScanToTwainEnable", flag(info.ScanToTwainEnable));
        reg.WriteString("AutoAskUser", flag(info.AutoAskUser));
        reg.WriteString("Reserve2", info.Reserve2);
        reg.WriteString("Reserve3", info.Reserve3);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string ListPath(std::string_view baseKey) {
    return std::string(baseKey) + std::string(kAutoConnect);
}

}  // namespace

// Only these four fields pick the key, so two devices that agree on MAC, vendor ID, product ID and
// serial share one key's settings.
std::string AutoConnectKey(const AutoConnectInfo& info) {
    return win::EscapeKeyName("MAC_" + info.ServerMAC + "&Vid_" + info.DeviceVid + "&Pid_" + info.DevicePid +
                              "&SNo_" + info.DeviceSNo);
}

bool ReadDeviceReg(std::string_view baseKey, AutoConnectInfo& info) {
    const std::string path = ListPath(baseKey) + "\\" + AutoConnectKey(info);
    win::TRegistry reg(win::KEY_ALL_ACCESS);
    reg.SetRootKey(win::HKEY_CURRENT_USER);
    // Opened without creating, so a device with no stored settings gives false and leaves info
    // untouched.
    if (!reg.OpenKey(path, false)) {
        DebugLog("ReadDeviceReg() : OpenKey Fail : " + path);
        return false;
    }
    ReadValues(reg, info);
    return true;
}

bool WriteDeviceReg(std::string_view baseKey, const AutoConnectInfo& info) {
    win::TRegistry reg(win::KEY_ALL_ACCESS);
    reg.SetRootKey(win::HKEY_CURRENT_USER);
    // The list's key is created if missing and closed before the device key is opened with create
    // set.
    if (!reg.OpenKey(ListPath(baseKey), true)) {
        return false;
    }
    reg.CloseKey();
    if (!reg.OpenKey(ListPath(baseKey) + "\\" + AutoConnectKey(info), true)) {
        return false;
    }
    return WriteValues(reg, info);
}

void ListAutoConnectKeys(std::string_view baseKey, std::vector<std::string>& names) {
    win::TRegistry reg(win::KEY_ALL_ACCESS);
    reg.SetRootKey(win::HKEY_CURRENT_USER);
    // When the key cannot be opened, names keeps whatever the caller put in it.
    if (!reg.OpenKey(ListPath(baseKey), true)) {
        return;
    }
    names = reg.GetKeyNames();
}

void ReadAutoConnectValues(std::string_view baseKey, std::string_view keyName, AutoConnectInfo& info) {
    win::TRegistry reg(win::KEY_ALL_ACCESS);
    reg.SetRootKey(win::HKEY_CURRENT_USER);
    // The name is checked with IsSafeKeyName before it becomes part of a path; a refused name or a
    // failed open leaves info untouched without telling the caller.
    if (!win::IsSafeKeyName(keyName) || !reg.OpenKey(ListPath(baseKey) + "\\" + std::string(keyName), true)) {
        return;
    }
    ReadValues(reg, info);
}

bool ReadAutoConnectByIndex(std::string_view baseKey, int index, AutoConnectInfo& info) {
    std::vector<std::string> names;
    {
        // The listing's TRegistry lives only in this scope, so it is gone before the second one
        // opens the chosen key.
        win::TRegistry reg(win::KEY_ALL_ACCESS);
        reg.SetRootKey(win::HKEY_CURRENT_USER);
        if (!reg.OpenKey(ListPath(baseKey), true)) {
            return false;
        }
        names = reg.GetKeyNames();
    }
    // The index counts from 0 in GetKeyNames order: with three names, 3 or -1 fails, as does an
    // empty name.
    if (index < 0 || index >= static_cast<int>(names.size()) ||
        names[static_cast<std::size_t>(index)].empty()) {
        return false;
    }
    const std::string& name = names[static_cast<std::size_t>(index)];
    win::TRegistry reg(win::KEY_ALL_ACCESS);
    reg.SetRootKey(win::HKEY_CURRENT_USER);
    if (!reg.OpenKey(ListPath(baseKey) + "\\" + name, true)) {
        return false;
    }
    ReadValues(reg, info);
    return true;
}
