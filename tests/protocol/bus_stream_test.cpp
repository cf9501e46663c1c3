// The bus message stream: whole messages out of bytes fed in any pieces, in step after every refusal, and
// never holding more than a checked message.

#include "protocol/bus_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support/hex.h"

using namespace protocol;
using test_support::Cat;
using test_support::FromHex;
using test_support::Hex;
using test_support::LE32;

namespace {

// What the stream handed out, in a form that can be compared: the status, the size on the wire, and the
// message written again (Ok only).
struct Seen {
    BusDecodeStatus status;
    std::uint64_t wireSize;
    std::string head;
    std::string bytes;

    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << BusDecodeStatusName(s.status) << " size " << s.wireSize << " head [" << s.head << "] ["
              << s.bytes << "]";
}

template <class Message>
std::string Reencode(const Message& m, const BusWireOptions& o) {
    std::vector<std::uint8_t> out;
    if constexpr (std::is_same_v<Message, HostBusMessage>) {
        EncodeHostMessage(m, out, o);
    } else {
        EncodeServerMessage(m, out, o);
    }
    return Hex(out);
}

template <class Message>
struct Collector {
    std::vector<Seen> seen;
    std::size_t mostHeld = 0;
    BusStream<Message>* stream = nullptr;

    typename BusStream<Message>::Handler Handler() {
        return [this](const BusStreamItem<Message>& item) {
            seen.push_back(
                {item.status, item.wireSize, Hex(item.head),
                 item.status == BusDecodeStatus::Ok ? Reencode(item.message, stream->options()) : ""});
        };
    }
};

// Feeds `bytes` in pieces whose sizes come from `split`, and collects what comes out.
template <class Message, class Split>
Collector<Message> FeedInPieces(const std::vector<std::uint8_t>& bytes, Split split,
                                BusWireOptions options = {}) {
    BusStream<Message> stream(options);
    Collector<Message> c;
    c.stream = &stream;
    const auto handler = c.Handler();
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t n = std::min(split(), bytes.size() - at);
        stream.Feed(std::span(bytes).subspan(at, n), handler);
        at += n;
        c.mostHeld = std::max(c.mostHeld, stream.Held());
    }
    return c;
}

std::vector<std::uint8_t> HostTraffic() {
    return Cat({
        FromHex("00"),
        FromHex("06 03 06"),
        FromHex("09 03 b0 04 00 00 01"),
        FromHex("83 92 00 00 02 00"),
        FromHex("83 21 03 00 00 00 01 02 03"),
        FromHex("01"),     // unknown op: one byte
        FromHex("05 40"),  // device 64: whole message
        FromHex("83 50 21 09 00 02 00 00 02 00 02 00 aa bb"),
        FromHex("83 51 0e 00 00 00 02 00 00 00 04 00 00 00 04 00 00 00 11 22 33 44 02 00 00 00 55 66"),
        Cat({FromHex("83 22"), LE32(131073), std::vector<std::uint8_t>(131073, 0x33)}),  // above the piece
        FromHex("83 c1"),
        FromHex("0c 03 10 0e 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
        FromHex("83 70 81"),
    });
}

std::vector<std::uint8_t> ServerTraffic() {
    const std::string longName(100, 'n');
    return Cat({
        FromHex(
            "02 03 00 12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01 09 00 09 02 09 00 01 01 00 80 32"
            "00 00 00 00 04 00 00 00 41 43 4d 45 04 00 00 00 4c 6f 6f 70 04 00 00 00 30 30 30 31"),
        FromHex("06 03 01"),
        Cat({FromHex("09 03"), LE32(100), FromHex("02 01"), {longName.begin(), longName.end()}}),  // name cut
                                                                                                   // to 63
        FromHex("04"),  // unknown op
        FromHex("83 91 00 00 02 00 00 00 de ad"),
        Cat({FromHex("83 92 00 00"), LE32(200000),
             std::vector<std::uint8_t>(200000, 0x77)}),  // above the piece
        FromHex("83 21 d0 fe 00 02 00 00"),
        FromHex("c1 91 00 00 01 00 00 00 ee"),  // device 65
        Cat({FromHex("14 01 03 0a 4d 00 02"), LE32(100), {longName.begin(), longName.end()}}),
        FromHex("13 03 01 02"),
        FromHex("17 03 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 49 44 2d 31"),
    });
}

// The same bytes decoded message by message from a whole buffer.
template <class Message>
std::vector<Seen> Expected(const std::vector<std::uint8_t>& bytes, BusWireOptions options = {}) {
    std::vector<Seen> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        Message m;
        BusDecodeResult r;
        if constexpr (std::is_same_v<Message, HostBusMessage>) {
            r = DecodeHostMessage(std::span(bytes).subspan(at), m, options);
        } else {
            r = DecodeServerMessage(std::span(bytes).subspan(at), m, options);
        }
        EXPECT_NE(r.status, BusDecodeStatus::NeedMore);
        EXPECT_NE(r.status, BusDecodeStatus::Unframeable);
        if (r.status == BusDecodeStatus::NeedMore || r.status == BusDecodeStatus::Unframeable) {
            break;
        }
        const auto whole = std::span(bytes).subspan(at, r.size);
        // A stream keeps no byte it drains: of a message too long it holds the fixed part only.
        std::size_t headSize = std::min<std::size_t>(8, whole.size());
        if (r.status == BusDecodeStatus::TooLong) {
            const auto direction = std::is_same_v<Message, HostBusMessage> ? BusDirection::HostToServer
                                                                           : BusDirection::ServerToHost;
            headSize = std::min(headSize, BusFixedSize(direction, whole[0], whole[1]));
        }
        out.push_back({r.status, r.size, Hex(whole.first(headSize)),
                       r.status == BusDecodeStatus::Ok ? Reencode(m, options) : ""});
        at += r.size;
    }
    return out;
}

}  // namespace

