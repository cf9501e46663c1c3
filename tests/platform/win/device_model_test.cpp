// The Windows device model: the Plug and Play entries a connected device leaves in the registry, the device
// tree the configuration-manager calls see, and eject requests with their answers.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "win/device_model.h"
#include "win/registry.h"

using namespace win;

namespace {

// Prefix of the Plug and Play instance keys under HKEY_LOCAL_MACHINE; instance paths are appended
// to it.
const std::string kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";

// Splits a multi-string value into its items; a missing value gives an empty list.
std::vector<std::string> MultiString(const RegistryStore& store, const std::string& path, const char* name) {
    std::vector<std::string> items;
    const auto value = store.GetValue(HKEY_LOCAL_MACHINE, path, name);
    if (!value) {
        return items;
    }
    std::string current;
    // The last byte, the closing zero of the list, is never read, and each zero before it ends an
    // item. The 5 bytes "a\0b\0\0" give {"a", "b"}, and characters after the last zero in that
    // range are dropped.
    for (std::size_t i = 0; i + 1 < value->data.size(); ++i) {
        if (value->data[i] == 0) {
            items.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(value->data[i]);
        }
    }
    return items;
}

// Facts of a one-interface device. Each interface entry is the interface number, class, subclass
// and protocol, as the compatible IDs below show.
UsbDeviceFacts Printer(std::string serial) {
    UsbDeviceFacts d;
    d.vendorId = 0x04B8;
    d.productId = 0x0005;
    d.serial = std::move(serial);
    d.manufacturer = "Acme";
    d.product = "Inkjet 5";
    d.interfaces = {{0, 0x07, 0x01, 0x02}};
    d.location = "00:11:22:33:44:55 port 1";
    return d;
}

class DeviceModelTest : public ::testing::Test {
  protected:
    RegistryStore store;
    DeviceModel model{store};
};

TEST_F(DeviceModelTest, APrinterGetsItsInstanceKeyAndPrintClassChild) {
    const PnpDevice device = model.ConnectDevice(Printer("ABC123"));
    // The instance path is the vendor and product ids as lowercase four-digit hex, followed by the
    // serial.
    EXPECT_EQ(device.instancePath, "USB\\Vid_04b8&Pid_0005\\ABC123");
    const std::string key = kEnum + device.instancePath;
    // Compatible IDs run from the most specific, with class, subclass and protocol, down to the
    // class alone.
    EXPECT_EQ(MultiString(store, key, "CompatibleIDs"),
              (std::vector<std::string>{"USB\\Class_07&SubClass_01&Prot_02", "USB\\Class_07&SubClass_01",
                                        "USB\\Class_07"}));
    // Rev_0100 appears even though Printer sets no revision.
    EXPECT_EQ(MultiString(store, key, "HardwareID"),
              (std::vector<std::string>{"USB\\Vid_04b8&Pid_0005&Rev_0100", "USB\\Vid_04b8&Pid_0005"}));
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, key, "Service"), "usbprint");
    // ParentIdPrefix must be set, since the child's instance path contains it.
    const std::string prefix = store.GetString(HKEY_LOCAL_MACHINE, key, "ParentIdPrefix");
    ASSERT_FALSE(prefix.empty());

    ASSERT_EQ(device.printFunctions.size(), 1u);
    const auto& child = device.printFunctions[0];
    // The first print function takes port USB001.
    EXPECT_EQ(child.portName, "USB001");
    EXPECT_EQ(child.instancePath.rfind("USBPRINT\\", 0), 0u);
    EXPECT_NE(child.instancePath.find(prefix), std::string::npos);
    const std::string driver = store.GetString(HKEY_LOCAL_MACHINE, kEnum + child.instancePath, "Driver");
    // The child's Driver value starts with the printer class GUID and names a key under the class
    // key.
    EXPECT_EQ(driver.rfind(std::string(kPrinterClassGuid), 0), 0u);
    EXPECT_TRUE(store.KeyExists(HKEY_LOCAL_MACHINE, std::string(kClassKey) + "\\" + driver));
    EXPECT_TRUE(model.IsPresent(device.instancePath));
    EXPECT_TRUE(model.IsPresent(child.instancePath));

    // A second printer gets the next port.
    EXPECT_EQ(model.ConnectDevice(Printer("XYZ")).printFunctions.at(0).portName, "USB002");
}

