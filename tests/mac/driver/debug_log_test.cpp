// The debug-log service: a client gets the greeting, then every line with its time prefix, and a zero length
// every 5 s of the clock while nothing else comes; a newer client replaces (and closes) an older one; a
// client that stops reading is dropped instead of stalling the threads that log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "driver_fixture.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/settings.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "test_support/stream_io.h"
#include "test_support/wait.h"

namespace driver_test {
namespace {

// A debug client on 127.0.0.1.
class LogClient {
  public:
    static constexpr int kBoundMs = static_cast<int>(test_support::kWaitBound.count());

    explicit LogClient(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~LogClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // The next record's text; none when nothing whole came in time or the stream ended.
    std::optional<std::string> Next(int timeout_ms = kBoundMs) {
        std::array<std::uint8_t, 4> length{};
        if (!test_support::ReadAll(fd_, length.data(), 4, timeout_ms)) {
            return std::nullopt;
        }
        const std::uint32_t n =
            length[0] | (length[1] << 8) | (length[2] << 16) | (std::uint32_t{length[3]} << 24);
        std::string text(n, '\0');
        if (n > 0 &&
            !test_support::ReadAll(fd_, reinterpret_cast<std::uint8_t*>(text.data()), n, timeout_ms)) {
            return std::nullopt;
        }
        return text;
    }
    // Whether the stream ends (after whatever was still in it) within the time. Each look reads all that has
    // come: a dropped client's unsent megabytes arrive a receive buffer at a time.
    bool Ends(int timeout_ms = kBoundMs) {
        // A client made to stall reads on with room for more than a trickle at a time.
        const int room = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
        std::array<std::uint8_t, 65536> buf{};
        return test_support::WaitUntil(
            [&] {
                for (;;) {
                    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n <= 0) {
                        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    }
                }
            },
            std::chrono::milliseconds(timeout_ms));
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class DebugLogTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        port_ = FreeLocalPort(SOCK_STREAM);
        Set("debug_log_port", std::to_string(port_));
    }
    void TearDown() override {
        netDebugerServerStop();
        DriverTest::TearDown();
    }
    void Start() {
        ASSERT_EQ(netDebugerServerInit(kudsquillon::Settings().debugLogPort), 0);
        ASSERT_EQ(kudsquillon::DebugLogListeningPort(), port_);
    }

    std::uint16_t port_ = 0;
};

// "SSS.mmm " (seconds modulo 1000, milliseconds), then the text.
bool Timed(const std::string& line, const std::string& text) {
    return line.size() == text.size() + 8 &&
           std::regex_match(line.substr(0, 8), std::regex("[0-9]{3}\\.[0-9]{3} ")) && line.substr(8) == text;
}

TEST_F(DebugLogTest, AClientGetsTheGreetingThenTimedLines) {
    Start();
    LogClient client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Next(), "Driver Version:1.63\n");
    printd("TcpBus: IP:%08X dtor", 0x0100007Fu);
    const std::optional<std::string> line = client.Next();
    ASSERT_TRUE(line);
    EXPECT_TRUE(Timed(*line, "TcpBus: IP:0100007F dtor")) << *line;
}

TEST_F(DebugLogTest, ALongMessageArrivesCutTo1023Characters) {
    Start();
    LogClient client(port_);
    ASSERT_EQ(client.Next(), "Driver Version:1.63\n");
    printd("%s", std::string(3000, 'x').c_str());
    const std::optional<std::string> line = client.Next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), 1023u);
    EXPECT_EQ(line->substr(8), std::string(1015, 'x'));
}

TEST_F(DebugLogTest, AnIdleClientGetsAZeroLengthEveryFiveSeconds) {
    runtime::VirtualClock clock;
    Start();
    LogClient client(port_);
    ASSERT_EQ(client.Next(), "Driver Version:1.63\n");
    for (std::uint64_t round = 0; round < 2; ++round) {
        const std::uint64_t due = 5000 * (round + 1);
        clock.Advance(due - 100 - clock.Now());
        EXPECT_FALSE(client.Next(50)) << "a keep-alive before its time in round " << round;
        std::optional<std::string> got;
        EXPECT_TRUE(AdvanceTo(
            clock, due, [&] { return static_cast<bool>(got = client.Next(0)); }, 100, 30))
            << "round " << round;
        EXPECT_EQ(got, "") << "round " << round;
    }
}

TEST_F(DebugLogTest, ANewerClientTakesOverAndTheOlderIsClosed) {
    Start();
    LogClient first(port_);
    ASSERT_EQ(first.Next(), "Driver Version:1.63\n");
    LogClient second(port_);
    ASSERT_EQ(second.Next(), "Driver Version:1.63\n");
    printd("only for the second");
    const std::optional<std::string> line = second.Next();
    ASSERT_TRUE(line);
    EXPECT_TRUE(Timed(*line, "only for the second")) << *line;
    EXPECT_TRUE(first.Ends());
}

// A client that reads nothing fills its socket; the next send times out and the client goes, so logging
// goes on at full pace for every other thread.
TEST_F(DebugLogTest, AClientThatStopsReadingIsDroppedAfterTheSendTimeOut) {
    Set("debug_log_send_timeout_ms", "200");
    Start();
    LogClient stalled(port_, 4096);
    ASSERT_EQ(stalled.Next(), "Driver Version:1.63\n");
    runtime::TraceCapture trace;
    const std::string text(1000, 's');
    for (int i = 0; i < 20000 && (i % 256 != 0 || !trace.Contains("sockWriteSize")); ++i) {
        printd("%s", text.c_str());
    }
    EXPECT_TRUE(trace.Contains("sockWriteSize"));
    EXPECT_TRUE(stalled.Ends());
    LogClient next(port_);
    EXPECT_EQ(next.Next(), "Driver Version:1.63\n");
}

TEST_F(DebugLogTest, StoppingTheServiceClosesTheClient) {
    Start();
    LogClient client(port_);
    ASSERT_EQ(client.Next(), "Driver Version:1.63\n");
    netDebugerServerStop();
    EXPECT_TRUE(client.Ends());
    EXPECT_EQ(kudsquillon::DebugLogListeningPort(), 0);
}

}  // namespace
}  // namespace driver_test
