#pragma once
// The driver's boundary towards client programs: one user client per open connection of the controller.
// Through it a client reads the version, sets the host name announced to servers, lists servers and their
// devices, builds buses, claims, releases, locks and unlocks devices, sends requests to use, names this host
// a device's master, adds and removes servers by address, and reads the event and audio-data queues. The
// methods keep no state of their own: everything is driver-wide. The records are those of
// protocol/lanvio_user_client.h.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "iokit/IOUserClient.h"
#include "protocol/lanvio_user_client.h"

class qn_uds_lanvio_userclient : public IOUserClient {
    OSDeclareDefaultStructors(qn_uds_lanvio_userclient);

  public:
    // Selectors 0 to 15 through sMethods_64 with their counts and sizes enforced; any other is refused with
    // kIOReturnBadArgument.
    IOReturn externalMethod(std::uint32_t selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                            void* reference = nullptr) override;
    IOReturn clientClose() override;
    // The client ended without closing: what lanvioAbortIo does.
    IOReturn clientDied() override;
    // The legacy table sMethods: the same 16 methods, indexes 0 to 15.
    IOExternalMethod* getTargetAndMethodForIndex(IOService** targetP, UInt32 index) override;

    // The methods. `out` is the structure output; `written` the bytes they put there.
    static IOReturn lanvioGetVersion(std::span<std::uint8_t> out, std::uint32_t& written);
    static IOReturn lanvioGetBusList(std::span<std::uint8_t> out, std::uint32_t& written);
    static IOReturn lanvioBuildBus(std::uint32_t ipv4);
    static IOReturn lanvioGetDeviceList(std::uint32_t ipv4, std::span<std::uint8_t> out,
                                        std::uint32_t& written);
    static IOReturn lanvioClaimDevice(std::uint32_t ipv4, std::uint32_t devNO);
    static IOReturn lanvioReleaseDevice(std::uint32_t ipv4, std::uint32_t devNO);
    static IOReturn lanvioLockDevice(std::uint32_t ipv4, std::uint32_t devNO, std::uint32_t seconds,
                                     std::uint32_t lockType);
    static IOReturn lanvioUnlockDevice(std::uint32_t ipv4, std::uint32_t devNO, std::uint32_t seconds,
                                       std::uint32_t lockType);
    static IOReturn lanvioRequestToUse(std::uint32_t ipv4, std::uint32_t devNO, std::uint32_t command,
                                       std::uint32_t remoteIpv4);
    static IOReturn lanvioSetHostname(std::span<const std::uint8_t> in);
    // The two queue reads block until an element comes; given a call that may be parked (a client
    // program's, through the transport) they park it instead, and the queue answers it.
    static IOReturn lanvioGetEvent(std::span<std::uint8_t> out, std::uint32_t& written,
                                   const std::shared_ptr<IOPendingCall>& pending = nullptr);
    static IOReturn lanvioAbortIo();
    static IOReturn lanvioGetAudioData(std::span<std::uint8_t> out, std::uint32_t& written,
                                       const std::shared_ptr<IOPendingCall>& pending = nullptr);
    static IOReturn lanvioSetDeviceMaster(std::uint32_t ipv4, std::uint32_t devNO, std::uint32_t seconds);
    static IOReturn lanvioAddWanServer(std::uint32_t ipv4);
    static IOReturn lanvioDelWanServer(std::uint32_t ipv4);

  private:
    // The legacy entries: each takes the six untyped arguments of its kind and calls its method.
    IOReturn legacyGetVersion(void* out, void* size, void*, void*, void*, void*);
    IOReturn legacyGetBusList(void* out, void* size, void*, void*, void*, void*);
    IOReturn legacyBuildBus(void* ip, void*, void*, void*, void*, void*);
    IOReturn legacyGetDeviceList(void* ip, void* out, void* size, void*, void*, void*);
    IOReturn legacyClaimDevice(void* ip, void* dev, void*, void*, void*, void*);
    IOReturn legacyReleaseDevice(void* ip, void* dev, void*, void*, void*, void*);
    IOReturn legacyLockDevice(void* ip, void* dev, void* seconds, void* type, void*, void*);
    IOReturn legacyUnlockDevice(void* ip, void* dev, void* seconds, void* type, void*, void*);
    IOReturn legacyRequestToUse(void* ip, void* dev, void* command, void* remote, void*, void*);
    IOReturn legacySetHostname(void* in, void* out, void* inSize, void* outSize, void*, void*);
    IOReturn legacyGetEvent(void* out, void* size, void*, void*, void*, void*);
    IOReturn legacyAbortIo(void*, void*, void*, void*, void*, void*);
    IOReturn legacyGetAudioData(void* out, void* size, void*, void*, void*, void*);
    IOReturn legacySetDeviceMaster(void* ip, void* dev, void* seconds, void*, void*, void*);
    IOReturn legacyAddWanServer(void* ip, void*, void*, void*, void*, void*);
    IOReturn legacyDelWanServer(void* ip, void*, void*, void*, void*, void*);
};
