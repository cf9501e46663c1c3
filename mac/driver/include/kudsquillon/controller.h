#pragma once
// The one object of the driver that the kernel host loads: a USB host controller whose bus is the network.
// Its initialisation starts the debug log; its start starts the global threads (network events, command
// expiry, idle events, the discovery listener, the frame counter); its stop ends them, deletes every bus and
// joins every thread the driver started.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "iokit/IOService.h"
#include "iokit/kpi_socket.h"
#include "iokit/locks.h"
#include "iokit/usb_controller.h"
#include "kudsquillon/usb_device.h"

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
    // Makes a qn_uds_lanvio_userclient for every open (user_client.cpp).
    IOReturn newUserClient(iokit_task* owningTask, void* securityID, UInt32 type,
                           IOUserClient** handler) override;

    // Rebuilds the table of this computer's IPv4 addresses.
    void getAllSystemIP();
    // 1 when `ipv4` lies in the subnet of an entry of the table, else 0.
    int isSameSubnet(std::uint32_t ipv4);
    UInt64 GetFrameNumber() override;

    // The first free root-hub port number (1 to 64), marked in use; 0 when none is free.
    std::uint8_t allocPortNumber();
    void freePortNumber(std::uint8_t port);

    // --- transfers of the servers' devices (transfers.cpp, isoc.cpp, read_write.cpp)
    IOReturn UIMInitialize(IOService* provider) override;
    IOReturn UIMFinalize() override;
    IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber, IOUSBCommand* command,
                                      IOMemoryDescriptor* CBP, bool bufferRounding, UInt32 bufferSize,
                                      short direction) override;
    IOReturn UIMCreateBulkTransfer(IOUSBCommand* command) override;
    IOReturn UIMCreateInterruptTransfer(IOUSBCommand* command) override;
    IOReturn UIMAbortEndpoint(short functionNumber, short endpointNumber, short direction) override;
    IOReturn UIMDeleteEndpoint(short functionNumber, short endpointNumber, short direction) override;
    IOReturn UIMClearEndpointStall(short functionNumber, short endpointNumber, short direction) override;
    IOReturn HandleEndpointAbort(short functionAddress, short endpointNumber, short direction,
                                 bool clearToggle);
    // Answers true when it took the bulk command (the disk INQUIRY emulation).
    bool specialProcessForDiskInquiryCmd(USBDevice& device, IOUSBCommand* command);

    IOReturn UIMCreateIsochTransfer(IOUSBIsocCommand* command) override;
    IOReturn UIMCreateIsochTransfer(short functionAddress, short endpointNumber,
                                    IOUSBIsocCompletion completion, UInt8 direction, UInt64 frameStart,
                                    IOMemoryDescriptor* pBuffer, UInt32 frameCount,
                                    IOUSBLowLatencyIsocFrame* pFrames, UInt32 updateFrequency) override;
    IOReturn UIMCreateIsochEndpoint(short functionAddress, short endpointNumber, UInt32 maxPacketSize,
                                    UInt8 direction, USBDeviceAddress highSpeedHub, int highSpeedPort,
                                    UInt8 interval) override;

    IOReturn Read(IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                  IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                  IOByteCount reqCount) override;
    IOReturn Write(IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                   IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                   IOByteCount reqCount) override;
    IOReturn OpenPipe(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint) override;
    IOReturn DoCreateEP(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint);
    IOReturn UIMCreateControlEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt16 maxPacketSize,
                                      UInt8 speed, USBDeviceAddress highSpeedHub, int highSpeedPort) override;
    IOReturn UIMCreateBulkEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt8 direction, UInt8 speed,
                                   UInt16 maxPacketSize, USBDeviceAddress highSpeedHub,
                                   int highSpeedPort) override;
    IOReturn UIMCreateInterruptEndpoint(short functionAddress, short endpointNumber, UInt8 direction,
                                        short speed, UInt16 maxPacketSize, short pollingRate,
                                        USBDeviceAddress highSpeedHub, int highSpeedPort) override;
    IOReturn CheckForDisjointDescriptor(IOUSBCommand* command, UInt16 maxPacketSize) override;

    // The older entry points: each logs and fails.
    IOReturn UIMCreateControlEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt16 maxPacketSize,
                                      UInt8 speed) override;
    IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber, IOUSBCompletion completion,
                                      void* CBP, bool bufferRounding, UInt32 bufferSize,
                                      short direction) override;
    IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber, IOUSBCompletion completion,
                                      IOMemoryDescriptor* CBP, bool bufferRounding, UInt32 bufferSize,
                                      short direction) override;
    IOReturn UIMCreateControlTransfer(short functionNumber, short endpointNumber, IOUSBCommand* command,
                                      void* CBP, bool bufferRounding, UInt32 bufferSize,
                                      short direction) override;
    IOReturn UIMCreateBulkEndpoint(UInt8 functionNumber, UInt8 endpointNumber, UInt8 direction, UInt8 speed,
                                   UInt8 maxPacketSize) override;
    IOReturn UIMCreateBulkTransfer(short functionNumber, short endpointNumber, IOUSBCompletion completion,
                                   IOMemoryDescriptor* CBP, bool bufferRounding, UInt32 bufferSize,
                                   short direction) override;
    IOReturn UIMCreateInterruptEndpoint(short functionAddress, short endpointNumber, UInt8 direction,
                                        short speed, UInt16 maxPacketSize, short pollingRate) override;
    IOReturn UIMCreateInterruptTransfer(short functionNumber, short endpointNumber,
                                        IOUSBCompletion completion, IOMemoryDescriptor* CBP,
                                        bool bufferRounding, UInt32 bufferSize, short direction) override;
    IOReturn UIMCreateIsochEndpoint(short functionAddress, short endpointNumber, UInt32 maxPacketSize,
                                    UInt8 direction) override;
    IOReturn UIMCreateIsochEndpoint(short functionAddress, short endpointNumber, UInt32 maxPacketSize,
                                    UInt8 direction, USBDeviceAddress highSpeedHub,
                                    int highSpeedPort) override;
    IOReturn UIMCreateIsochTransfer(short functionAddress, short endpointNumber,
                                    IOUSBFullSpeedIsocCompletion completion, UInt8 direction,
                                    UInt64 frameStart, IOMemoryDescriptor* pBuffer, UInt32 frameCount,
                                    IOUSBIsocFrame* pFrames) override;
    void UIMRootHubStatusChange() override;
    void UIMRootHubStatusChange(bool abort) override;
    IOReturn SetRootHubDescriptor(OSData* buffer) override;
    IOReturn ClearRootHubFeature(UInt16 wValue) override;
    IOReturn GetRootHubPortState(UInt8* state, UInt16 port) override;
    UInt32 GetBandwidthAvailable() override;
    UInt32 GetFrameNumber32() override;
    void PollInterrupts(IOUSBCompletionAction safeAction = nullptr) override;

    // Whether `address` is the root hub's own.
    bool isRootHubAddress(USBDeviceAddress address) const;
    // The completion of asynchronous Read and Write commands (the command is its parameter).
    static void SimpleCompleteion(void* target, void* parameter, IOReturn status, UInt32 remaining);
    // The completion of the pipe resets the driver makes itself; it frees the command at its status stage.
    static void freeCommandCompletion(void* target, void* parameter, IOReturn status, UInt32 remaining);

    // >>> root-hub emulation (root_hub.cpp) -- the transfer engine calls these two
    // A status-change read of the root hub's interrupt endpoint (pending until a port changes); anything
    // else addressed to the root hub's interrupt pipe is refused at once.
    void SimulateRootHubInt_enqueue(short endpoint, short direction, IOMemoryDescriptor* buffer,
                                    UInt32 length, IOUSBCompletion completion);
    // The abort and delete of the root hub's endpoints.
    IOReturn SimulateEDAbort(short endpoint, short direction);
    // <<< root-hub emulation

    // Root hub
    // The emulated USB 2.0 root hub of four ports (root_hub.cpp): fixed descriptors, port words that follow
    // the hub driver's port features, and the pending status-change reads.
    IOReturn CreateRootHubDevice(IOService* provider, IOUSBRootHubDevice** rootHubDevice) override;
    IOReturn GetRootHubDeviceDescriptor(IOUSBDeviceDescriptor* desc) override;
    IOReturn GetRootHubDescriptor(IOUSBHubDescriptor* desc) override;
    IOReturn GetRootHubConfDescriptor(OSData* desc) override;
    IOReturn GetRootHubStringDescriptor(UInt8 index, OSData* desc) override;
    IOReturn SetHubAddress(UInt16 wValue) override;
    IOReturn GetRootHubStatus(IOUSBHubStatus* status) override;
    IOReturn SetRootHubFeature(UInt16 wValue) override;
    IOReturn GetRootHubPortStatus(IOUSBHubPortStatus* status, UInt16 port) override;
    IOReturn SetRootHubPortFeature(UInt16 wValue, UInt16 port) override;
    IOReturn ClearRootHubPortFeature(UInt16 wValue, UInt16 port) override;
    // Completes the oldest pending status-change read with the bitmap of `port`.
    void SimulateRootHubInt_trigger(UInt16 port);
    // The address SetHubAddress kept (0 before).
    USBDeviceAddress rootHubAddress() const;
    // How many status-change reads wait now.
    std::size_t pendingRootHubReads() const;

  private:
    struct RootHubRead {
        iokit::OSRef<IOMemoryDescriptor> buffer;
        UInt32 length = 0;
        IOUSBCompletion completion{};
    };
    static constexpr std::size_t kRootHubReadSlots = 4;
    static constexpr UInt16 kEmulatedRootHubPorts = 4;
    USBDeviceAddress rootHubAddress_ = 0;  // under rootHubLock_, as the port words and the reads
    std::array<UInt16, kEmulatedRootHubPorts> rootHubPortStatus_{};
    std::array<UInt16, kEmulatedRootHubPorts> rootHubPortChange_{};
    std::vector<RootHubRead> rootHubReads_;  // oldest first

  public:
    // Root hub end

  protected:
    void free() override;

  private:
    IOReturn readOrWrite(bool read, IOMemoryDescriptor* buffer, USBDeviceAddress address, Endpoint* endpoint,
                         IOUSBCompletion* completion, UInt32 noDataTimeout, UInt32 completionTimeout,
                         IOByteCount reqCount);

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
// Milliseconds of the system clock. Read from the clock whenever it is asked for: a thread keeping a copy
// current would wake every millisecond for nothing, also while no isochronous transfer paces itself by it.
struct FakeFrameNumber {
    std::uint64_t load() const;
};
extern const FakeFrameNumber gFakeFrameNumber;

namespace kudsquillon {
// A copy of the local address table, in the order found.
std::array<SystemIpEntry, kLocalAddressSlots> SystemIpTable();
}  // namespace kudsquillon

// The host name this computer gives servers in the handshake ("testpc" until a client sets one): at most 63
// characters, cut at the first '.'.
void setHostname(const char* text, std::size_t size);
// A copy of the host name (without its NUL).
std::string currentHostname();
