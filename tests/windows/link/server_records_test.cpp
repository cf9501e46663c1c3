// What the search thread makes of each datagram: which records are kept, what is handed on to the bus driver,
// and when a notice starts a new probe batch.
#include "link/server_records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "test_support/hex.h"
#include "test_support/wait.h"

using protocol::DatagramKind;
using test_support::Hex;

namespace {

// The result of inet_pton is ignored, so text that does not parse yields the zero address.
in_addr Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Encodes a DiscoveryReply and fits it to `length` bytes: a shorter length truncates the encoding
// and a longer one pads it with 0xAB. The tests treat 173 as the exact size of a valid record.
std::vector<std::uint8_t> Record(std::string_view tag, std::size_t length, std::int32_t configdType = 1,
                                 const char* name = "alpha") {
    protocol::DiscoveryReply r;
    protocol::SetText(r.tag, tag);
    r.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    protocol::SetText(r.name, name);
    protocol::SetText(r.configdVersion, "1.24");
    r.configdType = configdType;
    r.senderIpv4 = {1, 2, 3, 4};  // what the server writes here is replaced by the source address
    // 0xEE marks the encoded tail so it cannot be confused with the 0xAB padding.
    r.rest.fill(0xEE);
    const auto bytes = protocol::EncodeReply(r);
    std::vector<std::uint8_t> d(length, 0xAB);
    std::copy_n(bytes.begin(), std::min(length, bytes.size()), d.begin());
    return d;
}

// The tag is followed by one zero byte, and every later byte holds its own index. For "QBOOTUP" in
// 40 bytes, bytes 0–6 hold the tag, byte 7 is zero, and bytes 8–39 hold 8–39. `length` must exceed
// the tag's size.
std::vector<std::uint8_t> Notice(std::string_view tag, std::size_t length) {
    std::vector<std::uint8_t> d(length, 0);
    std::copy(tag.begin(), tag.end(), d.begin());
    for (std::size_t i = tag.size() + 1; i < length; ++i) {
        d[i] = static_cast<std::uint8_t>(i);
    }
    return d;
}

// Decodes the raw stored bytes at `index`, which must lie inside the table.
std::string StoredName(int index) {
    return protocol::TextOf(protocol::DecodeReply(ServerRecordTable[static_cast<std::size_t>(index)]).name);
}

// The global table is reset before and after each test, so every test starts empty and leaves
// nothing behind for the next one.
class ServerRecords : public testing::Test {
  protected:
    void SetUp() override { ResetServerRecordsForTest(); }
    void TearDown() override { ResetServerRecordsForTest(); }
};

TEST_F(ServerRecords, ReplyIsStoredWithTheSourceAddressAndHandedOnInAnnouncementForm) {
    const auto reply = Record("THIS IS MV417", 173);
    const auto r = HandleDiscoveryDatagram(reply, Address("10.77.0.10"));
    EXPECT_EQ(r.kind, DatagramKind::Reply);
    EXPECT_TRUE(r.stored);
    ASSERT_EQ(ServerRecordCount, 1);
    const auto& stored = ServerRecordTable[0];
    EXPECT_EQ(Hex(std::span(stored).subspan(125, 4)), "0a 4d 00 0a");
    EXPECT_EQ(Hex(std::span(stored).first(125)), Hex(std::span(reply).first(125)));
    EXPECT_EQ(Hex(std::span(stored).subspan(129)), Hex(std::span(reply).subspan(129)));

    ASSERT_EQ(r.handOverLength, 173u);
    // In the handed-on form, the first 13 bytes are a fixed header instead of the reply's tag, and
    // bytes 13–124 are copied unchanged.
    EXPECT_EQ(Hex(std::span(r.handOver).first(13)), "51 41 4e 4e 4f 55 25 4e 00 00 00 00 00");
    EXPECT_EQ(Hex(std::span(r.handOver).subspan(13, 112)), Hex(std::span(reply).subspan(13, 112)));
    // 173 − 125 = 48 trailing bytes are zero, so the address is not passed on in this form.
    EXPECT_EQ(Hex(std::span(r.handOver).subspan(125)), Hex(std::vector<std::uint8_t>(48, 0)));
}

TEST_F(ServerRecords, LaterRecordOfTheSameSenderReplacesItsRecord) {
    HandleDiscoveryDatagram(Record("THIS IS MV417", 173, 1, "first"), Address("10.77.0.10"));
    HandleDiscoveryDatagram(Record("THIS IS MV417", 173, 1, "other"), Address("10.78.0.10"));
    HandleDiscoveryDatagram(Record("QANNOU", 173, 1, "second"), Address("10.77.0.10"));
    ASSERT_EQ(ServerRecordCount, 2);
    EXPECT_EQ(StoredName(0), "second");
    EXPECT_EQ(StoredName(1), "other");
}

// A 200-byte announcement carries a full record in its first 173 bytes, so it is stored and starts
// no probe.
TEST_F(ServerRecords, LongAnnouncementIsStoredFromItsFirst173Bytes) {
    const auto ann = Record("QANNOU", 200);
    const auto r = HandleDiscoveryDatagram(ann, Address("10.77.0.11"));
    EXPECT_EQ(r.kind, DatagramKind::Announcement);
    EXPECT_TRUE(r.stored);
    ASSERT_EQ(ServerRecordCount, 1);
    EXPECT_EQ(Hex(std::span(ServerRecordTable[0]).first(125)), Hex(std::span(ann).first(125)));
    EXPECT_FALSE(r.probeStarted);
}

// The label names each datagram in the failure output.
struct IgnoredCase {
    const char* label;
    std::vector<std::uint8_t> datagram;
};

// A reply must be exactly 173 bytes with configd type 1; types 0 and 2 are rejected, and so is an
// announcement of type 2.
TEST_F(ServerRecords, DatagramsThatAreNoAcceptableRecordChangeNothing) {
    std::vector<std::uint8_t> noZero(1024, 'x');  // no zero byte anywhere, a full receive buffer
    // "QANNOx" differs from the announcement tag only in its last character.
    std::vector<std::uint8_t> big(1500, 0);
    std::copy_n("QANNOx", 6, big.begin());
    const IgnoredCase cases[] = {
        {"reply of 172", Record("THIS IS MV417", 172)},
        {"reply of 174", Record("THIS IS MV417", 174)},
        {"reply of configd type 0", Record("THIS IS MV417", 173, 0)},
        {"reply of configd type 2", Record("THIS IS MV417", 173, 2)},
        {"announcement of configd type 2", Record("QANNOU", 173, 2)},
        {"probe of another host", Notice("WHERE ARE YOU MV417", 53)},
        {"1024 bytes without a zero", noZero},
        {"1500 bytes without a tag", big},
        {"empty", {}},
    };
    // One record is stored first, so "unchanged" is checked against a non-empty table.
    HandleDiscoveryDatagram(Record("THIS IS MV417", 173, 1, "kept"), Address("10.77.0.10"));
    const auto before = ServerRecordTable;
    for (const auto& c : cases) {
        const auto r = HandleDiscoveryDatagram(c.datagram, Address("10.77.0.10"));
        EXPECT_FALSE(r.stored) << c.label;
        EXPECT_EQ(r.handOverLength, 0u) << c.label;
        EXPECT_FALSE(r.probeStarted) << c.label;
        EXPECT_EQ(ServerRecordCount, 1) << c.label;
        EXPECT_TRUE(ServerRecordTable == before) << c.label;
    }
}

TEST_F(ServerRecords, BootUpNoticeIsHandedOnAsSevenBytesAndProbesOnlyForAnUnknownSender) {
    HandleDiscoveryDatagram(Record("THIS IS MV417", 173), Address("10.77.0.10"));
    const auto notice = Notice("QBOOTUP", 40);

    const auto known = HandleDiscoveryDatagram(notice, Address("10.77.0.10"));
    EXPECT_EQ(known.kind, DatagramKind::BootUp);
    EXPECT_FALSE(known.probeStarted);
    ASSERT_EQ(known.handOverLength, 7u);
    EXPECT_EQ(std::string(known.handOver.begin(), known.handOver.begin() + 7), "QBOOTUP");

    const auto unknown = HandleDiscoveryDatagram(notice, Address("10.77.0.12"));
    EXPECT_TRUE(unknown.probeStarted);
    EXPECT_EQ(unknown.handOverLength, 7u);
    EXPECT_EQ(ServerRecordCount, 1);
}

// 140 bytes is shorter than a record, so the announcement is not stored. It is handed on padded to
// 173 bytes, and its unknown sender starts a probe.
TEST_F(ServerRecords, ShortAnnouncementIsHandedOnPaddedAndProbesForAnUnknownSender) {
    auto ann = Notice("QANNOU", 140);
    const auto r = HandleDiscoveryDatagram(ann, Address("10.78.0.10"));
    EXPECT_EQ(r.kind, DatagramKind::Announcement);
    EXPECT_FALSE(r.stored);
    EXPECT_TRUE(r.probeStarted);
    ASSERT_EQ(r.handOverLength, 173u);
    EXPECT_EQ(Hex(std::span(r.handOver).first(125)), Hex(std::span(ann).first(125)));
    EXPECT_EQ(Hex(std::span(r.handOver).subspan(125)), Hex(std::vector<std::uint8_t>(48, 0)));
    EXPECT_EQ(ServerRecordCount, 0);
}

// A rebuild holds the table for a long time. A server that answers a probe batch once must not be lost to it:
// its record goes on to the bus driver at once and into the table as soon as the table is free.
TEST_F(ServerRecords, DatagramWhileTheTableIsBusyIsHandedOnAndStoredLater) {
    // `held` makes sure the holder owns ServerListMutex before any datagram is handled, and
    // `release` keeps it locked until the checks are done.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard lock(ServerListMutex);
        held = true;
        EXPECT_TRUE(test_support::WaitUntil([&] { return release.load(); }));
    });
    EXPECT_TRUE(test_support::WaitUntil([&] { return held.load(); }));
    const auto reply =
        HandleDiscoveryDatagram(Record("THIS IS MV417", 173, 1, "busy"), Address("10.77.0.10"));
    const auto notice = HandleDiscoveryDatagram(Notice("QBOOTUP", 40), Address("10.78.0.10"));
    StoreDeferredServerRecords();  // still busy: nothing happens, and nothing waits
    EXPECT_EQ(ServerRecordCount, 0);
    release = true;
    holder.join();

    // The busy table did not stop the reply from being handed on, nor the notice from starting a
    // probe.
    EXPECT_FALSE(reply.stored);
    EXPECT_EQ(reply.handOverLength, 173u);
    EXPECT_TRUE(notice.probeStarted);
    EXPECT_EQ(notice.handOverLength, 7u);

    // With the lock free again, the deferred reply is stored; the notice was never stored, so the
    // count is 1.
    StoreDeferredServerRecords();
    ASSERT_EQ(ServerRecordCount, 1);
    EXPECT_EQ(StoredName(0), "busy");
    EXPECT_TRUE(FindServerRecord(Address("10.77.0.10")).has_value());
}

