// The user client's selectors and their records byte for byte: the version, the bus list (also when it
// fills its buffer), the device list (and the record that no longer fits), events and audio data, the host
// name; every selector refusing a call of another shape.

#include <arpa/inet.h>

#include "kudsquillon/controller.h"
#include "kudsquillon/ui_events.h"
#include "runtime/trace.h"
#include "user_client_fixture.h"

namespace driver_test {
namespace {

using protocol::IoLanvioCmd;
using test_support::FromHex;
using test_support::Hex;

// Uses the shared fixture unchanged; each test creates the buses, devices or events it needs and
// then reads them back through one selector.
class UserClientRecordsTest : public UserClientTest {};

TEST_F(UserClientRecordsTest, TheVersionIsOnePointSixtyThree) {
    // GetVersion takes no scalar and writes two little-endian 32-bit words, 1 and 0x3F, which is
    // 63.
    const CallResult r = Call(protocol::IoLanvioCmdGetVersion);
    EXPECT_EQ(r.code, kIOReturnSuccess);
    EXPECT_EQ(Hex(r.out), Hex(FromHex("01 00 00 00 3F 00 00 00")));
}

// Pairs a selector number with the exact count of scalar inputs its table entry takes; the loop
// below builds every wrong shape from that count.
struct ShapeCase {
    std::uint32_t selector;
    std::uint32_t scalars;  // what the selector takes
};

// Each selector with one scalar too many, one too few (when it takes any), a structure output one byte short
// and a scalar output it does not have: all refused before anything runs.
TEST_F(UserClientRecordsTest, EverySelectorRefusesAnotherShape) {
    // Selectors 0 to 15 in order: structIn and structOut below are indexed by the selector itself,
    // so both arrays must stay 16 long and in the same order.
    const ShapeCase cases[] = {{0, 0}, {1, 0}, {2, 1},  {3, 1},  {4, 2},  {5, 2},  {6, 4},  {7, 4},
                               {8, 4}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 3}, {14, 1}, {15, 1}};
    // Only selector 9 takes a structure input, and it must be 2048 bytes.
    const std::uint32_t structIn[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2048, 0, 0, 0, 0, 0, 0};
    // Selectors 0, 1, 3, 9, 10 and 12 write a 2048-byte structure; the rest write none.
    const std::uint32_t structOut[16] = {2048, 2048, 0, 2048, 0, 0, 0, 0, 0, 2048, 2048, 0, 2048, 0, 0, 0};
    for (const ShapeCase& c : cases) {
        const std::vector<std::uint8_t> in(structIn[c.selector]);
        // One scalar more than the entry takes; for example, selector 6 takes 4, so it is called
        // with 5.
        std::vector<std::uint64_t> more(c.scalars + 1, 0x7F000001);
        EXPECT_EQ(CallShaped(c.selector, more, in, 0, structOut[c.selector]).code, kIOReturnBadArgument)
            << "selector " << c.selector << " with a scalar too many";
        if (c.scalars > 0) {
            // Reuses the same vector, cut to one below the count; selectors taking no scalar skip
            // this, since c.scalars - 1 would wrap around as an unsigned value.
            more.resize(c.scalars - 1);
            EXPECT_EQ(CallShaped(c.selector, more, in, 0, structOut[c.selector]).code, kIOReturnBadArgument)
                << "selector " << c.selector << " with a scalar too few";
        }
        const std::vector<std::uint64_t> exact(c.scalars, 0x7F000001);
        // The structure output size is wrong in both directions: a selector with none is offered 8
        // bytes, and one with 2048 is offered 2047, one byte short.
        EXPECT_EQ(CallShaped(c.selector, exact, in, 0, structOut[c.selector] == 0 ? 8 : 2047).code,
                  kIOReturnBadArgument)
            << "selector " << c.selector << " with another output size";
        // Asks for one scalar output, which no entry in this table has.
        EXPECT_EQ(CallShaped(c.selector, exact, in, 1, structOut[c.selector]).code, kIOReturnBadArgument)
            << "selector " << c.selector << " with a scalar output";
    }
    // 16 is one past the last selector and 0xFFFFFFFF the largest value; both lie outside the
    // table and are refused.
    EXPECT_EQ(Call(16).code, kIOReturnBadArgument);
    EXPECT_EQ(CallShaped(0xFFFFFFFF, {}, {}, 0, 0).code, kIOReturnBadArgument);
    // Selector 9 takes exactly 2048 bytes.
    EXPECT_EQ(CallShaped(9, {}, Bytes("mac-mini"), 0, 2048).code, kIOReturnBadArgument);
}

TEST_F(UserClientRecordsTest, TheBusListHoldsEveryBusNewestFirst) {
    BusDetails added;
    added.model = "name";
    added.firmware = "1.0";
    added.location = kBusAddedByAddress;
    // This bus is added by address and created first, so it is listed last.
    const kudsquillon::Ref<TcpBus> first = newBus(Ipv4("127.0.1.5"), htons(20005), "Server",
                                                  {0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, nullptr, 1, 0, added);
    BusDetails announced;
    announced.model = "SIM-USB2";
    announced.firmware = "3.2.1";
    const kudsquillon::Ref<TcpBus> second =
        newBus(Ipv4("10.77.0.10"), htons(20005), "SIM-ALPHA-WITH-A-LONG-NAME",
               {0x02, 0x5A, 0x00, 0x77, 0x00, 0x10}, nullptr, 0, 1, announced);
    const CallResult r = Call(protocol::IoLanvioCmdGetBusList);
    ASSERT_EQ(r.code, kIOReturnSuccess);
    // Each record is 110 bytes: a 4-byte address in network order, two 4-byte words, the name
    // padded to 64, the model to 20, the six-byte MAC and the firmware padded to 8. The count 2
    // leads, and the bus created later comes first.
    const std::vector<std::uint8_t> expected =
        Cat(Cat(FromHex("02 00 00 00"), Cat(Cat(Cat(FromHex("0A 4D 00 0A 02 00 00 00 00 00 00 00"),
                                                    Padded("SIM-ALPHA-WITH-A-LONG-NAME", 64)),
                                                Cat(Padded("SIM-USB2", 20), FromHex("02 5A 00 77 00 10"))),
                                            Padded("3.2.1", 8))),
            Cat(Cat(Cat(FromHex("7F 00 01 05 03 00 00 00 01 00 00 00"), Padded("Server", 64)),
                    Cat(Padded("name", 20), FromHex("11 11 11 11 11 11"))),
                Padded("1.0", 8)));
    EXPECT_EQ(Hex(r.out), Hex(expected));
}

TEST_F(UserClientRecordsTest, EighteenBusesFillTheListAndANineteenthIsLeftOut) {
    std::vector<kudsquillon::Ref<TcpBus>> buses;
    BusDetails details;
    details.location = kBusAddedByAddress;
    // At 110 bytes a record, 18 buses give 4 + 18 × 110 = 1984 bytes; a nineteenth would need
    // 2094, which is past the 2048-byte output.
    for (int i = 1; i <= 18; ++i) {
        buses.push_back(newBus(Ipv4(("127.0.2." + std::to_string(i)).c_str()), htons(20005), "Server", {},
                               nullptr, 1, 0, details));
    }
    {
        runtime::TraceCapture trace;
        const CallResult r = Call(protocol::IoLanvioCmdGetBusList);
        EXPECT_EQ(r.out.size(), 1984u);
        EXPECT_EQ(protocol::DecodeBusListInformation(r.out).size(), 18u);
        // The warning is traced even though all 18 fit: the 64 bytes left after them cannot hold
        // another record.
        EXPECT_TRUE(trace.Contains("!!Warning: GetBusList buffer too small!!"));
    }
    // A nineteenth bus, the newest, shows which bus a full list drops.
    buses.push_back(newBus(Ipv4("127.0.2.19"), htons(20005), "Server", {}, nullptr, 1, 0, details));
    const CallResult r = Call(protocol::IoLanvioCmdGetBusList);
    EXPECT_EQ(r.out.size(), 1984u);
    const std::vector<protocol::IoBusRecord> listed = protocol::DecodeBusListInformation(r.out);
    ASSERT_EQ(listed.size(), 18u);
    EXPECT_EQ(listed.front().ipv4, Ipv4("127.0.2.19"));  // the newest first; the oldest is the one left out
    EXPECT_EQ(listed.back().ipv4, Ipv4("127.0.2.2"));
}

TEST_F(UserClientRecordsTest, ADeviceRecordIsPackedWithItsSixStrings) {
    // Device 5 arrives without a claimer; its extra word 0xDEADBEEF reappears below as EF BE AD
    // DE.
    Connect(4, AttachMessage(5, "", "Maker", "Widget", "SN1", 0xDEADBEEF));
    // The Ref converts to true only once device 5 exists on the bus.
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus_->getAndIncRefUsbDeviceByNo(5)); }));
    // Claimed by "otherpc" with lock type 2 and three locks; then the current master "abc".
    ASSERT_TRUE(server_->Send(
        Cat(Cat(FromHex("09 05 07 00 00 00 02 03"), Bytes("otherpc")),
            Cat(Cat(FromHex("17 05 03 00 00 00"), std::vector<std::uint8_t>(16, 0)), Bytes("abc")))));
    // masterId length 3 is "abc", so both messages have been handled before the list is read.
    ASSERT_TRUE(WaitUntil([&] { return bus_->getAndIncRefUsbDeviceByNo(5)->state().masterId.length == 3; }));
    // The device type text comes from the driver, so its length with NUL is patched into the first
    // length word instead of being written in the hex.
    const char* type = bus_->getAndIncRefUsbDeviceByNo(5)->deviceType;
    const std::string typeBytes = protocol::WithNul(type);
    std::vector<std::uint8_t> lengths =
        FromHex("00 00 00 00 08 00 00 00 06 00 00 00 07 00 00 00 04 00 00 00 03 00 00 00");
    lengths[0] = static_cast<std::uint8_t>(typeBytes.size());
    const std::vector<std::uint8_t> record = Cat(
        Cat(Cat(FromHex("05 34 12 78 56 02 03 EF BE AD DE"), lengths), Bytes(typeBytes)),
        Cat(Cat(Bytes(std::string("otherpc") + '\0'), Bytes(std::string("Maker") + '\0')),
            Cat(Cat(Bytes(std::string("Widget") + '\0'), Bytes(std::string("SN1") + '\0')), Bytes("abc"))));
    const CallResult r = Call(protocol::IoLanvioCmdGetDeviceList, {ip()});
    ASSERT_EQ(r.code, kIOReturnSuccess);
    EXPECT_EQ(Hex(r.out), Hex(Cat(FromHex("01 00 00 00"), record)));
    // An address with no bus is refused outright instead of being answered with an empty list.
    EXPECT_EQ(Call(protocol::IoLanvioCmdGetDeviceList, {Ipv4("127.0.9.9")}).code, kIOReturnBadArgument);
}

