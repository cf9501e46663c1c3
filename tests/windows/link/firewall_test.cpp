// The firewall entries of portavo: made once, left alone at the next start, made again when disabled by hand,
// and given up after the retries when the firewall does not answer.

#include <gtest/gtest.h>

#include "link/firewall.h"
#include "runtime/clock.h"
#include "win/firewall.h"

using namespace win;

namespace {

constexpr const char* kImage = "C:\\Program Files\\Portavo\\portavo.exe";
constexpr const char* kTitle = "Portavo Title";

class Firewall : public ::testing::Test {
  protected:
    runtime::VirtualClock clock;
    FirewallModel firewall;
};

TEST_F(Firewall, TheFirstStartAddsBothEntriesAndTheSecondChangesNothing) {
    EXPECT_TRUE(FirewallAuthorizeApp(kImage, kTitle));
    EXPECT_TRUE(FirewallOpenPort(7443, std::string(kTitle) + " UDP Port"));
    ASSERT_EQ(firewall.Applications().size(), 1u);
    EXPECT_EQ(firewall.Applications()[0].imagePath, kImage);
    EXPECT_EQ(firewall.Applications()[0].name, kTitle);
    EXPECT_TRUE(firewall.Applications()[0].enabled);
    ASSERT_EQ(firewall.Ports().size(), 1u);
    EXPECT_EQ(firewall.Ports()[0].port, 7443);
    EXPECT_EQ(firewall.Ports()[0].protocol, NET_FW_IP_PROTOCOL_UDP);
    EXPECT_EQ(firewall.Ports()[0].name, "Portavo Title UDP Port");
    EXPECT_EQ(firewall.Additions(), 2);

    EXPECT_TRUE(FirewallAuthorizeApp(kImage, kTitle));
    EXPECT_TRUE(FirewallOpenPort(7443, std::string(kTitle) + " UDP Port"));
    EXPECT_EQ(firewall.Additions(), 2);
    EXPECT_EQ(firewall.Applications().size(), 1u);
    EXPECT_EQ(firewall.Ports().size(), 1u);
    EXPECT_EQ(clock.Now(), 0u);
}

TEST_F(Firewall, EntriesDisabledByHandAreAddedAgain) {
    firewall.AddApplication({"Old", kImage, false});
    firewall.AddPort({"Old", 7443, NET_FW_IP_PROTOCOL_UDP, false});
    firewall.AddPort({"Other protocol", 7443, NET_FW_IP_PROTOCOL_TCP, true});
    EXPECT_TRUE(FirewallAuthorizeApp(kImage, kTitle));
    EXPECT_TRUE(FirewallOpenPort(7443, "Port"));
    EXPECT_TRUE(firewall.Applications().at(0).enabled);
    EXPECT_EQ(firewall.Applications().at(0).name, kTitle);
    EXPECT_TRUE(firewall.Ports().at(0).enabled);
    EXPECT_EQ(firewall.Ports().at(0).name, "Port");
    EXPECT_EQ(firewall.Ports().size(), 2u);
    EXPECT_EQ(firewall.Additions(), 2);
}

TEST_F(Firewall, AnUnavailableProfileEndsInFailureAfterTheRetries) {
    firewall.SetProfileAvailable(false);
    EXPECT_FALSE(FirewallAuthorizeApp(kImage, kTitle));  // one try, no pause
    EXPECT_EQ(firewall.ProfileRequests(), 1);
    EXPECT_EQ(clock.Now(), 0u);

    EXPECT_FALSE(FirewallOpenPort(7443, "Port"));
    EXPECT_EQ(firewall.ProfileRequests(), 21);
    EXPECT_EQ(clock.Now(), 20000u);  // a second after each failed try
    EXPECT_TRUE(firewall.Ports().empty());
}

TEST_F(Firewall, AFirewallStillStartingIsWaitedFor) {
    firewall.FailProfileRequests(3);
    EXPECT_TRUE(FirewallOpenPort(7443, "Port"));
    EXPECT_EQ(firewall.ProfileRequests(), 4);
    EXPECT_EQ(clock.Now(), 3000u);
    EXPECT_EQ(firewall.Ports().size(), 1u);
}

TEST_F(Firewall, AnEmptyNameAddsNothing) {
    EXPECT_FALSE(FirewallAuthorizeApp(kImage, ""));
    EXPECT_FALSE(FirewallOpenPort(7443, ""));
    EXPECT_EQ(firewall.Additions(), 0);
}

TEST_F(Firewall, ComIsLeftAsTheThreadHadIt) {
    ASSERT_EQ(ComInitCount(), 0);
    EXPECT_TRUE(FirewallOpenPort(7443, "Port"));
    EXPECT_EQ(ComInitCount(), 0);  // initialised and ended by the call

    // A thread already in the other mode: used as it is, and not ended by the call.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_TRUE(FirewallAuthorizeApp(kImage, kTitle));
    EXPECT_EQ(ComInitCount(), 1);
    EXPECT_EQ(ComApartmentMode(), COINIT_MULTITHREADED);
    CoUninitialize();
}

}  // namespace
