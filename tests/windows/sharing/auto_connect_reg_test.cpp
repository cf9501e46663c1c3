// The registry form of a device's auto-connect settings: the stored texts of every field, a round trip of all
// 22 values, flags and scanner index read leniently, key names from the four key fields (escaped where a
// serial would make a path), and the list read by index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/trace.h"
#include "sharing/auto_connect.h"
#include "sharing/sharing_services.h"
#include "win/registry.h"

namespace {

using win::HKEY_CURRENT_USER;

// The key holding one subkey per device; each subkey is named by the device's four key fields.
const std::string kBase(kAutoConnectBaseKey);
const std::string kList = kBase + "\\Auto-Connect";

// Only the four fields that name the key are set, which is enough for ReadDeviceReg to find a
// record.
AutoConnectInfo Device(const std::string& serial) {
    AutoConnectInfo info;
    info.ServerMAC = "02:5A:00:77:00:10";
    info.DeviceVid = "7A11";
    info.DevicePid = "0001";
    info.DeviceSNo = serial;
    return info;
}

// Every field holds a non-default value. FaxEnable is false so that a stored "0" is checked
// alongside the "1" flags.
AutoConnectInfo Full() {
    AutoConnectInfo info = Device("P-0001");
    info.ServerName = "SIM-ALPHA";
    info.ServerIP = "10.77.0.10";
    info.DeviceType = "PRINTER";
    info.DeviceManufacturer = "Simulated Printers";
    info.DeviceProduct = "Line Printer 1";
    info.PrinterEnable = true;
    info.PrinterName = "Office Laser";
    info.PrinterPort = "USB001";
    info.FaxEnable = false;
    info.FaxName = "Office Fax";
    info.FaxPort = "USB002";
    info.ScanIndex = 2;
    info.ScanNameWIA = "WIA Scanner";
    info.ScanNameTwain = "TWAIN Scanner";
    info.ScanToTwainEnable = true;
    info.AutoAskUser = true;
    info.Reserve2 = "r2";
    info.Reserve3 = "r3";
    return info;
}

class AutoConnectReg : public ::testing::Test {
  protected:
    win::RegistryStore store;
    runtime::TraceCapture trace;
};

TEST_F(AutoConnectReg, WritesEveryFieldAsItsTextUnderTheDevicesKey) {
    ASSERT_TRUE(WriteDeviceReg(kBase, Full()));
    // The key name is MAC_, Vid_, Pid_ and SNo_ followed by their field values, joined by '&'.
    // Full gives the name shown here.
    const std::string key = kList + "\\MAC_02:5A:00:77:00:10&Vid_7A11&Pid_0001&SNo_P-0001";
    ASSERT_TRUE(store.KeyExists(HKEY_CURRENT_USER, key));
    const std::vector<std::pair<const char*, const char*>> table = {
        {"ServerName", "SIM-ALPHA"},
        {"ServerIP", "10.77.0.10"},
        {"ServerMAC", "02:5A:00:77:00:10"},
        {"DeviceVid", "7A11"},
        {"DevicePid", "0001"},
        {"DeviceSNo", "P-0001"},
        {"DeviceType", "PRINTER"},
        {"DeviceManufacturer", "Simulated Printers"},
        {"DeviceProduct", "Line Printer 1"},
        {"PrinterEnable", "1"},
        {"PrinterName", "Office Laser"},
        {"PrinterPort", "USB001"},
        {"FaxEnable", "0"},
        {"FaxName", "Office Fax"},
        {"FaxPort", "USB002"},
        {"ScanIndex", "2"},
        {"ScanNameWIA", "WIA Scanner"},
        {"ScanNameTwain", "TWAIN Scanner"},
        {"ScanToTwainEnable", "1"},
        {"AutoAskUser", "1"},
        {"Reserve2", "r2"},
        {"Reserve3", "r3"},
    };
    for (const auto& [name, text] : table) {
        EXPECT_EQ(store.GetString(HKEY_CURRENT_USER, key, name), text) << name;
    }

    // Only the key fields are set, so every other field compared below must have been read back
    // from the registry.
    AutoConnectInfo back = Device("P-0001");
    ASSERT_TRUE(ReadDeviceReg(kBase, back));
    const AutoConnectInfo full = Full();
    EXPECT_EQ(back.ServerName, full.ServerName);
    EXPECT_EQ(back.ServerIP, full.ServerIP);
    EXPECT_EQ(back.DeviceType, full.DeviceType);
    EXPECT_EQ(back.DeviceManufacturer, full.DeviceManufacturer);
    EXPECT_EQ(back.DeviceProduct, full.DeviceProduct);
    EXPECT_EQ(back.PrinterEnable, full.PrinterEnable);
    EXPECT_EQ(back.PrinterName, full.PrinterName);
    EXPECT_EQ(back.PrinterPort, full.PrinterPort);
    EXPECT_EQ(back.FaxEnable, full.FaxEnable);
    EXPECT_EQ(back.FaxName, full.FaxName);
    EXPECT_EQ(back.FaxPort, full.FaxPort);
    EXPECT_EQ(back.ScanIndex, full.ScanIndex);
    EXPECT_EQ(back.ScanNameWIA, full.ScanNameWIA);
    EXPECT_EQ(back.ScanNameTwain, full.ScanNameTwain);
    EXPECT_EQ(back.ScanToTwainEnable, full.ScanToTwainEnable);
    EXPECT_EQ(back.AutoAskUser, full.AutoAskUser);
    EXPECT_EQ(back.Reserve2, full.Reserve2);
    EXPECT_EQ(back.Reserve3, full.Reserve3);
}

TEST_F(AutoConnectReg, FlagsAndScannerIndexReadOnlyTheirOwnNumbers) {
    struct Case {
        const char* stored;
        bool flag;
        int scanIndex;
    };
    // A flag is true only for exactly "1", and the scanner index takes only 0, 1 or 2. So "2"
    // gives flag false and index 2, while "-1", "yes", "", "3" and "1x" all give false and 0.
    const Case cases[] = {
        {"1", true, 1},    {"0", false, 0}, {"2", false, 2}, {"-1", false, 0},
        {"yes", false, 0}, {"", false, 0},  {"3", false, 0}, {"1x", false, 0},
    };
    const std::string key = kList + "\\MAC_02:5A:00:77:00:10&Vid_7A11&Pid_0001&SNo_P-0001";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        for (const char* name :
             {"PrinterEnable", "FaxEnable", "ScanToTwainEnable", "AutoAskUser", "ScanIndex"}) {
            store.SetString(HKEY_CURRENT_USER, key, name, c.stored);
        }
        AutoConnectInfo info = Device("P-0001");
        // The flags start opposite to the expected result, so a read that left them untouched
        // would fail.
        info.PrinterEnable = info.FaxEnable = info.ScanToTwainEnable = info.AutoAskUser = !c.flag;
        ASSERT_TRUE(ReadDeviceReg(kBase, info));
        EXPECT_EQ(info.PrinterEnable, c.flag);
        EXPECT_EQ(info.FaxEnable, c.flag);
        EXPECT_EQ(info.ScanToTwainEnable, c.flag);
        EXPECT_EQ(info.AutoAskUser, c.flag);
        EXPECT_EQ(info.ScanIndex, c.scanIndex);
    }
}

