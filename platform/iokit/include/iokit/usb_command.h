#pragma once
// The work loop, command gate and command pool of the USB family, and the transfer commands it hands to a
// controller's UIM operations (IOUSBCommand, IOUSBIsocCommand).
//
// The command gate is the family's work-loop lock: recursive on the thread that holds it. commandSleep
// (called in the gate) gives the gate up while it waits for commandWakeup on the same event and takes it
// back before it returns; commandWakeup may be called from any thread, in or out of the gate.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "iokit/kernel.h"
#include "iokit/usb_memory.h"
#include "iokit/usb_types.h"

inline constexpr wait_result_t THREAD_TIMED_OUT = 1;
inline constexpr wait_result_t THREAD_INTERRUPTED = 2;
inline constexpr UInt32 THREAD_UNINT = 0;
inline constexpr UInt32 THREAD_INTERRUPTIBLE = 1;
inline constexpr UInt32 THREAD_ABORTSAFE = 2;

class IOCommandGate;

class IOWorkLoop : public OSObject {
    OSDeclareDefaultStructors(IOWorkLoop);

  public:
    static IOWorkLoop* workLoop();
    // True on the thread that holds the work loop's gate now.
    bool onThread() const;
    bool inGate() const { return onThread(); }

  private:
    friend class IOCommandGate;
    struct Lock {
        std::mutex mu;
        std::condition_variable cv;
        std::thread::id owner;
        unsigned depth = 0;
        // Sleepers by event: each entry is woken by commandWakeup on its event.
        struct Sleeper {
            void* event;
            bool woken;
        };
        std::list<Sleeper> sleepers;
    };
    mutable Lock lock_;
};

class IOCommandGate : public OSObject {
    OSDeclareDefaultStructors(IOCommandGate);

  public:
    using Action = IOReturn (*)(OSObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);

    // A gate of `workLoop` whose actions run with `owner` as their first argument.
    static IOCommandGate* commandGate(OSObject* owner, IOWorkLoop* workLoop);

    // Runs `action` holding the gate.
    IOReturn runAction(Action action, void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                       void* arg3 = nullptr);
    // In the gate only: gives it up until commandWakeup(event). THREAD_AWAKENED when woken;
    // THREAD_INTERRUPTED when `interruptible` is not THREAD_UNINT and the calling kernel thread is asked to
    // end. Out of the gate it answers THREAD_INTERRUPTED at once.
    wait_result_t commandSleep(void* event, UInt32 interruptible = THREAD_ABORTSAFE);
    // Wakes the sleepers on `event` (the longest one only when `oneThread`).
    void commandWakeup(void* event, bool oneThread = false);
    IOWorkLoop* getWorkLoop() const { return workLoop_; }
    OSObject* getOwner() const { return owner_; }

    // Holds the gate for a scope.
    class Hold {
      public:
        explicit Hold(IOCommandGate* gate);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        IOCommandGate* gate_;
    };

  protected:
    void free() override;

  private:
    void enter();
    void leave();

    OSObject* owner_ = nullptr;
    IOWorkLoop* workLoop_ = nullptr;  // a reference is held
};

class IOCommand : public OSObject {
    OSDeclareDefaultStructors(IOCommand);
};

// Commands kept for reuse. A command taken is not in the pool until it is given back.
class IOCommandPool : public OSObject {
    OSDeclareDefaultStructors(IOCommandPool);

  public:
    static IOCommandPool* withWorkLoop(IOWorkLoop* workLoop);
    // A command, or nullptr when none is free and !blockForCommand. With blockForCommand it waits.
    IOCommand* getCommand(bool blockForCommand = true);
    // Takes over the caller's reference of `command`.
    void returnCommand(IOCommand* command);
    unsigned freeCount() const;

  protected:
    void free() override;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<IOCommand*> commands_;  // one reference held on each
};

// What a transfer command asks for (GetSelector).
enum usbCommand : UInt8 {
    READ = 1,
    WRITE = 2,
    CREATE_EP = 3,
    DELETE_EP = 4,
    DEVICE_REQUEST = 5,
};

// Stages of a control transaction (GetStage): sent, and returned.
enum : UInt8 {
    kSetupSent = 0x01,
    kDataSent = 0x02,
    kStatusSent = 0x04,
    kSetupBack = 0x10,
    kDataBack = 0x20,
    kStatusBack = 0x40,
};

inline constexpr int kUSBCommandScratchSize = 10;

class IOUSBCommand : public IOCommand {
    OSDeclareDefaultStructors(IOUSBCommand);

  public:
    static IOUSBCommand* NewCommand();

