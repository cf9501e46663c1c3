// USB device classification on registry fixtures: each class bit, the choice of the instance key (serial, no
// serial, the two special models), printers and faxes (the fax score, composite printer and fax), DOT4
// printers, scanners with their WIA and TWAIN names, and lookups that must find nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "link/device_class.h"
#include "runtime/trace.h"
#include "win/device_model.h"
#include "win/registry.h"

using namespace win;

namespace {

// Lines of the registry text form; every key below is under HKLM\SYSTEM\CurrentControlSet.
std::string Fixture(std::initializer_list<std::string> lines) {
    // Adds the HKLM\SYSTEM\CurrentControlSet prefix to each key line, so fixtures can name keys by
    // their tail. For example, "[Enum\USB\X]" becomes
    // "[HKLM\SYSTEM\CurrentControlSet\Enum\USB\X]". Value lines and blank lines are copied with a
    // newline appended.
    std::string text;
    for (const auto& line : lines) {
        // A key line is recognised only by a leading '['. The emptiness test comes first, so a
        // blank line is never indexed and is passed on as a blank line.
        if (!line.empty() && line[0] == '[') {
            // substr(1) drops the opening bracket; the closing bracket the caller wrote stays at
            // the end of the line.
            text += "[HKLM\\SYSTEM\\CurrentControlSet\\" + line.substr(1) + "\n";
        } else {
            text += line + "\n";
        }
    }
    return text;
}

// Shared state of the tests: a registry store that fixtures load into, and a trace capture whose
// lines let a test check which trace messages the classification wrote.
class DeviceClass : public ::testing::Test {
  protected:
    RegistryStore store;
    runtime::TraceCapture trace;

