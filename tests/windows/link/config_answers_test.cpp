// Which server and which request a configuration answer over UDP belongs to, on a computer with a default
// route: an answer that comes after its attempt stopped waiting is never taken for the next request's answer
// (a slow server, and a server that both adapters reach); a server that moved is talked to where it is now,
// on its own subnet and on another; and of two servers that share an identity only the chosen one is heard.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_server_fixture.h"
#include "peer_udp.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "runtime/clock.h"
#include "sim/simulator.h"
#include "test_support/hex.h"

namespace {

using link_test::ConfigWithServers;
using link_test::Id;
using link_test::kAlpha;
using link_test::Transport;
using protocol::ConfigOpcode;
using sim::SettingsBlock;

constexpr const char* kWrongPassword = "Not-The-Pw-1";
// The part of the TCP/IP block a server sends over UDP.
constexpr std::size_t kTcpIpReadOverUdp = protocol::kMacTcpIpSize;

in_addr_t AddressOf(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// The chosen server for the transactions of one test, forgotten however the test ends.
struct ChosenServer {
    explicit ChosenServer(const char* dotted) { ConfigServerAddress = AddressOf(dotted); }
    ~ChosenServer() { ConfigServerAddress = 0; }
};

class RoutedAnswers : public ConfigWithServers {
  protected:
    void SetUp() override {
        REQUIRE_ROUTED_SANDBOX();
        ConfigWithServers::SetUp();
    }
    void TearDown() override {
        ConfigServerAddress = 0;
        ConfigWithServers::TearDown();
    }

    // alpha restarts on new TCP/IP settings, as a real server does.
    static constexpr std::uint32_t kRestartMs = 500;
    std::string ServersText() const override {
        std::string text = link_test::kConfigServers;
        const std::string after = "login_password = Pw-9f3k-Alpha\n";
        text.insert(text.find(after) + after.size(), "restart_ms = " + std::to_string(kRestartMs) + "\n");
        return text;
    }

    // Logins that reached `server` since `from`, and how each came.
    std::vector<sim::JournalEntry> Logins(const char* server, std::uint64_t from) {
        return Requests(server, ConfigOpcode::REQUEST_ID_USER_PASSWORD, from);
    }

    // Probe batches until discovery has heard the server of `id` last at `address`.
    bool HeardAt(const char* address, const char* id = kAlpha.id) {
        for (int batch = 0; batch < 10; ++batch) {
            FindMorvaneSend();
            for (int pass = 0; pass < 20; ++pass) {
                ReceiveDiscoveryDatagrams(100);
                if (LastHeardAddressOf(Id(id)) == AddressOf(address)) {
                    return true;
                }
            }
        }
        return false;
    }
};

// alpha answers 1.8 s after each request, later than one attempt waits: the attempt after the next takes the
// answer to the first, and the answers to the later sendings come when the transaction is over. The next
// login must be answered for its own password.
TEST_F(RoutedAnswers, ASlowServersLateAnswersAreNeverTakenForTheNextLogin) {
    Discover();
    Use(Transport::Udp, kAlpha);
    SetFault("alpha", "late 1800");
    struct Step {
        const char* password;
        int status;
    };
    const Step steps[] = {
        {kWrongPassword, protocol::kLoginStatusBadNameOrPassword},
        {kAlpha.password, protocol::kConfigStatusSuccess},
        {kWrongPassword, protocol::kLoginStatusBadNameOrPassword},
        {kAlpha.password, protocol::kConfigStatusSuccess},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("login " + std::to_string(++n));
        EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, step.password), step.status);
    }
    // The same for reads: a late general block never answers the TCP/IP read after it.
    protocol::GeneralSettings general;
    ASSERT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
    protocol::TcpIpSettings tcpip;
    ASSERT_EQ(QueryTcpIp(Id(kAlpha.id), tcpip), 0);
    EXPECT_EQ(test_support::Hex(protocol::EncodeTcpIpSettings(tcpip)),
              test_support::Hex(link_test::AsRead(Held("alpha", SettingsBlock::TcpIp), kTcpIpReadOverUdp)));
}