TEST_F(AutoConnectReg, AMissingKeyIsReadAsNothingAndCreatesNothing) {
    AutoConnectInfo info = Device("P-0001");
    info.PrinterName = "kept";
    // ReadDeviceReg returns false and leaves the record as it was, with PrinterName still "kept".
    // It does not create even the list key.
    EXPECT_FALSE(ReadDeviceReg(kBase, info));
    EXPECT_EQ(info.PrinterName, "kept");
    EXPECT_FALSE(store.KeyExists(HKEY_CURRENT_USER, kList));
    EXPECT_TRUE(trace.Contains("ReadDeviceReg() : OpenKey Fail : " + kList +
                               "\\MAC_02:5A:00:77:00:10&Vid_7A11&Pid_0001&SNo_P-0001"));

    // A key whose values are all missing reads as a new record.
    store.SetString(HKEY_CURRENT_USER, kList + "\\MAC_02:5A:00:77:00:10&Vid_7A11&Pid_0001&SNo_P-0001",
                    "Other", "x");
    // A present key resets every field to its default, even ServerMAC, which was used only to find
    // the key.
    info = Full();
    ASSERT_TRUE(ReadDeviceReg(kBase, info));
    EXPECT_EQ(info.ServerMAC, "");
    EXPECT_EQ(info.PrinterName, "");
    EXPECT_FALSE(info.PrinterEnable);
    EXPECT_EQ(info.ScanIndex, 0);
}

