// The printer device: it keeps what it is sent, answers the printer class requests, and has nothing to say on
// its back channel.

#include <gtest/gtest.h>

#include "server_sections.h"
#include "usb_fixture.h"

namespace {

using sim_test::H;
using sim_test::Pattern;

const std::string kServers =
    sim_test::AlphaServer() +
    sim_test::Device("printer", "alpha", 2, {sim_test::kLinePrinter, "function = printer"}) +
    sim_test::Device("labels", "alpha", 5,
                     {"vid = 7a11", "pid = 0002", "class = 7", "subclass = 1", "protocol = 1",
                      "function = printer", "device_id = MFG:Acme;MDL:L1;CLS:PRINTER;"});

class SimUsbPrinter : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }
};

TEST_F(SimUsbPrinter, KeepsEverythingItIsSentInOrder) {
    auto host = Holder(2);
    const auto job = test_support::FromHex("1b 45 25 2d 31 32 33 34 35 58");
    const auto page = Pattern(70000, 3);
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{2, 1, job}));
    EXPECT_EQ(NextCompletion(*host), H(Header(2, 0x21, 0, 10)));
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{2, 1, page}));
    EXPECT_EQ(NextCompletion(*host), H(Header(2, 0x21, 0, 70000)));

    std::vector<std::uint8_t> expected = job;
    expected.insert(expected.end(), page.begin(), page.end());
    const auto state = State("printer");
    EXPECT_EQ(state.printedTotal, expected.size());
    EXPECT_TRUE(state.printed == expected);
    // A look at the counts alone copies none of the kept bytes, which can be 16 MiB.
    const auto counts = Bus().UsbCounts("alpha", "printer");
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->printedTotal, expected.size());
    EXPECT_TRUE(counts->printed.empty());

    // The back channel has nothing: the read waits until it is cancelled.
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{2, 1, 64}));
    NothingBefore(*host, 2);
    ASSERT_TRUE(Send(*host, protocol::UrbCancel{2, 0x81}));
    EXPECT_EQ(NextCompletion(*host), H(Header(2, 0x91, -2, 0)));
}

TEST_F(SimUsbPrinter, AnswersItsClassRequests) {
    auto host = Holder(2);
    // GET_DEVICE_ID: a big-endian length that counts itself, then the ID made of its strings.
    const std::string id = "MFG:Simulated Printers;MDL:Line Printer 1;CMD:PCL,PJL;CLS:PRINTER;";
    std::vector<std::uint8_t> answer = {0x00, static_cast<std::uint8_t>(id.size() + 2)};
    answer.insert(answer.end(), id.begin(), id.end());
    EXPECT_EQ(ControlIn(*host, 2, "a1 00 00 00 00 00 ff 03", 1023),
              H(Header(2, 0x90, 0, static_cast<std::uint32_t>(answer.size())) + test_support::Hex(answer)));
    EXPECT_EQ(ControlIn(*host, 2, "a1 00 00 00 00 00 02 00", 2), H(Header(2, 0x90, 0, 2) + "00 44"))
        << "the length first, as a driver asks for it";
    EXPECT_EQ(ControlIn(*host, 2, "a1 01 00 00 00 00 01 00", 1), H(Header(2, 0x90, 0, 1) + "18"))
        << "selected, not in error, paper present";
    EXPECT_EQ(ControlOut(*host, 2, "21 02 00 00 00 00 00 00"), H(Header(2, 0x20, 0, 0))) << "soft reset";
    EXPECT_EQ(ControlIn(*host, 2, "a1 07 00 00 00 00 01 00", 1), H(Header(2, 0x90, -304, 0)));

    auto other = Holder(5, "mac-b");
    EXPECT_EQ(
        ControlIn(*other, 5, "a1 00 00 00 00 00 ff 03", 1023),
        H(Header(5, 0x90, 0, 30) + "00 1e" +
          test_support::Hex(test_support::FromHex("4d 46 47 3a 41 63 6d 65 3b 4d 44 4c 3a 4c 31 3b 43 4c "
                                                  "53 3a 50 52 49 4e 54 45 52 3b"))));
}

}  // namespace
