// The user client: the controller's newUserClient, the dispatch tables and the sixteen methods.

#include "kudsquillon/user_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kudsquillon/controller.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/ui_events.h"
#include "kudsquillon/usb_device.h"

using kudsquillon::Ref;

// Registers the class with the kernel's runtime type system as a subclass of IOUserClient, which
// lets newUserClient create it with OSTypeAlloc.
OSDefineMetaClassAndStructors(qn_uds_lanvio_userclient, IOUserClient);

namespace {

// The single structure size used by both dispatch tables, for input as well as output, so every
// structure call is checked against this one value.
constexpr std::uint32_t kStruct = static_cast<std::uint32_t>(protocol::kLanvioStructSize);
// Lookups that find no bus, or a bus that is ending, and a build while another runs.
constexpr IOReturn kNoBus = kIOReturnBadArgument;
// The answer lanvioAddWanServer gives when a bus at the requested address already exists; that bus
// is left as it is.
constexpr IOReturn kWanServerExists = -10;

// Only one handshake runs at a time in the whole driver.
std::atomic<bool> gBuildBusy{false};

// Passes a negative int result through as raw IOReturn bits, so the -1 or -2 the bus calls produce
// reaches user space unchanged.
IOReturn Code(int result) {
    return static_cast<IOReturn>(result);
}

// The caller's output buffer as a span. Each dispatch function also passes structureOutputSize as
// the method's `written`, so on return it holds the byte count actually encoded rather than the
// capacity.
std::span<std::uint8_t> Output(IOExternalMethodArguments* a) {
    return std::span(static_cast<std::uint8_t*>(a->structureOutput), a->structureOutputSize);
}

// Scalars arrive as 64-bit values and are cut to their low 32 bits, which is how ipv4 addresses
// and device numbers reach the methods.
std::uint32_t Scalar(IOExternalMethodArguments* a, std::uint32_t i) {
    return static_cast<std::uint32_t>(a->scalarInput[i]);
}

// The stored length is clamped to the array size, so a length larger than the text array copies
// only the array.
std::string TextBytes(const UsbDeviceString& s) {
    return std::string(s.text.data(), std::min<std::size_t>(s.length, s.text.size()));
}

// Takes one state() snapshot, so the lock, claimer and string fields all come from the same
// moment. A device whose deviceType is null is reported with kDeviceTypeUnknown.
protocol::IoDeviceRecord RecordOf(int devNO, const USBDevice& device) {
    const UsbDeviceState s = device.state();
    protocol::IoDeviceRecord r;
    r.devNO = static_cast<std::uint8_t>(devNO);
    r.vendorId = device.vendorId();
    r.productId = device.productId();
    r.lockType = s.lockType;
    r.lockCounter = s.lockCounter;
    r.extraWord = s.extraWord;
    r.deviceType = protocol::WithNul(device.deviceType != nullptr ? device.deviceType : kDeviceTypeUnknown);
    r.claimer = TextBytes(s.claimer);
    r.manufacturer = TextBytes(s.manufacturer);
    r.product = TextBytes(s.product);
    r.serialNumber = TextBytes(s.serialNumber);
    r.masterId = TextBytes(s.masterId);
    return r;
}

// The end of a wait for the server as a call's result: a wait that did not get its answer is a failure,
// never a success.
int WaitResult(int sent, const BusAnswer& answer, bool withResult) {
    // Any nonzero send result becomes -1 here, including the -2 for a detached device;
    // SentOrWaitResult is the variant that keeps it.
    if (sent != 0) {
        return -1;
    }
    // An unanswered wait is -1 even if `result` holds a value, because that value was never filled
    // in by the server.
    if (!answer.answered()) {
        return -1;
    }
    // Only claim and master calls pass the server's result through; release and lock report plain
    // success once answered.
    return withResult ? answer.result : 0;
}

// The start of every call on one device of a bus: the bus at `ipv4` that is not ending and a device number
// that fits a bus (with `Need::Record`, a device record in that slot as well). When they are not there,
// `bus` is empty and `refusal` is the call's answer: kNoBus without the bus, -1 for the device.
enum class Need { Slot, Record };

// The outcome of FindBusDevice; an empty `bus` means the lookup failed and `refusal` is the answer
// to return.
struct BusDevice {
    Ref<TcpBus> bus;
    Ref<USBDevice> device;  // only with Need::Record
    int devNO = -1;
    IOReturn refusal = kIOReturnSuccess;
};

// `caller` and `line` default to the calling function and line and are handed to
// getAndIncRefBusByIP, so the bus reference is tagged with the user-client method rather than this
// helper.
BusDevice FindBusDevice(std::uint32_t ipv4, std::uint32_t devNO, Need need,
                        const char* caller = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    BusDevice found;
    Ref<TcpBus> bus = getAndIncRefBusByIP(ipv4, caller, line);
    // The bus is checked before the device number, so a bad number on a missing bus answers
    // kNoBus, not -1.
    if (!bus) {
        found.refusal = kNoBus;
        return found;
    }
    // devNO is unsigned, so this one comparison also refuses values that would be negative as int,
    // e.g. 0xFFFFFFFF.
    if (devNO >= kMaxBusDevices) {
        found.refusal = Code(-1);
        return found;
    }
    found.devNO = static_cast<int>(devNO);
    if (need == Need::Record) {
        found.device = bus->getAndIncRefUsbDeviceByNo(found.devNO);
        if (!found.device) {
            found.refusal = Code(-1);
            return found;
        }
    }
    // The bus is only moved in on success; every refusal path returns with `bus` empty, which is
    // what callers test.
    found.bus = std::move(bus);
    return found;
}

// The answer of a call that waited for the server; a refusal before sending (-1 no device, -2 detached) is
// the call's answer as it stands.
int SentOrWaitResult(int sent, const BusAnswer& answer, bool withResult) {
    // Unlike WaitResult, a nonzero send result is returned as it stands, so -2 for a detached
    // device reaches the caller instead of being folded into -1.
    return sent != 0 ? sent : WaitResult(sent, answer, withResult);
}

// A read of one of the two queues. With `pending` a read that finds the queue empty parks the call with the
// queue, which answers it when an element comes; without, it blocks until one comes. -1 once aborted.
IOReturn ReadQueue(std::span<std::uint8_t> out, std::uint32_t& written,
                   const std::shared_ptr<IOPendingCall>& pending,
                   std::optional<kudsquillon::UiEventRecord> (*take)(std::int64_t),
                   kudsquillon::UiRead (*takeOrPark)(const std::shared_ptr<IOPendingCall>&,
                                                     kudsquillon::UiEventRecord&)) {
    // Zeroed first so the parked, busy and aborted paths all report no bytes written.
    written = 0;
    std::optional<kudsquillon::UiEventRecord> e;
    if (pending) {
        kudsquillon::UiEventRecord taken;
        switch (takeOrPark(pending, taken)) {
            case kudsquillon::UiRead::Taken:
                e = std::move(taken);
                break;
            case kudsquillon::UiRead::Parked:
                // Success with nothing written: the user-space call stays pending until the queue
                // completes it with an element.
                return kIOReturnSuccess;  // the queue answers the call
            case kudsquillon::UiRead::Busy:
                return kIOReturnBusy;
            case kudsquillon::UiRead::Aborted:
                return Code(-1);
        }
    } else {
        // No pending call to park, so the thread waits in the queue; an empty result here means
        // the queues were aborted.
        e = take(-1);
    }
    if (!e) {
        return Code(-1);  // aborted
    }
    // The element has already been taken from the queue; if encoding into `out` yields zero bytes,
    // it is not put back and the call answers -1.
    written = static_cast<std::uint32_t>(protocol::EncodeEventInformation(e->op, e->payload, out));
    return written != 0 ? kIOReturnSuccess : Code(-1);
}

// A lock or an unlock of a device (`send` says which) and the wait for the server's answer.
IOReturn LockCall(std::uint32_t ipv4, std::uint32_t devNO, std::uint32_t seconds, std::uint32_t lockType,
                  int (TcpBus::*send)(int, std::uint32_t, std::uint8_t, BusAnswer&),
                  const char* caller = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    // Need::Slot: lock and unlock only need a valid slot number, not a device record present in
    // it.
    const BusDevice found = FindBusDevice(ipv4, devNO, Need::Slot, caller, line);
    if (!found.bus) {
        return found.refusal;
    }
    BusAnswer answer;
    // Calls whichever TcpBus member was passed (lock or unlock), with the lock type cut to 8 bits.
    const int sent = ((*found.bus).*send)(found.devNO, seconds, static_cast<std::uint8_t>(lockType), answer);
    return Code(SentOrWaitResult(sent, answer, false));
}

// --- the dispatch functions of sMethods_64: they unpack the call and run the method

IOReturn lanvioGetVersion_64(OSObject*, void*, IOExternalMethodArguments* a) {
    // Each dispatch function passes structureOutputSize as the `written` argument, so after the
    // call it reports the encoded size to user space.
    return qn_uds_lanvio_userclient::lanvioGetVersion(Output(a), a->structureOutputSize);
}
IOReturn lanvioGetBusList_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioGetBusList(Output(a), a->structureOutputSize);
}
IOReturn lanvioBuildBus_64(OSObject*, void*, IOExternalMethodArguments* a) {
    // The single scalar is the bus address.
    return qn_uds_lanvio_userclient::lanvioBuildBus(Scalar(a, 0));
}
IOReturn lanvioGetDeviceList_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioGetDeviceList(Scalar(a, 0), Output(a), a->structureOutputSize);
}
IOReturn lanvioClaimDevice_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioClaimDevice(Scalar(a, 0), Scalar(a, 1));
}
IOReturn lanvioReleaseDevice_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioReleaseDevice(Scalar(a, 0), Scalar(a, 1));
}
IOReturn lanvioLockDevice_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioLockDevice(Scalar(a, 0), Scalar(a, 1), Scalar(a, 2), Scalar(a, 3));
}
IOReturn lanvioUnlockDevice_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioUnlockDevice(Scalar(a, 0), Scalar(a, 1), Scalar(a, 2),
                                                        Scalar(a, 3));
}
IOReturn lanvioRequestToUse_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioRequestToUse(Scalar(a, 0), Scalar(a, 1), Scalar(a, 2),
                                                        Scalar(a, 3));
}
IOReturn lanvioSetHostname_64(OSObject*, void*, IOExternalMethodArguments* a) {
    // The table declares a structure output for this selector, but nothing is written into it, so
    // its size is reported as zero.
    a->structureOutputSize = 0;
    return qn_uds_lanvio_userclient::lanvioSetHostname(
        std::span(static_cast<const std::uint8_t*>(a->structureInput), a->structureInputSize));
}
IOReturn lanvioGetEvent_64(OSObject*, void*, IOExternalMethodArguments* a) {
    // `pending` is forwarded, so an asynchronous caller can be parked with the queue instead of
    // blocking a thread.
    return qn_uds_lanvio_userclient::lanvioGetEvent(Output(a), a->structureOutputSize, a->pending);
}
IOReturn lanvioAbortIo_64(OSObject*, void*, IOExternalMethodArguments*) {
    // Takes no arguments; the table entry below declares zero of every kind.
    return qn_uds_lanvio_userclient::lanvioAbortIo();
}
IOReturn lanvioGetAudioData_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioGetAudioData(Output(a), a->structureOutputSize, a->pending);
}
IOReturn lanvioSetDeviceMaster_64(OSObject*, void*, IOExternalMethodArguments* a) {
    return qn_uds_lanvio_userclient::lanvioSetDeviceMaster(Scalar(a, 0), Scalar(a, 1), Scalar(a, 2));
}
IOReturn lanvioAddWanServer_64(OSObject*, void*, IOExternalMethodArguments* a) {
    printd("lanvioAddWanServer_64");
    return qn_uds_lanvio_userclient::lanvioAddWanServer(Scalar(a, 0));
}
IOReturn lanvioDelWanServer_64(OSObject*, void*, IOExternalMethodArguments* a) {
    printd("lanvioDelWanServer_64");
    return qn_uds_lanvio_userclient::lanvioDelWanServer(Scalar(a, 0));
}

