/*
 * Gives a work loop a recursive, thread-owned gate with sleep and wakeup on events, and keeps
 * pools of reusable USB commands. The gate's owner, depth, sleepers and condition variable live in
 * the work loop's Lock, so all gates on one work loop share one lock. enter and leave take and
 * give it, Hold pairs them, and runAction runs an action under Hold. commandSleep gives the gate
 * up entirely until commandWakeup names the same event. A command pool is a FIFO of free commands
 * that resets USB commands as they come back.
 */
#include "iokit/usb_command.h"

#include <chrono>

#include "internal.h"

OSDefineMetaClassAndStructors(IOWorkLoop, OSObject);

// Only allocates; no thread is started. onThread therefore means that the calling thread holds a
// gate on this loop.
IOWorkLoop* IOWorkLoop::workLoop() {
    return OSTypeAlloc(IOWorkLoop);
}

bool IOWorkLoop::onThread() const {
    std::lock_guard lock(lock_.mu);
    return lock_.depth > 0 && lock_.owner == std::this_thread::get_id();
}

OSDefineMetaClassAndStructors(IOCommandGate, OSObject);

// The work loop is retained here and released in free. owner is stored as is and handed to every
// action as its first argument.
IOCommandGate* IOCommandGate::commandGate(OSObject* owner, IOWorkLoop* workLoop) {
    if (workLoop == nullptr) {
        return nullptr;
    }
    IOCommandGate* gate = OSTypeAlloc(IOCommandGate);
    gate->owner_ = owner;
    workLoop->retain();
    gate->workLoop_ = workLoop;
    return gate;
}

void IOCommandGate::free() {
    if (workLoop_ != nullptr) {
        workLoop_->release();
        workLoop_ = nullptr;
    }
    OSObject::free();
}

// Re-entrant: thread A entering twice has depth 2 and must leave twice. Only then does another
// thread, waiting for depth 0, get in.
void IOCommandGate::enter() {
    IOWorkLoop::Lock& l = workLoop_->lock_;
    std::unique_lock lock(l.mu);
    const std::thread::id me = std::this_thread::get_id();
    if (l.depth > 0 && l.owner == me) {
        ++l.depth;
        return;
    }
    l.cv.wait(lock, [&] { return l.depth == 0; });
    l.owner = me;
    l.depth = 1;
}

// Leaving a gate this thread does not hold is fatal. The owner is cleared only when the depth
// returns to 0.
void IOCommandGate::leave() {
    IOWorkLoop::Lock& l = workLoop_->lock_;
    {
        std::lock_guard lock(l.mu);
        if (l.depth == 0 || l.owner != std::this_thread::get_id()) {
            iokit::detail::Fatal("IOCommandGate: leaving a gate this thread does not hold");
        }
        if (--l.depth != 0) {
            return;
        }
        l.owner = {};
    }
    // Told after the lock is given back, so that a waiter does not wake only to wait for it.
    l.cv.notify_all();
}

// Enters on construction and leaves on destruction, so an early return still gives the gate back.
IOCommandGate::Hold::Hold(IOCommandGate* gate) : gate_(gate) {
    gate_->enter();
}

IOCommandGate::Hold::~Hold() {
    gate_->leave();
}

// A null action returns kIOReturnBadArgument without taking the gate. Because the gate is
// re-entrant, an action may call runAction again on its own thread.
IOReturn IOCommandGate::runAction(Action action, void* arg0, void* arg1, void* arg2, void* arg3) {
    if (action == nullptr) {
        return kIOReturnBadArgument;
    }
    Hold hold(this);
    return action(owner_, arg0, arg1, arg2, arg3);
}

