#pragma once
// The Lanvio bus driver stand-in. While a LanvioDriver lives it is the driver of the process: its master bus
// is the device interface GUID_MASTER_BUS_INTERFACE, and every server whose TCP bus was built is a device
// "\\.\usb#vid_1597&pid_1001&rev_0000#<address>4e25#{tcp bus interface}" (win/driver_io.h calls reach it).
//
// Inside, it keeps the server list from the discovery datagrams handed to it, and for each built TCP bus a
// connection to the server's port 20005 speaking the bus connection protocol (protocol/bus*.h): handshake
// with the key settings, device attach messages, claim, release, lock, unlock, request to use, keep-alive.
// It reports changes as driver events through the overlapped read of the master bus. It carries no USB data.
//
// The key settings come from the file named by PORTAVO_BUS_KEY_FILE (owner-only, two lines of hex) unless
// given directly; they are never traced.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bus_handshake.h"
#include "protocol/lanvio_records.h"

namespace win {

class DeviceModel;

inline constexpr const char* kBusKeyFileVariable = "PORTAVO_BUS_KEY_FILE";

// A ready TCP bus sends a keep-alive every kLanvioKeepAliveMs on the runtime clock. The server answers none;
// when it has acknowledged nothing of what the bus sent for kLanvioSilentKeepAlives keep-alives in a row, the
// bus ends as lost (a driver event of kind 6, sub-code 1), as when the connection breaks.
inline constexpr std::uint64_t kLanvioKeepAliveMs = 10000;
inline constexpr int kLanvioSilentKeepAlives = 3;

// After a server refused the bus key, a new build of its bus fails at once (ERROR_ACCESS_DENIED) for this
// long on the runtime clock: the key will not change by itself, and asking again at once only repeats the
// refusal.
inline constexpr std::uint64_t kLanvioRefusedKeyPauseMs = 60000;

// What the driver has to tell the user about the bus key: that no key file is named, which file it cannot use
// and why, or which server refused the key. Each notice is written once, as one line on standard error
// (tracing or not), and handed to the installed handler (on whichever thread found the fault; the handler
// must not call the driver). An empty handler removes it.
using LanvioNoticeHandler = std::function<void(const std::string& notice)>;
void SetLanvioNoticeHandler(LanvioNoticeHandler handler);

// Bounds against a flood of announcements or events: the driver keeps no more servers than its list answer
// carries (at most kMaxBusListEntries, and no more than the answer's bytes hold with their names) and forgets
// a server without a TCP bus that has sent nothing for kLanvioServerAgeMs. A full list makes room for a new
// server by forgetting the one without a TCP bus that has been quiet longest, once it has been quiet for
// kLanvioServerQuietMs; while every server kept was heard more recently, the new one is left out. At most
// kLanvioMaxQueuedEvents events wait for a read.
inline constexpr std::uint64_t kLanvioServerAgeMs = 10 * 60 * 1000;
inline constexpr std::uint64_t kLanvioServerQuietMs = 60 * 1000;
inline constexpr std::size_t kLanvioMaxQueuedEvents = 256;

struct LanvioBusStatistics {
    int keepAlivesSent = 0;
    std::uint32_t unacknowledged = 0;  // segments sent that the server has not acknowledged yet
};

struct LanvioDriverSettings {
    std::string hostName = "PORTAVO-HOST";  // the name servers show as holder of this computer's devices
    std::optional<protocol::BusKeyMaterial> key;  // none: read from PORTAVO_BUS_KEY_FILE when a bus is built
    std::array<std::uint8_t, 3> driverVersion{1, 0, 36};
    std::array<std::uint8_t, 3> tcpBusVersion{2, 1, 7};
    bool present = true;                 // false: installed but its master bus offers no interface
    DeviceModel* deviceModel = nullptr;  // where the devices it connects appear (not owned; may be null)
    std::uint16_t busPort = 20005;
};

class LanvioDriver {
  public:
    explicit LanvioDriver(LanvioDriverSettings settings);
    ~LanvioDriver();  // closes its connections and ends every pending read
    LanvioDriver(const LanvioDriver&) = delete;
    LanvioDriver& operator=(const LanvioDriver&) = delete;

    // The computer's addresses changed (an UPDATE_IP event).
    void PostAddressChange();
    // Fault switches for tests: the next `count` aborts fail without ending the read; the next `count` reads
    // fail at once with ERROR_GEN_FAILURE.
    void FailAborts(int count);
    void FailReads(int count);
    // Fault switch for tests: while set, no TCP bus device appears (the buses' connections still run), so
    // every opening of a built bus fails as with a driver whose bus devices never come up.
    void HideTcpBuses(bool hide);
    // Reports `event` as the driver reports its own (tests of the event queue).
    void PostEvent(const protocol::DriverEvent& event);
    // Reads issued so far (completed, pending or failed).
    int ReadsIssued() const;
    // Events waiting for a read.
    std::size_t QueuedEvents() const;
    // Whether the TCP bus of that server is past its handshake.
    bool BusReady(const protocol::Ipv4Octets& server) const;
    // Notices said in full so far (written to standard error and handed to the handler).
    std::size_t NoticesSaid() const;
    // What a built TCP bus has sent; none when the bus of that server was never built.
    std::optional<LanvioBusStatistics> BusStatistics(const protocol::Ipv4Octets& server) const;
    // Instance paths of the devices this driver has connected to the computer (device model entries).
    std::vector<std::string> ConnectedInstances() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// USB data, carried where the computer's own drivers would carry it: to and from a device this computer
// holds, on its first bulk endpoints. Each transfer waits for the device's answer (bounded); none or false
// when the device is not held here any more, the bus went, or the device did not answer.
struct LanvioHeldDevice {
    protocol::Ipv4Octets server{};
    std::uint8_t devNo = 0;
    std::uint8_t bulkOut = 0;  // endpoint addresses; 0 none
    std::uint8_t bulkIn = 0;
};
// The first device of that vendor and product that this computer holds on a ready TCP bus.
std::optional<LanvioHeldDevice> LanvioFindHeldDevice(std::uint16_t vendorId, std::uint16_t productId);
// At most protocol::kBusPieceSize bytes a transfer.
bool LanvioBulkOut(const LanvioHeldDevice& device, protocol::ConstBytes data);
std::optional<std::vector<std::uint8_t>> LanvioBulkIn(const LanvioHeldDevice& device, std::uint32_t length);

// A scanner this computer holds: when its device node appeared, its still-image driver was installed, and
// with it a WIA device and a TWAIN data source of these names that scan from it over its bus. Both go with
// the node.
struct LanvioHeldScanner {
    std::string wiaDeviceId;  // the driver key the still-image driver was installed under
    std::string twainSource;
    std::string manufacturer;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};
std::vector<LanvioHeldScanner> LanvioHeldScanners();

// The device path of a server's TCP bus, as the driver names it.
std::string LanvioTcpBusPath(const protocol::Ipv4Octets& server);

}  // namespace win