// In selector order: the function, the exact scalar-input count, structure-input size, scalar-output count
// and structure-output size.
IOExternalMethodDispatch sMethods_64[protocol::IoLanvioCmdCount] = {
    {&lanvioGetVersion_64, 0, 0, 0, kStruct},   {&lanvioGetBusList_64, 0, 0, 0, kStruct},
    {&lanvioBuildBus_64, 1, 0, 0, 0},           {&lanvioGetDeviceList_64, 1, 0, 0, kStruct},
    {&lanvioClaimDevice_64, 2, 0, 0, 0},        {&lanvioReleaseDevice_64, 2, 0, 0, 0},
    {&lanvioLockDevice_64, 4, 0, 0, 0},         {&lanvioUnlockDevice_64, 4, 0, 0, 0},
    {&lanvioRequestToUse_64, 4, 0, 0, 0},       {&lanvioSetHostname_64, 0, kStruct, 0, kStruct},
    {&lanvioGetEvent_64, 0, 0, 0, kStruct},     {&lanvioAbortIo_64, 0, 0, 0, 0},
    {&lanvioGetAudioData_64, 0, 0, 0, kStruct}, {&lanvioSetDeviceMaster_64, 3, 0, 0, 0},
    {&lanvioAddWanServer_64, 1, 0, 0, 0},       {&lanvioDelWanServer_64, 1, 0, 0, 0},
};

