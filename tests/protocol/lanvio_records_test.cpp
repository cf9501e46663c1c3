// The bus driver's records decode only within the bytes the driver returned, and what the driver writes
// decodes back to what it meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/bus.h"
#include "protocol/lanvio_records.h"
#include "test_support/hex.h"

namespace {

using namespace protocol;

// The list head is the value 1 in four little-endian bytes, then a count with only its low byte
// set; the cases expect a count byte of 0x80 to read as -128, so counts from 0x80 up test negative
// values. Records follow back to back.
std::vector<std::uint8_t> BusListBytes(int count, const std::vector<std::vector<std::uint8_t>>& records) {
    std::vector<std::uint8_t> out{1, 0, 0, 0, static_cast<std::uint8_t>(count), 0, 0, 0};
    for (const auto& r : records) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// A 12-byte record head: an address ending in last, a location byte, three zero bytes and the name
// length in four little-endian bytes, then the name; the length need not match the name, which is
// how the cases build bad records.
std::vector<std::uint8_t> ServerRecord(std::uint8_t last, std::uint8_t location, std::uint32_t nameLength,
                                       const std::string& name) {
    std::vector<std::uint8_t> r{10, 77, 0, last, location, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        r.push_back(static_cast<std::uint8_t>(nameLength >> (8 * i)));
    }
    r.insert(r.end(), name.begin(), name.end());
    return r;
}

TEST(BusListReply, RoundTripKeepsAddressesNamesAndLocations) {
    const std::vector<BusListEntry> entries{{{10, 77, 0, 10}, 1, "SIM-ALPHA"},
                                            {{10, 78, 0, 10}, 2, "SIM-GAMMA"}};
    // Only the bytes the encoder reports as used are decoded, so nothing past them in the
    // fixed-size buffer can feed the result.
    std::vector<std::uint8_t> buffer(kBusListBufferSize);
    const auto used = EncodeBusListReply(entries, buffer);
    const auto d = DecodeBusListReply(std::span(buffer).first(used));
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.entries, entries);
}

TEST(BusListReply, CountsAndLengthsAreReadWithinTheReturnedBytes) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int count;
        std::vector<std::string> names;
    };
    // Each case expects the count as read and only the names that fit: a negative count yields no
    // entries, a count of 3 over one record yields that one, a length of 9 over two bytes or a
    // length byte of 0xFF yields none, a name stops at its NUL, and a name with no NUL keeps all
    // five counted bytes.
    const std::vector<Case> cases{
        {"negative count", BusListBytes(0x80, {ServerRecord(10, 1, 1, "A")}), -128, {}},
        {"count beyond the records", BusListBytes(3, {ServerRecord(10, 1, 1, "A")}), 3, {"A"}},
        {"name running past the end", BusListBytes(1, {ServerRecord(10, 1, 9, "AB")}), 1, {}},
        {"negative name length", BusListBytes(1, {ServerRecord(10, 1, 0xFF, "AB")}), 1, {}},
        {"NUL inside the name",
         BusListBytes(1, {ServerRecord(10, 1, 5, std::string("ABCD\0", 5))}),
         1,
         {"ABCD"}},
        {"no NUL: all five", BusListBytes(1, {ServerRecord(10, 1, 5, "ABCDE")}), 1, {"ABCDE"}},
        {"record header cut", BusListBytes(1, {{10, 77, 0}}), 1, {}},
    };
    for (const auto& c : cases) {
        const auto d = DecodeBusListReply(c.bytes);
        EXPECT_EQ(d.count, c.count) << c.what;
        std::vector<std::string> names;
        for (const auto& e : d.entries) {
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(BusListReply, MoreThanSixtyFourRecordsYieldSixtyFour) {
    std::vector<std::vector<std::uint8_t>> records;
    for (int i = 0; i < 70; ++i) {
        records.push_back(ServerRecord(static_cast<std::uint8_t>(i), 1, 1, "S"));
    }
    // Seventy well-formed records decode to 64 entries.
    EXPECT_EQ(DecodeBusListReply(BusListBytes(70, records)).entries.size(), 64u);
}

// Seven fixed bytes laid out like an entry's first five fields (a byte, two 2-byte little-endian
// ids, two bytes), then five 4-byte text lengths, the texts and a pair count byte; lengths {3, 0,
// 0, 0, 0} with "HID" fill only the first text.
std::vector<std::uint8_t> DeviceRecord(const std::vector<std::uint32_t>& lengths, const std::string& texts,
                                       std::uint8_t pairs = 0) {
    std::vector<std::uint8_t> r{3, 0x11, 0x7a, 0x01, 0x00, 2, 1};
    for (auto n : lengths) {
        for (int i = 0; i < 4; ++i) {
            r.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        }
    }
    r.insert(r.end(), texts.begin(), texts.end());
    r.push_back(pairs);
    return r;
}

// A record with one pair whose header gives lengths `a` and `b`, followed by `bytes`.
std::vector<std::uint8_t> WithPair(std::uint8_t a, std::uint8_t b, const std::string& bytes) {
    // The pair head carries two 4-byte lengths whose sum must fit the bytes after it: 3 + 2 fits
    // five bytes, 3 + 3 does not.
    auto r = DeviceRecord({3, 0, 0, 0, 0}, "HID", 1);
    r.insert(r.end(), {a, 0, 0, 0, b, 0, 0, 0});
    r.insert(r.end(), bytes.begin(), bytes.end());
    return r;
}

// Same 8-byte head as a bus list, followed by one device record.
std::vector<std::uint8_t> DeviceListBytes(int count, const std::vector<std::uint8_t>& record) {
    std::vector<std::uint8_t> out{1, 0, 0, 0, static_cast<std::uint8_t>(count), 0, 0, 0};
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

TEST(DeviceListReply, RoundTripKeepsEveryField) {
    const std::vector<DeviceListEntry> entries{
        {1, 0x7a11, 0x0001, 2, 1, "PRINTER", "HOST-A", "Simulated Printers", "Line Printer 1", "P-0001"},
        {4, 0x7a11, 0x0004, 0, 0, "MASS STORAGE", "", "Maker", "Disk", ""},
    };
    std::vector<std::uint8_t> buffer(kDeviceListBufferSize);
    const auto used = EncodeDeviceListReply(entries, buffer);
    const auto d = DecodeDeviceListReply(std::span(buffer).first(used));
    // A well-formed reply decoded from exactly the used bytes is reported both filled and
    // complete.
    EXPECT_TRUE(d.filled);
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.entries, entries);
}

TEST(DeviceListReply, BadCountsAndLengthsAreRefused) {
    const auto good = DeviceRecord({3, 0, 0, 0, 0}, "HID");
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t entries;
        bool complete;
    };
    // complete turns false when a record the count promises cannot be decoded; a negative count
    // yields no entries yet stays complete, and a record whose text lengths, pair count or pair
    // lengths read as negative or reach past the end yields nothing.
    const std::vector<Case> cases{
        {"whole record", DeviceListBytes(1, good), 1, true},
        {"negative count", DeviceListBytes(0xFF, good), 0, true},
        {"count beyond the records", DeviceListBytes(2, good), 1, false},
        {"negative text length", DeviceListBytes(1, DeviceRecord({0x80, 0, 0, 0, 0}, "")), 0, false},
        {"text past the end", DeviceListBytes(1, DeviceRecord({60, 0, 0, 0, 0}, "HID")), 0, false},
        {"negative pair count", DeviceListBytes(1, DeviceRecord({3, 0, 0, 0, 0}, "HID", 0x90)), 0, false},
        {"pairs past the end", DeviceListBytes(1, DeviceRecord({3, 0, 0, 0, 0}, "HID", 1)), 0, false},
        {"a whole pair", DeviceListBytes(1, WithPair(3, 2, "abcde")), 1, true},
        {"pair lengths past the end", DeviceListBytes(1, WithPair(3, 3, "abcde")), 0, false},
    };
    for (const auto& c : cases) {
        const auto d = DecodeDeviceListReply(c.bytes);
        EXPECT_EQ(d.entries.size(), c.entries) << c.what;
        EXPECT_EQ(d.complete, c.complete) << c.what;
    }
}

TEST(DriverEvents, EachKindCarriesItsFieldsWhereTheReaderLooks) {
    DriverEvent request;
    request.kind = OP_UBUS_REQUEST_TO_USE_DEVICE;
    request.command = REQUEST_REQUEST_EXT;
    request.devNo = 3;
    request.serverIpv4 = {10, 77, 0, 10};
    request.otherIpv4 = {10, 77, 0, 1};
    request.otherHostName = "ASKER";
    // The request event holds the kind and command bytes, the device number, the server and other
    // addresses, a 4-byte length of 6 for the five-letter name, and the name from offset 15.
    const auto bytes = EncodeDriverEvent(request);
    EXPECT_EQ(test_support::Hex(std::span(bytes).first(16)),
              "04 04 03 0a 4d 00 0a 0a 4d 00 01 06 00 00 00 41");
    EXPECT_EQ(DecodeDriverEvent(bytes), request);

    DriverEvent lost;
    lost.kind = OP_UBUS_ERROR_CODE_EVENT;
    lost.subCode = kErrorConnectionLost;
    lost.serverIpv4 = {10, 78, 0, 10};
    const auto lostBytes = EncodeDriverEvent(lost);
    // The error event has its kind byte, the sub-code in four little-endian bytes and the server
    // address at offset 5.
    EXPECT_EQ(test_support::Hex(std::span(lostBytes).first(9)), "06 01 00 00 00 0a 4e 00 0a");

    DriverEvent devices;
    devices.kind = UPDATE_DEVICE_LIST;
    devices.serverIpv4 = {10, 77, 0, 11};
    const auto deviceBytes = EncodeDriverEvent(devices);
    // A device-list update carries the server address at offset 9.
    EXPECT_EQ(test_support::Hex(std::span(deviceBytes).subspan(9, 4)), "0a 4d 00 0b");

    auto cut = bytes;
    cut.resize(17);  // the name's length says 6
    // Seventeen bytes hold only two name bytes while the six counted bytes would run through
    // offset 20, so the event is refused.
    EXPECT_FALSE(DecodeDriverEvent(cut).has_value());
}

TEST(SmallBuffers, LockRequestAndHandOverLayouts) {
    // The lock buffer is one byte, 1200 as b0 04 00 00, then one byte; a request buffer is the
    // device byte, the command byte and four address bytes, zero when no address is given.
    EXPECT_EQ(test_support::Hex(EncodeLockBuffer({5, 1200, 1})), "05 b0 04 00 00 01");
    EXPECT_EQ(test_support::Hex(EncodeRequestBuffer({3, REQUEST_REQUEST, {}})), "03 01 00 00 00 00");
    EXPECT_EQ(test_support::Hex(EncodeRequestBuffer({3, REQUEST_REJECT, {10, 77, 0, 1}})),
              "03 02 0a 4d 00 01");
    std::array<std::uint8_t, 16> out{};
    const std::array<std::uint8_t, 3> datagram{'Q', 'B', 'O'};
    // The packet is four address bytes, the datagram's length in four little-endian bytes, then
    // the datagram: 4 + 4 + 3 = 11.
    ASSERT_EQ(EncodeUdpPacket({10, 77, 0, 10}, datagram, out), 11u);
    EXPECT_EQ(test_support::Hex(std::span(out).first(11)), "0a 4d 00 0a 03 00 00 00 51 42 4f");
    out[4] = 9;  // a length beyond the bytes given
    // A length of 9 over the three datagram bytes present must be refused.
    EXPECT_FALSE(DecodeUdpPacket(std::span(out).first(11)).has_value());
}

}  // namespace
