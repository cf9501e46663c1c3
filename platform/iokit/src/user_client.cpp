/*
 * Routes user-space method calls to an IOUserClient and creates user clients for a service.
 * externalMethod first checks that every nonzero size comes with a buffer. It then either
 * validates the call against a dispatch entry and calls its function, or falls back to callLegacy.
 * callLegacy looks up an IOExternalMethod, packs scalars and structure pointers into six untyped
 * parameters according to the method's type, calls it, and copies the outputs back. newUserClient
 * creates the class named by the service's IOUserClientClass property, then runs initWithTask,
 * attach and start in that order, detaching if start fails.
 */
#include <array>
#include <cstdint>
#include <string>

#include "iokit/IOUserClient.h"

OSDefineMetaClassAndStructors(IOUserClient, IOService);

namespace {

bool SizeMatches(std::uint32_t check, std::uint32_t actual) {
    // kIOUCVariableStructureSize acts as a wildcard that accepts any size.
    return check == kIOUCVariableStructureSize || check == actual;
}

// A structure whose size is not 0 must have its bytes: a call never hands a method a null buffer with a size.
bool BuffersPresent(const IOExternalMethodArguments& a) {
    return (a.structureInputSize == 0 || a.structureInput != nullptr) &&
           (a.structureOutputSize == 0 || a.structureOutput != nullptr) &&
           (a.scalarInputCount == 0 || a.scalarInput != nullptr) &&
           (a.scalarOutputCount == 0 || a.scalarOutput != nullptr);
}

void* ScalarArgument(std::uint64_t value) {
    // Packs a 64-bit scalar into a pointer-sized slot for the legacy untyped parameters.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

}  // namespace

bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type) {
    if (!IOService::init(nullptr)) {
        return false;
    }
    owning_task_ = owningTask;
    // The token is read as an IOUserClientPeer and copied; a null token leaves peer_ as it was.
    if (securityToken != nullptr) {
        peer_ = *static_cast<const IOUserClientPeer*>(securityToken);
    }
    type_ = type;
    return true;
}

IOReturn IOUserClient::externalMethod(std::uint32_t selector, IOExternalMethodArguments* arguments,
                                      IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) {
    if (arguments == nullptr || !BuffersPresent(*arguments)) {
        return kIOReturnBadArgument;
    }
    // Without a dispatch entry, the selector is looked up in the legacy method table.
    if (dispatch == nullptr) {
        return callLegacy(selector, arguments);
    }
    // Scalar counts must match exactly, while structure sizes may be variable when the entry says
    // so.
    if (dispatch->function == nullptr || arguments->scalarInputCount != dispatch->checkScalarInputCount ||
        !SizeMatches(dispatch->checkStructureInputSize, arguments->structureInputSize) ||
        arguments->scalarOutputCount != dispatch->checkScalarOutputCount ||
        !SizeMatches(dispatch->checkStructureOutputSize, arguments->structureOutputSize)) {
        return kIOReturnBadArgument;
    }
    return dispatch->function(target, reference, arguments);
}

