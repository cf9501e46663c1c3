// The firewall stand-in: its objects need COM on the thread, its profile can be unavailable, and adding an
// entry that exists replaces it.

#include <gtest/gtest.h>

#include "win/firewall.h"

using namespace win;

namespace {

// COM for the test thread, balanced at the end.
struct ComForTest {
    // The result of CoInitializeEx is not checked, so a test that needs COM only finds out through
    // its later COM calls failing; the destructor's CoUninitialize ends the scope, so an instance
    // must outlive every COM object it covers.
    ComForTest() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComForTest() { CoUninitialize(); }
};

// Walks from the manager to its local policy to the current profile, leaving in hr the result of
// the last step reached; it returns nullptr early only when the manager cannot be created, and
// otherwise returns whatever get_CurrentProfile produced.
ComPtr<INetFwProfile> Profile(HRESULT& hr) {
    ComPtr<INetFwMgr> manager;
    hr = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &manager);
    // Returning here keeps a null manager from being used, as when COM is missing
    // (CO_E_NOTINITIALIZED) or no FirewallModel is alive (REGDB_E_CLASSNOTREG).
    if (FAILED(hr)) {
        return nullptr;
    }
    ComPtr<INetFwPolicy> policy;
    hr = manager->get_LocalPolicy(&policy);
    ComPtr<INetFwProfile> profile;
    // When the model's profile is unavailable or a request is set to fail, this step fails,
    // leaving profile null and hr failed.
    hr = policy->get_CurrentProfile(&profile);
    return profile;
}

// The first multithreaded init gives S_OK and a repeat gives S_FALSE, while asking for a different
// mode gives RPC_E_CHANGED_MODE; only the first two are counted, so two CoUninitialize calls bring
// the count from 2 back to 0.
TEST(ComApartment, ModesAndCounts) {
    EXPECT_EQ(ComInitCount(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), RPC_E_CHANGED_MODE);
    EXPECT_EQ(ComInitCount(), 2);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(ComInitCount(), 0);
}

TEST(FirewallModelTest, ObjectsNeedComAndAnInstalledFirewall) {
    ComPtr<INetFwMgr> manager;
    {
        FirewallModel firewall;
        // The model is alive but COM is not yet initialized on this thread, so creation fails
        // before any class lookup.
        EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &manager),
                  CO_E_NOTINITIALIZED);
        ComForTest com;
        // The class exists, but it does not hand out an INetFwOpenPort through its factory.
        EXPECT_EQ(
            CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwOpenPort, &manager),
            E_NOINTERFACE);
        EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &manager),
                  S_OK);
    }
    // The model's scope has ended, so even with COM initialized the manager class is no longer
    // registered.
    ComForTest com;
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &manager),
              REGDB_E_CLASSNOTREG);
}

TEST(FirewallModelTest, AnUnavailableProfileFailsEveryRequestAndAStartingOneRecovers) {
    FirewallModel firewall;
    ComForTest com;
    HRESULT hr = S_OK;
    firewall.SetProfileAvailable(false);
    EXPECT_EQ(Profile(hr), nullptr);
    EXPECT_TRUE(FAILED(hr));
    firewall.SetProfileAvailable(true);
    // The next two profile requests fail and the third succeeds; together with the one request
    // made while the profile was unavailable, that is 1 + 3 = 4 requests.
    firewall.FailProfileRequests(2);
    EXPECT_EQ(Profile(hr), nullptr);
    EXPECT_EQ(Profile(hr), nullptr);
    EXPECT_NE(Profile(hr), nullptr);
    EXPECT_EQ(firewall.ProfileRequests(), 4);
}

TEST(FirewallModelTest, AddingAnExistingEntryReplacesIt) {
    FirewallModel firewall;
    // Both seeded ports use 7443 and differ only in protocol, so the UDP one can be replaced while
    // the TCP one stays.
    firewall.AddPort({"old", 7443, NET_FW_IP_PROTOCOL_UDP, false});
    firewall.AddPort({"tcp", 7443, NET_FW_IP_PROTOCOL_TCP, true});
    firewall.AddApplication({"App", "C:\\Program Files\\App.exe", false});
    ComForTest com;
    HRESULT hr = S_OK;
    const auto profile = Profile(hr);
    ASSERT_NE(profile, nullptr);

    ComPtr<INetFwOpenPorts> ports;
    ASSERT_EQ(profile->get_GloballyOpenPorts(&ports), S_OK);
    ComPtr<INetFwOpenPort> port;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwOpenPort, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwOpenPort, &port),
              S_OK);
    EXPECT_EQ(ports->Add(port), E_INVALIDARG);  // no port, no name yet
    port->put_Port(7443);
    port->put_Protocol(NET_FW_IP_PROTOCOL_UDP);
    port->put_Name("new");
    // The new UDP 7443 port takes the place of "old" at index 0, whatever its name; the TCP entry
    // on the same number stays at index 1.
    EXPECT_EQ(ports->Add(port), S_OK);
    ASSERT_EQ(firewall.Ports().size(), 2u);
    EXPECT_EQ(firewall.Ports()[0].name, "new");
    // The replaced entry's enabled = false is not carried over to the new port.
    EXPECT_TRUE(firewall.Ports()[0].enabled);
    EXPECT_EQ(firewall.Ports()[1].name, "tcp");

    ComPtr<INetFwAuthorizedApplications> apps;
    ASSERT_EQ(profile->get_AuthorizedApplications(&apps), S_OK);
    ComPtr<INetFwAuthorizedApplication> found;
    ASSERT_EQ(apps->Item("c:\\program files\\APP.EXE", &found), S_OK);  // paths compare without case
    VARIANT_BOOL enabled = VARIANT_TRUE;
    EXPECT_EQ(found->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    EXPECT_TRUE(FAILED(apps->Item("C:\\other.exe", &found)));
    // Only the successful ports->Add is counted: the seeded AddPort and AddApplication calls and
    // the Add refused with E_INVALIDARG are not.
    EXPECT_EQ(firewall.Additions(), 1);
}

}  // namespace
