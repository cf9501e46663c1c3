// The driver's TCP client: a connect counts only when the connection is made, reads take exactly what was
// asked for, and a peer that goes or a disconnect from another thread ends a waiting read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "kudsquillon/tcp_client.h"
#include "runtime/trace.h"
#include "test_support/hex.h"
#include "test_support/thread_state.h"
#include "test_support/wait.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

// A listening socket on 127.0.0.1 whose accepted connection the test drives.
class Peer {
  public:
    Peer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = a.sin_port;
    }
    ~Peer() {
        CloseAccepted();
        ::close(listen_);
    }
    std::uint16_t port() const { return port_; }  // network byte order
    int Accept() {
        accepted_ = ::accept(listen_, nullptr, nullptr);
        return accepted_;
    }
    void CloseAccepted() {
        if (accepted_ >= 0) {
            ::close(accepted_);
            accepted_ = -1;
        }
    }
    int accepted() const { return accepted_; }

  private:
    int listen_ = -1;
    int accepted_ = -1;
    std::uint16_t port_ = 0;
};

// A read on a thread of its own. The test acts once the read sleeps in the socket's wait (it then holds its
// reference and has taken what had arrived), and waits for its end with a bound: a read that never ends fails
// the test instead of hanging it.
class Reader {
  public:
    explicit Reader(std::function<int()> read)
        : thread_([this, read = std::move(read)] {
              tid_ = test_support::CurrentTid();
              result_ = read();
              done_ = true;
          }) {}
    ~Reader() { thread_.join(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Whether the read sleeps in its wait for bytes.
    bool Waiting() {
        if (!test_support::WaitUntil([&] { return tid_.load() != 0; }, std::chrono::seconds(30))) {
            return false;
        }
        return test_support::WaitUntilSleepingIn(tid_.load(), {SYS_poll, SYS_ppoll});
    }
    // Whether the read ended within the bound.
    bool Ended() {
        return test_support::WaitUntil([&] { return done_.load(); }, std::chrono::seconds(30));
    }
    int result() const { return result_.load(); }

  private:
    std::atomic<pid_t> tid_{0};
    std::atomic<int> result_{1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class TcpClientTest : public DriverTest {};

TEST_F(TcpClientTest, ConnectsToAListeningPeer) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    EXPECT_EQ(client->state(), tcpClient::TCP_CONNECT);
    deleteTcpClient(client);
}

// A refused connect is not a connection: the liveness probe must not take a server whose port is closed for
// one that answers.
TEST_F(TcpClientTest, RefusedConnectStaysUnconnected) {
    const std::uint16_t closed = htons(FreeLocalPort(SOCK_STREAM));
    runtime::TraceCapture trace;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), closed);
    EXPECT_EQ(client->state(), tcpClient::TCP_INIT);
    EXPECT_EQ(client->lastError(), ECONNREFUSED);
    EXPECT_TRUE(trace.Contains("tcpClient: connect error 111."));
    std::array<std::uint8_t, 1> b{};
    EXPECT_EQ(client->writeSize(b), -1);
    EXPECT_EQ(client->readSize(b), -1);
    deleteTcpClient(client);
}

TEST_F(TcpClientTest, ReadTakesExactlyTheBytesAskedForAcrossPieces) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    ASSERT_GE(peer.Accept(), 0);
    std::array<std::uint8_t, 6> got{};
    {
        Reader reader([&] { return client->readSize(got); });
        const std::uint8_t first[] = {1, 2, 3};
        ASSERT_EQ(::send(peer.accepted(), first, sizeof(first), 0), 3);
        // The read has the first piece and waits for the rest.
        EXPECT_TRUE(reader.Waiting());
        const std::uint8_t second[] = {4, 5, 6, 7, 8};
        ASSERT_EQ(::send(peer.accepted(), second, sizeof(second), 0), 5);
        const bool ended = reader.Ended();
        if (!ended) {
            peer.CloseAccepted();  // ends the read, so that the failure below is reported rather than hung
        }
        ASSERT_TRUE(ended) << "a read of 6 bytes did not end with 8 sent";
        EXPECT_EQ(reader.result(), 0);
    }
    EXPECT_EQ(test_support::Hex(got), "01 02 03 04 05 06");
    std::array<std::uint8_t, 2> rest{};
    EXPECT_EQ(client->readSize(rest), 0);
    EXPECT_EQ(test_support::Hex(rest), "07 08");
    EXPECT_EQ(client->readSize(std::span<std::uint8_t>()), 0);
    deleteTcpClient(client);
}

