#pragma once
// This Mac's own addresses and system: the one IPv4 address the driver client and the main window check
// (GetIPAddressesByOTA), the local interfaces with their IPv4 and MAC addresses for the configuration client
// and the network check (baseParser, ipmac), the host name and the system version.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One interface of this Mac: its name, IPv4 address text, MAC text ("%02x:..." pairs) and the subnet mask of
// the address (dotted; empty when not known).
struct LocalInterface {
    std::string name;
    std::string ipv4;
    std::string mac;
    std::string mask = {};
};

// Where the interfaces come from: getifaddrs by default, a list of tests' making otherwise.
using InterfaceSource = std::function<std::vector<LocalInterface>()>;
void SetInterfaceSource(InterfaceSource source);
// Every interface with an IPv4 address, in the system's order (MAC empty when it has none), loopback
// included.
std::vector<LocalInterface> ReadInterfaces();

// Sets MacIPAddress: the last IPv4 address of the interface list, "0.0.0.0" when there is none.
void GetIPAddressesByOTA();
// Reads the address again; warns (the hook of the driver client) when this Mac has no usable one.
void IPChanged();

class ipmac {
  public:
    const std::string& ip() const { return ip_; }
    const std::string& mac() const { return mac_; }
    void setIP(std::string ip) { ip_ = std::move(ip); }
    void setMAC(std::string mac) { mac_ = std::move(mac); }
    // The interface's name and its address's subnet mask, for sending on that interface alone.
    const std::string& name() const { return name_; }
    const std::string& mask() const { return mask_; }
    void setName(std::string name) { name_ = std::move(name); }
    void setMask(std::string mask) { mask_ = std::move(mask); }
    // True when `address` (network order) lies in this interface's subnet; false without a mask.
    bool OnSubnet(std::uint32_t address) const;
    // The six MAC bytes read from the text (hex digits of either case); zero bytes where it cannot be read.
    std::array<std::uint8_t, 6> getMACchar();

  private:
    std::string ip_;
    std::string mac_;
    std::string name_;
    std::string mask_;
    std::array<std::uint8_t, 6> macChar_{};
};

// Up to three local interfaces that have both an IPv4 and a MAC address, loopback skipped. By default the
// first three such interfaces; PORTAVO_MAC_INTERFACES (names separated by commas) chooses them instead.
class baseParser {
  public:
    static constexpr int kMost = 3;
    void myQuery();
    baseParser& myParse();
    int myCount() const { return count_; }
    // The interface at `index` below myCount; nullptr otherwise.
    ipmac* getBase(int index);

  private:
    std::vector<LocalInterface> queried_;
    std::array<ipmac, kMost> base_{};
    int count_ = 0;
};

// The host name as gethostname gives it, cut at its first '.'.
std::string LocalHostName();

struct SystemVersion {
    unsigned major = 10;
    unsigned minor = 0;
    unsigned bugFix = 0;
};
// The system's version, asked of the system (appkit::Gestalt): the packed answer up to 10.3, the three
// numbers one by one after it; 10.0.0 where the system does not answer.
SystemVersion getSystemVersionMajor();