    // Fails the test on a parse error, printing both the loader's message and the whole fixture
    // text so the bad line can be found.
    void Load(const std::string& text) {
        std::string error;
        ASSERT_TRUE(store.LoadText(text, &error)) << error << "\n" << text;
    }
    // Needs a captured line equal to the whole text, unlike trace.Contains, which the tests use
    // for partial texts such as a key path prefix.
    bool Traced(const std::string& line) const {
        const auto lines = trace.Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Three compatible IDs of class 07. The case named "printer from its third ID" expects the printer
// bit to come from the last, bare USB\Class_07 entry, not from the two longer forms before it.
const std::string kPrinterIds =
    R"("CompatibleIDs"=multi:"USB\Class_07&SubClass_01&Prot_02","USB\Class_07&SubClass_01","USB\Class_07")";

// Each case gets its own store holding two still-image class driver entries, of DeviceType 2 and
// 3, plus one device key at Vid_1234&Pid_0001\SER with the case's values. A Driver value pointing
// at entry 0002 yields the camera bit, and one pointing at 0003 yields the video bit.
TEST_F(DeviceClass, EachInstanceGetsTheBitOfItsFirstRecognisedCompatibleId) {
    struct Case {
        const char* what;
        std::vector<std::string> values;  // of USB\Vid_1234&Pid_0001\SER
        std::uint32_t expected;
    };
    // The "first recognised wins" case lists Class_ff, Class_03, Class_08: ff is passed over, 03
    // gives HID, and the mass storage ID after it is never reached. The last case shows that a
    // usbscan service alone gives no bit when CompatibleIDs is absent, even though the key is
    // found.
    const Case cases[] = {
        {"audio",
         {R"("CompatibleIDs"=multi:"USB\Class_01&SubClass_01&Prot_00","USB\Class_01")"},
         USBCLASS_AUDIO},
        {"hid", {R"("CompatibleIDs"=multi:"USB\Class_03&SubClass_01","usb\class_03")"}, USBCLASS_HID},
        {"printer from its third ID", {kPrinterIds}, USBCLASS_PRINTER},
        {"mass storage",
         {R"("CompatibleIDs"=multi:"USB\Class_08&SubClass_06&Prot_50","USB\Class_08")"},
         USBCLASS_MASS_STORAGE},
        {"hub", {R"("CompatibleIDs"=multi:"USB\Class_09")"}, USBCLASS_HUB},
        {"first recognised wins",
         {R"("CompatibleIDs"=multi:"USB\Class_ff","USB\Class_03","USB\Class_08")"},
         USBCLASS_HID},
        {"scanner by service",
         {R"("CompatibleIDs"=multi:"USB\Class_ff")", R"("Service"="usbscan")"},
         USBCLASS_SCANNER},
        {"still camera service",
         {R"("CompatibleIDs"=multi:"USB\Class_ff")", R"("Service"="STILLCAM")"},
         USBCLASS_SCANNER},
        {"camera by still-image type",
         {R"("CompatibleIDs"=multi:"USB\Class_06")",
          R"("Driver"="{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\0002")"},
         USBCLASS_CAMERA},
        {"video by still-image type",
         {R"("CompatibleIDs"=multi:"USB\Class_0e")",
          R"("Driver"="{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\0003")"},
         USBCLASS_VIDEO},
        {"unknown",
         {R"("CompatibleIDs"=multi:"USB\Class_ff&SubClass_ff")", R"("Service"="vendor")"},
         USBCLASS_UNKNOWN},
        {"no compatible IDs: found but no bit", {R"("Service"="usbscan")"}, 0},
    };
    for (const auto& c : cases) {
        // A new store per case, loaded with only that case's text, so no key of an earlier case is
        // present when the next one is classified.
        RegistryStore fresh;
        std::string text = Fixture(
            {"[Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0002]", R"("SubClass"="StillImage")",
             "\"DeviceType\"=dword:2", "[Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0003]",
             R"("SubClass"="StillImage")", "\"DeviceType\"=dword:3", "[Enum\\USB\\Vid_1234&Pid_0001\\SER]"});
        // The device key line is last in the fixture text, so the case's value lines appended here
        // land in that key.
        for (const auto& v : c.values) {
            text += v + "\n";
        }
        ASSERT_TRUE(fresh.LoadText(text)) << c.what;
        // The arguments are vendor, product, serial and whether to match by serial. A null info
        // pointer is accepted when only the class bits are wanted.
        EXPECT_EQ(WhatInterface("1234", "0001", "SER", true, nullptr), c.expected) << c.what;
    }
}

// Instance choice as the cases show it: when matching by serial, a name equal to the serial is
// taken, compared with case; a serial of "0", or useSerial false, takes the first key. For the
// models 04B8/085C and 04E8/3413, a name that only begins with the serial is passed over and the
// first other name is taken. So "ABC" skips ABC_1 and lands on XYZ, giving HID.
TEST_F(DeviceClass, TheInstanceKeyIsChosenBySerialOrFirstWithoutOne) {
    Load(Fixture({"[Enum\\USB\\Vid_1234&Pid_0001\\AAA]", R"("CompatibleIDs"=multi:"USB\Class_08")",
                  "[Enum\\USB\\Vid_1234&Pid_0001\\SER]", R"("CompatibleIDs"=multi:"USB\Class_03")",
                  // The two models whose instance names do not carry their serial.
                  "[Enum\\USB\\Vid_04B8&Pid_085C\\ABC_1]", R"("CompatibleIDs"=multi:"USB\Class_08")",
                  "[Enum\\USB\\Vid_04B8&Pid_085C\\XYZ]", R"("CompatibleIDs"=multi:"USB\Class_03")",
                  "[Enum\\USB\\Vid_04B8&Pid_0005\\ABC_1]", R"("CompatibleIDs"=multi:"USB\Class_08")",
                  "[Enum\\USB\\Vid_04E8&Pid_3413\\ABC_1]", R"("CompatibleIDs"=multi:"USB\Class_08")",
                  "[Enum\\USB\\Vid_04E8&Pid_0001\\SER]", R"("CompatibleIDs"=multi:"USB\Class_08")"}));
    struct Case {
        const char* vid;
        const char* pid;
        const char* serial;
        bool useSerial;
        std::uint32_t expected;
    };
    // Vendor 04E8 adds the scanner bit on top of whatever the chosen key gives. 04E8/0001 with
    // serial SER reaches a Class_08 key and so returns mass storage plus scanner.
    const Case cases[] = {
        {"1234", "0001", "SER", true, USBCLASS_HID},
        {"1234", "0001", "ser", true, 0},  // equality is case-sensitive
        {"1234", "0001", "0", true, USBCLASS_MASS_STORAGE},
        {"1234", "0001", "SER", false, USBCLASS_MASS_STORAGE},
        {"1234", "0001", "ZZZ", true, 0},
        {"1234", "0001", "", true, 0},  // an empty serial is not the empty name past the last key
        {"04B8", "085C", "ABC", true, USBCLASS_HID},             // ABC_1 begins with ABC, XYZ does not
        {"04B8", "085C", "XYZ", true, USBCLASS_MASS_STORAGE},    // ABC_1 comes first
        {"04B8", "085C", "ABC_1", true, USBCLASS_MASS_STORAGE},  // exact
        {"04B8", "0005", "ABC", true, 0},                        // not one of the two models
        {"04b8", "085c", "ABC", true, 0},                        // the model test is case-sensitive
        // Every name begins with the serial: the empty name past the end leads to the vendor-and-product key,
        // which has no compatible IDs; a device of vendor 04E8 is a scanner in any case.
        {"04E8", "3413", "ABC", true, USBCLASS_SCANNER},
        {"04E8", "0001", "SER", true, USBCLASS_MASS_STORAGE | USBCLASS_SCANNER},
    };
    // Every case runs against the one store loaded above; the message names the vendor, product
    // and serial so a failing row can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(WhatInterface(c.vid, c.pid, c.serial, c.useSerial, nullptr), c.expected)
            << c.vid << "/" << c.pid << " " << c.serial;
    }

    // All names begin with the serial: the empty name past the last key is taken, which names the
    // vendor-and-product key itself; it has no compatible IDs, and the caller's texts stay as they were.
    EXPECT_EQ(FindUsbInstanceKey("04E8", "3413", -1, "ABC"),
              "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04E8&Pid_3413\\\\");
    DeviceDriverInfo info;
    info.PrinterName = "keep";
    EXPECT_EQ(WhatInterface("04E8", "3413", "ABC", true, &info), USBCLASS_SCANNER);
    EXPECT_EQ(info.PrinterName, "keep");
    // With serial XYZ on model 04B8/085C, ABC_1 is taken because it is the first name not
    // beginning with XYZ. A found path ends in a backslash after the instance name, which is why
    // the empty name above shows as two backslashes.
    EXPECT_EQ(FindUsbInstanceKey("04B8", "085C", -1, "XYZ"),
              "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_085C\\ABC_1\\");
}

// Nothing is loaded, so no instance key exists. The result is 0, and the seven info texts, set
// here to recognisable values, keep them.
TEST_F(DeviceClass, ADeviceNotInTheRegistryIsNotFoundAndItsInfoUntouched) {
    DeviceDriverInfo info{"p", "pp", "f", "fp", "w", "t", "id"};
    EXPECT_EQ(WhatInterface("1234", "0001", "SER", true, &info), 0u);
    EXPECT_EQ(info.PrinterName, "p");
    EXPECT_EQ(info.WiaDeviceID, "id");
}

// Keys matching the smuggled paths do exist in the store. An empty result can therefore only come
// from the IDs being refused, not from a lookup that missed.
TEST_F(DeviceClass, IdsFromOutsideNeverLeadToAnotherKey) {
    // Keys that a vendor ID with a backslash, or one that is not hexadecimal, would reach.
    Load(Fixture({"[Enum\\USB\\Vid_0001\\Evil&Pid_0002\\SER]", R"("CompatibleIDs"=multi:"USB\Class_08")",
                  "[Enum\\USB\\Vid_XY&Pid_0002\\SER]", R"("CompatibleIDs"=multi:"USB\Class_08")",
                  "[Enum\\DOT4\\A\\B\\C]"}));
    EXPECT_EQ(WhatInterface("0001\\Evil", "0002", "SER", true, nullptr), 0u);
    EXPECT_EQ(WhatInterface("XY", "0002", "SER", true, nullptr), 0u);
    // A product ID holding a backslash and a dot segment is refused in the same way as a bad
    // vendor ID.
    EXPECT_EQ(FindUsbInstanceKey("0001", "0002\\..", -1, "0"), "");
    // A backslash in the first DOT4 argument is refused, while the plain pair A, B reaches the
    // existing A\B key and returns its path.
    EXPECT_EQ(FindDot4InstanceKey("A\\B", "C"), "");
    EXPECT_EQ(FindDot4InstanceKey("A", "B"), "SYSTEM\\CurrentControlSet\\Enum\\DOT4\\A\\B\\");
}

// An empty text occurs inside every name, yet both lookups treat it as matching none. "6&x" is
// found within the interface instance name 6&x&0&0000 under the MI_00 key.
TEST_F(DeviceClass, AnEmptyMatchTextIsContainedInNoName) {
    Load(Fixture({"[Enum\\USB\\Vid_1234&Pid_0003&MI_00\\6&x&0&0000]",
                  R"("CompatibleIDs"=multi:"USB\Class_07")", "[Enum\\DOT4\\Func\\5&y&0]"}));
    EXPECT_EQ(FindUsbInstanceKey("1234", "0003", 0, ""), "");
    EXPECT_EQ(FindDot4InstanceKey("Func", ""), "");
    EXPECT_EQ(FindUsbInstanceKey("1234", "0003", 0, "6&x"),
              "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_1234&Pid_0003&MI_00\\6&x&0&0000\\");
    // A third argument of -2 yields no key, whereas 0 here and -1 in the earlier tests do find
    // keys.
    EXPECT_EQ(FindUsbInstanceKey("1234", "0003", -2, "0"), "");
    // All four outputs start as "x", so any write into them by the failed call would show.
    std::string a = "x", b = "x", c = "x", d = "x";
    EXPECT_FALSE(FindPrinterQueues("USBPRINT", "", &a, &b, &c, &d));
    EXPECT_EQ(a, "x");  // untouched without a prefix
}

// A printer device with its queue; `faxes` are further printers bound to nothing: name, driver, port.
std::string PrinterFixture(const std::string& printerDriver,
                           const std::vector<std::array<std::string, 3>>& faxes) {
    // The device key carries the printer compatible IDs and ParentIdPrefix 7&aa&0; USBPRINT
    // instances whose names begin with that prefix are its print functions. The queue's
    // DeviceInstanceId differs in letter case from the key name, and the tests still expect the
    // queue to be found, so that match ignores case.
    std::string text = Fixture({
        "[Enum\\USB\\Vid_1234&Pid_0001\\SER]",
        kPrinterIds,
        R"("ParentIdPrefix"="7&aa&0")",
        // An instance that holds the prefix but has no driver is passed over.
        "[Enum\\USBPRINT\\AAModel\\7&aa&0&USB009]",
        "[Enum\\USBPRINT\\Model\\7&aa&0&USB001]",
        R"("Driver"="{4D36E979-E325-11CE-BFC1-08002BE10318}\0001")",
        "[Control\\Print\\Printers\\Acme Printer]",
        R"("Port"="USB001")",
        "\"Printer Driver\"=\"" + printerDriver + "\"",
        "[Control\\Print\\Printers\\Acme Printer\\PnPData]",
        R"("DeviceInstanceId"="usbprint\model\7&AA&0&USB001")",
    });
    // Fax candidates get no PnPData key, so none is bound to a device; they are reached only by
    // comparing driver names.
    for (const auto& fax : faxes) {
        text += Fixture({"[Control\\Print\\Printers\\" + fax[0] + "]",
                         "\"Printer Driver\"=\"" + fax[1] + "\"", "\"Port\"=\"" + fax[2] + "\""});
    }
    return text;
}

// score is the best word-overlap count, which the trace reports as maxCount. As the cases show,
// words compare with case, a word containing SERIES in any case is skipped, and a candidate needs
// a port. For example, "Acme Laser 5 Series" against "Acme Laser FAX" shares Acme and Laser for a
// score of 2, the least that makes a fax; a later candidate replaces an earlier one only with a
// higher score.
TEST_F(DeviceClass, APrinterFindsItsQueueAndAFaxOnlyWithTwoSharedWords) {
    struct Case {
        const char* what;
        std::string printerDriver;
        std::vector<std::array<std::string, 3>> faxes;
        std::string fax;
        std::string faxPort;
        int score;
    };
    const Case cases[] = {
        {"no fax printer", "Acme Laser 5 Series", {}, "", "", 0},
        {"one shared word is not enough",
         "Acme Laser 5 Series",
         {{"Fax", "Acme Fax Driver", "FAX:"}},
         "",
         "",
         1},
        {"two shared words", "Acme Laser 5 Series", {{"Fax", "Acme Laser FAX", "FAX:"}}, "Fax", "FAX:", 2},
        {"a word holding SERIES in any case never counts",
         "Acme MegaseRIES Laser",
         {{"Fax", "Acme MegaseRIES fax", "FAX:"}},
         "",
         "",
         1},
        {"words compare with case", "Acme Laser 5", {{"Fax", "acme laser Fax", "FAX:"}}, "", "", 0},
        {"a fax needs a port", "Acme Laser 5", {{"Fax", "Acme Laser Fax", ""}}, "", "", 0},
        {"the printer's own driver is no fax",
         "Acme Laser Fax",
         {{"Twin", "ACME LASER FAX", "USB002"}},
         "",
         "",
         0},
        {"a tie keeps the earlier",
         "Acme Laser 5",
         {{"Fax A", "Acme Laser Fax", "P1"}, {"Fax B", "Acme Laser Fax 2", "P2"}},
         "Fax A",
         "P1",
         2},
        {"a higher score wins",
         "Acme Laser 5",
         {{"Fax A", "Acme Laser Fax", "P1"}, {"Fax B", "Acme Laser 5 Fax", "P2"}},
         "Fax B",
         "P2",
         3},
    };
    for (const auto& c : cases) {
        RegistryStore fresh;
        // A capture per case, so the maxCount line checked below comes from this case alone.
        runtime::TraceCapture lines;
        ASSERT_TRUE(fresh.LoadText(PrinterFixture(c.printerDriver, c.faxes))) << c.what;
        DeviceDriverInfo info;
        EXPECT_EQ(WhatInterface("1234", "0001", "SER", true, &info), USBCLASS_PRINTER) << c.what;
        EXPECT_EQ(info.PrinterName, "Acme Printer") << c.what;
        EXPECT_EQ(info.PrinterPort, "USB001") << c.what;
        EXPECT_EQ(info.FaxName, c.fax) << c.what;
        EXPECT_EQ(info.FaxPort, c.faxPort) << c.what;
        // The best score is traced in every case, even when it is 0 and no fax is chosen.
        EXPECT_TRUE(lines.Contains(" maxCount : " + std::to_string(c.score))) << c.what;
        // The line naming the fax is traced only when a fax was chosen, so it must be present
        // exactly for the cases that expect a fax name.
        EXPECT_EQ(
            lines.Contains("WhatInterface () : USBCLASS_PRINTER : only printer : but FaxName :" + c.fax),
            !c.fax.empty())
            << c.what;
    }
}

// Removing PnPData unbinds the queue from the USBPRINT instance. The device still classifies as a
// printer, but no queue name and no port are reported.
TEST_F(DeviceClass, APrinterWithoutABoundQueueHasNoPrinter) {
    Load(PrinterFixture("Acme Laser 5", {}));
    ASSERT_TRUE(store.DeleteKeyTree(
        HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Acme Printer\\PnPData"));
    DeviceDriverInfo info;
    EXPECT_EQ(WhatInterface("1234", "0001", "SER", true, &info), USBCLASS_PRINTER);
    EXPECT_EQ(info.PrinterName, "");
    EXPECT_EQ(info.PrinterPort, "");
}

// A composite device with two printer interfaces: `first` and `second` are the printers bound to them.
std::string CompositePrinterFax(const std::string& first, const std::string& second) {
    // A composite parent whose ParentIdPrefix 6&cc&0 begins the instance names of its MI_00 and
    // MI_01 interfaces; each interface is a printer with its own prefix leading to a USBPRINT
    // instance. Queue first is bound to MI_00's USB001 and queue second to MI_01's USB002. A queue
    // whose name contains Fax gets the driver "Acme MFP Fax"; any other gets "Acme MFP Printer".
    return Fixture({
        "[Enum\\USB\\Vid_1234&Pid_0002\\SER]",
        R"("CompatibleIDs"=multi:"USB\DevClass_00&SubClass_00&Prot_00","USB\DevClass_00","USB\COMPOSITE")",
        R"("ParentIdPrefix"="6&cc&0")",
        "[Enum\\USB\\Vid_1234&Pid_0002&MI_00\\6&cc&0&0000]",
        kPrinterIds,
        R"("ParentIdPrefix"="7&p1&0")",
        "[Enum\\USB\\Vid_1234&Pid_0002&MI_01\\6&cc&0&0001]",
        kPrinterIds,
        R"("ParentIdPrefix"="7&p2&0")",
        "[Enum\\USBPRINT\\ModelA\\7&p1&0&USB001]",
        R"("Driver"="{4D36E979-E325-11CE-BFC1-08002BE10318}\0001")",
        "[Enum\\USBPRINT\\ModelB\\7&p2&0&USB002]",
        R"("Driver"="{4D36E979-E325-11CE-BFC1-08002BE10318}\0002")",
        "[Control\\Print\\Printers\\" + first + "]",
        R"("Port"="USB001")",
        "\"Printer Driver\"=\"Acme MFP " +
            std::string(first.find("Fax") != std::string::npos ? "Fax" : "Printer") + "\"",
        "[Control\\Print\\Printers\\" + first + "\\PnPData]",
        R"("DeviceInstanceId"="USBPRINT\ModelA\7&p1&0&USB001")",
        "[Control\\Print\\Printers\\" + second + "]",
        R"("Port"="USB002")",
        "\"Printer Driver\"=\"Acme MFP " +
            std::string(second.find("Fax") != std::string::npos ? "Fax" : "Printer") + "\"",
        "[Control\\Print\\Printers\\" + second + "\\PnPData]",
        R"("DeviceInstanceId"="USBPRINT\ModelB\7&p2&0&USB002")",
    });
}

// Whatever order the interfaces come in, the queue named Acme MFP ends as the printer and Acme MFP
// Fax ends as the fax. Each port follows its queue, so when the fax sits on MI_00 the printer port
// is USB002.
TEST_F(DeviceClass, ACompositePrinterAndFaxEndWithThePrinterFirst) {
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        const char* trace;
    };
    // The trace line tells which way the pair was settled: already in place, or swapped.
    const Case cases[] = {
        {"fax already found by its driver", "Acme MFP", "Acme MFP Fax",
         "WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName = PrinterName2 => perfect !!!"},
        {"fax interface first: exchanged", "Acme MFP Fax", "Acme MFP",
         "WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName2 = PrinterName => perfect but exchange !!!"},
    };
    for (const auto& c : cases) {
        RegistryStore fresh;
        runtime::TraceCapture lines;
        ASSERT_TRUE(fresh.LoadText(CompositePrinterFax(c.first, c.second))) << c.what;
        DeviceDriverInfo info;
        EXPECT_EQ(WhatInterface("1234", "0002", "SER", true, &info),
                  USBCLASS_COMPOSITE | USBCLASS_PRINTER | USBCLASS_PRINTER_SECOND)
            << c.what;
        EXPECT_EQ(info.PrinterName, "Acme MFP") << c.what;
        EXPECT_EQ(info.PrinterPort, c.first == "Acme MFP" ? "USB001" : "USB002") << c.what;
        EXPECT_EQ(info.FaxName, "Acme MFP Fax") << c.what;
        EXPECT_EQ(info.FaxPort, c.first == "Acme MFP" ? "USB002" : "USB001") << c.what;
        EXPECT_TRUE(lines.Contains(c.trace)) << c.what;
        EXPECT_TRUE(
            lines.Contains("WhatInterface() : USBCLASS_PRINTER_SECOND : PrinterName  : Acme MFP - FaxName  : "
                           "Acme MFP Fax"))
            << c.what;
    }
}

// Other Queue has a printer driver text, not a fax one, yet the second interface's queue still
// fills FaxName and FaxPort, and the trace marks this choice as doubtful.
TEST_F(DeviceClass, TheSecondPrinterBecomesTheFaxWhenNoFaxWasFound) {
    Load(CompositePrinterFax("Acme MFP", "Other Queue"));
    DeviceDriverInfo info;
    WhatInterface("1234", "0002", "SER", true, &info);
    EXPECT_EQ(info.PrinterName, "Acme MFP");
    EXPECT_EQ(info.FaxName, "Other Queue");
    EXPECT_EQ(info.FaxPort, "USB002");
    EXPECT_TRUE(Traced("WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName => maybe 90% wrong ???"));
}

// The device model writes what Windows would for these devices; the classification must find it.
UsbDeviceFacts Device(std::uint16_t pid, std::vector<UsbInterfaceFacts> interfaces) {
    // The vendor is fixed at 0x1234 and the serial is SN followed by the product ID in decimal. So
    // product 0x10 gives serial SN16, while the lookups name the product by the hexadecimal text
    // 0010.
    UsbDeviceFacts d;
    d.vendorId = 0x1234;
    d.productId = pid;
    d.serial = "SN" + std::to_string(pid);
    d.manufacturer = "Acme";
    d.product = "Model " + std::to_string(pid);
    d.interfaces = std::move(interfaces);
    return d;
}

// DeviceModel writes into the fixture's store the keys that a connected device and an added
// printer would leave, and the lookups then read them back.
TEST_F(DeviceClass, ADot4PrinterIsFoundThroughItsDot4Functions) {
    DeviceModel model(store);
    const PnpDevice single = model.ConnectDevice(Device(0x10, {{0, 0x07, 0x01, 0x03}}));
    ASSERT_TRUE(model.AddPrinter(
        {"Acme Dot4", "Acme Model 16", "DOT4_001", single.printFunctions.at(0).instancePath}));
    std::uint32_t bits = 0;
    // The instance key alone gives only the DOT4 bit; the printer bit appears once WhatInterface
    // follows the DOT4 print function to its queue.
    EXPECT_TRUE(ClassifyUsbInstance("SYSTEM\\CurrentControlSet\\Enum\\" + single.instancePath + "\\", bits));
    EXPECT_EQ(bits, USBCLASS_DOT4);  // the instance itself is DOT4 only
    DeviceDriverInfo info;
    EXPECT_EQ(WhatInterface("1234", "0010", "SN16", true, &info), USBCLASS_DOT4 | USBCLASS_PRINTER);
    EXPECT_EQ(info.PrinterName, "Acme Dot4");
    EXPECT_EQ(info.PrinterPort, "DOT4_001");

    // On a composite device the DOT4 interface leads to a DOT4USB transport first.
    const PnpDevice composite =
        model.ConnectDevice(Device(0x11, {{0, 0x08, 0x06, 0x50}, {1, 0x07, 0x01, 0x03}}));
    ASSERT_TRUE(model.AddPrinter(
        {"Acme MFP Dot4", "Acme Model 17", "DOT4_002", composite.printFunctions.at(0).instancePath}));
    // Cleared so the exact-line check below sees only the composite device's classification.
    trace.Clear();
    // Reset so no name left from the first device can satisfy the checks that follow.
    info = {};
    EXPECT_EQ(WhatInterface("1234", "0011", "SN17", true, &info),
              USBCLASS_COMPOSITE | USBCLASS_MASS_STORAGE | USBCLASS_DOT4 | USBCLASS_PRINTER);
    EXPECT_EQ(info.PrinterName, "Acme MFP Dot4");
    EXPECT_TRUE(
        Traced("WhatInterface() : USBClass & USBCLASS_COMPOSITE & USBCLASS_DOT4 !!!!!!!!!!!!!!!!!!!!!!!!"));
    EXPECT_TRUE(trace.Contains("WhatInterface() : DeviceIDStr : SYSTEM\\CurrentControlSet\\Enum\\DOT4USB\\"));
}

// The first hardware ID, "US", is too short to cut and gives an empty key. The second ID still
// leads, through ParentIdPrefix 7&d&0 and the PRINT function, to the DOT4 key whose Class is
// dot4print, so both the DOT4 and printer bits are set.
TEST_F(DeviceClass, AHardwareIdTooShortToCutGivesAnEmptyKeyAndTheOthersStillCount) {
    Load(Fixture({"[Enum\\USB\\Vid_1234&Pid_0004\\SER]",
                  R"("CompatibleIDs"=multi:"USB\Class_07&SubClass_01&Prot_03")",
                  R"("HardwareID"=multi:"US","USB\Vid_1234&Pid_0004")", R"("ParentIdPrefix"="7&d&0")",
                  "[Enum\\USB\\Vid_1234&Pid_0004\\SER\\Device Parameters\\Functions\\PRINT]",
                  "[Enum\\DOT4\\Vid_1234&Pid_0004&PRINT\\7&d&0&1]", R"("Class"="dot4print")"}));
    EXPECT_EQ(WhatInterface("1234", "0004", "SER", true, nullptr), USBCLASS_DOT4 | USBCLASS_PRINTER);
}

// Source 1 of the scanner carries a WIA name and a TWAIN name. The WiaDeviceID must begin with the
// still-image class key path, which rfind at position 0 tests as a prefix.
TEST_F(DeviceClass, ScannersGiveTheirWiaAndTwainNames) {
    DeviceModel model(store);
    const PnpDevice scanner = model.ConnectDevice(Device(0x20, {{0, 0xff, 0xff, 0xff}}));
    ASSERT_TRUE(
        model.AddScannerSource(scanner.instancePath, {1, "Acme Scan 32", "Acme TWAIN 32", "usbscan"}));
    DeviceDriverInfo info;
    EXPECT_EQ(WhatInterface("1234", "0020", "SN32", true, &info), USBCLASS_SCANNER);
    EXPECT_EQ(info.ScanNameWIA, "Acme Scan 32");
    EXPECT_EQ(info.ScanNameTwain, "Acme TWAIN 32");
    EXPECT_EQ(info.WiaDeviceID.rfind("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\", 0), 0u);

    // The scanner interface of a composite device.
    const PnpDevice mfp = model.ConnectDevice(Device(0x21, {{0, 0x07, 0x01, 0x02}, {1, 0xff, 0xff, 0xff}}));
    ASSERT_TRUE(model.AddPrinter(
        {"Acme MFP 33", "Acme MFP 33 Driver", "USB009", mfp.printFunctions.at(0).instancePath}));
    // On the MFP the scanner source is added to interface 1 rather than to the device, and its
    // TWAIN name is empty, which info reports as empty.
    ASSERT_TRUE(model.AddScannerSource(mfp.interfacePaths.at(1), {1, "Acme Scan 33", "", "usbscan"}));
    info = {};
    EXPECT_EQ(WhatInterface("1234", "0021", "SN33", true, &info),
              USBCLASS_COMPOSITE | USBCLASS_PRINTER | USBCLASS_SCANNER);
    EXPECT_EQ(info.PrinterName, "Acme MFP 33");
    EXPECT_EQ(info.ScanNameWIA, "Acme Scan 33");
    EXPECT_EQ(info.ScanNameTwain, "");

    // A still-image camera runs on the scanner service, so it counts as a scanner; its still-image type is
    // not 1, so no names are taken.
    model.ConnectDevice(Device(0x22, {{0, 0x06, 0x01, 0x01}}));
    // Reset so the camera's empty WIA name is its own and not left over from the MFP.
    info = {};
    EXPECT_EQ(WhatInterface("1234", "0022", "SN34", true, &info), USBCLASS_SCANNER);
    EXPECT_EQ(info.ScanNameWIA, "");
}

// The DOT4 scan function's driver entry 0007 has DeviceType 1. Its FriendlyName, DeviceID and the
// TwainDS value under DeviceData therefore become the WIA name, the device ID and the TWAIN name.
TEST_F(DeviceClass, ADot4ScannerFunctionIsAScannerWithItsNames) {
    Load(Fixture(
        {"[Enum\\USB\\Vid_1234&Pid_0005\\SER]", R"("CompatibleIDs"=multi:"USB\Class_07&SubClass_01&Prot_03")",
         R"("HardwareID"=multi:"USB\Vid_1234&Pid_0005&Rev_0100")", R"("ParentIdPrefix"="7&e&0")",
         "[Enum\\USB\\Vid_1234&Pid_0005\\SER\\Device Parameters\\Functions\\SCAN]",
         "[Enum\\DOT4\\Vid_1234&Pid_0005&Rev_0100&SCAN\\7&e&0&2]",
         R"("ClassGUID"="{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}")", R"("Service"="Dot4Scan")",
         R"("Driver"="{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\0007")",
         "[Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0007]", R"("SubClass"="StillImage")",
         "\"DeviceType\"=dword:1", R"("FriendlyName"="Acme Dot4 Scan")", R"("DeviceID"="dev7")",
         "[Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0007\\DeviceData]",
         R"("TwainDS"="Acme Dot4 TWAIN")"}));
    DeviceDriverInfo info;
    EXPECT_EQ(WhatInterface("1234", "0005", "SER", true, &info), USBCLASS_DOT4 | USBCLASS_SCANNER);
    EXPECT_EQ(info.ScanNameWIA, "Acme Dot4 Scan");
    EXPECT_EQ(info.ScanNameTwain, "Acme Dot4 TWAIN");
    EXPECT_EQ(info.WiaDeviceID, "dev7");
}

// GetScanDriver returns the driver entry's DeviceType and fills the three texts only for type 1.
// An empty driver path returns 0 with no trace, and a Printer subclass returns 0 and traces the
// subclass. Type 2 returns 2 and leaves the texts stale; type 1 writes FriendlyName and empties
// the two texts that have no value in the fixture.
TEST_F(DeviceClass, GetScanDriverReadsOnlyStillImageDrivers) {
    Load(Fixture({"[Control\\Class\\{X}\\0001]", R"("SubClass"="Printer")", "[Control\\Class\\{X}\\0002]",
                  R"("SubClass"="StillImage")", "\"DeviceType\"=dword:2", R"("FriendlyName"="Cam")",
                  "[Control\\Class\\{X}\\0003]", R"("SubClass"="StillImage")", "\"DeviceType\"=dword:1",
                  R"("FriendlyName"="Scan")"}));
    std::string wia = "stale";
    std::string twain = "stale";
    std::string id = "stale";
    EXPECT_EQ(GetScanDriver("", &wia, &twain, &id), 0u);
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_EQ(GetScanDriver("{X}\\0001", &wia, &twain, &id), 0u);
    EXPECT_TRUE(Traced("GetScanDriver() : SubClass : Printer"));
    EXPECT_EQ(GetScanDriver("{X}\\0002", &wia, &twain, &id), 2u);
    EXPECT_EQ(wia, "stale");
    EXPECT_EQ(GetScanDriver("{X}\\0003", &wia, &twain, &id), 1u);
    EXPECT_EQ(wia, "Scan");
    EXPECT_EQ(twain, "");
    EXPECT_EQ(id, "");
}

// Loads the demo registry file named at build time, then checks a printer with its fax, a
// composite printer and fax, and a scanner with both of its names.
TEST_F(DeviceClass, TheDemoRegistryDescribesItsThreeDevices) {
    std::string error;
    ASSERT_TRUE(store.LoadTextFile(PORTAVO_DEMO_REGISTRY, &error)) << error;
    DeviceDriverInfo printer;
    EXPECT_EQ(WhatInterface("1234", "0001", "PRN001", true, &printer), USBCLASS_PRINTER);
    EXPECT_EQ(printer.PrinterName, "Office Laser");
    EXPECT_EQ(printer.FaxName, "Office Laser Fax");
    DeviceDriverInfo mfp;
    EXPECT_EQ(WhatInterface("1234", "0002", "MFP002", true, &mfp),
              USBCLASS_COMPOSITE | USBCLASS_PRINTER | USBCLASS_PRINTER_SECOND);
    EXPECT_EQ(mfp.PrinterName, "Demo MFP");
    EXPECT_EQ(mfp.FaxName, "Demo MFP Fax");
    DeviceDriverInfo scanner;
    EXPECT_EQ(WhatInterface("1234", "0003", "SCN003", true, &scanner), USBCLASS_SCANNER);
    EXPECT_EQ(scanner.ScanNameWIA, "Demo Scanner");
    EXPECT_EQ(scanner.ScanNameTwain, "Demo Scanner TWAIN");
}

}  // namespace