TEST_F(ServerRecords, The101stServerIsHandedOnButNeverWrittenPastTheTable) {
    for (int i = 0; i < kServerRecordCapacity; ++i) {
        const std::string ip = "10.77." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200);
        ASSERT_TRUE(HandleDiscoveryDatagram(Record("THIS IS MV417", 173), Address(ip.c_str())).stored);
    }
    ASSERT_EQ(ServerRecordCount, kServerRecordCapacity);
    // In a full table, a new sender is still handed on, but it is neither stored nor findable.
    const auto r = HandleDiscoveryDatagram(Record("THIS IS MV417", 173, 1, "late"), Address("10.78.0.99"));
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.handOverLength, 173u);
    EXPECT_EQ(ServerRecordCount, kServerRecordCapacity);
    EXPECT_FALSE(FindServerRecord(Address("10.78.0.99")).has_value());
    // A known server is still refreshed when the table is full.
    EXPECT_TRUE(HandleDiscoveryDatagram(Record("QANNOU", 173, 1, "fresh"), Address("10.77.0.10")).stored);
    // The known server in slot 0 is refreshed in place.
    EXPECT_EQ(StoredName(0), "fresh");
}

// Trace: at t = 0, an unknown sender starts a batch. At t = 1000, two more notices inside the
// spacing owe one batch, and it is sent at t = spacing. A notice at 2·spacing − 1 owes again, the
// one at 2·spacing starts a batch, and that batch settles the debt.
TEST_F(ServerRecords, NoticesFromUnknownSendersStartAtMostOneBatchPerSpacing) {
    runtime::VirtualClock clock;
    const auto notice = Notice("QBOOTUP", 40);
    const auto shortAnnouncement = Notice("QANNOU", 140);
    EXPECT_TRUE(HandleDiscoveryDatagram(notice, Address("10.77.0.1")).probeStarted);
    EXPECT_FALSE(SendOwedProbeBatch()) << "nothing owed";
    clock.Advance(1000);
    EXPECT_FALSE(HandleDiscoveryDatagram(notice, Address("10.77.0.2")).probeStarted);
    EXPECT_FALSE(HandleDiscoveryDatagram(shortAnnouncement, Address("10.77.0.3")).probeStarted);
    EXPECT_FALSE(SendOwedProbeBatch()) << "owed, but the spacing is not over";
    clock.Advance(kNoticeProbeSpacingMs - 1000);
    EXPECT_TRUE(SendOwedProbeBatch()) << "the notices inside the spacing are probed for once";
    EXPECT_FALSE(SendOwedProbeBatch());
    clock.Advance(kNoticeProbeSpacingMs - 1);
    EXPECT_FALSE(HandleDiscoveryDatagram(shortAnnouncement, Address("10.77.0.4")).probeStarted);
    clock.Advance(1);
    EXPECT_TRUE(HandleDiscoveryDatagram(shortAnnouncement, Address("10.77.0.5")).probeStarted);
    EXPECT_FALSE(SendOwedProbeBatch()) << "the batch just sent covers the earlier notice";
}