// --- the legacy entries' untyped arguments

std::uint32_t ScalarOf(void* p) {
    // The legacy entries receive scalars as pointer-sized values; only the low 32 bits are kept.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// A scalar-in/structure-out method writes into `out` (sized by `*size`) and reports what it wrote there.
template <class Method>
IOReturn LegacyOut(void* out, void* size, Method&& method) {
    // `*size` is read as the buffer capacity before the call and overwritten with the bytes
    // written after it; a null buffer or size pointer is refused before the method runs.
    auto* bytes = static_cast<IOByteCount*>(size);
    if (out == nullptr || bytes == nullptr) {
        return kIOReturnBadArgument;
    }
    std::uint32_t written = 0;
    const IOReturn result = method(std::span(static_cast<std::uint8_t*>(out), *bytes), written);
    *bytes = written;
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Opening and closing

IOReturn qn_uds_lanvio_controller::newUserClient(iokit_task* owningTask, void* securityID, UInt32 type,
                                                 IOUserClient** handler) {
    // Without somewhere to put the client there is nothing to create.
    if (handler == nullptr) {
        return kIOReturnBadArgument;
    }
    *handler = nullptr;
    // The steps must run in this order: allocate, initWithTask, attach and start; each failure
    // undoes what was done and releases the new object.
    qn_uds_lanvio_userclient* client = OSTypeAlloc(qn_uds_lanvio_userclient);
    if (client == nullptr) {
        return kIOReturnNoResources;
    }
    if (!client->initWithTask(owningTask, securityID, type)) {
        client->release();
        return kIOReturnNoResources;
    }
    // detach runs on either failure, including when attach itself was the one that failed.
    if (!client->attach(this) || !client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnError;
    }
    // A new client reads the queues again after an earlier client's abort.
    kudsquillon::SetUiQueuesAborted(false);
    *handler = client;
    // The caller receives the reference held since OSTypeAlloc.
    return kIOReturnSuccess;
}

// Closing only logs; it does not abort the queues or end buses, unlike clientDied.
IOReturn qn_uds_lanvio_userclient::clientClose() {
    printd("qn_uds_lanvio_userclient::clientClose");
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_userclient::clientDied() {
    printd("qn_uds_lanvio_userclient::clientDied");
    // A client that dies without closing runs the full abort: queues marked aborted, every bus
    // terminated and audio events cleared.
    return lanvioAbortIo();
}

IOReturn qn_uds_lanvio_userclient::externalMethod(std::uint32_t selector,
                                                  IOExternalMethodArguments* arguments,
                                                  IOExternalMethodDispatch* /*dispatch*/,
                                                  OSObject* /*target*/, void* /*reference*/) {
    // Checked before indexing sMethods_64, whose length is exactly IoLanvioCmdCount.
    if (selector >= protocol::IoLanvioCmdCount) {
        printd("qn_uds_lanvio_userclient::externalMethod bad selector %u", selector);
        return kIOReturnBadArgument;
    }
    // Every selector except GetEvent is logged.
    if (selector != protocol::IoLanvioCmdGetEvent) {
        printd("qn_uds_lanvio_userclient::externalMethod selector %u", selector);
    }
    // The dispatch, target and reference passed in are ignored; the entry from this file's table
    // is used with `this` as target, and IOUserClient::externalMethod checks the argument counts
    // against it before calling the function.
    return IOUserClient::externalMethod(selector, arguments, &sMethods_64[selector], this, nullptr);
}

// The legacy path: the same sixteen selectors through the older IOExternalMethod table, whose
// methods take six untyped arguments.
IOExternalMethod* qn_uds_lanvio_userclient::getTargetAndMethodForIndex(IOService** targetP, UInt32 index) {
    using Self = qn_uds_lanvio_userclient;
    // Converts a member-function pointer of this class to the IOMethod type the legacy table
    // stores.
    const auto m = [](IOReturn (Self::*method)(void*, void*, void*, void*, void*, void*)) {
        return static_cast<IOMethod>(method);
    };
    // Built once on the first call; the object field is null because the target is returned
    // through targetP instead.
    static IOExternalMethod sMethods[protocol::IoLanvioCmdCount] = {
        {nullptr, m(&Self::legacyGetVersion), kIOUCScalarIStructO, 0, kStruct},
        {nullptr, m(&Self::legacyGetBusList), kIOUCScalarIStructO, 0, kStruct},
        {nullptr, m(&Self::legacyBuildBus), kIOUCScalarIScalarO, 1, 0},
        {nullptr, m(&Self::legacyGetDeviceList), kIOUCScalarIStructO, 1, kStruct},
        {nullptr, m(&Self::legacyClaimDevice), kIOUCScalarIScalarO, 2, 0},
        {nullptr, m(&Self::legacyReleaseDevice), kIOUCScalarIScalarO, 2, 0},
        {nullptr, m(&Self::legacyLockDevice), kIOUCScalarIScalarO, 4, 0},
        {nullptr, m(&Self::legacyUnlockDevice), kIOUCScalarIScalarO, 4, 0},
        {nullptr, m(&Self::legacyRequestToUse), kIOUCScalarIScalarO, 4, 0},
        {nullptr, m(&Self::legacySetHostname), kIOUCStructIStructO, kStruct, kStruct},
        {nullptr, m(&Self::legacyGetEvent), kIOUCScalarIStructO, 0, kStruct},
        {nullptr, m(&Self::legacyAbortIo), kIOUCScalarIScalarO, 0, 0},
        {nullptr, m(&Self::legacyGetAudioData), kIOUCScalarIStructO, 0, kStruct},
        {nullptr, m(&Self::legacySetDeviceMaster), kIOUCScalarIScalarO, 3, 0},
        {nullptr, m(&Self::legacyAddWanServer), kIOUCScalarIScalarO, 1, 0},
        {nullptr, m(&Self::legacyDelWanServer), kIOUCScalarIScalarO, 1, 0},
    };
    // Cleared first, so an out-of-range index returns with a null target as well as a null method.
    if (targetP != nullptr) {
        *targetP = nullptr;
    }
    if (index >= protocol::IoLanvioCmdCount) {
        return nullptr;
    }
    if (targetP != nullptr) {
        *targetP = this;
    }
    return &sMethods[index];
}

IOReturn qn_uds_lanvio_userclient::legacyGetVersion(void* out, void* size, void*, void*, void*, void*) {
    // lanvioGetVersion is a static member, so its address works as LegacyOut's method directly.
    return LegacyOut(out, size, &lanvioGetVersion);
}
IOReturn qn_uds_lanvio_userclient::legacyGetBusList(void* out, void* size, void*, void*, void*, void*) {
    return LegacyOut(out, size, &lanvioGetBusList);
}
IOReturn qn_uds_lanvio_userclient::legacyBuildBus(void* ip, void*, void*, void*, void*, void*) {
    return lanvioBuildBus(ScalarOf(ip));
}
IOReturn qn_uds_lanvio_userclient::legacyGetDeviceList(void* ip, void* out, void* size, void*, void*, void*) {
    // The scalar is captured so the lambda matches LegacyOut's two-argument method signature.
    return LegacyOut(out, size, [ip](std::span<std::uint8_t> o, std::uint32_t& w) {
        return lanvioGetDeviceList(ScalarOf(ip), o, w);
    });
}
IOReturn qn_uds_lanvio_userclient::legacyClaimDevice(void* ip, void* dev, void*, void*, void*, void*) {
    return lanvioClaimDevice(ScalarOf(ip), ScalarOf(dev));
}
IOReturn qn_uds_lanvio_userclient::legacyReleaseDevice(void* ip, void* dev, void*, void*, void*, void*) {
    return lanvioReleaseDevice(ScalarOf(ip), ScalarOf(dev));
}
IOReturn qn_uds_lanvio_userclient::legacyLockDevice(void* ip, void* dev, void* seconds, void* type, void*,
                                                    void*) {
    return lanvioLockDevice(ScalarOf(ip), ScalarOf(dev), ScalarOf(seconds), ScalarOf(type));
}
IOReturn qn_uds_lanvio_userclient::legacyUnlockDevice(void* ip, void* dev, void* seconds, void* type, void*,
                                                      void*) {
    return lanvioUnlockDevice(ScalarOf(ip), ScalarOf(dev), ScalarOf(seconds), ScalarOf(type));
}
IOReturn qn_uds_lanvio_userclient::legacyRequestToUse(void* ip, void* dev, void* command, void* remote, void*,
                                                      void*) {
    return lanvioRequestToUse(ScalarOf(ip), ScalarOf(dev), ScalarOf(command), ScalarOf(remote));
}
// Struct-in/struct-out legacy calls pass the input buffer, output buffer, input size and a pointer
// to the output size in that order; the output buffer is unused and the input size arrives as a
// value in a pointer.
IOReturn qn_uds_lanvio_userclient::legacySetHostname(void* in, void*, void* inSize, void* outSize, void*,
                                                     void*) {
    if (in == nullptr) {
        return kIOReturnBadArgument;
    }
    // Nothing is written to the output, so its reported size is zero.
    if (auto* written = static_cast<IOByteCount*>(outSize); written != nullptr) {
        *written = 0;
    }
    return lanvioSetHostname(std::span(static_cast<const std::uint8_t*>(in), ScalarOf(inSize)));
}
IOReturn qn_uds_lanvio_userclient::legacyGetEvent(void* out, void* size, void*, void*, void*, void*) {
    // Called with only the buffer and the count; the pending argument keeps whatever default its
    // declaration gives.
    return LegacyOut(out, size,
                     [](std::span<std::uint8_t> o, std::uint32_t& w) { return lanvioGetEvent(o, w); });
}
IOReturn qn_uds_lanvio_userclient::legacyAbortIo(void*, void*, void*, void*, void*, void*) {
    return lanvioAbortIo();
}
IOReturn qn_uds_lanvio_userclient::legacyGetAudioData(void* out, void* size, void*, void*, void*, void*) {
    return LegacyOut(out, size,
                     [](std::span<std::uint8_t> o, std::uint32_t& w) { return lanvioGetAudioData(o, w); });
}
IOReturn qn_uds_lanvio_userclient::legacySetDeviceMaster(void* ip, void* dev, void* seconds, void*, void*,
                                                         void*) {
    return lanvioSetDeviceMaster(ScalarOf(ip), ScalarOf(dev), ScalarOf(seconds));
}
IOReturn qn_uds_lanvio_userclient::legacyAddWanServer(void* ip, void*, void*, void*, void*, void*) {
    return lanvioAddWanServer(ScalarOf(ip));
}
IOReturn qn_uds_lanvio_userclient::legacyDelWanServer(void* ip, void*, void*, void*, void*, void*) {
    return lanvioDelWanServer(ScalarOf(ip));
}

// ---------------------------------------------------------------------------------------------------------------
// The methods

IOReturn qn_uds_lanvio_userclient::lanvioGetVersion(std::span<std::uint8_t> out, std::uint32_t& written) {
    // Both version numbers come from build-time constants; the encoder writes into `out` and
    // reports the size it used.
    written = static_cast<std::uint32_t>(
        protocol::EncodeLanvioVersion(protocol::IoLanvioVersion{MAJOR_VERSION, MINOR_VERSION}, out));
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_userclient::lanvioGetBusList(std::span<std::uint8_t> out, std::uint32_t& written) {
    std::vector<protocol::IoBusRecord> records;
    // Works from a snapshot of the bus list, so no bus lock is held while the records are encoded.
    for (const kudsquillon::BusSnapshot& b : kudsquillon::BusListSnapshot()) {
        protocol::IoBusRecord r;
        r.ipv4 = b.ipv4;
        r.location = static_cast<std::uint32_t>(b.location);
        r.networkType = static_cast<std::uint32_t>(b.networkType);
        protocol::SetText(r.name, b.name);
        protocol::SetText(r.model, b.model);
        r.mac = b.mac;
        protocol::SetText(r.firmware, b.firmware);
        records.push_back(r);
    }
    const protocol::BusListEncode e = protocol::EncodeBusListInformation(records, out);
    // A buffer too small for every bus is only logged; the call still succeeds with what fitted.
    if (e.full) {
        printd("!!Warning: GetBusList buffer too small!!");
    }
    written = static_cast<std::uint32_t>(e.size);
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_userclient::lanvioBuildBus(std::uint32_t ipv4) {
    const Ref<TcpBus> bus = getAndIncRefBusByIP(ipv4);
    if (!bus) {
        return kNoBus;
    }
    // The flag is claimed atomically, so of two simultaneous builds exactly one runs; the other
    // answers kNoBus without touching its bus.
    if (gBuildBusy.exchange(true)) {
        printd("lanvioBuildBus %08X: another build runs", ipv4);
        return kNoBus;
    }
    // The bus reference held in `bus` keeps it alive for the whole handshake; the flag is cleared
    // on every path after the build returns.
    const int result = bus->buildConnection();
    gBuildBusy.store(false);
    return Code(result);
}

IOReturn qn_uds_lanvio_userclient::lanvioGetDeviceList(std::uint32_t ipv4, std::span<std::uint8_t> out,
                                                       std::uint32_t& written) {
    const Ref<TcpBus> bus = getAndIncRefBusByIP(ipv4);
    if (!bus) {
        return kNoBus;
    }
    std::vector<protocol::IoDeviceRecord> records;
    // Every slot is tried; empty slots are skipped, and each record carries its slot number so
    // gaps stay visible to the caller.
    for (int devNO = 0; devNO < kMaxBusDevices; ++devNO) {
        if (const Ref<USBDevice> device = bus->getAndIncRefUsbDeviceByNo(devNO)) {
            records.push_back(RecordOf(devNO, *device));
        }
    }
    // Any overflow flag from the encoder is ignored here; only the encoded size is reported.
    written = static_cast<std::uint32_t>(protocol::EncodeDeviceListInformation(records, out).size);
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_userclient::lanvioClaimDevice(std::uint32_t ipv4, std::uint32_t devNO) {
    const BusDevice found = FindBusDevice(ipv4, devNO, Need::Record);
    if (!found.bus) {
        return found.refusal;
    }
    // The server told us this host holds it: nothing to ask.
    if (found.device->state().claimer.view() == currentHostname()) {
        return kIOReturnSuccess;
    }
    BusAnswer answer;
    // Any nonzero send result, including a refusal before sending, becomes -1 through WaitResult.
    const int sent = found.bus->claimDeviceAndWait(found.devNO, answer);
    return Code(WaitResult(sent, answer, true));
}

IOReturn qn_uds_lanvio_userclient::lanvioReleaseDevice(std::uint32_t ipv4, std::uint32_t devNO) {
    // Need::Slot: a release is sent even when no device record stands in the slot.
    const BusDevice found = FindBusDevice(ipv4, devNO, Need::Slot);
    if (!found.bus) {
        return found.refusal;
    }
    BusAnswer answer;
    const int sent = found.bus->releaseDeviceAndWait(found.devNO, answer);
    return Code(WaitResult(sent, answer, false));
}

IOReturn qn_uds_lanvio_userclient::lanvioLockDevice(std::uint32_t ipv4, std::uint32_t devNO,
                                                    std::uint32_t seconds, std::uint32_t lockType) {
    return LockCall(ipv4, devNO, seconds, lockType, &TcpBus::lockDeviceAndWait);
}

IOReturn qn_uds_lanvio_userclient::lanvioUnlockDevice(std::uint32_t ipv4, std::uint32_t devNO,
                                                      std::uint32_t seconds, std::uint32_t lockType) {
    return LockCall(ipv4, devNO, seconds, lockType, &TcpBus::unlockDeviceAndWait);
}

IOReturn qn_uds_lanvio_userclient::lanvioRequestToUse(std::uint32_t ipv4, std::uint32_t devNO,
                                                      std::uint32_t command, std::uint32_t remoteIpv4) {
    // A device number above 63 is refused with -1 rather than sent: no server has such a slot.
    const BusDevice found = FindBusDevice(ipv4, devNO, Need::Slot);
    if (!found.bus) {
        return found.refusal;
    }
    // The command is cut to 8 bits; the device number is already known to be below kMaxBusDevices.
    return Code(found.bus->sendRequestToUse(static_cast<std::uint8_t>(command), found.devNO, remoteIpv4));
}

IOReturn qn_uds_lanvio_userclient::lanvioSetHostname(std::span<const std::uint8_t> in) {
    // The bytes and their count are passed as they came, without requiring a terminating NUL in
    // the input.
    setHostname(reinterpret_cast<const char*>(in.data()), in.size());
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_userclient::lanvioGetEvent(std::span<std::uint8_t> out, std::uint32_t& written,
                                                  const std::shared_ptr<IOPendingCall>& pending) {
    return ReadQueue(out, written, pending, &kudsquillon::TakeUiEvent, &kudsquillon::TakeUiEventOrPark);
}

IOReturn qn_uds_lanvio_userclient::lanvioAbortIo() {
    printd("lanvioAbortIo");
    // The flag is set before the buses end, so readers blocked in the queues return -1; a later
    // newUserClient clears it.
    kudsquillon::SetUiQueuesAborted(true);
    terminateAllBus();
    cleanAudioEvents();
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_userclient::lanvioGetAudioData(std::span<std::uint8_t> out, std::uint32_t& written,
                                                      const std::shared_ptr<IOPendingCall>& pending) {
    return ReadQueue(out, written, pending, &kudsquillon::TakeUiAudioData,
                     &kudsquillon::TakeUiAudioDataOrPark);
}

IOReturn qn_uds_lanvio_userclient::lanvioSetDeviceMaster(std::uint32_t ipv4, std::uint32_t devNO,
                                                         std::uint32_t seconds) {
    // Need::Record: the call is refused with -1 when the slot holds no device.
    BusDevice found = FindBusDevice(ipv4, devNO, Need::Record);
    if (!found.bus) {
        return found.refusal;
    }
    found.device.reset();  // only its presence counts here
    BusAnswer answer;
    const int sent = found.bus->setDeviceMasterAndWait(found.devNO, seconds, answer);
    // A refusal before sending, such as -2 for a detached device, is returned as it is; otherwise
    // the server's result.
    return Code(SentOrWaitResult(sent, answer, true));
}

IOReturn qn_uds_lanvio_userclient::lanvioAddWanServer(std::uint32_t ipv4) {
    // The temporary reference is dropped at once; only whether a bus exists matters here.
    if (getAndIncRefBusByIP(ipv4)) {
        return kWanServerExists;
    }
    // Every bus added this way gets the same name, model, firmware and MAC, marked with
    // kBusAddedByAddress as its location.
    BusDetails details;
    details.model = "name";
    details.firmware = "1.0";
    details.location = kBusAddedByAddress;
    const protocol::MacAddress mac = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    // The server port from the settings is converted to network byte order.
    const Ref<TcpBus> bus = newBus(ipv4, htons(kudsquillon::Settings().serverPort), "Server", mac,
                                   gLanvioController.load(), 1, 0, details);
    if (!bus) {
        return Code(-1);
    }
    // A failed handshake leaves the bus listed, without a connection.
    return Code(bus->buildConnection());
}

IOReturn qn_uds_lanvio_userclient::lanvioDelWanServer(std::uint32_t ipv4) {
    const Ref<TcpBus> bus = getAndIncRefBusByIP(ipv4);
    // Deleting an address with no bus counts as done.
    if (!bus) {
        return kIOReturnSuccess;
    }
    // An existing bus that is not connected answers -1 and is left in place.
    if (!bus->connected()) {
        return Code(-1);
    }
    bus->disconnect();
    return kIOReturnSuccess;
}