TEST(BusStream, OneByteAtATimeGivesWhatTheWholeBufferGives) {
    const auto host = HostTraffic();
    const auto hostSeen = FeedInPieces<HostBusMessage>(host, [] { return std::size_t{1}; });
    EXPECT_EQ(hostSeen.seen, Expected<HostBusMessage>(host));
    EXPECT_EQ(hostSeen.seen.size(), 13u);

    const auto server = ServerTraffic();
    const auto serverSeen = FeedInPieces<ServerBusMessage>(server, [] { return std::size_t{1}; });
    EXPECT_EQ(serverSeen.seen, Expected<ServerBusMessage>(server));
    EXPECT_EQ(serverSeen.seen.size(), 11u);
}

TEST(BusStream, RandomSplitsGiveWhatTheWholeBufferGives) {
    const auto host = HostTraffic();
    const auto server = ServerTraffic();
    const auto hostExpected = Expected<HostBusMessage>(host);
    const auto serverExpected = Expected<ServerBusMessage>(server);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Mostly small pieces, now and then a large one, so cuts land inside every kind of field.
        auto split = [&rng] {
            std::uniform_int_distribution<int> coin(0, 9);
            std::uniform_int_distribution<std::size_t> small(1, 17);
            std::uniform_int_distribution<std::size_t> large(1, 70000);
            return coin(rng) == 0 ? large(rng) : small(rng);
        };
        EXPECT_EQ(FeedInPieces<HostBusMessage>(host, split).seen, hostExpected);
        EXPECT_EQ(FeedInPieces<ServerBusMessage>(server, split).seen, serverExpected);
    }
    // All at once.
    EXPECT_EQ(FeedInPieces<ServerBusMessage>(server, [&] { return server.size(); }).seen, serverExpected);
}

// A reader's next read of `bytes` from `at`: into the stream's room when it offers one of more than `atLeast`
// bytes (filled whole, or with at most `piece` bytes when `part`, as a read that does not wait takes what has
// come), otherwise `piece` bytes fed. Answers the bytes that went through the room.
std::size_t ReadOnce(ServerMessageStream& stream, const std::vector<std::uint8_t>& bytes, std::size_t& at,
                     std::size_t atLeast, std::size_t piece, bool part,
                     const ServerMessageStream::Handler& handler) {
    const std::span<std::uint8_t> room = stream.Room(atLeast);
    if (!room.empty()) {
        EXPECT_GT(room.size(), atLeast);
        EXPECT_LE(room.size(), bytes.size() - at);
        const std::size_t n = part ? std::min(room.size(), piece) : room.size();
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        at += n;
        stream.Filled(n, handler);
        return n;
    }
    const std::size_t n = std::min(piece, bytes.size() - at);
    stream.Feed(std::span(bytes).subspan(at, n), handler);
    at += n;
    return 0;
}

