// Which adapters NetInit records, on both enumeration roads, from fixture adapter lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/host_info.h"
#include "link/network.h"
#include "link_state.h"
#include "runtime/trace.h"
#include "win/test_hooks.h"

namespace {

using link_test::LinkStateTest;
using win::testing::FixtureAdapter;
using win::testing::ScopedAdapters;
using win::testing::ScopedVersionAnswer;
using win::testing::VersionAnswer;

// The description is the name plus " adapter"; this is the text the trace shows, such as "eth0
// adapter".
FixtureAdapter Adapter(const std::string& name, win::UINT type, std::vector<win::BYTE> mac,
                       std::vector<std::string> addresses) {
    FixtureAdapter a;
    a.name = name;
    a.description = name + " adapter";
    a.type = type;
    a.address = std::move(mac);
    a.addresses = std::move(addresses);
    return a;
}

// A distinct MAC and address per index.
FixtureAdapter Numbered(int n, win::UINT type = win::MIB_IF_TYPE_ETHERNET) {
    return Adapter("eth" + std::to_string(n), type, {0x02, 0, 0, 0, 0, static_cast<win::BYTE>(n + 1)},
                   {"192.0.2." + std::to_string(n + 1)});
}

// Reads the address text of the first macn recorded entries, in the order they were recorded.
std::vector<std::string> RecordedAddresses() {
    std::vector<std::string> out;
    for (int i = 0; i < AdapterTable.macn; ++i) {
        out.emplace_back(AdapterTable.ipText[static_cast<std::size_t>(i)].data());
    }
    return out;
}

using EnumerationTest = LinkStateTest;

// One adapter per type in a single list. Only Ethernet, IEEE 802.11 and tunnel adapters are
// recorded; the expected addresses keep list order.
TEST_F(EnumerationTest, OnlyEthernetAndUnknownTypesAreRecorded) {
    const struct {
        win::UINT type;
        bool recorded;
    } cases[] = {
        {win::MIB_IF_TYPE_ETHERNET, true},   {win::IF_TYPE_IEEE80211, true},
        {win::IF_TYPE_TUNNEL, true},         {win::MIB_IF_TYPE_OTHER, false},
        {win::MIB_IF_TYPE_TOKENRING, false}, {win::MIB_IF_TYPE_FDDI, false},
        {win::MIB_IF_TYPE_PPP, false},       {win::MIB_IF_TYPE_LOOPBACK, false},
        {win::MIB_IF_TYPE_SLIP, false},
    };
    std::vector<FixtureAdapter> adapters;
    std::vector<std::string> expected;
    int n = 0;
    for (const auto& c : cases) {
        adapters.push_back(Numbered(n, c.type));
        if (c.recorded) {
            expected.push_back(adapters.back().addresses[0]);
        }
        ++n;
    }
    const ScopedAdapters fixture(adapters);
    NetInit();
    EXPECT_EQ(RecordedAddresses(), expected);
}

TEST_F(EnumerationTest, AddressRules) {
    const ScopedAdapters fixture({
        Adapter("unplugged", 6, {2, 0, 0, 0, 0, 1}, {"0.0.0.0"}),
        Adapter("no address at all", 6, {2, 0, 0, 0, 0, 2}, {}),
        Adapter("zero mac", 6, {0, 0, 0, 0, 0, 0}, {"192.0.2.3"}),
        Adapter("zero first six, long address", 6, {0, 0, 0, 0, 0, 0, 7, 8}, {"192.0.2.4"}),
        Adapter("only the sixth byte", 6, {0, 0, 0, 0, 0, 5}, {"192.0.2.5"}),
        Adapter("three-byte address", 6, {2, 0, 0}, {"192.0.2.6"}),
        Adapter("several addresses", 6, {2, 0, 0, 0, 0, 7}, {"192.0.2.7", "198.51.100.7", "203.0.113.7"}),
    });
    NetInit();
    ASSERT_EQ(RecordedAddresses(), (std::vector<std::string>{"192.0.2.5", "192.0.2.6", "192.0.2.7"}));
    EXPECT_EQ(AdapterTable.mac[0], (std::array<std::uint8_t, 6>{0, 0, 0, 0, 0, 5}));
    // The three-byte address {2, 0, 0} is recorded padded to 2-0-0-0-0-0.
    EXPECT_EQ(AdapterTable.mac[1], (std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(AdapterTable.mac[2], (std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 7}));
}

TEST_F(EnumerationTest, SkippedAdaptersAreTraced) {
    const ScopedAdapters fixture({Numbered(0), Numbered(1, win::MIB_IF_TYPE_PPP)});
    const runtime::TraceCapture trace;
    // GetMacAddress returns how many adapters it recorded: eth0 is kept and the PPP adapter is
    // traced as not used.
    EXPECT_EQ(GetMacAddress(0), 1);
    EXPECT_TRUE(
        trace.Contains("GetMacAddressFor98() : eth0 adapter, Address : 02-00-00-00-00-01, IP Address : "
                       "192.0.2.1, Type : 6"));
    EXPECT_TRUE(trace.Contains("GetMacAddressFor98() : >>> NOT USE <<<"));
    EXPECT_TRUE(trace.Contains("GetMacAddress() : macn : 1"));
}

// An empty adapter list leaves nothing to open: OpenSocket fails, sk_max stays 0 and the network
// is not ready.
TEST_F(EnumerationTest, NoAdapterRecordsNothing) {
    const ScopedAdapters fixture({});
    const runtime::TraceCapture trace;
    NetInit();
    EXPECT_EQ(AdapterTable.macn, 0);
    EXPECT_TRUE(trace.Contains("GetMacAddressFor98() : Call to GetAdaptersInfo failed. : ERROR_NO_DATA"));
    EXPECT_FALSE(OpenSocket(false));
    EXPECT_EQ(sk_max, 0u);
    EXPECT_FALSE(bNetReady);
}

// The second NetInit enumerates again and replaces the first result, so macn goes from 2 to 1 with
// only eth5's address.
TEST_F(EnumerationTest, NetInitStartsTheLibraryOnceAndEnumeratesAgainEachTime) {
    {
        const ScopedAdapters fixture({Numbered(0), Numbered(1)});
        NetInit();
        EXPECT_TRUE(bWinsockStarted);
        EXPECT_EQ(AdapterTable.macn, 2);
    }
    const ScopedAdapters fewer({Numbered(5)});
    NetInit();
    EXPECT_EQ(RecordedAddresses(), (std::vector<std::string>{"192.0.2.6"}));
    EXPECT_EQ(WinVersionFlags, 0u) << "NetInit computes the flags for itself only";
}

// Slot 10 of the socket table, right after the adapter sockets, belongs to the configuration TCP socket: more
// adapters than 10 must not push into it.
TEST_F(EnumerationTest, TwelveAdaptersRecordTheFirstTenOnBothRoads) {
    // Both roads, the adapter list (version 6.1) and the interface table (version 4.0), stop at
    // ten adapters. The eleventh and twelfth are traced as skipped, and mac[9] ends in 10, from
    // adapter n = 9.
    std::vector<FixtureAdapter> twelve;
    std::vector<std::string> firstTen;
    for (int n = 0; n < 12; ++n) {
        twelve.push_back(Numbered(n));
        if (n < 10) {
            firstTen.push_back(twelve.back().addresses[0]);
        }
    }
    const ScopedAdapters fixture(twelve);
    for (const VersionAnswer version : {VersionAnswer::Of(6, 1), VersionAnswer::Of(4, 0)}) {
        SCOPED_TRACE(version.major);
        const ScopedVersionAnswer answer(version);
        const runtime::TraceCapture trace;
        NetInit();
        EXPECT_EQ(AdapterTable.macn, 10);
        EXPECT_EQ(RecordedAddresses(), firstTen);
        EXPECT_EQ(AdapterTable.mac[9], (std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 10}));
        EXPECT_TRUE(trace.Contains("(10 adapters already recorded)"));
    }
}

// On Windows 4.0 the adapters come from the interface table, which has no IPv4 address: the address is the
// one the adapter list gives for the same hardware address.
TEST_F(EnumerationTest, InterfaceTableRoadTakesTheAddressByMac) {
    // The loopback adapter has no hardware address and the unplugged one has no IPv4 address, so
    // both are skipped. The LAN adapter keeps its first address, 192.0.2.31.
    const ScopedVersionAnswer nt4(VersionAnswer::Of(4, 0));
    const ScopedAdapters fixture({
        Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {}, {"127.0.0.1"}),
        Adapter("dial-up", win::MIB_IF_TYPE_PPP, {2, 0, 0, 0, 0, 0x23}, {"192.0.2.23"}),
        Adapter("unplugged", win::MIB_IF_TYPE_ETHERNET, {2, 0, 0, 0, 0, 0x30}, {}),
        Adapter("lan", win::MIB_IF_TYPE_ETHERNET, {2, 0, 0, 0, 0, 0x31}, {"192.0.2.31", "198.51.100.31"}),
    });
    const runtime::TraceCapture trace;
    NetInit();
    // The type is not looked at on this road: the PPP interface has a hardware address and an IPv4 address.
    EXPECT_EQ(RecordedAddresses(), (std::vector<std::string>{"192.0.2.23", "192.0.2.31"}));
    EXPECT_EQ(AdapterTable.mac[1], (std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x31}));
    EXPECT_TRUE(trace.Contains("Type : MIB_IF_TYPE_ETHERNET, Status : MIB_IF_OPER_STATUS_OPERATIONAL"));
    EXPECT_TRUE(trace.Contains("GetMacAddressForNT() : >>> NOT USE <<< (no IPv4 address)"));
    EXPECT_TRUE(trace.Contains("GetMacAddress() : macn : 2"));
}

}  // namespace