TEST_F(TcpClientTest, WriteSendsTheWholeBuffer) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    ASSERT_GE(peer.Accept(), 0);
    std::vector<std::uint8_t> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        std::array<std::uint8_t, 8192> buf{};
        while (got.size() < data.size()) {
            const ssize_t n = ::recv(peer.accepted(), buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    EXPECT_EQ(client->writeSize(data), 0);
    reader.join();
    EXPECT_TRUE(got == data);
    deleteTcpClient(client);
}

// A message written as head and data: several writers at once, each message larger than the socket takes in
// one go, so that the send goes out in partial writes; the peer must read every message whole, head before
// its own data, never another writer's bytes in between.
TEST_F(TcpClientTest, TwoPartWritesFromSeveralThreadsArriveWholeAndApart) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    ASSERT_GE(peer.Accept(), 0);
    // A receive window below a message keeps every message in partial sends.
    const int small = 131072;
    ASSERT_EQ(::setsockopt(peer.accepted(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    constexpr int kWriters = 4;
    constexpr int kMessages = 40;
    const auto dataByte = [](int writer, int message, std::size_t i) {
        return static_cast<std::uint8_t>(writer * 31 + message * 7 + i * 13);
    };
    const auto dataSize = [](int writer, int message) {
        return static_cast<std::size_t>(150000 + writer * 1001 + message * 17);
    };
    std::string fault;
    int read = 0;
    std::thread reader([&] {
        // On a fault the stream stops being read: the writers must not wait for room that never comes.
        struct EndOnFault {
            int fd;
            const std::string& fault;
            ~EndOnFault() {
                if (!fault.empty()) {
                    ::shutdown(fd, SHUT_RDWR);
                }
            }
        } end{peer.accepted(), fault};
        // Reads in small pieces, so that the writers keep meeting a full socket.
        const auto take = [&](std::uint8_t* out, std::size_t n) {
            std::size_t got = 0;
            while (got < n) {
                const ssize_t r = ::recv(peer.accepted(), out + got, std::min<std::size_t>(n - got, 4096), 0);
                if (r <= 0) {
                    return false;
                }
                got += static_cast<std::size_t>(r);
            }
            return true;
        };
        std::vector<std::uint8_t> data;
        for (; read < kWriters * kMessages; ++read) {
            std::uint8_t head[6];
            if (!take(head, sizeof(head)) || head[0] != 0xA5) {
                fault = "message " + std::to_string(read) + ": no head where one must begin";
                return;
            }
            const int writer = head[1];
            const int message = head[2];
            const std::size_t n = head[3] | head[4] << 8 | static_cast<std::size_t>(head[5]) << 16;
            if (writer >= kWriters || message >= kMessages || n != dataSize(writer, message)) {
                fault = "message " + std::to_string(read) + ": a head that no writer sent";
                return;
            }
            data.resize(n);
            if (!take(data.data(), n)) {
                fault = "message " + std::to_string(read) + ": the stream ended inside it";
                return;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (data[i] != dataByte(writer, message, i)) {
                    fault = "message " + std::to_string(read) + ": byte " + std::to_string(i) +
                            " is not its writer's";
                    return;
                }
            }
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int m = 0; m < kMessages; ++m) {
                const std::size_t n = dataSize(w, m);
                std::vector<std::uint8_t> data(n);
                for (std::size_t i = 0; i < n; ++i) {
                    data[i] = dataByte(w, m, i);
                }
                const std::uint8_t head[6] = {0xA5,
                                              static_cast<std::uint8_t>(w),
                                              static_cast<std::uint8_t>(m),
                                              static_cast<std::uint8_t>(n),
                                              static_cast<std::uint8_t>(n >> 8),
                                              static_cast<std::uint8_t>(n >> 16)};
                if (client->writeSize(head, data) != 0) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    if (failed.load() > 0) {
        ::shutdown(peer.accepted(), SHUT_RDWR);  // the reader waits for bytes that will not come
    }
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(read, kWriters * kMessages);
    deleteTcpClient(client);
}

TEST_F(TcpClientTest, PeerClosingDuringAReadFailsItAndClosesTheClient) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    ASSERT_GE(peer.Accept(), 0);
    {
        Reader reader([&] {
            std::array<std::uint8_t, 4> b{};
            return client->readSize(b);
        });
        const std::uint8_t one = 9;
        ASSERT_EQ(::send(peer.accepted(), &one, 1, 0), 1);
        EXPECT_TRUE(reader.Waiting());
        peer.CloseAccepted();
        const bool ended = reader.Ended();
        if (!ended) {
            client->disconnect();
        }
        ASSERT_TRUE(ended) << "the peer's close did not end the read";
        EXPECT_EQ(reader.result(), -1);
    }
    EXPECT_EQ(client->state(), tcpClient::TCP_CLOSED);
    deleteTcpClient(client);
}

TEST_F(TcpClientTest, DisconnectFromAnotherThreadWakesABlockedRead) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    ASSERT_GE(peer.Accept(), 0);
    {
        Reader reader([&] {
            std::array<std::uint8_t, 4> b{};
            return client->readSize(b);
        });
        EXPECT_TRUE(reader.Waiting());
        EXPECT_EQ(client->disconnect(), 0);
        const bool ended = reader.Ended();
        if (!ended) {
            peer.CloseAccepted();  // ends the read, so that the failure below is reported rather than hung
        }
        ASSERT_TRUE(ended) << "disconnect did not wake the blocked read";
        EXPECT_EQ(reader.result(), -1);
    }
    EXPECT_EQ(client->state(), tcpClient::TCP_CLOSED);
    // Once closed it stays closed; a second disconnect changes nothing.
    EXPECT_EQ(client->disconnect(), 0);
    EXPECT_EQ(client->state(), tcpClient::TCP_CLOSED);
    deleteTcpClient(client);
}

TEST_F(TcpClientTest, DisconnectOfAnUnconnectedClientChangesNothing) {
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), htons(FreeLocalPort(SOCK_STREAM)));
    ASSERT_EQ(client->state(), tcpClient::TCP_INIT);
    EXPECT_EQ(client->disconnect(), 0);
    EXPECT_EQ(client->state(), tcpClient::TCP_INIT);
    deleteTcpClient(client);
}

TEST_F(TcpClientTest, AReceiveTimeOutFailsAReadFromASilentPeer) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    ASSERT_GE(peer.Accept(), 0);
    ASSERT_EQ(client->setReceiveTimeout(50), 0);
    std::array<std::uint8_t, 16> b{};
    EXPECT_EQ(client->readSize(b), -1);
    EXPECT_EQ(client->lastError(), EWOULDBLOCK);
    deleteTcpClient(client);
}

// Another thread's last reference may go while a read still runs: the read's own reference keeps the client.
TEST_F(TcpClientTest, AReadOutlivesTheCreatorsReference) {
    Peer peer;
    Ref<tcpClient> client = newTcpClient(htonl(INADDR_LOOPBACK), peer.port());
    ASSERT_GE(peer.Accept(), 0);
    tcpClient* raw = client.get();
    Reader reader([raw] {
        std::array<std::uint8_t, 4> b{};
        return raw->readSize(b);
    });
    // Only once the read sleeps in its wait does it hold its own reference; giving the creator's back earlier
    // would leave the read with a freed client, which is not what this case is about.
    EXPECT_TRUE(reader.Waiting());
    deleteTcpClient(client);  // disconnects, and gives back the creator's reference
    const bool ended = reader.Ended();
    if (!ended) {
        peer.CloseAccepted();
    }
    ASSERT_TRUE(ended) << "the read did not end when its client was disconnected";
    EXPECT_EQ(reader.result(), -1);
}

TEST(ByteOrderTest, ConversionsKeepValuesOnThisHostAndPutTheLowByteFirst) {
    ASSERT_EQ(byteOrder, 1234);
    EXPECT_EQ(hostToLE32(0x12345678u), 0x12345678u);
    EXPECT_EQ(LEToHost16(static_cast<std::uint16_t>(0xBEEF)), 0xBEEF);
    const std::uint32_t v = hostToLE32(0x12345678u);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v, 4);
    EXPECT_EQ(test_support::Hex(bytes), "78 56 34 12");
}

}  // namespace
}  // namespace driver_test
