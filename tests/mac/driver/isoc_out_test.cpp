// Isochronous OUT transfers of an audio device: split into messages of ten frames, sent once their frames are
// due by the frame counter, and the audio of one server at a time copied into the audio-data queue.

#include <functional>

#include "kudsquillon/isoc.h"
#include "kudsquillon/ui_events.h"
#include "protocol/lanvio_user_client.h"
#include "test_support/hex.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

// Counts calls to the completion and keeps the status of the last one. The tests expect a count of
// 1 for a finished transfer and 0 for a refused one. Record stores the status before it raises the
// count, so a reader who sees the new count also sees that status.
struct IsocLog {
    std::atomic<int> count{0};
    std::atomic<IOReturn> status{0};

    static void Record(void* target, void*, IOReturn status, IOUSBLowLatencyIsocFrame*) {
        auto* log = static_cast<IsocLog*>(target);
        log->status.store(status);
        log->count.fetch_add(1);
    }
    // The completion's target is this log, so the log must stay at one address until the
    // completion runs. IsocTransfer holds the log and is made through unique_ptr for that reason.
    IOUSBIsocCompletion Completion() { return IOUSBIsocCompletion{this, &Record, nullptr}; }
};

struct IsocTransfer {
    std::vector<std::uint8_t> memory;
    iokit::OSRef<IOMemoryDescriptor> buffer;
    std::vector<IOUSBLowLatencyIsocFrame> frames;
    IsocLog log;
};

// Builds a transfer of `count` frames of `length` bytes each. The buffer defaults to count *
// length bytes (25 * 192 = 4800), and a larger or smaller `bufferLength` replaces that. Bytes are
// i % 251, and 251 does not divide 192, so frames hold different bytes and a misplaced frame fails
// the comparison. Each frStatus starts at -1, so a frame the driver never touches does not look
// successful.
std::unique_ptr<IsocTransfer> Frames(std::size_t count, UInt16 length, std::size_t bufferLength = 0) {
    auto t = std::make_unique<IsocTransfer>();
    t->memory.resize(bufferLength != 0 ? bufferLength : count * length);
    for (std::size_t i = 0; i < t->memory.size(); ++i) {
        t->memory[i] = static_cast<std::uint8_t>(i % 251);
    }
    t->buffer = iokit::OSRef<IOMemoryDescriptor>(
        IOMemoryDescriptor::withAddress(t->memory.data(), t->memory.size(), kIODirectionOut));
    t->frames.resize(count);
    for (IOUSBLowLatencyIsocFrame& f : t->frames) {
        f.frReqCount = length;
        f.frStatus = -1;
    }
    return t;
}

// Reads a little-endian 32-bit value. The top byte is widened to uint32 first so that shifting it
// by 24 cannot overflow an int.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

class IsocOutTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        // The audio master is reset before and after each test, so a master chosen in one test
        // does not carry into the next.
        kudsquillon::ResetAudioMaster();
        UseVirtualClock();  // the frame counter follows it
        Start(AudioConfiguration(), DeviceDescriptor(), "Speaker");
    }
    void TearDown() override {
        TransferTest::TearDown();
        kudsquillon::ResetAudioMaster();
    }

    // Moves the clock (and with it the frame counter) until `seen` holds.
    bool RunUntil(const std::function<bool()>& seen, std::uint64_t atMostMs = 2000) {
        // Passes 10 and atMostMs / 10 to AdvanceTo, so the default of 2000 gives 200.
        return AdvanceTo(Clock(), Clock().Now(), seen, 10, static_cast<int>(atMostMs / 10));
    }

    // Every submission goes to endpoint 4 of the test device, with as many frames as the transfer
    // holds.
    IOReturn Submit(IsocTransfer& t, UInt64 frameStart, UInt8 direction = kUSBOut) {
        return Controller().UIMCreateIsochTransfer(kTestAddress, 4, t.log.Completion(), direction, frameStart,
                                                   t.buffer.get(), static_cast<UInt32>(t.frames.size()),
                                                   t.frames.data(), 0);
    }
};