// alpha restarts on the static address it is given. The link goes on talking to it where it is heard now:
// on its own subnet by its new address, on another subnet by broadcast, and back at its first address.
TEST_F(RoutedAnswers, AServerThatMovedIsLoggedInToWhereItIsNow) {
    Discover();
    struct Move {
        const char* address;
        bool unicast;  // how the login reaches it there
    };
    const Move moves[] = {{"10.77.0.14", true}, {"10.77.9.14", false}, {"10.77.0.10", true}};
    for (const Move& move : moves) {
        SCOPED_TRACE(std::string("moved to ") + move.address);
        protocol::TcpIpSettings tcpip;
        ASSERT_EQ(QueryTcpIp(Id(kAlpha.id), tcpip), 0);
        ::inet_pton(AF_INET, move.address, tcpip.ipAddress.data());
        tcpip.dhcp = 0;
        ASSERT_EQ(SetTcpIp(Id(kAlpha.id), tcpip), 0);
        clock_->Advance(kRestartMs + 100);
        ASSERT_TRUE(HeardAt(move.address));

        const auto from = Journal().NextSeq();
        EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password), protocol::kConfigStatusSuccess)
            << "the login never reached the server";
        for (const auto& e : Logins("alpha", from)) {
            EXPECT_EQ(e.broadcast, !move.unicast) << e.ToString();
        }
    }
}

// The address the user chose is the one talked to, even where discovery's records know the server only at
// another address.
TEST_F(RoutedAnswers, ALoginToTheAddressTheUserChoseGoesThere) {
    Discover();
    protocol::TcpIpSettings tcpip;
    ASSERT_EQ(QueryTcpIp(Id(kAlpha.id), tcpip), 0);
    ::inet_pton(AF_INET, "10.77.0.15", tcpip.ipAddress.data());
    tcpip.dhcp = 0;
    ASSERT_EQ(SetTcpIp(Id(kAlpha.id), tcpip), 0);
    clock_->Advance(kRestartMs + 100);
    const ChosenServer chosen("10.77.0.15");
    const auto from = Journal().NextSeq();
    ASSERT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password), protocol::kConfigStatusSuccess);
    const auto seen = Logins("alpha", from);
    ASSERT_FALSE(seen.empty());
    for (const auto& e : seen) {
        EXPECT_FALSE(e.broadcast) << e.ToString();
    }
}

// ---------------------------------------------------------------------------------------------------------

// Two servers answer to alpha's identity: alpha itself, slow, and a twin at another address, quick.
class SharedIdentity : public RoutedAnswers {
  protected:
    std::string ServersText() const override {
        return std::string(link_test::kConfigServers) +
               "\n[server twin]\naddress = 10.77.0.12\nmac = 02:5a:00:77:00:12\nserver_id = A77010\n"
               "login_name = twin-admin\nlogin_password = Pw-twin-8\n";
    }
    void Rename(const char* server, const char* name) {
        auto g = *protocol::DecodeGeneralSettings(Held(server, SettingsBlock::General));
        protocol::SetText(g.serverName, name);
        Hold(server, SettingsBlock::General, protocol::EncodeGeneralSettings(g));
    }
    void DiscoverBoth() {
        FindMorvaneSend();
        in_addr alpha{};
        in_addr twin{};
        ::inet_pton(AF_INET, kAlpha.address, &alpha);
        ::inet_pton(AF_INET, "10.77.0.12", &twin);
        ASSERT_TRUE(test_support::WaitUntil(
            [&] {
                ReceiveDiscoveryDatagrams(100);
                return FindServerRecord(alpha) && FindServerRecord(twin);
            },
            std::chrono::seconds(20)));
    }
};

