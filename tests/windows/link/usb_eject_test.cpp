// Ejecting a server's USB device before it is released: every result, on the device model.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/usb_eject.h"
#include "runtime/trace.h"
#include "win/device_model.h"
#include "win/registry.h"

using namespace win;

namespace {

// Checks every result of ejectDevice on a simulated device model backed by a registry store: -1
// when no key exists for the vendor and product, 0 when the serial is not listed or the eject
// succeeds, -2 when the instance is listed but not present, and -3 when the eject request fails or
// is vetoed. Disk builds one mass-storage device with a fixed vendor and product, and each test
// connects copies of it under chosen serials. Each test then checks the return value, the trace
// lines and the eject requests the model recorded.
UsbDeviceFacts Disk(std::string serial) {
    UsbDeviceFacts d;
    d.vendorId = 0x12AB;
    d.productId = 0x00CD;
    d.serial = std::move(serial);
    d.product = "Disk";
    d.interfaces = {{0, 0x08, 0x06, 0x50}};
    return d;
}

class UsbEject : public ::testing::Test {
  protected:
    RegistryStore store;
    // The model is built on store, so store must be declared first; members are initialized in
    // declaration order.
    DeviceModel model{store};
    runtime::TraceCapture trace;
};

TEST_F(UsbEject, NoDeviceOfThatVendorAndProductAtAll) {
    EXPECT_EQ(ejectDevice(0x12AB, 0x00CD, "SER"), -1);
    // Vendor in lower-case hex, product in upper-case hex.
    EXPECT_TRUE(
        trace.Contains("ejectDevice : Registry->OpenKey Failed : "
                       "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_12ab&Pid_00CD\\"));
    EXPECT_TRUE(model.EjectRequests().empty());
}

// An unlisted serial returns 0 and sends no eject request.
TEST_F(UsbEject, ASerialNotListedGivesZeroWithoutAskingWindows) {
    model.ConnectDevice(Disk("AAA"));
    EXPECT_EQ(ejectDevice(0x12AB, 0x00CD, "BBB"), 0);
    EXPECT_EQ(ejectDevice(0x12AB, 0x00CD, "aaa"), 0);  // instance names compare with case
    EXPECT_TRUE(model.EjectRequests().empty());
    EXPECT_TRUE(model.IsPresent("USB\\Vid_12ab&Pid_00cd\\AAA"));
}

// BBB is connected before AAA, yet AAA is ejected, so "0" takes the first instance as the key
// lists it, not the first one connected.
TEST_F(UsbEject, SerialZeroTakesTheFirstInstance) {
    model.ConnectDevice(Disk("BBB"));
    model.ConnectDevice(Disk("AAA"));
    EXPECT_EQ(ejectDevice(0x12AB, 0x00CD, "0"), 0);
    EXPECT_EQ(model.EjectRequests(), std::vector<std::string>{"USB\\Vid_12ab&Pid_00cd\\AAA"});
    EXPECT_FALSE(model.IsPresent("USB\\Vid_12ab&Pid_00cd\\AAA"));
    EXPECT_TRUE(model.IsPresent("USB\\Vid_12ab&Pid_00cd\\BBB"));
}

TEST_F(UsbEject, AnInstanceListedButNotPresent) {
    const PnpDevice disk = model.ConnectDevice(Disk("SER"));
    // Removing the device leaves its instance listed in the registry but not present, which is the
    // case that returns -2.
    model.RemoveDevice(disk);
    EXPECT_EQ(ejectDevice(0x12AB, 0x00CD, "SER"), -2);
    EXPECT_TRUE(
        trace.Contains("ejectDevice : CM_Locate_DevNode Failed : not error : Device not exist?? "
                       "USB\\Vid_12ab&Pid_00cd\\SER"));
    EXPECT_TRUE(model.EjectRequests().empty());
}

TEST_F(UsbEject, OnlyARequestThatSucceedsWithoutAVetoEjects) {
    struct Case {
        const char* what;
        EjectAnswer answer;
        int expected;
    };
    // The empty answer is the one that succeeds, so it is the only case expected to return 0.
    const Case cases[] = {
        {"ejected", {}, 0},
        {"a program holds it open", {CR_REMOVE_VETOED, PNP_VetoOutstandingOpen, "\\Device\\Harddisk1"}, -3},
        {"refused without a veto type", {CR_REMOVE_VETOED, PNP_VetoTypeUnknown, ""}, -3},
        {"failed without a veto type", {CR_FAILURE, PNP_VetoTypeUnknown, ""}, -3},
    };
    for (const auto& c : cases) {
        // Each case uses its own store, model and capture, so an earlier case's request or trace
        // line is never counted in a later one.
        RegistryStore fresh;
        DeviceModel freshModel(fresh);
        runtime::TraceCapture lines;
        const PnpDevice disk = freshModel.ConnectDevice(Disk("SER"));
        freshModel.SetEjectAnswer(disk.instancePath, c.answer);
        EXPECT_EQ(ejectDevice(0x12AB, 0x00CD, "SER"), c.expected) << c.what;
        EXPECT_EQ(freshModel.EjectRequests().size(), 1u) << c.what;
        // The device stays present exactly when the eject returned nonzero.
        EXPECT_EQ(freshModel.IsPresent(disk.instancePath), c.expected != 0) << c.what;
        EXPECT_TRUE(lines.Contains("ejectDevice : USB\\Vid_12ab&Pid_00cd\\SER")) << c.what;
        EXPECT_TRUE(lines.Contains(
            c.expected == 0 ? "ejectDevice : CM_Request_Device_Eject OK : USB\\Vid_12ab&Pid_00cd\\SER"
                            : "ejectDevice : CM_Request_Device_Eject Failed : USB\\Vid_12ab&Pid_00cd\\SER"))
            << c.what;
    }
}

}  // namespace