TEST_F(IsocOutTest, FramesGoOutTenAMessageOnceTheyAreDue) {
    auto t = Frames(25, 192);
    // A transfer that starts 300 frames ahead waits for its frames.
    const UInt64 start = Clock().Now() + 300;
    ASSERT_EQ(Submit(*t, start), kIOReturnSuccess);
    Clock().Advance(300);
    EXPECT_TRUE(server_->QuietFor(100)) << "sent before its frames were due";
    ASSERT_TRUE(RunUntil([&] { return !server_->QuietFor(5); }));
    EXPECT_GE(Clock().Now(), start + 25);
    std::size_t offset = 0;
    for (std::uint32_t frames : {10u, 10u, 5u}) {
        // The 14-byte head holds 0x81 and 0x54, then the body length, the frame count and the
        // frame length. For ten frames the body length is 10 * (4 + 192) = 1960.
        const std::vector<std::uint8_t> head = Wire(14, 5000);
        ASSERT_EQ(head.size(), 14u);
        EXPECT_EQ(head[0], 0x81);
        EXPECT_EQ(head[1], 0x54);  // isochronous OUT of endpoint 4
        EXPECT_EQ(Le32(head, 2), frames * (4 + 192));
        EXPECT_EQ(Le32(head, 6), frames);
        EXPECT_EQ(Le32(head, 10), 192u);
        // Each frame in the body is its 4-byte length followed by its data. `offset` runs through
        // the buffer across all three messages, so together the bodies must reproduce it in order.
        const std::vector<std::uint8_t> body = Wire(frames * (4 + 192));
        ASSERT_EQ(body.size(), frames * (4 + 192));
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::size_t at = i * (4 + 192);
            ASSERT_EQ(Le32(body, at), 192u);
            ASSERT_TRUE(std::equal(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                   body.begin() + static_cast<std::ptrdiff_t>(at + 4 + 192),
                                   t->memory.begin() + static_cast<std::ptrdiff_t>(offset)))
                << "frame " << offset / 192;
            offset += 192;
        }
    }
    // The whole transfer completes once, not once per message, and every frame reports its full
    // 192 bytes.
    ASSERT_TRUE(WaitUntil([&] { return t->log.count.load() == 1; }));
    EXPECT_EQ(t->log.status.load(), kIOReturnSuccess);
    for (const IOUSBLowLatencyIsocFrame& f : t->frames) {
        EXPECT_EQ(f.frActCount, 192);
        EXPECT_EQ(f.frStatus, kIOReturnSuccess);
    }
}

TEST_F(IsocOutTest, BadFrameCountsAndFramesPastTheBufferAreRefused) {
    // Three transfers are refused: zero frames, 1001 frames, and ten frames of 192 bytes (1920) in
    // a 1000-byte buffer. A refusal sends nothing and never calls the completion.
    auto none = Frames(1, 192);
    EXPECT_EQ(Controller().UIMCreateIsochTransfer(kTestAddress, 4, none->log.Completion(), kUSBOut, 0,
                                                  none->buffer.get(), 0, none->frames.data(), 0),
              kIOReturnBadArgument);
    auto many = Frames(1001, 4);
    EXPECT_EQ(Submit(*many, 0), kIOReturnBadArgument);
    // 10 frames of 192 bytes in a buffer of 1000: the frames would be read past its end.
    auto overlong = Frames(10, 192, 1000);
    EXPECT_EQ(Submit(*overlong, 0), kIOReturnBadArgument);
    EXPECT_TRUE(server_->QuietFor(100));
    EXPECT_EQ(none->log.count.load() + many->log.count.load() + overlong->log.count.load(), 0);
}