TEST(BusStream, BytesReceivedIntoItsRoomGiveWhatFeedGives) {
    // A reader that takes the room whenever the stream offers it, and feeds what comes in between in random
    // pieces: whole pieces of data, a piece that is drained, and small messages around them.
    std::vector<std::uint8_t> piece(131072);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    const auto server =
        Cat({FromHex("06 03 01"), Cat({FromHex("83 91 00 00"), LE32(131072), piece}),
             FromHex("83 21 d0 fe 00 02 00 00"), ServerTraffic(),
             Cat({FromHex("85 92 00 00"), LE32(65536), std::vector(piece.begin(), piece.begin() + 65536)}),
             FromHex("83 91 00 00 02 00 00 00 de ad")});
    const auto expected = Expected<ServerBusMessage>(server);
    const struct {
        std::size_t atLeast;
        std::size_t mostPiece;
        bool part;  // rooms filled in part
    } cases[] = {{0, 17, false}, {8, 5000, false}, {4096, 70000, false}, {4096, 1, false},
                 {0, 17, true},  {8, 5000, true},  {4096, 70000, true}};
    for (const auto& c : cases) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(testing::Message() << "at least " << c.atLeast << ", pieces up to " << c.mostPiece
                                            << (c.part ? ", rooms filled in part" : "") << ", seed " << seed);
            std::mt19937 rng(seed);
            std::uniform_int_distribution<std::size_t> size(1, c.mostPiece);
            ServerMessageStream stream;
            Collector<ServerBusMessage> collected;
            collected.stream = &stream;
            const auto handler = collected.Handler();
            std::size_t at = 0;
            std::size_t roomBytes = 0;
            while (at < server.size()) {
                roomBytes += ReadOnce(stream, server, at, c.atLeast, size(rng), c.part, handler);
            }
            EXPECT_EQ(collected.seen, expected);
            EXPECT_TRUE(stream.Idle());
            // Only data that is kept comes through the room, never the drained 200000 bytes.
            EXPECT_LT(roomBytes, 131072u + 65536u + 1000u);
            if (c.mostPiece < 4096) {
                EXPECT_GT(roomBytes, 131072u);
            }
        }
    }
}