TEST_F(DeviceModelTest, ACompositeDeviceGetsOneInstancePerInterfaceNamedByItsParentPrefix) {
    // An empty serial is allowed here, since the interface paths come from the parent prefix.
    UsbDeviceFacts d = Printer("");
    // Three interfaces make the device composite: the printer interface, a vendor-specific one and
    // one that gets USBSTOR.
    d.interfaces = {{0, 0x07, 0x01, 0x02}, {1, 0xff, 0xff, 0xff}, {2, 0x08, 0x06, 0x50}};
    const PnpDevice device = model.ConnectDevice(d);
    const std::string key = kEnum + device.instancePath;
    EXPECT_EQ(MultiString(store, key, "CompatibleIDs").back(), "USB\\COMPOSITE");
    const std::string prefix = store.GetString(HKEY_LOCAL_MACHINE, key, "ParentIdPrefix");
    ASSERT_EQ(device.interfacePaths.size(), 3u);
    // Each interface instance puts MI_ and its interface number into the path, and its name is the
    // parent prefix plus the four-digit number, so interface 2 gives "&MI_02" and "prefix&0002".
    EXPECT_EQ(device.interfacePaths[0], "USB\\Vid_04b8&Pid_0005&MI_00\\" + prefix + "&0000");
    EXPECT_EQ(device.interfacePaths[2], "USB\\Vid_04b8&Pid_0005&MI_02\\" + prefix + "&0002");
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, kEnum + device.interfacePaths[2], "Service"), "USBSTOR");
    // The vendor-specific interface gets no driver by itself.
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, kEnum + device.interfacePaths[1], "Service"), "");
    // Only the printer interface produces a print function.
    EXPECT_EQ(device.printFunctions.size(), 1u);
}

TEST_F(DeviceModelTest, ASerialThatCouldNameAnotherKeyIsNotTheInstanceName) {
    // These serials would climb out of the Enum key, carry a comma, be empty, or hold a control
    // byte.
    for (const std::string& serial :
         std::vector<std::string>{"..\\..\\..\\Control\\Evil", "a,b", "", "x\x01y"}) {
        SCOPED_TRACE(serial);
        const PnpDevice device = model.ConnectDevice(Printer(serial));
        const std::string prefix = "USB\\Vid_04b8&Pid_0005\\";
        ASSERT_EQ(device.instancePath.rfind(prefix, 0), 0u);
        EXPECT_TRUE(IsSafeKeyName(device.instancePath.substr(prefix.size())));
        // find("") would match at 0, so for the empty serial the test looks for the control byte
        // instead.
        EXPECT_EQ(device.instancePath.find(serial.empty() ? "\x01" : serial), std::string::npos);
    }
    // The climbing serial created no key outside Enum.
    EXPECT_FALSE(store.KeyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Evil"));
    // All four devices share one vendor and product key under Enum\USB.
    EXPECT_EQ(store.SubKeyNames(HKEY_LOCAL_MACHINE, kEnum + "USB").size(), 1u);
}

TEST_F(DeviceModelTest, RemovedDevicesLeaveTheirKeysAndComeBackToThem) {
    const PnpDevice first = model.ConnectDevice(Printer("ABC123"));
    const std::string key = kEnum + first.instancePath;
    const std::string driver = store.GetString(HKEY_LOCAL_MACHINE, key, "Driver");
    // Removing a device takes it and its print child out of presence but leaves the registry keys.
    model.RemoveDevice(first);
    EXPECT_FALSE(model.IsPresent(first.instancePath));
    EXPECT_FALSE(model.IsPresent(first.printFunctions[0].instancePath));
    EXPECT_TRUE(store.KeyExists(HKEY_LOCAL_MACHINE, key));
    DEVINST node = 0;
    // The configuration-manager lookup follows presence, not the registry.
    EXPECT_EQ(CM_Locate_DevNodeA(&node, first.instancePath, CM_LOCATE_DEVNODE_NORMAL), CR_NO_SUCH_DEVNODE);

    const PnpDevice again = model.ConnectDevice(Printer("ABC123"));
    EXPECT_EQ(again.instancePath, first.instancePath);
    EXPECT_EQ(again.printFunctions[0].instancePath, first.printFunctions[0].instancePath);
    // Reconnecting gets back the same paths, the same USB001 port and the same Driver value.
    EXPECT_EQ(again.printFunctions[0].portName, "USB001");
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, key, "Driver"), driver);
    // Locating works even though the path is given in different case.
    EXPECT_EQ(CM_Locate_DevNodeA(&node, "usb\\VID_04B8&PID_0005\\ABC123", CM_LOCATE_DEVNODE_NORMAL),
              CR_SUCCESS);
}

