// The configuration exchanges on a computer with a default route (its gateway an address of h0's subnet that
// nobody holds), with a server on h0's own subnet and servers of other subnets on each link. A request that
// carries secrets (the login with its password, the wireless settings with their keys) goes to the server's
// address only from the adapter whose subnet holds it, and is broadcast from the others: a unicast to a
// server of another subnet would go to the gateway and never arrive.

#include <gtest/gtest.h>

#include <string>

#include "config_server_fixture.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"

namespace {

using link_test::Id;
using link_test::ServerUnderTest;
using protocol::ConfigOpcode;

// The identities are the last three bytes of each MAC, as the servers publish them.
const ServerUnderTest kNear{"near", "10.77.0.10", "770010", "near-admin", "Pw-near-41"};
const ServerUnderTest kFarOnH0{"far0", "10.77.9.10", "770910", "far-admin", "Pw-far0-52"};
const ServerUnderTest kFarOnH1{"far1", "10.78.9.10", "780910", "far-admin", "Pw-far1-63"};

class RoutedConfig : public link_test::ConfigWithServers {
  protected:
    void SetUp() override {
        REQUIRE_ROUTED_SANDBOX();
        ConfigWithServers::SetUp();
    }

    std::string ServersText() const override {
        std::string text;
        for (const ServerUnderTest* s : {&kNear, &kFarOnH0, &kFarOnH1}) {
            const std::string id = s->id;
            text += std::string("[server ") + s->label + "]\naddress = " + s->address +
                    "\nmac = 02:5a:00:" + id.substr(0, 2) + ":" + id.substr(2, 2) + ":" + id.substr(4, 2) +
                    "\nlogin_name = " + s->user + "\nlogin_password = " + s->password +
                    "\nwireless_ssid = ssid-" + s->label + "\nwireless_key = key-" + s->label + "-x9\n\n";
        }
        return text;
    }
};

// Each secret request reaches its server, by the way the server's place calls for; a request without
// secrets stays a broadcast everywhere.
TEST_F(RoutedConfig, SecretsGoToTheServersAddressOnlyOnItsOwnSubnet) {
    Discover();
    struct Case {
        const ServerUnderTest* server;
        bool unicast;  // how every secret request that reached the server came
    };
    const Case cases[] = {{&kNear, true}, {&kFarOnH0, false}, {&kFarOnH1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server->label);
        const auto id = Id(c.server->id);
        std::uint64_t from = Journal().NextSeq();
        ASSERT_EQ(ServerLogin(id, c.server->user, c.server->password), protocol::kConfigStatusSuccess)
            << "the login never reached the server";
        protocol::WirelessSettings wireless;
        ASSERT_EQ(QueryWireless(id, wireless), protocol::kConfigStatusSuccess);
        EXPECT_EQ(protocol::TextOf(wireless.ssid), std::string("ssid-") + c.server->label);
        for (const ConfigOpcode opcode :
             {ConfigOpcode::REQUEST_ID_USER_PASSWORD, ConfigOpcode::REQUEST_ID_WIRELESS}) {
            const auto seen = Requests(c.server->label, opcode, from);
            ASSERT_FALSE(seen.empty()) << protocol::ConfigOpcodeName(opcode);
            for (const auto& e : seen) {
                EXPECT_EQ(e.broadcast, !c.unicast) << e.ToString();
            }
        }
        from = Journal().NextSeq();
        protocol::GeneralSettings general;
        ASSERT_EQ(QueryGeneral(id, general), protocol::kConfigStatusSuccess);
        for (const auto& e : Requests(c.server->label, ConfigOpcode::REQUEST_ID_GENERAL, from)) {
            EXPECT_TRUE(e.broadcast) << "a request without secrets stays a broadcast: " << e.ToString();
        }
    }
}

}  // namespace