TEST_F(IsocOutTest, AnInTransferCompletesAtOnceWithSilence) {
    auto t = Frames(4, 16);
    // An IN transfer completes before Submit returns: the count is already 1, the buffer is zeroed
    // and nothing is sent.
    ASSERT_EQ(Submit(*t, 0, kUSBIn), kIOReturnSuccess);
    EXPECT_EQ(t->log.count.load(), 1);
    EXPECT_TRUE(std::all_of(t->memory.begin(), t->memory.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(server_->QuietFor(100));
}

TEST_F(IsocOutTest, AStartFarAheadIsWaitedForOnlyASecond) {
    auto t = Frames(2, 8);
    const std::uint64_t now = Clock().Now();
    // The start lies 100,000,000 frames ahead. The transfer still completes by now + 1000 + 2 +
    // 100, which allows one second of waiting, its two frames and the slack of the 10-frame steps.
    // Its single message is 14 + 2 * (4 + 8) = 38 bytes.
    ASSERT_EQ(Submit(*t, now + 100'000'000), kIOReturnSuccess);
    Clock().Advance(990);
    ASSERT_TRUE(RunUntil([&] { return t->log.count.load() == 1; }, 3000));
    EXPECT_LE(Clock().Now(), now + 1000 + 2 + 100);
    EXPECT_EQ(Wire(14 + 2 * (4 + 8)).size(), 14u + 24u);
}

TEST_F(IsocOutTest, TheMastersAudioGoesIntoTheAudioDataQueue) {
    // Drains audio events left by earlier tests.
    while (kudsquillon::TakeUiAudioData(0)) {
    }
    auto t = Frames(25, 192);  // 4800 bytes: pieces of 1984, 1984, 832
    ASSERT_EQ(Submit(*t, 0), kIOReturnSuccess);
    ASSERT_TRUE(RunUntil([&] { return t->log.count.load() == 1; }));
    EXPECT_EQ(kudsquillon::AudioMasterIpv4(), server_->ipv4());
    std::vector<std::size_t> pieces;
    std::vector<std::uint8_t> pcm;
    while (auto e = kudsquillon::TakeUiAudioData(0)) {
        if (e->op != LANVIO_EVENT_AUDIO_DATA) {
            continue;
        }
        // Each event's payload is placed after a 4-byte leading word to form the record that
        // DecodeAudioDataInformation takes.
        std::vector<std::uint8_t> record = {5, 0, 0, 0};
        record.insert(record.end(), e->payload.begin(), e->payload.end());
        const auto info = protocol::DecodeAudioDataInformation(record);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->serverIpv4, server_->ipv4());
        EXPECT_EQ(info->sampleRate, 44100u);
        EXPECT_EQ(info->bitsPerSample, 16u);
        EXPECT_EQ(info->channels, 2u);
        pieces.push_back(info->pcm.size());
        pcm.insert(pcm.end(), info->pcm.begin(), info->pcm.end());
    }
    // The pieces add up to 1984 + 1984 + 832 = 4800. Concatenated in order, they must equal the
    // buffer byte for byte.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{1984, 1984, 832}));
    EXPECT_TRUE(pcm == t->memory);
}

TEST_F(IsocOutTest, AnotherServersAudioIsForwardedOnlyOnceTheMasterIsSilent) {
    std::unique_ptr<TestBusServer> second;
    kudsquillon::Ref<TcpBus> secondBus;
    Connect("127.0.0.3", AudioConfiguration(), DeviceDescriptor(), "Other", kTestAddress + 1, second,
            secondBus);
    const auto play = [&](USBDeviceAddress address) {
        auto t = Frames(2, 16);
        EXPECT_EQ(Controller().UIMCreateIsochTransfer(address, 4, t->log.Completion(), kUSBOut, 0,
                                                      t->buffer.get(), 2, t->frames.data(), 0),
                  kIOReturnSuccess);
        EXPECT_TRUE(RunUntil([&] { return t->log.count.load() == 1; }));
    };
    // Collects the first four payload bytes of each audio event, read little-endian, which are
    // compared with a server's ipv4().
    const auto forwardedFrom = [] {
        std::vector<std::uint32_t> servers;
        while (auto e = kudsquillon::TakeUiAudioData(0)) {
            if (e->op == LANVIO_EVENT_AUDIO_DATA && e->payload.size() >= 4) {
                servers.push_back(e->payload[0] | (e->payload[1] << 8) | (e->payload[2] << 16) |
                                  (static_cast<std::uint32_t>(e->payload[3]) << 24));
            }
        }
        return servers;
    };
    forwardedFrom();
    play(kTestAddress);
    EXPECT_EQ(forwardedFrom(), std::vector<std::uint32_t>{server_->ipv4()});
    // After only 900 frames of silence the master keeps its place, and the second server's audio
    // is dropped. After 1100 more frames the second server becomes master and its audio is
    // forwarded.
    Clock().Advance(900);
    play(kTestAddress + 1);
    EXPECT_TRUE(forwardedFrom().empty()) << "the master was silent for less than a second";
    EXPECT_EQ(kudsquillon::AudioMasterIpv4(), server_->ipv4());
    Clock().Advance(1100);
    play(kTestAddress + 1);
    EXPECT_EQ(forwardedFrom(), std::vector<std::uint32_t>{second->ipv4()});
    EXPECT_EQ(kudsquillon::AudioMasterIpv4(), second->ipv4());
    secondBus.reset();
}

}  // namespace
}  // namespace driver_test
