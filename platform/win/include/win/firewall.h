#pragma once
// The Windows Firewall as the programs reach it through its COM objects: a manager, its local policy, the
// current profile, and the profile's globally open ports and authorised applications. The profile lives in a
// FirewallModel in memory; nothing here touches the firewall of the computer the tests run on. Without a
// FirewallModel the firewall manager class is not registered (REGDB_E_CLASSNOTREG).
//
// Texts stay in the system code page here; the firewall compares image paths without regard to case.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/com.h"

namespace win {

enum NET_FW_IP_PROTOCOL : std::int32_t {
    NET_FW_IP_PROTOCOL_TCP = 6,
    NET_FW_IP_PROTOCOL_UDP = 17,
};

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

class INetFwOpenPort {
  public:
    virtual ~INetFwOpenPort() = default;
    virtual HRESULT put_Name(std::string_view name) = 0;
    virtual HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) = 0;
    virtual HRESULT put_Port(long port) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
};

class INetFwOpenPorts {
  public:
    virtual ~INetFwOpenPorts() = default;
    virtual HRESULT Add(const ComPtr<INetFwOpenPort>& port) = 0;
    virtual HRESULT Item(long port, NET_FW_IP_PROTOCOL protocol, ComPtr<INetFwOpenPort>* found) = 0;
};

class INetFwAuthorizedApplication {
  public:
    virtual ~INetFwAuthorizedApplication() = default;
    virtual HRESULT put_Name(std::string_view name) = 0;
    virtual HRESULT put_ProcessImageFileName(std::string_view imagePath) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
};

class INetFwAuthorizedApplications {
  public:
    virtual ~INetFwAuthorizedApplications() = default;
    virtual HRESULT Add(const ComPtr<INetFwAuthorizedApplication>& app) = 0;
    virtual HRESULT Item(std::string_view imagePath, ComPtr<INetFwAuthorizedApplication>* found) = 0;
};

class INetFwProfile {
  public:
    virtual ~INetFwProfile() = default;
    virtual HRESULT get_GloballyOpenPorts(ComPtr<INetFwOpenPorts>* ports) = 0;
    virtual HRESULT get_AuthorizedApplications(ComPtr<INetFwAuthorizedApplications>* apps) = 0;
};

class INetFwPolicy {
  public:
    virtual ~INetFwPolicy() = default;
    virtual HRESULT get_CurrentProfile(ComPtr<INetFwProfile>* profile) = 0;
};

class INetFwMgr {
  public:
    virtual ~INetFwMgr() = default;
    virtual HRESULT get_LocalPolicy(ComPtr<INetFwPolicy>* policy) = 0;
};

inline constexpr CLSID CLSID_NetFwMgr{
    0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
inline constexpr IID IID_INetFwMgr{
    0xF7898AF5, 0xCAC4, 0x4632, {0xA2, 0xEC, 0xDA, 0x06, 0xE5, 0x11, 0x1A, 0xF2}};
inline constexpr CLSID CLSID_NetFwOpenPort{
    0x0CA545C6, 0x37AD, 0x4A6C, {0xBF, 0x92, 0x9F, 0x76, 0x10, 0x06, 0x7E, 0xF5}};
inline constexpr IID IID_INetFwOpenPort{
    0xE0483BA0, 0x47FF, 0x4D9C, {0xA6, 0xD6, 0x77, 0x41, 0xD0, 0xB1, 0x95, 0xF7}};
inline constexpr CLSID CLSID_NetFwAuthorizedApplication{
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};
inline constexpr IID IID_INetFwAuthorizedApplication{
    0xB5E64FFA, 0xC2C5, 0x444E, {0xA3, 0x01, 0xFB, 0x5E, 0x00, 0x01, 0x80, 0x50}};

// Creates an object of the class; the interface ID must be the one of the pointer's type. COM must be
// initialised on the calling thread (CO_E_NOTINITIALIZED otherwise).
HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t outer, DWORD context, const IID& iid,
                         ComPtr<INetFwMgr>* object);
HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t outer, DWORD context, const IID& iid,
                         ComPtr<INetFwOpenPort>* object);
HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t outer, DWORD context, const IID& iid,
                         ComPtr<INetFwAuthorizedApplication>* object);

// The current profile of the firewall of this process while it lives (the newest one when several live; they
// end in the reverse order of their creation).
class FirewallModel {
  public:
    struct AuthorizedApplication {
        std::string name;
        std::string imagePath;
        bool enabled = true;
    };
    struct OpenPort {
        std::string name;
        long port = 0;
        NET_FW_IP_PROTOCOL protocol = NET_FW_IP_PROTOCOL_TCP;
        bool enabled = true;
    };

    FirewallModel();
    ~FirewallModel();
    FirewallModel(const FirewallModel&) = delete;
    FirewallModel& operator=(const FirewallModel&) = delete;

    // False: the firewall service is not running, and every request for the current profile fails.
    void SetProfileAvailable(bool available);
    // The next `count` requests for the current profile fail (a service that is still starting).
    void FailProfileRequests(int count);

    // Fixtures, and what a user changes by hand.
    void AddApplication(const AuthorizedApplication& app);
    void AddPort(const OpenPort& port);
    bool SetApplicationEnabled(std::string_view imagePath, bool enabled);

    std::vector<AuthorizedApplication> Applications() const;
    std::vector<OpenPort> Ports() const;
    int ProfileRequests() const;  // every request for the current profile, answered or not
    int Additions() const;        // entries added through the profile's lists

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace win