    void SetSelector(usbCommand selector) { selector_ = selector; }
    void SetRequest(IOUSBDevRequest* request) { request_ = request; }
    void SetAddress(USBDeviceAddress address) { address_ = address; }
    void SetEndpoint(UInt8 endpoint) { endpoint_ = endpoint; }
    void SetDirection(UInt8 direction) { direction_ = direction; }
    void SetType(UInt8 type) { type_ = type; }
    void SetBufferRounding(bool rounding) { bufferRounding_ = rounding; }
    void SetBuffer(IOMemoryDescriptor* buffer) { buffer_ = buffer; }
    void SetUSLCompletion(IOUSBCompletion completion) { uslCompletion_ = completion; }
    void SetClientCompletion(IOUSBCompletion completion) { clientCompletion_ = completion; }
    void SetDataRemaining(UInt32 remaining) { dataRemaining_ = remaining; }
    void SetStage(UInt8 stage) { stage_ = stage; }
    void SetStatus(IOReturn status) { status_ = status; }
    void SetOrigBuffer(IOMemoryDescriptor* buffer) { origBuffer_ = buffer; }
    void SetDisjointCompletion(IOUSBCompletion completion) { disjointCompletion_ = completion; }
    void SetDblBufLength(IOByteCount length) { dblBufLength_ = length; }
    void SetNoDataTimeout(UInt32 ms) { noDataTimeout_ = ms; }
    void SetCompletionTimeout(UInt32 ms) { completionTimeout_ = ms; }
    void SetUIMScratch(UInt32 index, UInt32 value);
    void SetReqCount(IOByteCount count) { reqCount_ = count; }
    void SetRequestMemoryDescriptor(IOMemoryDescriptor* descriptor) { requestMemoryDescriptor_ = descriptor; }
    void SetBufferMemoryDescriptor(IOMemoryDescriptor* descriptor) { bufferMemoryDescriptor_ = descriptor; }
    void SetMultiTransferTransaction(bool multi) { multiTransferTransaction_ = multi; }
    void SetFinalTransferInTransaction(bool final) { finalTransferInTransaction_ = final; }
    void SetUseTimeStamp(bool use) { useTimeStamp_ = use; }
    void SetTimeStamp(UInt64 stamp) { timeStamp_ = stamp; }
    void SetIsSyncTransfer(bool sync) { isSyncTransfer_ = sync; }
    void SetBufferUSBCommand(IOUSBCommand* command) { bufferUSBCommand_ = command; }
    void SetDMACommand(IODMACommand* command) { dmaCommand_ = command; }

    usbCommand GetSelector() const { return selector_; }
    IOUSBDevRequest* GetRequest() const { return request_; }
    USBDeviceAddress GetAddress() const { return address_; }
    UInt8 GetEndpoint() const { return endpoint_; }
    UInt8 GetDirection() const { return direction_; }
    UInt8 GetType() const { return type_; }
    bool GetBufferRounding() const { return bufferRounding_; }
    IOMemoryDescriptor* GetBuffer() const { return buffer_; }
    IOUSBCompletion GetUSLCompletion() const { return uslCompletion_; }
    IOUSBCompletion GetClientCompletion() const { return clientCompletion_; }
    UInt32 GetDataRemaining() const { return dataRemaining_; }
    UInt8 GetStage() const { return stage_; }
    IOReturn GetStatus() const { return status_; }
    IOMemoryDescriptor* GetOrigBuffer() const { return origBuffer_; }
    IOUSBCompletion GetDisjointCompletion() const { return disjointCompletion_; }
    IOByteCount GetDblBufLength() const { return dblBufLength_; }
    UInt32 GetNoDataTimeout() const { return noDataTimeout_; }
    UInt32 GetCompletionTimeout() const { return completionTimeout_; }
    UInt32 GetUIMScratch(UInt32 index) const;
    IOByteCount GetReqCount() const { return reqCount_; }
    IOMemoryDescriptor* GetRequestMemoryDescriptor() const { return requestMemoryDescriptor_; }
    IOMemoryDescriptor* GetBufferMemoryDescriptor() const { return bufferMemoryDescriptor_; }
    bool GetMultiTransferTransaction() const { return multiTransferTransaction_; }
    bool GetFinalTransferInTransaction() const { return finalTransferInTransaction_; }
    bool GetUseTimeStamp() const { return useTimeStamp_; }
    UInt64 GetTimeStamp() const { return timeStamp_; }
    bool GetIsSyncTransfer() const { return isSyncTransfer_; }
    IOUSBCommand* GetBufferUSBCommand() const { return bufferUSBCommand_; }
    IODMACommand* GetDMACommand() const { return dmaCommand_; }

