#pragma once
// The base of a driver's user client: the object that serves one client program's connection to a service.
// A service makes one for each open (IOService::newUserClient); the connection's calls arrive at
// externalMethod; a close arrives at clientClose and the end of a client program that did not close at
// clientDied.
//
// externalMethod with a dispatch entry checks the call against it exactly (scalar input count, structure
// input size, scalar output count, structure output size; kIOUCVariableStructureSize lets a structure be of
// any size) and refuses a call that differs with kIOReturnBadArgument before the entry's function runs.
// Without a dispatch entry it looks the selector up in the legacy table (getTargetAndMethodForIndex) and
// calls the method in the shape the entry's kind gives, with the same exact checks of its two counts.
//
// The transport that carries client programs' calls here is iokit/user_client_server.h; programs call
// through iokit/IOKitLib.h.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>

#include "iokit/IOService.h"
#include "iokit/semaphore.h"

// A call that its method answers later, from whatever thread has the answer (the source of what it waits
// for), so that a call waiting for something holds no thread meanwhile. The transport that carries client
// programs' calls hands one to the method (IOExternalMethodArguments::pending); a method that would block
// parks the call instead, keeps it, and answers it with Complete. Without one (a call made inside the host)
// the method blocks as before.
class IOPendingCall {
  public:
    virtual ~IOPendingCall() = default;
    // Takes the call over from its method: its return value then answers nothing, Complete does. False when
    // the host holds as many parked calls as it allows: the method answers the call at once instead
    // (kIOReturnBusy).
    virtual bool Park() = 0;
    // The call's structure output, as large as the caller asked for. Only the one who completes a parked
    // call writes it, just before.
    virtual std::span<std::uint8_t> structureOutput() = 0;
    // Answers a parked call with `result`, the first `structureOutputSize` bytes of its output and no scalar
    // output. False when it can no longer be answered (its client went away, the host stopped): whatever it
    // was to carry belongs to someone else.
    virtual bool Complete(IOReturn result, std::uint32_t structureOutputSize) = 0;
    // Whether a parked call can still be answered.
    virtual bool Waiting() const = 0;
};

struct IOExternalMethodArguments {
    std::uint32_t version = 0;
    std::uint32_t selector = 0;

    const std::uint64_t* scalarInput = nullptr;
    std::uint32_t scalarInputCount = 0;

    const void* structureInput = nullptr;
    std::uint32_t structureInputSize = 0;

    std::uint64_t* scalarOutput = nullptr;
    std::uint32_t scalarOutputCount = 0;  // in: the room the caller gave; out: the values written

    void* structureOutput = nullptr;
    std::uint32_t structureOutputSize = 0;  // in: the buffer's size; out: the bytes written

    // Set when the caller lets the call be parked; its structureOutput() is the buffer above.
    std::shared_ptr<IOPendingCall> pending;
};

using IOExternalMethodAction = IOReturn (*)(OSObject* target, void* reference,
                                            IOExternalMethodArguments* arguments);

inline constexpr std::uint32_t kIOUCVariableStructureSize = 0xFFFFFFFFu;

struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    std::uint32_t checkScalarInputCount;
    std::uint32_t checkStructureInputSize;
    std::uint32_t checkScalarOutputCount;
    std::uint32_t checkStructureOutputSize;
};

// The legacy method table. A method takes six untyped arguments; which of them carry what follows the kind:
//   kIOUCScalarIScalarO  count0 scalars in, then count1 pointers to scalar outputs
//   kIOUCScalarIStructO  count0 scalars in, then the output buffer and a pointer to its size (in: count1,
//                        out: the bytes written)
//   kIOUCStructIStructO  the input buffer, the output buffer, the input size, a pointer to the output size
//   kIOUCScalarIStructI  count0 scalars in, then the input buffer and its size
using IOMethod = IOReturn (IOService::*)(void* p1, void* p2, void* p3, void* p4, void* p5, void* p6);

enum : IOOptionBits {
    kIOUCScalarIScalarO = 0,
    kIOUCScalarIStructO = 2,
    kIOUCStructIStructO = 3,
    kIOUCScalarIStructI = 4,
    kIOUCTypeMask = 0x0000000F,
};

struct IOExternalMethod {
    IOService* object;
    IOMethod func;
    IOOptionBits flags;
    IOByteCount count0;
    IOByteCount count1;
};

// Who opened a connection: the securityID handed to newUserClient and initWithTask.
struct IOUserClientPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class IOUserClient : public IOService {
    OSDeclareDefaultStructors(IOUserClient);

  public:
    // `securityToken` is the opener's IOUserClientPeer (may be nullptr).
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type);

    virtual IOReturn externalMethod(std::uint32_t selector, IOExternalMethodArguments* arguments,
                                    IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                    void* reference = nullptr);
    // The client closed its connection. The base answers success.
    virtual IOReturn clientClose();
    // The client program ended without closing. The base answers success.
    virtual IOReturn clientDied();
    // The legacy table's entry for `index` and its target; nullptr refuses the index. The base has none.
    virtual IOExternalMethod* getTargetAndMethodForIndex(IOService** targetP, UInt32 index);

    task_t owningTask() const { return owning_task_; }
    const IOUserClientPeer& peer() const { return peer_; }
    UInt32 connectionType() const { return type_; }

  private:
    IOReturn callLegacy(std::uint32_t selector, IOExternalMethodArguments* arguments);

    task_t owning_task_ = nullptr;
    IOUserClientPeer peer_{};
    UInt32 type_ = 0;
};
