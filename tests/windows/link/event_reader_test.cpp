// The driver event reader: records reach the main window one by one in order, the shutdown's abort ends it
// (and so does the shutdown when the abort fails), and reads that fail at once are retried after a pause.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "link/read_thread.h"
#include "link/uds_function.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "test_support/wait.h"
#include "win/lanvio_driver.h"

namespace {

using namespace std::chrono_literals;

struct Handed {
    int kind;
    int length;
    bool zero;
};

class RecordingSink : public DriverEventSink {
  public:
    void GetReadInfo(std::span<const std::uint8_t> buffer, int length) override {
        bool zero = true;
        for (auto b : buffer) {
            zero = zero && b == 0;
        }
        handed.push_back({buffer[0], length, zero});
    }
    std::vector<Handed> handed;
};

class EventReader : public testing::Test {
  protected:
    void SetUp() override {
        win::HANDLE h = win::INVALID_HANDLE_VALUE;
        GetMasterBus(h);
        ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
        masterBusHandle = h;
    }
    void TearDown() override {
        win::CloseHandle(masterBusHandle);
        masterBusHandle = win::INVALID_HANDLE_VALUE;
    }

    // Serves the reader's hand-overs until `done` holds; bounded in real time against a hang.
    bool Serve(const std::function<bool()>& done) {
        return test_support::WaitUntil(
            [&] {
                if (done()) {
                    return true;
                }
                loop_.ProcessMessages();
                return false;
            },
            10s, 1ms);
    }

    runtime::MessageLoop loop_;
    win::LanvioDriver driver_{{}};
    RecordingSink sink_;
};

TEST_F(EventReader, RecordsArriveInOrderAndTheAbortEndsTheReader) {
    driver_.PostAddressChange();
    const std::array<std::uint8_t, 7> bootUp{'Q', 'B', 'O', 'O', 'T', 'U', 'P'};
    std::array<std::uint8_t, 173> announce{};
    std::copy_n("QANNOU", 6, announce.begin());
    std::copy_n("SIM-ALPHA", 9, announce.begin() + 19);
    ASSERT_TRUE(BusUdpExchange(masterBusHandle, in_addr{0x0a00000a}, announce));
    ASSERT_TRUE(BusUdpExchange(masterBusHandle, in_addr{0x0a00000a}, bootUp));
    TReadThread reader(sink_);
    reader.Start();
    ASSERT_TRUE(Serve([&] { return sink_.handed.size() >= 2; }));
    driver_.PostAddressChange();  // while the third read is pending
    ASSERT_TRUE(Serve([&] { return sink_.handed.size() >= 3; }));
    ASSERT_TRUE(Serve([&] { return driver_.ReadsIssued() >= 4; })) << "the next read is pending";
    StopReadThread(reader);
    EXPECT_TRUE(reader.Finished());
    ASSERT_EQ(sink_.handed.size(), 4u);
    EXPECT_EQ(sink_.handed[0].kind, protocol::UPDATE_IP);
    EXPECT_EQ(sink_.handed[0].length, 1);
    EXPECT_EQ(sink_.handed[1].kind, protocol::UPDATE_BUS_LIST);
    EXPECT_EQ(sink_.handed[2].kind, protocol::UPDATE_IP);
    EXPECT_TRUE(sink_.handed[3].zero) << "the aborted read hands over a zeroed buffer";
    EXPECT_EQ(sink_.handed[3].length, 0);
}

TEST_F(EventReader, ShutdownEndsTheReaderEvenWhenTheAbortFails) {
    driver_.FailAborts(1);
    TReadThread reader(sink_);
    reader.Start();
    ASSERT_TRUE(Serve([&] { return driver_.ReadsIssued() >= 1; }));
    StopReadThread(reader);
    EXPECT_TRUE(reader.Finished());
    ASSERT_EQ(sink_.handed.size(), 1u);
    EXPECT_TRUE(sink_.handed[0].zero);
    // The cancelled read left nothing pending: a new read can be issued on the handle.
    std::array<std::uint8_t, 16> buffer{};
    runtime::Event e(true, false);
    win::OVERLAPPED ov{};
    ov.hEvent = &e;
    win::DWORD n = 0;
    EXPECT_FALSE(win::ReadFile(masterBusHandle, buffer, &n, &ov));
    EXPECT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
    win::CancelIo(masterBusHandle);
}

TEST_F(EventReader, ReadsThatFailAtOnceAreRetriedAfterAPause) {
    runtime::VirtualClock clock;
    driver_.FailReads(1000);
    TReadThread reader(sink_);
    reader.Start();
    ASSERT_TRUE(Serve([&] { return sink_.handed.size() >= 1; }));
    // The reader sleeps toward its next read on the clock, which only the test moves.
    ASSERT_TRUE(Serve([&] { return clock.WaitsEndingAt(clock.Now() + kEventReadRetryPauseMs) == 1; }))
        << "no pause after a failed read; reads issued: " << driver_.ReadsIssued();
    EXPECT_EQ(driver_.ReadsIssued(), 1) << "no new read before the pause has passed";
    clock.Advance(kEventReadRetryPauseMs);
    ASSERT_TRUE(Serve([&] { return sink_.handed.size() >= 2; }));
    EXPECT_EQ(driver_.ReadsIssued(), 2);
    StopReadThread(reader);
    EXPECT_TRUE(reader.Finished());
}

}  // namespace