IOReturn IOUserClient::callLegacy(std::uint32_t selector, IOExternalMethodArguments* a) {
    IOService* target = nullptr;
    // The base getTargetAndMethodForIndex returns null, so a subclass that does not override it
    // answers kIOReturnUnsupported.
    const IOExternalMethod* method = getTargetAndMethodForIndex(&target, selector);
    if (method == nullptr || method->func == nullptr) {
        return kIOReturnUnsupported;
    }
    if (target == nullptr) {
        target = method->object;
    }
    if (target == nullptr) {
        return kIOReturnUnsupported;
    }
    // There are six parameter slots, and unused ones stay null; scalar outputs are collected as
    // 32-bit values.
    std::array<void*, 6> p{};
    std::array<UInt32, 6> scalarOut{};
    // Passed by pointer so that the method can report how many output bytes it wrote.
    IOByteCount structureOutSize = a->structureOutputSize;
    const auto inputs = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            p[i] = ScalarArgument(a->scalarInput[i]);
        }
    };
    switch (method->flags & kIOUCTypeMask) {
        case kIOUCScalarIScalarO:
            // count0 inputs followed by count1 output pointers must fit in six slots. For example,
            // count0 2 and count1 3 gives p[0..1] as scalars and p[2..4] as &scalarOut[0..2].
            if (method->count0 + method->count1 > p.size() || a->scalarInputCount != method->count0 ||
                a->scalarOutputCount != method->count1 || a->structureInputSize != 0 ||
                a->structureOutputSize != 0) {
                return kIOReturnBadArgument;
            }
            inputs(method->count0);
            for (std::size_t i = 0; i < method->count1; ++i) {
                p[method->count0 + i] = &scalarOut[i];
            }
            break;
        case kIOUCScalarIStructO:
            // Here count1 is the output structure size, and the two slots after the scalars hold
            // the buffer and a pointer to its size.
            if (method->count0 + 2 > p.size() || a->scalarInputCount != method->count0 ||
                !SizeMatches(static_cast<std::uint32_t>(method->count1), a->structureOutputSize) ||
                a->scalarOutputCount != 0 || a->structureInputSize != 0) {
                return kIOReturnBadArgument;
            }
            inputs(method->count0);
            p[method->count0] = a->structureOutput;
            p[method->count0 + 1] = &structureOutSize;
            break;
        case kIOUCStructIStructO:
            if (!SizeMatches(static_cast<std::uint32_t>(method->count0), a->structureInputSize) ||
                !SizeMatches(static_cast<std::uint32_t>(method->count1), a->structureOutputSize) ||
                a->scalarInputCount != 0 || a->scalarOutputCount != 0) {
                return kIOReturnBadArgument;
            }
            // Fixed positions: input, output, input size, and a pointer to the output size.
            p[0] = const_cast<void*>(a->structureInput);
            p[1] = a->structureOutput;
            p[2] = ScalarArgument(a->structureInputSize);
            p[3] = &structureOutSize;
            break;
        case kIOUCScalarIStructI:
            // Here count1 is the expected input structure size.
            if (method->count0 + 2 > p.size() || a->scalarInputCount != method->count0 ||
                !SizeMatches(static_cast<std::uint32_t>(method->count1), a->structureInputSize) ||
                a->scalarOutputCount != 0 || a->structureOutputSize != 0) {
                return kIOReturnBadArgument;
            }
            inputs(method->count0);
            p[method->count0] = const_cast<void*>(a->structureInput);
            p[method->count0 + 1] = ScalarArgument(a->structureInputSize);
            break;
        default:
            return kIOReturnBadArgument;
    }
    const IOReturn result = (target->*(method->func))(p[0], p[1], p[2], p[3], p[4], p[5]);
    // scalarOutputCount can be nonzero only in the scalar-out case; each value is widened from 32
    // to 64 bits.
    for (std::uint32_t i = 0; i < a->scalarOutputCount; ++i) {
        a->scalarOutput[i] = scalarOut[i];
    }
    // A method never reports more than the buffer it was given.
    if (structureOutSize < a->structureOutputSize) {
        a->structureOutputSize = static_cast<std::uint32_t>(structureOutSize);
    }
    return result;
}

IOReturn IOUserClient::clientClose() {
    return kIOReturnSuccess;
}

IOReturn IOUserClient::clientDied() {
    return kIOReturnSuccess;
}

// The default has no legacy methods and clears *targetP.
IOExternalMethod* IOUserClient::getTargetAndMethodForIndex(IOService** targetP, UInt32 /*index*/) {
    if (targetP != nullptr) {
        *targetP = nullptr;
    }
    return nullptr;
}

IOReturn IOService::newUserClient(iokit_task* owningTask, void* securityID, UInt32 type,
                                  IOUserClient** handler) {
    // Cleared first, so the caller sees null on every failure path.
    if (handler == nullptr) {
        return kIOReturnBadArgument;
    }
    *handler = nullptr;
    const std::string className = getPropertyText("IOUserClientClass");
    if (className.empty()) {
        return kIOReturnUnsupported;
    }
    // The OSRef holds the allocation's reference and gives it back on every return.
    iokit::OSRef<OSObject> object(OSMetaClass::allocClassWithName(className.c_str()));
    // The isKindOf check is what makes the static_cast below valid.
    if (!object || !object->getMetaClass()->isKindOf(&IOUserClient::gMetaClass)) {
        return kIOReturnUnsupported;
    }
    auto* client = static_cast<IOUserClient*>(object.get());
    if (!client->initWithTask(owningTask, securityID, type)) {
        return kIOReturnNoResources;
    }
    if (!client->attach(this)) {
        return kIOReturnError;
    }
    // A failed start undoes the attach, and the guard then releases the object.
    if (!client->start(this)) {
        client->detach(this);
        return kIOReturnError;
    }
    client->retain();  // the caller's reference; the guard gives back the one of the allocation
    *handler = client;
    return kIOReturnSuccess;
}