TEST_F(SharedIdentity, OnlyTheChosenServerIsHeardAndTheOtherIsNamed) {
    DiscoverBoth();
    Rename("alpha", "REAL-ALPHA");
    Rename("twin", "THE-TWIN");
    SetFault("alpha", "late 300");  // the twin's answer always comes first
    struct Case {
        const char* chosen;
        const char* name;
        const char* other;
        const char* server;  // the one the login reaches
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {kAlpha.address, "REAL-ALPHA", "10.77.0.12", "alpha", kAlpha.user, kAlpha.password},
        {"10.77.0.12", "THE-TWIN", kAlpha.address, "twin", "twin-admin", "Pw-twin-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("chosen ") + c.chosen);
        const ChosenServer chosen(c.chosen);
        EXPECT_EQ(OtherAddressesHeardOf(Id(kAlpha.id), AddressOf(c.chosen), 60000),
                  std::vector<in_addr_t>{AddressOf(c.other)});
        protocol::GeneralSettings general;
        ASSERT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
        EXPECT_EQ(protocol::TextOf(general.serverName), c.name);
        const auto from = Journal().NextSeq();
        EXPECT_EQ(ServerLogin(Id(kAlpha.id), c.user, c.password), protocol::kConfigStatusSuccess);
        for (const auto& e : Logins(c.server == std::string("alpha") ? "twin" : "alpha", from)) {
            ADD_FAILURE() << "the password went to the other server: " << e.ToString();
        }
    }
}

// ---------------------------------------------------------------------------------------------------------

// A server that both adapters of this computer reach, as when they sit on one link: it gets every sending
// from either adapter and answers it to the socket it came from, 1.8 s later on the runtime clock. The first
// adapter's MAC to log in holds its session, so a login from the other one is answered "already logged in".
class ServerOnBothLinks {
  public:
    ServerOnBothLinks()
        : socket_(link_test::PlainUdpSocket::Side::Peer, "0.0.0.0", protocol::kDiscoveryPort) {
        if (socket_.bound()) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~ServerOnBothLinks() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ServerOnBothLinks(const ServerOnBothLinks&) = delete;
    ServerOnBothLinks& operator=(const ServerOnBothLinks&) = delete;

    bool listening() const { return socket_.bound(); }
    int logins() const { return logins_; }

    static constexpr const char* kId = "B0711D";
    static constexpr const char* kUser = "both-admin";
    static constexpr const char* kPassword = "Pw-both-3";

  private:
    struct Due {
        std::uint64_t atMs;
        std::string to;
        std::string bytes;
    };

    void Run() {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        std::deque<Due> due;
        std::optional<protocol::MacAddress> session;
        while (!stop_ && std::chrono::steady_clock::now() < bound) {
            while (!due.empty() && due.front().atMs <= runtime::NowMs()) {
                socket_.SendTo(due.front().to, protocol::kDiscoveryPort, due.front().bytes);
                due.pop_front();
            }
            const auto d = socket_.Receive(5);
            if (!d) {
                continue;
            }
            const auto request = protocol::DecodeConfigRequest(d->bytes);
            if (d->bytes.size() != protocol::kConfigRequestSize || !request || request->serverId != Id(kId) ||
                request->opcode != ConfigOpcode::REQUEST_ID_USER_PASSWORD) {
                continue;
            }
            ++logins_;
            protocol::ConfigReply reply;
            reply.serverId = request->serverId;
            reply.opcode = request->opcode;
            reply.mode = request->mode;
            if (protocol::TextOf(request->userName) != kUser ||
                protocol::TextOf(request->password) != kPassword) {
                reply.status = protocol::kLoginStatusBadNameOrPassword;
            } else if (session && *session != request->senderMac) {
                reply.status = protocol::kLoginStatusAlreadyLoggedIn;
            } else {
                session = request->senderMac;
                reply.status = protocol::kConfigStatusSuccess;
            }
            const auto bytes = protocol::EncodeConfigReply(reply);
            due.push_back(
                Due{runtime::NowMs() + kLateMs, d->source, std::string(bytes.begin(), bytes.end())});
        }
    }

    static constexpr std::uint64_t kLateMs = 1800;
    link_test::PlainUdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> logins_{0};
    std::thread thread_;
};

class TwoAdaptersOnOneLink : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_ROUTED_SANDBOX();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
        clock_ = std::make_unique<runtime::VirtualClock>();
        clock_->SetUiWaitGrace(200);
        NetInit();
        ASSERT_EQ(AdapterTable.macn.load(), 2);
        ASSERT_TRUE(OpenBroadcastSockets());
        CurrentSocketIndex = 0;
    }
    void TearDown() override {
        server_.reset();
        clock_.reset();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
    }

    std::unique_ptr<runtime::VirtualClock> clock_;
    std::unique_ptr<ServerOnBothLinks> server_;
};

TEST_F(TwoAdaptersOnOneLink, AnAnswerToTheOtherAdaptersSendingNeverAnswersTheNextLogin) {
    server_ = std::make_unique<ServerOnBothLinks>();
    ASSERT_TRUE(server_->listening());
    const auto id = Id(ServerOnBothLinks::kId);
    // The first login is answered through adapter 0, whose MAC takes the session; its sending from adapter 1
    // is answered "already logged in" after the login is over.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("login " + std::to_string(n));
        EXPECT_EQ(ServerLogin(id, ServerOnBothLinks::kUser, ServerOnBothLinks::kPassword),
                  protocol::kConfigStatusSuccess);
    }
    EXPECT_GT(server_->logins(), 3) << "every login was sent more than once";
}

}  // namespace
