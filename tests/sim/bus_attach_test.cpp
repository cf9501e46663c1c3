// The attach messages of the simulated servers: what a host is sent after its handshake, byte for byte, and
// the attach and removal messages of hot-plug, as every connected host sees them.

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "server_sections.h"
#include "sim/commands.h"

namespace {

using sim::EntryKind;
using sim_test::BusHost;
using test_support::FromHex;
using test_support::Hex;

// Server gamma speaks bus version 3; its printer is alpha's printer again.
const std::string kServers =
    sim_test::AlphaServer() +
    sim_test::KeyedServer("gamma", "10.77.0.12", "02:5a:00:77:00:12", {"bus_version = 3"}) +
    sim_test::Device("printer", "alpha", 1,
                     {sim_test::kLinePrinter, "serial = P-0001", "extra_word = 16909060"}) +
    sim_test::Device("spare", "alpha", 5, {"vid = 7a11", "pid = 0005", "class = 0xff", "plugged = no"}) +
    sim_test::Device("printer3", "gamma", 1,
                     {sim_test::kLinePrinter, "serial = P-0001", "extra_word = 16909060"});

// A counted text as the attach message carries it: LE32 length, then the characters without a NUL.
std::vector<std::uint8_t> Counted(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::vector<std::uint8_t> out;
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The printer's attach message as a host must see it, written out field by field.
std::vector<std::uint8_t> PrinterAttach(const std::string& claimer, bool version5) {
    return Join({
        FromHex("02 01 00"),  // op, device number, create flag
        // device descriptor: USB 2.00, class in the interface, 64-byte EP0, 7a11:0001, release 1.00, strings
        // 1 2 3
        FromHex("12 01 00 02 00 00 00 40 11 7a 01 00 00 01 01 02 03 01"),
        FromHex("20 00"),                       // 32 bytes of configuration
        FromHex("09 02 20 00 01 01 00 c0 32"),  // one interface, self-powered, 100 mA
        FromHex("09 04 00 00 02 07 01 02 00"),  // printer, bidirectional
        FromHex("07 05 01 02 00 02 00"),        // bulk OUT 1, 512 bytes
        FromHex("07 05 81 02 00 02 00"),        // bulk IN 1, 512 bytes
        Counted(claimer),
        Counted("Simulated Printers"),
        Counted("Line Printer 1"),
        Counted("P-0001"),
        version5 ? FromHex("04 03 02 01") : std::vector<std::uint8_t>{},
    });
}

class SimBusAttach : public sim_test::BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        if (!IsSkipped()) {
            Serve(kServers);
        }
    }

    void Command(const std::string& line, const std::string& said) {
        const auto out = sim::RunCommand(Sim(), line);
        ASSERT_EQ(out.lines.size(), 1u) << line;
        EXPECT_EQ(out.lines[0], said);
    }
};

TEST_F(SimBusAttach, AGreetingCarriesEachPluggedDeviceByteForByte) {
    struct Case {
        const char* ip;
        bool version5;
    };
    for (const Case& c : {Case{"10.77.0.10", true}, Case{"10.77.0.12", false}}) {
        SCOPED_TRACE(c.ip);
        auto host = Connect("mac-one", c.ip);
        ASSERT_EQ(host->Options().version5, c.version5);
        EXPECT_EQ(Hex(NextBytes(*host)), Hex(PrinterAttach("", c.version5)));
        // The answer to a claim comes next: nothing else was in the greeting (the spare is not plugged).
        ASSERT_TRUE(host->Send(protocol::BusClaimDevice{1}));
        EXPECT_EQ(Hex(NextBytes(*host)), "06 01 01");
    }
}

TEST_F(SimBusAttach, ANewcomerLearnsWhoHoldsADeviceAndItsLocks) {
    auto first = Connect("mac-a");
    ASSERT_TRUE(first->Next());  // the printer's attach
    ASSERT_TRUE(first->Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(first->Send(protocol::BusLockDevice{1, 3600, 2}));
    ASSERT_EQ(Hex(NextBytes(*first)), "06 01 01");
    ASSERT_TRUE(Expect<protocol::BusDeviceClaimed>(*first));
    ASSERT_EQ(Hex(NextBytes(*first)), "11 01 01");
    ASSERT_EQ(Hex(NextBytes(*first)), "13 01 02 01");

    auto second = Connect("mac-b");
    EXPECT_EQ(Hex(NextBytes(*second)), Hex(PrinterAttach("mac-a", true)));
    // 09, dev 1, name length 5, lock type 2, one lock, the holder's name
    EXPECT_EQ(Hex(NextBytes(*second)),
              Hex(Join({FromHex("09 01 05 00 00 00 02 01"), {'m', 'a', 'c', '-', 'a'}})));
}

TEST_F(SimBusAttach, HotPlugAndRemovalReachEveryHost) {
    auto a = Connect("mac-a");
    auto b = Connect("mac-b");
    ASSERT_TRUE(a->Next());
    ASSERT_TRUE(b->Next());

    Command("plug alpha spare", "ok plug alpha spare");
    for (BusHost* host : {a.get(), b.get()}) {
        BusHost::Message keep;
        const auto attach = Expect<protocol::BusDeviceAttached>(*host, keep);
        ASSERT_TRUE(attach);
        EXPECT_EQ(attach->devNO, 5);
        EXPECT_EQ(attach->claimer.bytes, "");
        EXPECT_EQ(attach->deviceDescriptor[8], 0x11);   // idVendor 7a11
        EXPECT_EQ(attach->deviceDescriptor[10], 0x05);  // idProduct 0005
    }

    // Removed while held: the removal is all the hosts hear, no released notice before it.
    ASSERT_TRUE(a->Send(protocol::BusClaimDevice{5}));
    ASSERT_EQ(Hex(NextBytes(*a)), "06 05 01");
    ASSERT_TRUE(Expect<protocol::BusDeviceClaimed>(*a));
    ASSERT_TRUE(Expect<protocol::BusDeviceClaimed>(*b));
    Command("unplug alpha 5", "ok unplug alpha 5");
    EXPECT_EQ(Hex(NextBytes(*a)), "03 05");
    EXPECT_EQ(Hex(NextBytes(*b)), "03 05");
    const auto devices = Bus().Devices("alpha");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_FALSE(devices[1].plugged);
    EXPECT_EQ(devices[1].holder, 0u);

    // An unplugged device is not there to claim.
    ASSERT_TRUE(b->Send(protocol::BusClaimDevice{5}));
    EXPECT_EQ(Hex(NextBytes(*b)), "06 05 03");
    Command("unplug alpha spare", "error: device 'spare' is not plugged");
    Command("plug alpha scanner", "error: server 'alpha' has no device 'scanner'");
}

}  // namespace