TEST_F(UserClientRecordsTest, ARecordThatWouldPass2048BytesIsNeitherWrittenNorCounted) {
    // Four 63-character texts make every record the same size and large enough that seven exceed
    // 2048 bytes.
    const std::string long63(63, 'x');
    std::vector<std::uint8_t> greeting;
    for (std::uint8_t devNO = 0; devNO < 7; ++devNO) {
        greeting = Cat(greeting, AttachMessage(devNO, long63, long63, long63, long63));
    }
    Connect(4, greeting);
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus_->getAndIncRefUsbDeviceByNo(6)); }));
    const CallResult r = Call(protocol::IoLanvioCmdGetDeviceList, {ip()});
    ASSERT_EQ(r.code, kIOReturnSuccess);
    const std::vector<protocol::IoDeviceRecord> listed = protocol::DecodeDeviceListInformation(r.out);
    ASSERT_FALSE(listed.empty());
    const std::size_t each = listed.front().size();
    ASSERT_GT(7 * each + 4, 2048u) << "the test wants more devices than fit";
    // Only whole records within 2048 bytes are written; for example, at 300 bytes each, (2048 - 4)
    // / 300 = 6 fit, and the seventh is neither written nor counted in the leading word.
    EXPECT_EQ(listed.size(), (2048 - 4) / each);
    EXPECT_EQ(r.out.size(), 4 + listed.size() * each);
    EXPECT_EQ(r.out[0], listed.size());
    // Records follow device number from 0, so the last one listed is number size - 1.
    EXPECT_EQ(listed.back().devNO, listed.size() - 1);
}

