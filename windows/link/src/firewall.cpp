/*
 * Adds the program, or a UDP port, to the firewall's current profile through the COM firewall
 * manager. Each public call sets up COM for its own duration and reaches the current profile
 * through the manager and the local policy. If a matching entry exists and is enabled, the call
 * returns true at once. Otherwise it builds a new entry, fills it in and adds it, returning
 * whether every step succeeded.
 */
#include "link/firewall.h"

#include "runtime/clock.h"
#include "win/firewall.h"

using namespace win;

namespace {

// COM on this thread for one operation: a single-threaded apartment of our own, or the one the thread already
// has in the other mode (then it is not ours to end).
class ComApartment {
  public:
    // S_OK and S_FALSE both count as success and both need a matching CoUninitialize.
    // RPC_E_CHANGED_MODE leaves COM usable but takes no reference, so ours_ stays false.
    ComApartment() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        if (hr == RPC_E_CHANGED_MODE) {
            usable_ = true;
        } else if (SUCCEEDED(hr)) {
            usable_ = true;
            ours_ = true;
        }
    }
    ~ComApartment() {
        if (ours_) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool usable() const { return usable_; }

  private:
    bool usable_ = false;
    bool ours_ = false;
};

// Walks from manager to local policy to profile and returns the first failing HRESULT; profile is
// set only when all three steps succeed.
HRESULT CurrentProfile(ComPtr<INetFwProfile>& profile) {
    ComPtr<INetFwMgr> manager;
    HRESULT hr = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &manager);
    if (FAILED(hr)) {
        return hr;
    }
    ComPtr<INetFwPolicy> policy;
    hr = manager->get_LocalPolicy(&policy);
    if (FAILED(hr)) {
        return hr;
    }
    return policy->get_CurrentProfile(&profile);
}

// A failed query counts as disabled, so the caller goes on to add a new entry.
bool IsEnabled(auto& entry) {
    VARIANT_BOOL enabled = VARIANT_FALSE;
    return SUCCEEDED(entry->get_Enabled(&enabled)) && enabled != VARIANT_FALSE;
}

}  // namespace

bool FirewallAuthorizeApp(std::string_view imagePath, std::string_view name) {
    // Declared before every ComPtr so that it is destroyed last, which means COM is uninitialised
    // only after all interfaces have been released.
    const ComApartment apartment;
    if (!apartment.usable()) {
        return false;
    }
    ComPtr<INetFwProfile> profile;
    if (FAILED(CurrentProfile(profile))) {
        return false;
    }
    ComPtr<INetFwAuthorizedApplications> apps;
    if (FAILED(profile->get_AuthorizedApplications(&apps))) {
        return false;
    }
    ComPtr<INetFwAuthorizedApplication> existing;
    // An entry that is present but disabled is not reused; a fresh entry with the same path is
    // added instead.
    if (SUCCEEDED(apps->Item(imagePath, &existing)) && IsEnabled(existing)) {
        return true;
    }
    ComPtr<INetFwAuthorizedApplication> app;
    HRESULT hr = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_INetFwAuthorizedApplication, &app);
    if (SUCCEEDED(hr)) {
        hr = app->put_ProcessImageFileName(imagePath);
    }
    if (SUCCEEDED(hr)) {
        // An empty name makes the whole call fail with E_OUTOFMEMORY rather than adding an unnamed
        // entry.
        hr = name.empty() ? E_OUTOFMEMORY : app->put_Name(name);
    }
    if (SUCCEEDED(hr)) {
        hr = apps->Add(app);
    }
    return SUCCEEDED(hr);
}

bool FirewallOpenPort(long port, std::string_view name) {
    const ComApartment apartment;
    if (!apartment.usable()) {
        return false;
    }
    ComPtr<INetFwProfile> profile;
    HRESULT hr = E_FAIL;
    // Makes up to 20 attempts one second apart, so a profile that never appears blocks the caller
    // for about 20 seconds; the sleep also follows the last failed attempt.
    for (int attempt = 0; attempt < 20; ++attempt) {
        hr = CurrentProfile(profile);
        if (SUCCEEDED(hr)) {
            break;
        }
        runtime::Sleep(1000);
    }
    if (FAILED(hr)) {
        return false;
    }
    ComPtr<INetFwOpenPorts> ports;
    if (FAILED(profile->get_GloballyOpenPorts(&ports))) {
        return false;
    }
    ComPtr<INetFwOpenPort> existing;
    if (SUCCEEDED(ports->Item(port, NET_FW_IP_PROTOCOL_UDP, &existing)) && IsEnabled(existing)) {
        return true;
    }
    ComPtr<INetFwOpenPort> entry;
    hr = CoCreateInstance(CLSID_NetFwOpenPort, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwOpenPort, &entry);
    if (SUCCEEDED(hr)) {
        hr = entry->put_Port(port);
    }
    if (SUCCEEDED(hr)) {
        hr = entry->put_Protocol(NET_FW_IP_PROTOCOL_UDP);
    }
    if (SUCCEEDED(hr)) {
        hr = name.empty() ? E_OUTOFMEMORY : entry->put_Name(name);
    }
    if (SUCCEEDED(hr)) {
        hr = ports->Add(entry);
    }
    return SUCCEEDED(hr);
}
