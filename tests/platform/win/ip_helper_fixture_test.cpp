// The adapter list and the interface table, read the two-call way, from a fixture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win/ip_helper.h"
#include "win/test_hooks.h"

namespace {

using win::testing::FixtureAdapter;

// The description is always the name plus " description", which later checks read back, e.g.
// "ppp0" becomes "ppp0 description".
FixtureAdapter Adapter(const std::string& name, win::UINT type, std::vector<win::BYTE> mac,
                       std::vector<std::string> addresses) {
    FixtureAdapter a;
    a.name = name;
    a.description = name + " description";
    a.type = type;
    a.address = std::move(mac);
    a.addresses = std::move(addresses);
    return a;
}

std::vector<std::string> AddressList(const win::IP_ADAPTER_INFO& a) {
    std::vector<std::string> out;
    for (const win::IP_ADDR_STRING* s = &a.IpAddressList; s != nullptr; s = s->Next) {
        out.emplace_back(s->IpAddress.String.data());
    }
    return out;
}

TEST(GetAdaptersInfo, ATooSmallBufferGetsTheSizeItNeeds) {
    const win::testing::ScopedAdapters fixture({
        Adapter("eth0", win::MIB_IF_TYPE_ETHERNET, {2, 0, 0, 0, 0, 1}, {"192.0.2.1"}),
        Adapter("wlan0", win::IF_TYPE_IEEE80211, {2, 0, 0, 0, 0, 2}, {"198.51.100.2"}),
    });
    static_assert(sizeof(win::IP_ADAPTER_INFO) <= 640, "the usual first try holds one adapter");
    // The vector below holds as many whole entries as fit in 640 bytes, at least one by the
    // static_assert.
    win::ULONG size = 640;
    std::vector<win::IP_ADAPTER_INFO> buffer(size / sizeof(win::IP_ADAPTER_INFO));
    // Two adapters do not fit, so the call fails and rewrites size to exactly the bytes two
    // entries need.
    ASSERT_EQ(win::GetAdaptersInfo(buffer.data(), &size), win::ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 2 * sizeof(win::IP_ADAPTER_INFO));

    // The buffer is resized to the reported size; the second call with that buffer succeeds.
    buffer.resize(size / sizeof(win::IP_ADAPTER_INFO));
    ASSERT_EQ(win::GetAdaptersInfo(buffer.data(), &size), win::NO_ERROR);
    const win::IP_ADAPTER_INFO& first = buffer[0];
    EXPECT_STREQ(first.AdapterName.data(), "eth0");
    EXPECT_STREQ(first.Description.data(), "eth0 description");
    EXPECT_EQ(first.Type, win::MIB_IF_TYPE_ETHERNET);
    EXPECT_EQ(first.AddressLength, 6u);
    EXPECT_EQ(first.Address[5], 1);
    // Next links point into the caller's own buffer, each entry to the following one in fixture
    // order, and the last one is null.
    ASSERT_EQ(first.Next, &buffer[1]);
    EXPECT_EQ(buffer[1].Type, win::IF_TYPE_IEEE80211);
    EXPECT_EQ(buffer[1].Next, nullptr);
    EXPECT_EQ(AddressList(buffer[1]), std::vector<std::string>{"198.51.100.2"});
}

// One adapter fits the usual first buffer, so the call succeeds without a size round trip.
TEST(GetAdaptersInfo, OneAdapterFitsTheFirstTry) {
    const win::testing::ScopedAdapters fixture({Adapter("eth0", 6, {2, 0, 0, 0, 0, 1}, {"192.0.2.1"})});
    win::ULONG size = 640;
    std::vector<win::IP_ADAPTER_INFO> buffer(size / sizeof(win::IP_ADAPTER_INFO));
    EXPECT_EQ(win::GetAdaptersInfo(buffer.data(), &size), win::NO_ERROR);
    EXPECT_EQ(buffer[0].Next, nullptr);
}

TEST(GetAdaptersInfo, AddressListsInOrderWithZeroForNone) {
    const win::testing::ScopedAdapters fixture({
        Adapter("none", 6, {2, 0, 0, 0, 0, 1}, {}),
        Adapter("three", 6, {2, 0, 0, 0, 0, 2}, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}),
        Adapter("six", 6, {2, 0, 0, 0, 0, 3}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}),
    });
    // A null buffer with size 0 is the size-only probe: it fails with ERROR_BUFFER_OVERFLOW and
    // fills in size.
    win::ULONG size = 0;
    ASSERT_EQ(win::GetAdaptersInfo(nullptr, &size), win::ERROR_BUFFER_OVERFLOW);
    std::vector<win::IP_ADAPTER_INFO> buffer(size / sizeof(win::IP_ADAPTER_INFO));
    ASSERT_EQ(win::GetAdaptersInfo(buffer.data(), &size), win::NO_ERROR);
    EXPECT_EQ(AddressList(buffer[0]), std::vector<std::string>{"0.0.0.0"});
    EXPECT_EQ(AddressList(buffer[1]), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    // An adapter with more addresses than kAdapterAddressSlots returns only that many, in the
    // order the fixture gave them.
    EXPECT_EQ(AddressList(buffer[2]).size(), win::kAdapterAddressSlots) << "the entry has room for four";
}