TEST(BusStream, CompletionDataPlacedWhereItIsWantedComesOutThere) {
    // A reader that, once a completion's header is in, hands the stream memory of its own for the data, and
    // feeds the bytes in random pieces, through the room when it is offered: every message comes out as Feed
    // alone gives it, and each IN completion's data is a view of the memory it was placed in, holding the
    // data, also when part of it had come before the memory was handed over.
    std::vector<std::uint8_t> piece(131072);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const auto server =
        Cat({Cat({FromHex("83 91 00 00"), LE32(131072), piece}), ServerTraffic(),
             Cat({FromHex("85 92 00 00"), LE32(40000), std::vector(piece.begin(), piece.begin() + 40000)}),
             FromHex("83 21 d0 fe 00 02 00 00"), FromHex("83 91 00 00 02 00 00 00 de ad")});
    const auto expected = Expected<ServerBusMessage>(server);
    for (const std::size_t mostPiece : {std::size_t{3}, std::size_t{5000}, std::size_t{70000}}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << "pieces up to " << mostPiece << ", seed " << seed);
            std::mt19937 rng(seed);
            std::uniform_int_distribution<std::size_t> size(1, mostPiece);
            ServerMessageStream stream;
            Collector<ServerBusMessage> collected;
            collected.stream = &stream;
            const auto collect = collected.Handler();
            std::vector<std::vector<std::uint8_t>> places;
            int placedSeen = 0;
            std::size_t askedAt = 0;  // the field of the message in progress that was looked at
            const ServerMessageStream::Handler handler = [&](const ServerMessageStream::Item& item) {
                askedAt = 0;
                collect(item);
                const auto* c = std::get_if<UrbCompletion>(&item.message);
                if (item.status == BusDecodeStatus::Ok && c != nullptr && !c->data.empty() &&
                    !places.empty() && c->data.data() == places.back().data()) {
                    EXPECT_EQ(c->data.size(), places.back().size());
                    ++placedSeen;
                }
            };
            std::size_t at = 0;
            while (at < server.size()) {
                if (const auto field = stream.Waiting(); field && field->before.size() != askedAt) {
                    askedAt = field->before.size();
                    const auto header = DecodeCompletionHeader(field->before);
                    if (header && header->kind() == kCompletionInData) {
                        EXPECT_EQ(field->size, header->length);
                        std::vector<std::uint8_t> wrong(field->size + 1);
                        EXPECT_FALSE(stream.Place(wrong)) << "memory of another size";
                        places.emplace_back(field->size);
                        ASSERT_TRUE(stream.Place(places.back()));
                        EXPECT_TRUE(stream.Placed());
                        EXPECT_FALSE(stream.Waiting()) << "placed once";
                    }
                }
                ReadOnce(stream, server, at, 4096, size(rng), true, handler);
            }
            EXPECT_EQ(collected.seen, expected);
            EXPECT_TRUE(stream.Idle());
            // The 40000-byte completion comes whole within one piece of up to 70000 bytes at times.
            ASSERT_GE(places.size(), mostPiece < 40000 ? 2u : 1u);
            EXPECT_EQ(placedSeen, static_cast<int>(places.size()));
            EXPECT_TRUE(places.front() == piece);
        }
    }
}

TEST(BusStream, ACompletionHeaderIsReadWithoutItsData) {
    const auto in = DecodeCompletionHeader(FromHex("85 92 fe ff 40 9c 00 00 01 02"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->devNO, 5);
    EXPECT_EQ(in->flags, 0x92);
    EXPECT_EQ(in->status, -2);
    EXPECT_EQ(in->length, 40000u);
    EXPECT_TRUE(in->data.empty());
    EXPECT_TRUE(DecodeCompletionHeader(FromHex("83 21 00 00 10 00 00 00")));
    EXPECT_FALSE(DecodeCompletionHeader(FromHex("83 91 00 00 10 00 00"))) << "short";
    EXPECT_FALSE(DecodeCompletionHeader(FromHex("06 03 01 00 00 00 00 00"))) << "not a completion";
    EXPECT_FALSE(DecodeCompletionHeader(FromHex("c1 91 00 00 10 00 00 00"))) << "device 65";
    EXPECT_FALSE(DecodeCompletionHeader(FromHex("83 31 00 00 10 00 00 00"))) << "another kind";
}

TEST(BusStream, TooLongDataIsDrainedNotHeld) {
    // An 8 MiB completion announced to a host: the stream holds its 8-byte header only, hands it out refused
    // with the header (device and endpoint, so the transfer can be failed), and reads the next message in
    // step.
    const std::uint32_t huge = 8u << 20;
    ServerMessageStream stream;
    std::vector<Seen> seen;
    std::size_t mostHeld = 0;
    const auto handler = [&](const ServerMessageStream::Item& item) {
        seen.push_back({item.status, item.wireSize, Hex(item.head), ""});
    };
    stream.Feed(Cat({FromHex("85 91 00 00"), LE32(huge)}), handler);
    EXPECT_EQ(stream.Wanted(), huge);
    const std::vector<std::uint8_t> chunk(65536, 0x42);
    for (std::uint32_t sent = 0; sent < huge; sent += chunk.size()) {
        stream.Feed(chunk, handler);
        mostHeld = std::max(mostHeld, stream.Held());
    }
    stream.Feed(FromHex("03 05"), handler);
    EXPECT_LE(mostHeld, kCompletionHeaderSize);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0],
              (Seen{BusDecodeStatus::TooLong, 8 + std::uint64_t{huge}, "85 91 00 00 00 00 80 00", ""}));
    EXPECT_EQ(seen[1].status, BusDecodeStatus::Ok);
    EXPECT_TRUE(stream.Idle());
}