TEST_F(UserClientRecordsTest, EventsAreReadAsTheirOpAndPayload) {
    // Queued first, it is read first, as op 1 followed by the address.
    addDeviceListEvent(Ipv4("10.77.0.10"));
    protocol::IoRequestToUseInformation info;
    info.command = 1;
    info.devNO = 5;
    info.serverIpv4 = Ipv4("10.77.0.10");
    info.requesterIpv4 = Ipv4("10.77.0.20");
    // The length 6 counts the NUL after "mac-b".
    info.nameLength = 6;
    std::copy_n("mac-b", 6, info.name.begin());
    addEventToUiEventList(LANVIO_EVENT_REQUEST_TO_USE, protocol::EncodeRequestToUseInformation(info));
    addEventToUiEventList(LANVIO_EVENT_IP_CHANGE);

    EXPECT_EQ(Hex(Call(protocol::IoLanvioCmdGetEvent).out), Hex(FromHex("01 00 00 00 0A 4D 00 0A")));
    const CallResult request = Call(protocol::IoLanvioCmdGetEvent);
    EXPECT_EQ(Hex(request.out),
              Hex(Cat(Cat(FromHex("03 00 00 00 01 00 00 00 05 00 00 00 0A 4D 00 0A 0A 4D 00 14 06 00 00 00"),
                          Padded("mac-b", 64)),
                      std::vector<std::uint8_t>(32, 0))));
    // Dropping the 4-byte op leaves exactly the payload, which decodes back to the name.
    const auto decoded = protocol::DecodeRequestToUseInformation(std::span(request.out).subspan(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->nameText(), "mac-b");
    // The IP change event has no payload, so only its op 4 is written.
    EXPECT_EQ(Hex(Call(protocol::IoLanvioCmdGetEvent).out), Hex(FromHex("04 00 00 00")));
}

TEST_F(UserClientRecordsTest, AudioDataIsReadAsItsRecord) {
    std::vector<std::uint8_t> pcm(2000);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<std::uint8_t>(i);
    }
    addEventToUiAudioDataList(LANVIO_EVENT_AUDIO_DATA,
                              protocol::EncodeAudioDataPayload(Ipv4("10.77.0.10"), 48000, pcm));
    const CallResult r = Call(protocol::IoLanvioCmdGetAudioData);
    ASSERT_EQ(r.code, kIOReturnSuccess);
    // After the 20-byte header only 1984 of the 2000 PCM bytes come back; the comparison below
    // checks them against the start of pcm.
    ASSERT_EQ(r.out.size(), 20u + 1984u);
    EXPECT_EQ(Hex(std::span(r.out).first(20)),
              Hex(FromHex("05 00 00 00 0A 4D 00 0A 80 BB 00 00 10 00 00 00 02 00 00 00")));
    EXPECT_TRUE(std::equal(r.out.begin() + 20, r.out.end(), pcm.begin()));
}

TEST_F(UserClientRecordsTest, AHostNameIsCutAtItsFirstDotAndAnnouncedToServers) {
    // Selector 9 insists on the full 2048 bytes, so the name is padded with zeros.
    std::vector<std::uint8_t> name = Padded("mac-mini.local", 2048);
    const CallResult r = Call(protocol::IoLanvioCmdSetHostname, {}, name);
    EXPECT_EQ(r.code, kIOReturnSuccess);
    // SetHostname writes nothing back.
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(currentHostname(), "mac-mini");
    // A connection made after the call announces the cut name to the server.
    Connect(0, {});
    EXPECT_EQ(server_->HostName(), "mac-mini");
    // A name without its NUL within the bytes keeps 63 characters.
    name.assign(2048, 'n');
    Call(protocol::IoLanvioCmdSetHostname, {}, name);
    EXPECT_EQ(currentHostname(), std::string(63, 'n'));
}

}  // namespace
}  // namespace driver_test