// A thread not holding the gate gets THREAD_INTERRUPTED at once. Otherwise it waits, polling every
// 20 ms, until commandWakeup marks its entry woken. Unless interruptible is THREAD_UNINT, a
// request from the caller to end also stops the wait, with THREAD_INTERRUPTED. Either way it then
// waits for the gate to be free and retakes it.
wait_result_t IOCommandGate::commandSleep(void* event, UInt32 interruptible) {
    IOWorkLoop::Lock& l = workLoop_->lock_;
    std::unique_lock lock(l.mu);
    const std::thread::id me = std::this_thread::get_id();
    if (l.depth == 0 || l.owner != me) {
        return THREAD_INTERRUPTED;
    }
    // Give the gate up entirely, whatever the nesting, and take it back at the same depth.
    const unsigned depth = l.depth;
    l.depth = 0;
    l.owner = {};
    auto self = l.sleepers.insert(l.sleepers.end(), IOWorkLoop::Lock::Sleeper{event, false});
    // Threads waiting in enter for depth 0 may now go in.
    l.cv.notify_all();
    wait_result_t result = THREAD_AWAKENED;
    while (!self->woken) {
        if (interruptible != THREAD_UNINT && iokit::detail::CallerAskedToEnd()) {
            result = THREAD_INTERRUPTED;
            break;
        }
        l.cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    l.sleepers.erase(self);
    l.cv.wait(lock, [&] { return l.depth == 0; });
    l.owner = me;
    l.depth = depth;
    return result;
}

// Marks the first unwoken sleeper on event, or all of them. A wakeup before anyone sleeps is lost,
// which is why callers test their own flag under the gate before sleeping.
void IOCommandGate::commandWakeup(void* event, bool oneThread) {
    IOWorkLoop::Lock& l = workLoop_->lock_;
    bool gateFree = false;
    {
        std::lock_guard lock(l.mu);
        for (IOWorkLoop::Lock::Sleeper& s : l.sleepers) {
            if (s.event == event && !s.woken) {
                s.woken = true;
                if (oneThread) {
                    break;
                }
            }
        }
        gateFree = l.depth == 0;
    }
    // A sleeper woken goes on only with the gate. While someone holds it (the caller, as a rule), the
    // sleeper is told when it is given back, once, rather than now and then again.
    if (gateFree) {
        l.cv.notify_all();
    }
}

OSDefineMetaClassAndStructors(IOCommand, OSObject);

OSDefineMetaClassAndStructors(IOCommandPool, OSObject);

// The work loop is not used, and the pool starts empty.
IOCommandPool* IOCommandPool::withWorkLoop(IOWorkLoop* /*workLoop*/) {
    return OSTypeAlloc(IOCommandPool);
}

// FIFO. With blockForCommand, the call waits until a command is returned; without it, an empty
// pool yields null.
IOCommand* IOCommandPool::getCommand(bool blockForCommand) {
    std::unique_lock lock(mu_);
    if (blockForCommand) {
        cv_.wait(lock, [&] { return !commands_.empty(); });
    }
    if (commands_.empty()) {
        return nullptr;
    }
    IOCommand* command = commands_.front();
    commands_.pop_front();
    return command;
}

// Null is ignored. USB and isochronous commands are reset before they are queued, so the next
// getCommand sees defaults. The pool keeps the reference the caller hands over, and free releases
// it.
void IOCommandPool::returnCommand(IOCommand* command) {
    if (command == nullptr) {
        return;
    }
    if (auto* usb = dynamic_cast<IOUSBCommand*>(command)) {
        usb->Reset();
    } else if (auto* isoc = dynamic_cast<IOUSBIsocCommand*>(command)) {
        isoc->Reset();
    }
    std::lock_guard lock(mu_);
    commands_.push_back(command);
    cv_.notify_one();
}

unsigned IOCommandPool::freeCount() const {
    std::lock_guard lock(mu_);
    return static_cast<unsigned>(commands_.size());
}

// Commands are taken out under the lock and released only after it is given back.
void IOCommandPool::free() {
    std::deque<IOCommand*> commands;
    {
        std::lock_guard lock(mu_);
        commands.swap(commands_);
    }
    for (IOCommand* c : commands) {
        c->release();
    }
    OSObject::free();
}

OSDefineMetaClassAndStructors(IOUSBCommand, IOCommand);

IOUSBCommand* IOUSBCommand::NewCommand() {
    return OSTypeAlloc(IOUSBCommand);
}

// Out-of-range indexes are ignored on set and read as 0.
void IOUSBCommand::SetUIMScratch(UInt32 index, UInt32 value) {
    if (index < kUSBCommandScratchSize) {
        uimScratch_[index] = value;
    }
}

UInt32 IOUSBCommand::GetUIMScratch(UInt32 index) const {
    return index < kUSBCommandScratchSize ? uimScratch_[index] : 0;
}

// Back to defaults: a control transfer, OUT, READ selector, no buffers, memory descriptors or
// completions, and cleared scratch words.
void IOUSBCommand::Reset() {
    selector_ = READ;
    request_ = nullptr;
    address_ = 0;
    endpoint_ = 0;
    direction_ = kUSBOut;
    type_ = kUSBControl;
    bufferRounding_ = false;
    buffer_ = nullptr;
    uslCompletion_ = {};
    clientCompletion_ = {};
    dataRemaining_ = 0;
    stage_ = 0;
    status_ = 0;
    origBuffer_ = nullptr;
    disjointCompletion_ = {};
    dblBufLength_ = 0;
    noDataTimeout_ = 0;
    completionTimeout_ = 0;
    for (UInt32& w : uimScratch_) {
        w = 0;
    }
    reqCount_ = 0;
    requestMemoryDescriptor_ = nullptr;
    bufferMemoryDescriptor_ = nullptr;
    multiTransferTransaction_ = false;
    finalTransferInTransaction_ = false;
    useTimeStamp_ = false;
    timeStamp_ = 0;
    isSyncTransfer_ = false;
    bufferUSBCommand_ = nullptr;
    dmaCommand_ = nullptr;
}

OSDefineMetaClassAndStructors(IOUSBIsocCommand, IOCommand);

IOUSBIsocCommand* IOUSBIsocCommand::NewCommand() {
    return OSTypeAlloc(IOUSBIsocCommand);
}

// Isochronous defaults, with lowLatency_ on.
void IOUSBIsocCommand::Reset() {
    selector_ = READ;
    address_ = 0;
    endpoint_ = 0;
    direction_ = kUSBOut;
    buffer_ = nullptr;
    completion_ = {};
    clientCompletion_ = {};
    startFrame_ = 0;
    numFrames_ = 0;
    frameList_ = nullptr;
    status_ = 0;
    updateFrequency_ = 0;
    lowLatency_ = true;
    isSyncTransfer_ = false;
}
