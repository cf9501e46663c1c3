#pragma once
// The one object of the driver that the kernel host loads: a USB host controller whose bus is the network.
// Its initialisation starts the debug log; its start starts the global threads (network events, command
// expiry, idle events, the discovery listener, the frame counter); its stop ends them, deletes every bus and
// joins every thread the driver started.

#include <array>
#include <atomic>
#include <cstdint>

#include "iokit/IOService.h"
#include "iokit/kpi_socket.h"
#include "iokit/locks.h"
#include "iokit/usb_controller.h"

inline constexpr std::uint32_t MAJOR_VERSION = 1;
inline constexpr std::uint32_t MINOR_VERSION = 63;

inline constexpr int kLocalAddressSlots = 10;
inline constexpr int kRootHubPorts = 64;

struct SystemIpEntry {
    std::uint32_t address = 0;  // as inet_addr gives it; 0 for an empty entry
    std::uint32_t netmask = 0;
};

class qn_uds_lanvio_controller : public IOUSBControllerV2 {
    OSDeclareDefaultStructors(qn_uds_lanvio_controller);

  public:
    bool init(OSDictionary* dictionary = nullptr) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    IOReturn setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice) override;

    // Rebuilds the table of this computer's IPv4 addresses.
    void getAllSystemIP();
    // 1 when `ipv4` lies in the subnet of an entry of the table, else 0.
    int isSameSubnet(std::uint32_t ipv4);
    std::uint64_t GetFrameNumber();

    // The first free root-hub port number (1 to 64), marked in use; 0 when none is free.
    std::uint8_t allocPortNumber();
    void freePortNumber(std::uint8_t port);

  protected:
    void free() override;

  private:
    iokit::IOLockPtr rootHubLock_;
    iokit::IOLockPtr portLock_;
    std::array<bool, kRootHubPorts> portInUse_{};
    bool started_ = false;
};

// The controller while it is initialised, else null.
extern std::atomic<qn_uds_lanvio_controller*> gLanvioController;
// Set by stop; the polling threads end on it.
extern std::atomic<bool> gModuleTerminate;
// Milliseconds of the system clock, kept by the frame counter.
extern std::atomic<std::uint64_t> gFakeFrameNumber;

namespace kudsquillon {
// A copy of the local address table, in the order found.
std::array<SystemIpEntry, kLocalAddressSlots> SystemIpTable();
}  // namespace kudsquillon

// The host name this computer gives servers in the handshake ("testpc" until a client sets one): at most 63
// characters, cut at the first '.'.
void setHostname(const char* text, std::size_t size);
// A copy of the host name (without its NUL).
std::string currentHostname();
