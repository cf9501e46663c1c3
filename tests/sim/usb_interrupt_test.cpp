// The interrupt device: reports queued by command come out of its interrupt IN endpoint one per transfer, in
// order; a transfer with no report queued waits for the next.

#include <gtest/gtest.h>

#include "sim/commands.h"
#include "usb_fixture.h"

namespace {

using sim_test::H;

// Device keys, number 7, is the interrupt function. Device loop, number 8, gives the report
// command a device whose function takes no reports. @KEY@ becomes the key file's path.
constexpr const char* kServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
bus_key_file = @KEY@

[device keys]
server = alpha
number = 7
vid = 7a11
pid = 0301
class = 3
function = interrupt

[device loop]
server = alpha
number = 8
vid = 7a11
pid = 0101
function = loopback
)";

// The number of device keys in kServers.
constexpr std::uint8_t kDev = 7;

class SimUsbInterrupt : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }

    std::string Command(const std::string& line) {
        const auto outcome = sim::RunCommand(Sim(), line);
        // Only the first line of the outcome is compared; a command with no output gives an empty
        // string.
        return outcome.lines.empty() ? std::string() : outcome.lines.front();
    }
};

TEST_F(SimUsbInterrupt, ReportsComeOutInOrderOnePerTransfer) {
    auto host = Holder(kDev);
    // Nothing queued: the transfer waits, and the report that comes answers it.
    ASSERT_TRUE(Send(*host, protocol::UrbInterrupt{kDev, 0x81, 8}));
    // The server answers in order, so GET_CONFIGURATION coming back first shows the interrupt
    // transfer is still waiting.
    NothingBefore(*host, kDev);
    EXPECT_EQ(Command("report alpha keys 02 00 04 00 00 00 00 00"), "ok report alpha keys 8 bytes");
    EXPECT_EQ(NextCompletion(*host), H(Header(kDev, 0x91, 0, 8) + "02 00 04 00 00 00 00 00"));

    // A device may be named by its number as well as by its label, and the hex need not be spaced.
    EXPECT_EQ(Command("report alpha 7 0000050000000000"), "ok report alpha 7 8 bytes");
    EXPECT_EQ(Command("report alpha keys 01 02 03 04 05 06 07 08 09 0a"), "ok report alpha keys 10 bytes");
    // Two, not three: the first report went straight to the transfer that was waiting.
    EXPECT_EQ(State("keys").reportsQueued, 2u);
    ASSERT_TRUE(Send(*host, protocol::UrbInterrupt{kDev, 0x81, 8}));
    EXPECT_EQ(NextCompletion(*host), H(Header(kDev, 0x91, 0, 8) + "00 00 05 00 00 00 00 00"));
    ASSERT_TRUE(Send(*host, protocol::UrbInterrupt{kDev, 0x81, 8}));
    EXPECT_EQ(NextCompletion(*host), H(Header(kDev, 0x91, 0, 8) + "01 02 03 04 05 06 07 08"))
        << "a report longer than the transfer is cut to it";
    // Sent also counts the report that answered the waiting transfer.
    EXPECT_EQ(State("keys").reportsSent, 3u);
    EXPECT_EQ(State("keys").reportsQueued, 0u);

    // The interrupt endpoint is IN only.
    ASSERT_TRUE(Send(*host, protocol::UrbInterrupt{kDev, 0x02, 8}));
    // 0x02 is an OUT address, and this device's interrupt endpoint is IN only, so the transfer
    // fails with no data.
    EXPECT_EQ(NextCompletion(*host), H(Header(kDev, 0x22, -259, 0)));
}

TEST_F(SimUsbInterrupt, AReportCommandIsRefusedWhereNoReportCanGo) {
    EXPECT_EQ(Command("report alpha loop 01"),
              "error: its function takes no reports (function interrupt does)");
    // A lone digit is not a hex pair, so the command answers with its usage line.
    EXPECT_EQ(Command("report alpha keys 0"),
              "error: usage: report SERVER DEVICE HEX (hex pairs, spaces allowed)");
    EXPECT_EQ(Command("report alpha nothing 01"), "error: server 'alpha' has no device 'nothing'");
    // The queue fills to 256 reports; none are taken, because no host holds the device in this
    // test.
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(Command("report alpha keys 01"), "ok report alpha keys 1 bytes");
    }
    // The 257th report is refused and the queue keeps its 256.
    EXPECT_EQ(Command("report alpha keys 01"), "error: the device holds 256 reports already");
    EXPECT_EQ(Command("usbstate alpha keys"),
              "usbstate alpha keys function interrupt configuration 1 interface 0 alternate 0 outstanding 0 "
              "reports queued 256 sent 0");
}

}  // namespace
