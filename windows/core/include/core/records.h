#pragma once
// The records the main window and its features share: a server's and a device's record behind the tree's
// nodes, and the server a settings or printing window works on.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/discovery.h"
#include "vcl/vcl.h"
#include "win/driver_io.h"

// The TCP configuration socket a server's record keeps between Configures. It is closed with the last record
// that holds it, so that a socket is never left open, nor its number used again, once its node is gone.
class ConfigSocketGuard {
  public:
    explicit ConfigSocketGuard(std::int32_t socket) : socket_(socket) {}
    ~ConfigSocketGuard();
    ConfigSocketGuard(const ConfigSocketGuard&) = delete;
    ConfigSocketGuard& operator=(const ConfigSocketGuard&) = delete;
    // The socket is closed by its user now: the guard forgets it.
    void Release() { socket_ = 0; }

  private:
    std::int32_t socket_;
};

// ---------------------------------------------------------------------------------------------------------
// Records behind the tree nodes. A server node's Data is a ServerData, a device node's a DeviceData; the node
// owns its record (TTreeNode::Data), so a record is gone with its node.

struct ServerData {
    win::HANDLE tcpBusHandle = win::INVALID_HANDLE_VALUE;
    std::string busPath;
    std::string displayText;
    std::string busName;
    std::string serverIP;
    std::string location;
    std::string macText;                   // empty until the server's information has arrived
    std::array<std::uint8_t, 6> macRaw{};  // the server's identity in configuration requests
    std::string modelName;
    std::string description;
    std::array<std::uint8_t, 8> firmwareVersion{};
    std::array<std::uint8_t, 4> configdVersion{};
    std::int32_t networkType = 0;
    std::int32_t softwareBus = 0;
    std::int32_t udpSocketIndex = 0;
    std::int32_t configSocket = 0;
    std::shared_ptr<ConfigSocketGuard> configSocketGuard;  // owns configSocket while it is above 0
    std::int32_t configdType = 0;
    std::int32_t usbPortCount = 0;
    std::int32_t storageMode = 0;
    std::uint8_t infoBusy = 0;
    std::int32_t busAllowed = 1;
    std::int32_t wanState = 0;
    // The information request that runs for this record (0: none yet). Its hand-over finds the record again
    // by the server's address and clears infoBusy only when this still names it.
    std::uint64_t infoRequestSerial = 0;
};

struct DeviceData {
    std::string devNo;
    std::string displayText;
    std::string devKey;
    std::string devClass;
    std::string manufacturer;
    std::string product;
    std::string owner;  // computer name of the holder; empty when free
    std::string vid;
    std::string pid;
    std::string serial;
    std::string acPrinterName;
    std::int32_t acPrinterIndex = -1;
    std::string acFaxName;
    std::int32_t acFaxIndex = -1;
    std::int32_t lockType = 0;
    std::int32_t lockCount = 0;
};

inline ServerData* ServerOf(const vcl::TTreeNode* node) {
    return node != nullptr && node->Level() == 0 ? node->DataAs<ServerData>() : nullptr;
}
inline DeviceData* DeviceOf(const vcl::TTreeNode* node) {
    return node != nullptr && node->Level() == 1 ? node->DataAs<DeviceData>() : nullptr;
}

// The server the settings window and the restart wait work on: its dotted IPv4 text, zero-padded, and the
// identity that addresses its configuration requests.
struct ServerAddress {
    std::array<char, 16> ipText{};
    protocol::ServerIdentify serverId{};

    // The text up to its first zero byte, never past the field.
    std::string IpText() const;
    // Cut to 15 characters, so that a zero always ends it.
    void SetIpText(std::string_view text);
};

std::string UpperText(std::string_view text);
// Without the spaces, tabs and line ends at either end.
std::string Trimmed(std::string_view text);

// Who holds a device, as this computer sees it.
enum class DeviceHolder { Free, ThisComputer, OtherComputer };
DeviceHolder HolderOf(const DeviceData& device, const std::string& computerName);
