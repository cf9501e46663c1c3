// Control requests at a simulated USB device: descriptors byte for byte from its configuration, the standard
// requests that change and report its state, the requests it refuses, and transfers of a host that does not
// hold it.

#include <gtest/gtest.h>

#include "server_sections.h"
#include "usb_fixture.h"

namespace {

using sim::EntryKind;
using sim_test::BusHost;
using sim_test::H;

const std::string kServers =
    sim_test::AlphaServer() + sim_test::Device("loop", "alpha", 1,
                                               {sim_test::kLoopback, "manufacturer = Simulated Devices",
                                                "product = Loop", "serial = L-1"});

// 18-byte device descriptor: USB 2.0, class from the interfaces, 64-byte endpoint 0, 7a11:0101, device 1.00,
// strings 1 2 3, one configuration.
constexpr const char* kDevice = "12 01 00 02 00 00 00 40 11 7a 01 01 00 01 01 02 03 01";
// Configuration 1, self-powered, 100 mA; interface 0 vendor specific with bulk OUT 0x01, bulk IN 0x81 (512
// bytes) and interrupt IN 0x82 (8 bytes, interval 4).
constexpr const char* kConfiguration =
    "09 02 27 00 01 01 00 c0 32 09 04 00 00 03 ff 00 00 00 07 05 01 02 00 02 00 07 05 81 02 00 02 00 "
    "07 05 82 03 08 00 04";

class SimUsbControl : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }
};

