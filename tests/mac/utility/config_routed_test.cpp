// portavo-mac configuring servers from a Mac with a default route (its gateway an address of h0's subnet that
// nobody holds) and a second interface on another link: a server on h0's own subnet, and servers of other
// subnets on each link. The login, which carries the password, goes to the server's address only over the
// interface whose subnet holds it, and then nowhere else: the other link hears nothing of it. Only a server
// that no interface's subnet holds gets it by broadcast, on every link: a copy to its address would go to the
// gateway and never arrive.

#include <map>
#include <string>
#include <vector>

#include "config_sim_fixture.h"

namespace config_test {
namespace {

using protocol::ConfigOpcode;

struct Server {
    const char* label;
    const char* address;
    std::array<std::uint8_t, 6> mac;
    const char* link;  // the servers' side's adapter of its link
};
const Server kNear{"near", "10.77.0.10", {0x02, 0x5a, 0x00, 0x77, 0x00, 0x10}, "p0"};
const Server kFarOnH0{"far0", "10.77.9.10", {0x02, 0x5a, 0x00, 0x77, 0x09, 0x10}, "p0"};
const Server kFarOnH1{"far1", "10.78.9.10", {0x02, 0x5a, 0x00, 0x78, 0x09, 0x10}, "p1"};

std::string MacText(const std::array<std::uint8_t, 6>& m) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

class RoutedMacConfig : public ConfigWithSimulator {
  protected:
    void SetUp() override {
        REQUIRE_ROUTED_SANDBOX();
        ConfigWithSimulator::SetUp();
    }

    std::string ServersText() const override {
        std::string text;
        for (const Server* s : {&kNear, &kFarOnH0, &kFarOnH1}) {
            text += std::string("[server ") + s->label + "]\naddress = " + s->address +
                    "\nmac = " + MacText(s->mac) + "\nlogin_name = admin-" + s->label +
                    "\nlogin_password = Pw-" + s->label + "-7\n\n";
        }
        return text;
    }
};

TEST_F(RoutedMacConfig, TheLoginReachesEachServerOnlyTheWayItsPlaceCallsFor) {
    const std::string h0 = MacText({0x02, 0x00, 0x00, 0x77, 0x00, 0x01});
    const std::string h1 = MacText({0x02, 0x00, 0x00, 0x78, 0x00, 0x01});
    struct Case {
        const Server* server;
        bool broadcast;      // how every login that reached the server came
        std::string sender;  // the MAC of the interface they were sent for
        std::size_t copies;  // how many reached it
        bool ownLinkOnly;    // no login went onto the other link
    };
    const Case cases[] = {
        {&kNear, false, h0, 2, true},
        {&kFarOnH0, true, h0, 1, false},
        {&kFarOnH1, true, h1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server->label);
        Fresh();
        if (HasFatalFailure()) {
            return;
        }
        const Record row = AddServer(c.server->address, c.server->mac, 2);
        const appkit_testing::AlertScript noAlert;
        Login(row, std::string("admin-") + c.server->label, std::string("Pw-") + c.server->label + "-7");
        EXPECT_TRUE(Sheets().MvConfigUDSWindow->isVisible()) << "the dialogue did not reach the settings";
        EXPECT_EQ(Sheets().UDS_IPTextField->stringValue(), c.server->address);
        // The dialogue went on with the first answer: a later copy may still be on its way to the server.
        std::vector<sim::JournalEntry> logins;
        test_support::WaitUntil([&] {
            logins = Requests(c.server->label, ConfigOpcode::REQUEST_ID_USER_PASSWORD);
            return logins.size() >= c.copies;
        });
        EXPECT_EQ(logins.size(), c.copies);
        for (const auto& e : logins) {
            EXPECT_EQ(e.broadcast, c.broadcast) << e.ToString();
            EXPECT_EQ(MacText(protocol::DecodeConfigRequest(e.bytes)->senderMac), c.sender) << e.ToString();
        }
        // Whatever arrived on the servers' side, for a server there or for none.
        const auto elsewhere = simulator_->GetJournal().Matching([&](const sim::JournalEntry& e) {
            return (e.kind == sim::EntryKind::ConfigRequest || e.kind == sim::EntryKind::ConfigIgnored) &&
                   e.interface != c.server->link && e.bytes.size() >= protocol::kConfigRequestSize &&
                   protocol::DecodeConfigRequest(e.bytes)->opcode == ConfigOpcode::REQUEST_ID_USER_PASSWORD;
        });
        if (c.ownLinkOnly) {
            EXPECT_TRUE(elsewhere.empty())
                << "the login went onto the other link: " << elsewhere.front().ToString();
        } else {
            EXPECT_FALSE(elsewhere.empty()) << "broadcast on every link";
        }
    }
}

}  // namespace
}  // namespace config_test
