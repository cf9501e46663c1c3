#pragma once
// The calls a client program makes to reach a driver's user client in the kernel host: find a service by
// class name, open a connection to it, call its methods, close. Every call travels over the host's local
// socket (iokit/user_client_server.h), which only the host's own user and group may open.
//
// Handles (io_object_t) are numbers this library hands out; 0 is none. A connection may be used by several
// threads at once: a call blocked in the driver does not hold up another thread's call. When the host ends
// the connection, every call under way and every later call answers kIOReturnNotAttached.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "iokit/types.h"
#include "protocol/user_client_transport.h"

using mach_port_t = unsigned int;
using io_object_t = mach_port_t;
using io_service_t = io_object_t;
using io_connect_t = io_object_t;
using task_port_t = mach_port_t;

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr mach_port_t kIOMasterPortDefault = 0;

// A matching dictionary: the class a service must be (or derive from).
struct IOMatchingDictionary;
using CFMutableDictionaryRef = IOMatchingDictionary*;
using CFDictionaryRef = const IOMatchingDictionary*;

kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);
task_port_t mach_task_self();

// A dictionary that matches services of class `name`; nullptr when `name` is.
CFMutableDictionaryRef IOServiceMatching(const char* name);
// The first registered service that matches; 0 when none (or the host cannot be reached). A host that
// answers busy (it serves as many connections as it takes) cannot tell: the service is given all the same,
// and IOServiceOpen asks again (kIOReturnBusy while the host is still full). Consumes `matching`.
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);
// Opens a connection of `type` to `service`; the driver makes its user client for it.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type,
                            io_connect_t* connect);
// Closes the connection (the driver's clientClose runs) and gives the handle back.
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOObjectRelease(io_object_t object);

// `*outputCnt` and `*outputStructCnt` go in as the room given and come back as what the driver wrote.
kern_return_t IOConnectCallMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
                                  std::uint32_t inputCnt, const void* inputStruct, std::size_t inputStructCnt,
                                  std::uint64_t* output, std::uint32_t* outputCnt, void* outputStruct,
                                  std::size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(io_connect_t connection, std::uint32_t selector,
                                        const std::uint64_t* input, std::uint32_t inputCnt,
                                        std::uint64_t* output, std::uint32_t* outputCnt);
kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector,
                                        const void* inputStruct, std::size_t inputStructCnt,
                                        void* outputStruct, std::size_t* outputStructCnt);

// The older call shapes. The variable arguments are: the scalar inputs (int), then the scalar outputs
// (int*) or the output structure (void*).
kern_return_t IOConnectMethodScalarIScalarO(io_connect_t connect, std::uint32_t index,
                                            IOItemCount scalarInputCount, IOItemCount scalarOutputCount, ...);
kern_return_t IOConnectMethodScalarIStructureO(io_connect_t connect, std::uint32_t index,
                                               IOItemCount scalarInputCount, IOByteCount* structureSize, ...);
kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, std::uint32_t index,
                                                  IOItemCount structureInputSize,
                                                  IOByteCount* structureOutputSize, void* inputStructure,
                                                  void* outputStructure);

namespace iokit {

// Where the kernel host listens for client programs: IOKIT_USER_CLIENT_SOCKET when set, else
// "user-client.sock" in the folder "iokit-host" under $XDG_RUNTIME_DIR, else in "/tmp/iokit-host-<uid>".
inline constexpr const char* kUserClientSocketVariable = "IOKIT_USER_CLIENT_SOCKET";
std::string UserClientSocketPath();

// Before its first request a client makes sure that it talks to a host it can trust: the socket's folder is
// a folder (not a link) of the client's own user or of root that no one else may write to, and the process
// at the other end (its credentials as the system gives them) runs as the client's user or as root. With
// IOKIT_USER_CLIENT_GROUP=1, for a host that opened its socket to its group, a folder and a host of the
// client's own group are trusted as well. An untrusted host gets no request: opening fails with
// kIOReturnNotPrivileged.
inline constexpr const char* kUserClientGroupVariable = "IOKIT_USER_CLIENT_GROUP";
bool HostMayBeTrusted(uid_t hostUid, gid_t hostGid, uid_t ownUid, gid_t ownGid, bool groupAccess);

// The disks and partitions of the host's registry (class "IOMedia"), each with the USB device it lies on,
// into `media`. With `unmount`, that media object's disk is unmounted first (kIOReturnNotFound when there is
// no such object). kIOReturnNotAttached when the host cannot be reached.
// kIOReturnBusy when a program has a file open on that disk (the disk stays mounted).
kern_return_t CopyMediaRecords(std::vector<protocol::MediaRecord>& media, const std::string& unmount = {});

// Hands `data` to the USB printer of these IDs that the host has registered, as the print system's USB back
// end does: through the bulk OUT endpoint of its printer interface, in pieces of at most
// protocol::kMaxPrintChunk bytes. `taken` counts what the printer took. kIOReturnNotFound when no such
// printer is registered (it is not connected to this computer), kIOReturnNotAttached when the host cannot be
// reached.
kern_return_t WriteToUsbPrinter(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial,
                                std::span<const std::uint8_t> data, std::size_t& taken);
// A program's open file on a mounted disk of the host (`bsdName`): while the object lives the disk cannot be
// unmounted. result() is kIOReturnSuccess when the file is open, kIOReturnNotFound for no such disk,
// kIOReturnNotOpen for a disk that is not mounted, kIOReturnNotAttached when the host cannot be reached.
class DiskUse {
  public:
    explicit DiskUse(const std::string& bsdName);
    ~DiskUse();
    DiskUse(const DiskUse&) = delete;
    DiskUse& operator=(const DiskUse&) = delete;
    kern_return_t result() const { return result_; }

  private:
    std::shared_ptr<void> connection_;
    kern_return_t result_ = kIOReturnNotAttached;
};

// The audio output devices the host made for its USB audio devices, in the order they came.
kern_return_t CopyAudioOutputs(std::vector<protocol::AudioOutputRecord>& outputs);

}  // namespace iokit