TEST(BusStream, LongTextsAreCutAndTheRestDrained) {
    const std::string name(1 << 20, 'h');
    const auto bytes = Cat({FromHex("09 03"),
                            LE32(static_cast<std::uint32_t>(name.size())),
                            FromHex("02 01"),
                            {name.begin(), name.end()},
                            FromHex("0a 03")});
    ServerMessageStream stream;
    std::vector<std::string> claimers;
    std::vector<std::uint32_t> announced;
    std::size_t mostHeld = 0;
    const auto handler = [&](const ServerMessageStream::Item& item) {
        ASSERT_EQ(item.status, BusDecodeStatus::Ok);
        if (const auto* c = std::get_if<BusDeviceClaimed>(&item.message)) {
            claimers.push_back(c->claimer.bytes);
            announced.push_back(c->claimer.announced);
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += 4093) {
        stream.Feed(std::span(bytes).subspan(at, std::min<std::size_t>(4093, bytes.size() - at)), handler);
        mostHeld = std::max(mostHeld, stream.Held());
    }
    EXPECT_LE(mostHeld, 8 + kClaimerNameKept);
    ASSERT_EQ(claimers.size(), 1u);
    EXPECT_EQ(claimers[0], std::string(kClaimerNameKept, 'h'));
    EXPECT_EQ(announced[0], name.size());
    EXPECT_TRUE(stream.Idle());
}

TEST(BusStream, WantedSaysHowMuchAFieldStillNeeds) {
    HostMessageStream stream;
    int items = 0;
    const auto handler = [&](const HostMessageStream::Item&) { ++items; };
    EXPECT_EQ(stream.Wanted(), 1u);
    stream.Feed(FromHex("09"), handler);
    EXPECT_EQ(stream.Wanted(), 6u);  // the rest of the lock message's fixed part
    stream.Feed(FromHex("03 b0 04"), handler);
    EXPECT_EQ(stream.Wanted(), 3u);
    stream.Feed(FromHex("00 00 01"), handler);
    EXPECT_EQ(items, 1);
    EXPECT_EQ(stream.Wanted(), 1u);
    stream.Feed(FromHex("83 21 05 00 00 00 01 02"), handler);
    EXPECT_EQ(stream.Wanted(), 3u);  // the rest of the bulk data
    EXPECT_EQ(stream.Held(), 8u);
}

TEST(BusStream, UnframeableStopsTheStream) {
    HostMessageStream stream;
    std::vector<BusDecodeStatus> statuses;
    const auto handler = [&](const HostMessageStream::Item& item) { statuses.push_back(item.status); };
    stream.Feed(FromHex("00 83 e0 00 00 05 03"), handler);
    EXPECT_EQ(statuses, (std::vector<BusDecodeStatus>{BusDecodeStatus::Ok, BusDecodeStatus::Unframeable}));
    EXPECT_TRUE(stream.Broken());
    EXPECT_EQ(stream.Wanted(), 0u);
    stream.Feed(FromHex("00"), handler);
    EXPECT_EQ(statuses.size(), 2u);
}

TEST(BusStream, VersionFiveAttachNeedsTheOptionSetBeforeItArrives) {
    const auto attach = FromHex(
        "02 03 00 12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00");
    BusWireOptions v5;
    v5.version5 = true;
    ServerMessageStream stream;
    std::vector<std::uint32_t> extra;
    std::vector<BusDecodeStatus> statuses;
    const auto handler = [&](const ServerMessageStream::Item& item) {
        statuses.push_back(item.status);
        if (const auto* a = std::get_if<BusDeviceAttached>(&item.message);
            a && item.status == BusDecodeStatus::Ok) {
            extra.push_back(a->extraWord);
        }
    };
    stream.SetOptions(v5);
    for (const auto b : attach) {
        stream.Feed(std::span(&b, 1), handler);
    }
    EXPECT_EQ(statuses, (std::vector<BusDecodeStatus>{BusDecodeStatus::Ok}));
    EXPECT_EQ(extra, (std::vector<std::uint32_t>{7}));
}
