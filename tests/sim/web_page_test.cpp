// Each server's web page: what a browser and a host's liveness check get on its web port, what the journal
// says of each visit, and a server configured without a page.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host_socket.h"
#include "sim/config.h"
#include "sim/simulator.h"
#include "test_support/sandbox.h"

namespace {

using namespace std::chrono_literals;

// Alpha with the default web port, beta on the other link with a port of its own, gamma with none.
const char* kServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
name = SIM-<ALPHA>
model = SIM-USB4
firmware = 2.1.0
[server beta]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
name = SIM-BETA
web_port = 8080
[server gamma]
address = 10.78.0.11
mac = 02:5a:00:78:00:11
name = SIM-GAMMA
web_port = 0
)";

// A TCP connection from the host's side; -1 when refused.
int Connect(const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // A failed connect, such as a refusal where no page listens, closes the socket first so that
    // returning -1 leaks no descriptor.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads until the server closes.
std::string Exchange(int fd, const std::string& request) {
    // MSG_NOSIGNAL makes a peer that already closed a failed send that this check reports, instead
    // of a SIGPIPE ending the whole test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // After ten seconds without data recv returns -1 and the loop ends with what had arrived, so a
    // server that never closes fails the comparison instead of hanging.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

class SimWebPage : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        sim_ = std::make_unique<sim_test::PeerSimulator>(sim_test::ParseOrDie(kServers));
        std::string error;
        // Fatal, so the test body never runs against a simulator that did not start; `error` says
        // why.
        ASSERT_TRUE(sim_->Start(error)) << error;
    }
    void TearDown() override { sim_.reset(); }

    // The journal's line of the visit of `server` that ended with `detail`.
    bool Journaled(const std::string& server, const std::string& detail) {
        // True once a WebVisit entry of `server` with exactly `detail` turns up within ten
        // seconds, false otherwise.
        return (*sim_)
            ->GetJournal()
            .WaitFor(
                [&](const sim::JournalEntry& e) {
                    return e.kind == sim::EntryKind::WebVisit && e.server == server && e.detail == detail;
                },
                0, 10s)
            .has_value();
    }

    std::unique_ptr<sim_test::PeerSimulator> sim_;
};

TEST_F(SimWebPage, RequestsAreAnsweredWithTheServersPage) {
    // Alpha's configured name holds angle brackets, so finding them as entities shows its texts
    // are escaped before they go into the HTML.
    const std::string page = sim::WebPageOf(*(*sim_)->Config().Find("alpha"));
    // The server's own texts, escaped.
    EXPECT_NE(page.find("<h1>SIM-&lt;ALPHA&gt;</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("SIM-USB4, firmware 2.1.0"), std::string::npos) << page;
    // status is what the answer must start with, body whether the whole page follows the headers,
    // server whose page and journal the visit belongs to.
    struct Case {
        const char* ip;
        std::uint16_t port;
        const char* request;
        const char* status;
        bool body;
        const char* server;
    };
    // Every answer is HTTP/1.0 whatever version was asked; HEAD and the refused POST get headers
    // only, and beta answers on its port 8080.
    const Case cases[] = {
        {"10.77.0.10", 80, "GET / HTTP/1.1\r\nHost: 10.77.0.10\r\n\r\n", "HTTP/1.0 200 OK\r\n", true,
         "alpha"},
        {"10.77.0.10", 80, "HEAD /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", false, "alpha"},
        {"10.77.0.10", 80, "POST /setup HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.0 405 Method Not Allowed\r\n", false, "alpha"},
        {"10.78.0.10", 8080, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\n", true, "beta"},
    };
    for (const Case& c : cases) {
        // The request line, e.g. "HEAD /index.html HTTP/1.0", labels failures and is the detail
        // the journal must hold for this visit.
        const std::string line = std::string(c.request).substr(0, std::string(c.request).find("\r\n"));
        SCOPED_TRACE(line);
        const int fd = Connect(c.ip, c.port);
        ASSERT_GE(fd, 0);
        const std::string answer = Exchange(fd, c.request);
        // rfind from position 0 can match only at the start, so this checks that the answer begins
        // with the status line.
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        const std::string expectedBody = c.body ? sim::WebPageOf(*(*sim_)->Config().Find(c.server)) : "";
        // Headers end at the first blank line; everything past its four bytes is the body, which
        // must equal the page or be empty.
        const auto bodyAt = answer.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(bodyAt + 4), expectedBody);
        EXPECT_TRUE(Journaled(c.server, line));
    }
}

TEST_F(SimWebPage, ALivenessCheckConnectsAndClosesAndAServerWithoutAPageRefuses) {
    // A liveness check connects and closes without sending anything; the journal records that as a
    // visit of its own.
    const int fd = Connect("10.77.0.10", 80);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(Journaled("alpha", "connected and closed"));
    // Gamma has web_port = 0, so nothing listens on port 80 at its address.
    EXPECT_LT(Connect("10.78.0.11", 80), 0);
    EXPECT_LT(Connect("10.78.0.10", 80), 0);  // beta's page is on its own port only
}

TEST(SimWebPageConfig, TheWebPortIsAPortOrZero) {
    struct Case {
        const char* value;
        bool ok;
        std::uint16_t port;
    };
    // 65536 is one past the largest port, "http" is no number and "-1" is negative; 0 is accepted.
    const Case cases[] = {{"80", true, 80},    {"8080", true, 8080}, {"0", true, 0},
                          {"65536", false, 0}, {"http", false, 0},   {"-1", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        sim::SimConfig config;
        std::vector<std::string> errors;
        const std::string text =
            std::string("[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\n") +
            "web_port = " + c.value + "\n";
        EXPECT_EQ(sim::ParseConfig(text, "web.conf", config, errors), c.ok);
        if (c.ok) {
            EXPECT_EQ(config.servers.at(0).webPort, c.port);
        } else {
            // A rejected value gives exactly one error, and that error names the key.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("web_port"), std::string::npos) << errors[0];
        }
    }
    sim::SimConfig byDefault;
    std::vector<std::string> errors;
    ASSERT_TRUE(sim::ParseConfig("[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\n",
                                 "web.conf", byDefault, errors));
    // Without a web_port line a server gets port 80.
    EXPECT_EQ(byDefault.servers.at(0).webPort, 80);
}

}  // namespace