TEST_F(ServerRecords, UnconfirmedRecordsMakeRoomInAFullTable) {
    runtime::VirtualClock clock;
    const auto announcement = Record("QANNOU", 173);
    const auto reply = Record("THIS IS MV417", 173);
    // Server i is last heard at 10·i ms; server 1 is heard again at 10·capacity.
    const auto ip = [](int i) {
        return "10.77." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200);
    };
    // Server 0 answers a probe (confirmed), the others only announce themselves; server 1 is heard again, so
    // that the one silent longest is neither the first record nor the first unconfirmed one.
    for (int i = 0; i < kServerRecordCapacity; ++i) {
        ASSERT_TRUE(HandleDiscoveryDatagram(i == 0 ? reply : announcement, Address(ip(i).c_str())).stored);
        clock.Advance(10);
    }
    ASSERT_TRUE(HandleDiscoveryDatagram(announcement, Address(ip(1).c_str())).stored);

    // While every record is younger than kUnconfirmedRecordAgeMs, an announcement from a new
    // sender finds no room, but a reply evicts ip(2).
    EXPECT_FALSE(HandleDiscoveryDatagram(announcement, Address("10.78.0.1")).stored)
        << "every record is recent";
    EXPECT_TRUE(HandleDiscoveryDatagram(reply, Address("10.78.0.2")).stored) << "a reply replaces";
    EXPECT_TRUE(FindServerRecord(Address(ip(0).c_str())).has_value()) << "confirmed, silent longest: stays";
    EXPECT_TRUE(FindServerRecord(Address(ip(1).c_str())).has_value()) << "unconfirmed, heard again: stays";
    EXPECT_FALSE(FindServerRecord(Address(ip(2).c_str())).has_value()) << "unconfirmed, silent longest: gone";
    EXPECT_EQ(ServerRecordCount, kServerRecordCapacity);

    // By the second advance, every unconfirmed record not heard since the fill is at least
    // kUnconfirmedRecordAgeMs old; ip(1) is exactly that old. ip(5) is only half that age.
    clock.Advance(kUnconfirmedRecordAgeMs / 2);
    ASSERT_TRUE(HandleDiscoveryDatagram(announcement, Address(ip(5).c_str())).stored);  // heard again
    clock.Advance(kUnconfirmedRecordAgeMs / 2);
    // The new announcement makes room by dropping every unconfirmed record that old, not just one
    // of them.
    EXPECT_TRUE(HandleDiscoveryDatagram(announcement, Address("10.78.0.3")).stored);
    struct Case {
        std::string ip;
        bool kept;
    };
    const Case cases[] = {{ip(0), true},       {"10.78.0.2", true}, {ip(5), true},
                          {"10.78.0.3", true}, {ip(2), false},      {ip(99), false}};
    for (const Case& c : cases) {
        EXPECT_EQ(FindServerRecord(Address(c.ip.c_str())).has_value(), c.kept) << c.ip;
    }
    // The 4 survivors are the two confirmed records, the refreshed ip(5) and the new announcement.
    EXPECT_EQ(ServerRecordCount, 4);
    for (int i = 0; i < ServerRecordCount; ++i) {
        EXPECT_FALSE(StoredName(i).empty()) << i;  // the table stays packed from its start
    }
}

}  // namespace