TEST_F(DeviceModelTest, EjectAnswersAsSetAndTakesTheDeviceOutOnlyWhenItSucceeds) {
    const PnpDevice device = model.ConnectDevice(Printer("ABC123"));
    // Sets the result code, veto type and veto name that the next eject requests return.
    model.SetEjectAnswer(device.instancePath,
                         {CR_REMOVE_VETOED, PNP_VetoOutstandingOpen, "\\Device\\HarddiskVolume9"});
    DEVINST node = 0;
    ASSERT_EQ(CM_Locate_DevNodeA(&node, device.instancePath, CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS);
    PNP_VETO_TYPE veto = PNP_VetoTypeUnknown;
    std::array<char, 8> name{};  // shorter than the veto name: cut, and still terminated
    EXPECT_EQ(CM_Request_Device_EjectA(node, &veto, name, 0), CR_REMOVE_VETOED);
    EXPECT_EQ(veto, PNP_VetoOutstandingOpen);
    // The 8 bytes hold seven characters plus the terminator, hence the expected text.
    EXPECT_EQ(std::string(name.data()), "\\Device");
    // A vetoed eject leaves the device present.
    EXPECT_TRUE(model.IsPresent(device.instancePath));

    // An empty answer lets the next eject succeed.
    model.SetEjectAnswer(device.instancePath, {});
    veto = PNP_VetoTypeUnknown;
    EXPECT_EQ(CM_Request_Device_EjectA(node, &veto, name, 0), CR_SUCCESS);
    EXPECT_FALSE(model.IsPresent(device.instancePath));
    EXPECT_FALSE(model.IsPresent(device.printFunctions[0].instancePath));
    // Once ejected, the same node handle is no longer valid.
    EXPECT_EQ(CM_Request_Device_EjectA(node, &veto, name, 0), CR_INVALID_DEVNODE);
    // Only the two requests that reached a present device are recorded; the one on the invalid
    // node is not.
    EXPECT_EQ(model.EjectRequests(), (std::vector<std::string>{device.instancePath, device.instancePath}));
}

TEST_F(DeviceModelTest, ADot4PrinterGetsItsTransportFunctionAndPrintChild) {
    UsbDeviceFacts d = Printer("DOT4SER");
    // Protocol 03 instead of 02 makes the printer interface a Dot4 device.
    d.interfaces = {{0, 0x07, 0x01, 0x03}};
    const PnpDevice device = model.ConnectDevice(d);
    const std::string key = kEnum + device.instancePath;
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, key, "Service"), "Dot4");
    EXPECT_EQ(store.SubKeyNames(HKEY_LOCAL_MACHINE, key + "\\Device Parameters\\Functions"),
              std::vector<std::string>{"PRINT"});
    const auto functions = store.SubKeyNames(HKEY_LOCAL_MACHINE, kEnum + "DOT4");
    // The DOT4 function key is named by the ids, the revision and the function.
    ASSERT_EQ(functions, std::vector<std::string>{"Vid_04b8&Pid_0005&Rev_0100&PRINT"});
    ASSERT_EQ(device.printFunctions.size(), 1u);
    EXPECT_EQ(device.printFunctions[0].instancePath.rfind("DOT4PRT\\", 0), 0u);
    EXPECT_EQ(device.printFunctions[0].portName, "DOT4_001");
}

TEST_F(DeviceModelTest, FixturesAddPrintersAndScannerSources) {
    const PnpDevice device = model.ConnectDevice(Printer("ABC123"));
    // AddPrinter ties a printer entry to the print child's instance through PnPData.
    EXPECT_TRUE(model.AddPrinter(
        {"Acme Inkjet 5", "Acme Inkjet 5 Series", "USB001", device.printFunctions[0].instancePath}));
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, std::string(kPrintersKey) + "\\Acme Inkjet 5\\PnPData",
                              "DeviceInstanceId"),
              device.printFunctions[0].instancePath);
    // A printer name that would climb out of the printers key is refused, and no key is added.
    EXPECT_FALSE(model.AddPrinter({"..\\Evil", "d", "p", ""}));
    EXPECT_EQ(store.SubKeyNames(HKEY_LOCAL_MACHINE, kPrintersKey).size(), 1u);

    // The scanner source goes on the device itself, not its print child, and afterwards the
    // device's Driver value starts with the image class GUID.
    ASSERT_TRUE(model.AddScannerSource(device.instancePath, {1, "Acme Scan", "Acme TWAIN", "usbscan"}));
    const std::string driver = store.GetString(HKEY_LOCAL_MACHINE, kEnum + device.instancePath, "Driver");
    EXPECT_EQ(driver.rfind(std::string(kImageClassGuid), 0), 0u);
    const std::string classKey = std::string(kClassKey) + "\\" + driver;
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, classKey, "SubClass"), "StillImage");
    EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, classKey + "\\DeviceData", "TwainDS"), "Acme TWAIN");
    // An instance path the model does not know is refused.
    EXPECT_FALSE(model.AddScannerSource("USB\\Vid_0000&Pid_0000\\none", {}));
}

}  // namespace