TEST(GetAdaptersInfo, NoAdaptersAndNoSize) {
    const win::testing::ScopedAdapters fixture({});
    win::ULONG size = 640;
    std::vector<win::IP_ADAPTER_INFO> buffer(1);
    // With no adapters the call answers ERROR_NO_DATA rather than an overflow, even though a
    // buffer is given.
    EXPECT_EQ(win::GetAdaptersInfo(buffer.data(), &size), win::ERROR_NO_DATA);
    // A null size pointer is refused outright.
    EXPECT_EQ(win::GetAdaptersInfo(buffer.data(), nullptr), win::ERROR_INVALID_PARAMETER);
}

TEST(GetIfTable, RowsTheTwoCallWay) {
    FixtureAdapter down = Adapter("eth1", 6, {2, 0, 0, 0, 0, 2}, {});
    // operStatus is set only here; the other fixture adapters report
    // MIB_IF_OPER_STATUS_OPERATIONAL.
    down.operStatus = win::MIB_IF_OPER_STATUS_DISCONNECTED;
    const win::testing::ScopedAdapters fixture({
        Adapter("lo", win::MIB_IF_TYPE_LOOPBACK, {}, {"127.0.0.1"}),
        Adapter("eth0", 6, {2, 0, 0, 0, 0, 1}, {"192.0.2.1"}),
        down,
        Adapter("ppp0", win::MIB_IF_TYPE_PPP, {}, {"203.0.113.9"}),
    });
    win::ULONG size = 864;
    std::vector<win::MIB_IFROW> rows(size / sizeof(win::MIB_IFROW));
    win::DWORD count = 0;
    // GetIfTable signals a too-small buffer with ERROR_INSUFFICIENT_BUFFER, not the
    // ERROR_BUFFER_OVERFLOW that GetAdaptersInfo uses, so each caller must check for its own code.
    ASSERT_EQ(win::GetIfTable(rows.data(), &size, &count, 0), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 4 * sizeof(win::MIB_IFROW));
    rows.resize(size / sizeof(win::MIB_IFROW));
    ASSERT_EQ(win::GetIfTable(rows.data(), &size, &count, 0), win::NO_ERROR);
    // Rows follow fixture order, so index i is the i-th adapter given above.
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(rows[0].dwType, win::MIB_IF_TYPE_LOOPBACK);
    // Adapters built with an empty MAC, such as loopback and ppp0, report a hardware address
    // length of 0.
    EXPECT_EQ(rows[0].dwPhysAddrLen, 0u);
    EXPECT_EQ(rows[1].dwPhysAddrLen, 6u);
    EXPECT_EQ(rows[1].bPhysAddr[5], 1);
    EXPECT_EQ(rows[1].dwOperStatus, win::MIB_IF_OPER_STATUS_OPERATIONAL);
    EXPECT_EQ(rows[2].dwOperStatus, win::MIB_IF_OPER_STATUS_DISCONNECTED);
    // bDescr is counted by dwDescrLen rather than read up to a NUL, so the string is built from
    // that many bytes.
    EXPECT_EQ(std::string(rows[3].bDescr.begin(), rows[3].bDescr.begin() + rows[3].dwDescrLen),
              "ppp0 description");
}

}  // namespace