    // Back to the state of a new command (the pool does this when a command is given back).
    void Reset();

  private:
    usbCommand selector_ = READ;
    IOUSBDevRequest* request_ = nullptr;
    USBDeviceAddress address_ = 0;
    UInt8 endpoint_ = 0;
    UInt8 direction_ = kUSBOut;
    UInt8 type_ = kUSBControl;
    bool bufferRounding_ = false;
    IOMemoryDescriptor* buffer_ = nullptr;
    IOUSBCompletion uslCompletion_{};
    IOUSBCompletion clientCompletion_{};
    UInt32 dataRemaining_ = 0;
    UInt8 stage_ = 0;
    IOReturn status_ = 0;
    IOMemoryDescriptor* origBuffer_ = nullptr;
    IOUSBCompletion disjointCompletion_{};
    IOByteCount dblBufLength_ = 0;
    UInt32 noDataTimeout_ = 0;
    UInt32 completionTimeout_ = 0;
    UInt32 uimScratch_[kUSBCommandScratchSize] = {};
    IOByteCount reqCount_ = 0;
    IOMemoryDescriptor* requestMemoryDescriptor_ = nullptr;
    IOMemoryDescriptor* bufferMemoryDescriptor_ = nullptr;
    bool multiTransferTransaction_ = false;
    bool finalTransferInTransaction_ = false;
    bool useTimeStamp_ = false;
    UInt64 timeStamp_ = 0;
    bool isSyncTransfer_ = false;
    IOUSBCommand* bufferUSBCommand_ = nullptr;
    IODMACommand* dmaCommand_ = nullptr;
};

class IOUSBIsocCommand : public IOCommand {
    OSDeclareDefaultStructors(IOUSBIsocCommand);

  public:
    static IOUSBIsocCommand* NewCommand();

    void SetSelector(usbCommand selector) { selector_ = selector; }
    void SetAddress(USBDeviceAddress address) { address_ = address; }
    void SetEndpoint(UInt8 endpoint) { endpoint_ = endpoint; }
    void SetDirection(UInt8 direction) { direction_ = direction; }
    void SetBuffer(IOMemoryDescriptor* buffer) { buffer_ = buffer; }
    // The completion the UIM operation calls; the family keeps the client's own apart.
    void SetCompletion(IOUSBIsocCompletion completion) { completion_ = completion; }
    void SetClientCompletion(IOUSBIsocCompletion completion) { clientCompletion_ = completion; }
    void SetStartFrame(UInt64 frame) { startFrame_ = frame; }
    void SetNumFrames(UInt32 count) { numFrames_ = count; }
    void SetFrameList(IOUSBLowLatencyIsocFrame* frames) { frameList_ = frames; }
    void SetStatus(IOReturn status) { status_ = status; }
    void SetUpdateFrequency(UInt32 frequency) { updateFrequency_ = frequency; }
    void SetLowLatency(bool lowLatency) { lowLatency_ = lowLatency; }
    void SetIsSyncTransfer(bool sync) { isSyncTransfer_ = sync; }

    usbCommand GetSelector() const { return selector_; }
    USBDeviceAddress GetAddress() const { return address_; }
    UInt8 GetEndpoint() const { return endpoint_; }
    UInt8 GetDirection() const { return direction_; }
    IOMemoryDescriptor* GetBuffer() const { return buffer_; }
    IOUSBIsocCompletion GetCompletion() const { return completion_; }
    IOUSBIsocCompletion GetClientCompletion() const { return clientCompletion_; }
    UInt64 GetStartFrame() const { return startFrame_; }
    UInt32 GetNumFrames() const { return numFrames_; }
    IOUSBLowLatencyIsocFrame* GetFrameList() const { return frameList_; }
    IOReturn GetStatus() const { return status_; }
    UInt32 GetUpdateFrequency() const { return updateFrequency_; }
    bool GetLowLatency() const { return lowLatency_; }
    bool GetIsSyncTransfer() const { return isSyncTransfer_; }

    void Reset();

  private:
    usbCommand selector_ = READ;
    USBDeviceAddress address_ = 0;
    UInt8 endpoint_ = 0;
    UInt8 direction_ = kUSBOut;
    IOMemoryDescriptor* buffer_ = nullptr;
    IOUSBIsocCompletion completion_{};
    IOUSBIsocCompletion clientCompletion_{};
    UInt64 startFrame_ = 0;
    UInt32 numFrames_ = 0;
    IOUSBLowLatencyIsocFrame* frameList_ = nullptr;
    IOReturn status_ = 0;
    UInt32 updateFrequency_ = 0;
    bool lowLatency_ = true;
    bool isSyncTransfer_ = false;
};