TEST_F(SimUsbControl, DescriptorsComeByteForByteAndAreCutToWhatWasAskedFor) {
    auto host = Holder(1);
    struct Case {
        const char* what;
        const char* setup;
        std::uint16_t buffer;
        std::string completion;
    };
    const Case cases[] = {
        {"device", "80 06 00 01 00 00 12 00", 18, Header(1, 0x90, 0, 18) + kDevice},
        {"device, first 8 bytes", "80 06 00 01 00 00 08 00", 8,
         Header(1, 0x90, 0, 8) + "12 01 00 02 00 00 00 40"},
        {"device, a buffer smaller than wLength", "80 06 00 01 00 00 12 00", 4,
         Header(1, 0x90, 0, 4) + "12 01 00 02"},
        {"configuration header", "80 06 00 02 00 00 09 00", 9,
         Header(1, 0x90, 0, 9) + "09 02 27 00 01 01 00 c0 32"},
        {"whole configuration", "80 06 00 02 00 00 ff 00", 255, Header(1, 0x90, 0, 39) + kConfiguration},
        {"language IDs", "80 06 00 03 00 00 ff 00", 255, Header(1, 0x90, 0, 4) + "04 03 09 04"},
        {"manufacturer", "80 06 01 03 09 04 ff 00", 255,
         Header(1, 0x90, 0, 36) + "24 03 53 00 69 00 6d 00 75 00 6c 00 61 00 74 00 65 00 64 00 20 00 44 00 "
                                  "65 00 76 00 69 00 63 00 "
                                  "65 00 73 00"},
        {"product", "80 06 02 03 09 04 ff 00", 255, Header(1, 0x90, 0, 10) + "0a 03 4c 00 6f 00 6f 00 70 00"},
        {"serial number, its length byte only", "80 06 03 03 09 04 02 00", 2,
         Header(1, 0x90, 0, 2) + "08 03"},
        {"a string it does not have", "80 06 04 03 09 04 ff 00", 255, Header(1, 0x90, -304, 0)},
        {"a second configuration", "80 06 01 02 00 00 ff 00", 255, Header(1, 0x90, -304, 0)},
        {"device qualifier", "80 06 00 06 00 00 0a 00", 10, Header(1, 0x90, -304, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ControlIn(*host, 1, c.setup, c.buffer), H(c.completion));
    }
}

TEST_F(SimUsbControl, StandardRequestsChangeAndReportTheDevicesState) {
    auto host = Holder(1);
    const std::string ok = H(Header(1, 0x20, 0, 0));
    const std::string stalled = H(Header(1, 0x20, -304, 0));
    // The server configured the device when it found it.
    EXPECT_EQ(ControlIn(*host, 1, "80 08 00 00 00 00 01 00", 1), H(Header(1, 0x90, 0, 1) + "01"));
    EXPECT_EQ(ControlIn(*host, 1, "80 00 00 00 00 00 02 00", 2), H(Header(1, 0x90, 0, 2) + "01 00"))
        << "self-powered";

    // Unconfigured, it has no endpoint but 0.
    ASSERT_TRUE(Send(*host, protocol::UrbSetConfiguration{1, 0}));
    EXPECT_EQ(NextCompletion(*host), ok);
    EXPECT_EQ(ControlIn(*host, 1, "80 08 00 00 00 00 01 00", 1), H(Header(1, 0x90, 0, 1) + "00"));
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{1, 1, 512}));
    EXPECT_EQ(NextCompletion(*host), H(Header(1, 0x91, -259, 0)));
    ASSERT_TRUE(Send(*host, protocol::UrbSetConfiguration{1, 2}));
    EXPECT_EQ(NextCompletion(*host), stalled) << "it has one configuration";
    EXPECT_EQ(ControlOut(*host, 1, "00 09 01 00 00 00 00 00"), ok)
        << "SET_CONFIGURATION as a control request";

    // A halt set and cleared, by request and by pipe reset.
    EXPECT_EQ(ControlOut(*host, 1, "02 03 00 00 81 00 00 00"), ok);
    EXPECT_EQ(ControlIn(*host, 1, "82 00 00 00 81 00 02 00", 2), H(Header(1, 0x90, 0, 2) + "01 00"));
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{1, 1, 512}));
    EXPECT_EQ(NextCompletion(*host), H(Header(1, 0x91, -304, 0)));
    ASSERT_TRUE(Send(*host, protocol::UrbPipeReset{1, 0x81}));
    EXPECT_EQ(NextCompletion(*host), ok);
    EXPECT_EQ(ControlIn(*host, 1, "82 00 00 00 81 00 02 00", 2), H(Header(1, 0x90, 0, 2) + "00 00"));
    EXPECT_EQ(ControlOut(*host, 1, "02 03 00 00 01 00 00 00"), ok);
    EXPECT_EQ(ControlOut(*host, 1, "02 01 00 00 01 00 00 00"), ok);
    EXPECT_EQ(ControlOut(*host, 1, "02 01 00 00 03 00 00 00"), stalled) << "an endpoint it does not have";
    EXPECT_TRUE(State("loop").halted.empty());

    // Interfaces: only the settings its descriptors list.
    ASSERT_TRUE(Send(*host, protocol::UrbSetInterface{1, 0, 0}));
    EXPECT_EQ(NextCompletion(*host), ok);
    ASSERT_TRUE(Send(*host, protocol::UrbSetInterface{1, 0, 1}));
    EXPECT_EQ(NextCompletion(*host), stalled);
    ASSERT_TRUE(Send(*host, protocol::UrbSetInterface{1, 1, 0}));
    EXPECT_EQ(NextCompletion(*host), stalled);
    EXPECT_EQ(ControlIn(*host, 1, "81 0a 00 00 00 00 01 00", 1), H(Header(1, 0x90, 0, 1) + "00"));

    // Requests of no class it has, and a vendor request: stalled, and the device goes on.
    EXPECT_EQ(ControlIn(*host, 1, "c0 33 00 00 00 00 04 00", 4), H(Header(1, 0x90, -304, 0)));
    EXPECT_EQ(ControlOut(*host, 1, "21 0a 00 00 00 00 00 00"), stalled);
    const auto stalls = Journal().Matching(sim::OfKind(EntryKind::BusTransfer, "alpha"));
    ASSERT_FALSE(stalls.empty());
    EXPECT_EQ(
        stalls.back().detail,
        "loop (dev 1): control request type 0x21 request 0x0a value 0x0000 index 0x0000: not a request of "
        "this device: stalled");
    NothingBefore(*host, 1);
}

TEST_F(SimUsbControl, TransfersOfAHostThatDoesNotHoldTheDeviceAreRefused) {
    auto holder = Holder(1);
    auto other = Greeted("mac-b");
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(Send(*other, protocol::UrbControlIn{1, Setup("80 06 00 01 00 00 12 00"), 18}));
    const auto ignored = Journal().WaitFor(sim::OfKind(EntryKind::BusIgnored, "alpha"), from);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->detail, "a transfer from a host that does not hold the device");
    // Its next message is the answer to what it sends next: nothing came for the refused transfer.
    ASSERT_TRUE(other->Send(protocol::BusClaimDevice{9}));
    EXPECT_EQ(test_support::Hex(NextBytes(*other)), "06 09 03");
    NothingBefore(*holder, 1);
}

}  // namespace
