// The server information request against a peer that misbehaves: one that trickles bytes on the
// configuration port cannot hold a request past its bound, and a server that keeps changing its announced
// name keeps one node and one request in flight, not one per name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/uds_function.h"
#include "main_window_fixture.h"
#include "protocol/config.h"
#include "protocol/discovery.h"
#include "test_support/sandbox.h"

namespace shell_test {
namespace {

constexpr const char* kRogueIp = "10.77.0.17";

// A listener on the configuration port of an address of the servers' side that accepts every connection and
// sends each one byte every 20 ms of real time: never a whole record, never a silence long enough for a
// receive to time out. It stops by itself after a minute, or when it is destroyed.
class TricklingPeer {
  public:
    explicit TricklingPeer(const char* address) {
        test_support::RunInPeerNamespace([&] {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int on = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(protocol::kConfigTcpPort);
            ::inet_pton(AF_INET, address, &local.sin_addr);
            listening_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                         ::listen(listener_, 16) == 0;
        });
        if (listening_) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~TricklingPeer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const int fd : peers_) {
            ::close(fd);
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    TricklingPeer(const TricklingPeer&) = delete;
    TricklingPeer& operator=(const TricklingPeer&) = delete;

    bool Listening() const { return listening_; }
    int Connections() const { return accepted_; }

  private:
    void Run() {
        for (int round = 0; round < 3000 && !stop_; ++round) {
            for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                peers_.push_back(fd);
                ++accepted_;
            }
            for (const int fd : peers_) {
                const char byte = 'x';
                [[maybe_unused]] const auto n = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ::poll(nullptr, 0, 20);
        }
    }

    int listener_ = -1;
    bool listening_ = false;
    std::vector<int> peers_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ServerInfoBounds : public MainWindowFixture {
  protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(StartProgram());
    }
    // Hands the driver the announcement of a server at kRogueIp under that name, as the search thread does.
    void Announce(const std::string& name) {
        protocol::DiscoveryReply r;
        protocol::SetText(r.tag, "QANNOU");
        protocol::SetText(r.name, name);
        r.mac = {0x02, 0x5a, 0x00, 0x77, 0x00, 0x17};
        r.configdType = 1;
        in_addr sender{};
        ::inet_pton(AF_INET, kRogueIp, &sender);
        std::memcpy(r.senderIpv4.data(), &sender.s_addr, 4);
        const auto record = protocol::EncodeReply(r);
        ASSERT_TRUE(BusUdpExchange(masterBusHandle, sender, protocol::MakeForwardedAnnouncement(record)));
    }
    int NodesOf(const std::string& ip) const {
        int n = 0;
        for (auto* node : MainFm->UDSTreeView->TopLevel()) {
            n += ServerOf(node) != nullptr && ServerOf(node)->serverIP == ip ? 1 : 0;
        }
        return n;
    }
};

TEST_F(ServerInfoBounds, ATricklingPeerCannotHoldARequestAndOneRequestServesEveryNodeOfItsAddress) {
    TricklingPeer peer(kRogueIp);
    ASSERT_TRUE(peer.Listening());
    MainFm->bIgnoreBusListEvent = 1;  // only the test's nodes
    ServerData& first = *ServerOf(AddServerNode(kRogueIp, "ROGUE-1", "1"));
    ServerData& second = *ServerOf(AddServerNode(kRogueIp, "ROGUE-2", "1"));
    MainFm->StartServerInfoRequest(kRogueIp, "1", first);
    ASSERT_TRUE(PumpUntil([&] { return peer.Connections() == 1; }, 1));
    MainFm->StartServerInfoRequest(kRogueIp, "1", second);
    EXPECT_EQ(second.infoBusy, 1);
    EXPECT_EQ(MainFm->ServerInfoRequestsRunning(kRogueIp), 1u)
        << "the second node waits for the first request";

    ASSERT_TRUE(PumpUntil([&] { return first.infoBusy == 0 && second.infoBusy == 0; }))
        << "the trickling peer held the request";
    EXPECT_EQ(peer.Connections(), 1);
    // The request's thread ends just after the hand-over that cleared the nodes' marks.
    EXPECT_TRUE(PumpUntil([&] { return MainFm->ServerInfoRequestsRunning(kRogueIp) == 0; }));
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(first.macText, "") << "no record came";
}

TEST_F(ServerInfoBounds, AServerThatKeepsChangingItsNameKeepsOneNodeAndOneRequest) {
    TricklingPeer peer(kRogueIp);
    ASSERT_TRUE(peer.Listening());
    MainFm->bIgnoreBusListEvent = 1;  // the rebuilds run when the test calls them
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        Announce("ROGUE-" + std::to_string(i));
        MainFm->RefreshServerList();
        EXPECT_EQ(NodesOf(kRogueIp), 1);
        EXPECT_LE(MainFm->ServerInfoRequestsRunning(kRogueIp), 1u);
    }
    // The rebuilds took almost no time, well inside one request's bound: one connection served all names.
    EXPECT_LE(peer.Connections(), 2);
}

}  // namespace
}  // namespace shell_test
