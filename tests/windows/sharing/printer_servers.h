#pragma once
// The simulated servers of the device-sharing tests: alpha's printer (device 1, serial P-0001) prints what it
// is sent, alpha's scanner (device 2) is a second device of the same server, and beta holds a disk and a
// speaker. `alphaMore` adds keys to alpha's section.

#include <string>
#include <string_view>

#include "server_sections.h"
#include "sharing/sharing_services.h"
#include "tree_test_support.h"

namespace sharing_test {

inline std::string PrinterServersConfig(std::string_view alphaMore = {}) {
    return sim_test::KeyedServer("alpha", shell_test::kAlphaIp, "02:5a:00:77:00:10",
                                 {"name = SIM-ALPHA", alphaMore}) +
           sim_test::KeyedServer("beta", shell_test::kBetaIp, "02:5a:00:78:00:10", {"name = SIM-BETA"}) +
           sim_test::Device("printer", "alpha", 1,
                            {sim_test::kLinePrinter, "serial = P-0001", "function = printer"}) +
           sim_test::Device("scanner", "alpha", 2, {sim_test::kFlatbedScanner}) +
           sim_test::Device("disk", "beta", 1, {sim_test::kDisk, sim_test::kDiskStrings}) +
           sim_test::Device("speaker", "beta", 2, {sim_test::kSpeaker});
}

// The stored binding of the Windows printer `printer` on USB001 to alpha's printer, as the binding window
// writes it.
inline AutoConnectInfo AlphaPrinterBinding(const std::string& printer) {
    AutoConnectInfo info;
    info.ServerName = "SIM-ALPHA";
    info.ServerIP = shell_test::kAlphaIp;
    info.ServerMAC = "02:5A:00:77:00:10";
    info.DeviceVid = "7A11";
    info.DevicePid = "0001";
    info.DeviceSNo = "P-0001";
    info.DeviceType = "PRINTER";
    info.DeviceManufacturer = "Simulated Printers";
    info.DeviceProduct = "Line Printer 1";
    info.PrinterEnable = true;
    info.PrinterName = printer;
    info.PrinterPort = "USB001";
    return info;
}

}  // namespace sharing_test
