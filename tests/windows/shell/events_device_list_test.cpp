// Device-list events on the tree: a device claimed by another host shows that holder once the driver reports
// the server's changed list; while a device command keeps device events out the tree stays as it is and the
// next event brings the change; an event for an address no server node has changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_host.h"
#include "protocol/bus.h"
#include "tree_test_support.h"

namespace {

using shell_test::kAlphaIp;

constexpr const char* kScannerFree = "SCANNER - Simulated Scanners - Flatbed 1";
constexpr const char* kScannerHeld =
    "SCANNER - Simulated Scanners - Flatbed 1 [ Auto-Connected by OTHER-PC ]";

class DeviceListEvents : public shell_test::TreeFixture {};

TEST_F(DeviceListEvents, ClaimByAnotherHostShowsItsHolder) {
    StartAndSettle();
    ASSERT_EQ(DeviceNode(kAlphaIp, "2")->Text, kScannerFree);
    MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
    const auto handled = TraceCount("UPDATE_DEVICE_LIST");

    sim_test::BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{2}));
    ASSERT_TRUE(PumpUntil([&] { return DeviceNode(kAlphaIp, "2")->Text == kScannerHeld; }));
    EXPECT_GT(TraceCount("UPDATE_DEVICE_LIST"), handled) << "the change came with the driver's event";
    EXPECT_EQ(DeviceOf(DeviceNode(kAlphaIp, "2"))->owner, "OTHER-PC");
    EXPECT_EQ(DeviceNode(kAlphaIp, "1")->Text, "PRINTER - Simulated Printers - Line Printer 1");
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), DeviceNode(kAlphaIp, "2"))
        << "the selection stays on the device";

    other.Close();
    ASSERT_TRUE(PumpUntil([&] { return DeviceNode(kAlphaIp, "2")->Text == kScannerFree; }))
        << "the holder's connection ended, so the device is free again";
}

TEST_F(DeviceListEvents, IgnoredWhileADeviceCommandRunsThenTakenAtTheNextEvent) {
    StartAndSettle();
    MainFm->bIgnoreDeviceEvent = 1;
    sim_test::BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{2}));
    ASSERT_TRUE(PumpUntil([&] { return Trace().Contains("bIgnoreDeviceEvent"); }));
    Pump(100);
    EXPECT_EQ(DeviceNode(kAlphaIp, "2")->Text, kScannerFree);

    MainFm->bIgnoreDeviceEvent = 0;
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(PumpUntil([&] { return DeviceOf(DeviceNode(kAlphaIp, "1"))->owner == "OTHER-PC"; }));
    EXPECT_EQ(DeviceNode(kAlphaIp, "2")->Text, kScannerHeld);
}

TEST_F(DeviceListEvents, EventForAnUnknownAddressChangesNothing) {
    StartAndSettle();
    MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "1"));
    const auto rows = Rows();
    protocol::DriverEvent e;
    e.kind = protocol::UPDATE_DEVICE_LIST;
    e.serverIpv4 = {10, 77, 0, 99};
    const auto bytes = protocol::EncodeDriverEvent(e);
    MainFm->GetReadInfo(bytes, static_cast<int>(bytes.size()));
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), DeviceNode(kAlphaIp, "1"));
}

// The read thread hands each record over with the length the driver returned. A length of 0 (or less) is no
// record; a length above the buffer is read as the buffer, never past it (the sanitizer build would show a
// read past the record's bytes).
TEST_F(DeviceListEvents, ARecordIsReadWithinItsBufferWhateverLengthComesWithIt) {
    StartAndSettle();
    protocol::DriverEvent e;
    e.kind = protocol::UPDATE_DEVICE_LIST;
    e.serverIpv4 = {10, 77, 0, 10};
    const std::vector<std::uint8_t> whole = protocol::EncodeDriverEvent(e);
    const std::vector<std::uint8_t> kindOnly(whole.begin(), whole.begin() + 1);
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* buffer;
        int length;
        bool handled;
    };
    const Case cases[] = {
        {"length 0", &whole, 0, false},
        {"a negative length", &whole, -1, false},
        {"its own length", &whole, static_cast<int>(whole.size()), true},
        {"a length above its buffer", &whole, 4096, true},
        {"a cut record with a length above its buffer", &kindOnly, 4096, true},
    };
    for (const Case& c : cases) {
        const auto before = TraceCount("UPDATE_DEVICE_LIST");
        const auto rows = Rows();
        MainFm->GetReadInfo(*c.buffer, c.length);
        EXPECT_EQ(TraceCount("UPDATE_DEVICE_LIST") > before, c.handled) << c.what;
        Pump(100);
        EXPECT_EQ(Rows(), rows) << c.what << ": the server's devices did not change";
    }
}

}  // namespace