TEST_F(AutoConnectReg, KeysDifferBySerialAndASerialNeverMakesAPath) {
    AutoConnectInfo a = Full();
    AutoConnectInfo b = Full();
    b.DeviceSNo = "P-0002";
    b.PrinterName = "Second Laser";
    AutoConnectInfo c = Full();
    c.DeviceSNo = "A\\B";
    c.PrinterName = "Third";
    ASSERT_TRUE(WriteDeviceReg(kBase, a));
    ASSERT_TRUE(WriteDeviceReg(kBase, b));
    ASSERT_TRUE(WriteDeviceReg(kBase, c));
    // The vector starts with a stale name, which the listing must not keep.
    std::vector<std::string> names{"stale"};
    ListAutoConnectKeys(kBase, names);
    std::sort(names.begin(), names.end());
    // The backslash in "A\B" is stored as %5C. Sorting puts that name first, since 'A' comes
    // before 'P'.
    EXPECT_EQ(names, (std::vector<std::string>{"MAC_02:5A:00:77:00:10&Vid_7A11&Pid_0001&SNo_A%5CB",
                                               "MAC_02:5A:00:77:00:10&Vid_7A11&Pid_0001&SNo_P-0001",
                                               "MAC_02:5A:00:77:00:10&Vid_7A11&Pid_0001&SNo_P-0002"}));
    // Escaping keeps the serial from splitting the name into a parent and a nested key.
    EXPECT_TRUE(store.SubKeyNames(HKEY_CURRENT_USER, kList + "\\" + names[0]).empty()) << "no nested key";
    for (const auto& [serial, printer] : std::vector<std::pair<std::string, std::string>>{
             {"P-0001", "Office Laser"}, {"P-0002", "Second Laser"}, {"A\\B", "Third"}}) {
        AutoConnectInfo back = Device(serial);
        ASSERT_TRUE(ReadDeviceReg(kBase, back));
        EXPECT_EQ(back.PrinterName, printer);
        // The serial reads back unescaped, as it was given.
        EXPECT_EQ(back.DeviceSNo, serial);
    }

    // By index: every key once, nothing beyond either end.
    AutoConnectInfo info;
    // With three keys, the valid indexes are 0 to 2.
    EXPECT_FALSE(ReadAutoConnectByIndex(kBase, -1, info));
    EXPECT_FALSE(ReadAutoConnectByIndex(kBase, 3, info));
    std::vector<std::string> printers;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ReadAutoConnectByIndex(kBase, i, info));
        printers.push_back(info.PrinterName);
    }
    // The test checks the set of printers, not their order by index.
    std::sort(printers.begin(), printers.end());
    EXPECT_EQ(printers, (std::vector<std::string>{"Office Laser", "Second Laser", "Third"}));
}

TEST_F(AutoConnectReg, TheListsHoldEachEnabledBindingWithItsDeviceAndKind) {
    AutoConnectInfo printerOnly = Full();  // printer on, fax off
    AutoConnectInfo both = Full();
    both.DeviceSNo = "P-0002";
    both.DeviceProduct = "Line Printer 2";
    both.PrinterName = "Second Laser";
    both.FaxEnable = true;
    both.FaxName = "Second Fax";
    both.FaxPort = "USB004";
    AutoConnectInfo faxOnly = Full();
    faxOnly.DeviceSNo = "P-0003";
    faxOnly.DeviceProduct = "Line Printer 0";
    faxOnly.PrinterEnable = false;
    faxOnly.PrinterName = "";
    faxOnly.FaxEnable = true;
    faxOnly.FaxName = "Third Fax";
    // Both flags of this device are off, Fax from Full, so it appears in neither list even though
    // it has a printer name.
    AutoConnectInfo neither = Full();
    neither.DeviceSNo = "P-0004";
    neither.PrinterEnable = false;
    neither.PrinterName = "Off Laser";
    for (const AutoConnectInfo* info : {&printerOnly, &both, &faxOnly, &neither}) {
        ASSERT_TRUE(WriteDeviceReg(kBase, *info));
    }
    ACPrinterList.clear();
    ACFaxList.clear();
    // ReadAutoConnectReg fills the global printer and fax lists from the registry.
    ReadAutoConnectReg();
    struct Want {
        const AutoConnectInfo* device;
        const char* name;
        const char* port;
        const char* kind;
    };
    const auto check = [](const AutoConnectList& list, std::initializer_list<Want> wants) {
        ASSERT_EQ(list.size(), wants.size());
        std::size_t i = 0;
        for (const Want& w : wants) {
            SCOPED_TRACE(w.name);
            const AutoConnectPrinter& e = *list[i++];
            const AutoConnectInfo& d = *w.device;
            EXPECT_EQ(e.ServerName, d.ServerName);
            EXPECT_EQ(e.ServerIP, d.ServerIP);
            EXPECT_EQ(e.ServerMAC, d.ServerMAC);
            EXPECT_EQ(e.DeviceVid, d.DeviceVid);
            EXPECT_EQ(e.DevicePid, d.DevicePid);
            EXPECT_EQ(e.DeviceSNo, d.DeviceSNo);
            EXPECT_EQ(e.DeviceType, d.DeviceType);
            EXPECT_EQ(e.DeviceManufacturer, d.DeviceManufacturer);
            EXPECT_EQ(e.DeviceProduct, d.DeviceProduct);
            EXPECT_EQ(e.PrinterName, w.name);
            EXPECT_EQ(e.PrinterPort, w.port);
            EXPECT_EQ(e.EntryKind, w.kind);
            EXPECT_EQ(e.Thread, nullptr) << "watchers start later";
        }
    };
    // In the order of server, maker and product.
    check(ACPrinterList, {{&printerOnly, "Office Laser", "USB001", "Printer"},
                          {&both, "Second Laser", "USB001", "Printer"}});
    check(ACFaxList, {{&faxOnly, "Third Fax", "USB002", "Fax"}, {&both, "Second Fax", "USB004", "Fax"}});
    // The global lists are emptied again.
    ACPrinterList.clear();
    ACFaxList.clear();
}

}  // namespace
