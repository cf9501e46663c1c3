/*
 * Keeps two bounded queues of UI records, one for events and one for audio data, and each has its
 * own lock, semaphore, parked readers and abort flag. Producers add records through
 * addEventToUiEventList and addEventToUiAudioDataList, which drop records by queue-specific rules
 * and then call Append. Append hands a record straight to the oldest parked reader if one waits;
 * otherwise it queues the record and signals the semaphore. Readers either block in Take, which
 * waits on the semaphore with an optional timeout, or call TakeOrPark, which returns a queued
 * record or parks the pending call until a later Append completes it. Aborting fails the parked
 * readers and wakes the blocked ones, and ResetUiQueues empties both queues and clears the abort.
 */
#include "kudsquillon/ui_events.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "iokit/IOUserClient.h"
#include "iokit/locks.h"
#include "iokit/semaphore.h"
#include "kudsquillon/printd.h"
#include "protocol/bytes.h"
#include "runtime/clock.h"

using kudsquillon::UiEventRecord;

namespace {

using ParkedCalls = std::deque<std::shared_ptr<IOPendingCall>>;

struct UiQueue {
    // The lock guards events, parked and aborted. The semaphore is signalled and waited on only
    // outside it.
    iokit::IOLockPtr lock{IOLockAlloc()};
    // Stays empty if semaphore_create fails. In that case Take returns at once on an empty queue
    // and Append skips the signal.
    iokit::SemaphorePtr semaphore;
    std::deque<UiEventRecord> events;
    // Readers waiting without a thread, oldest first; while any waits, the queue holds no element.
    ParkedCalls parked;
    // When set, Take and TakeOrPark return without reading and the audio producer drops records.
    // The event producer does not check it.
    bool aborted = false;

    UiQueue() {
        semaphore_t sem = nullptr;
        if (semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 0) == KERN_SUCCESS) {
            semaphore.reset(sem);
        }
    }
};

// Both queues are function-local statics, so each is built on first use and then shared by every
// caller.
UiQueue& EventQueue() {
    static UiQueue queue;
    return queue;
}

UiQueue& AudioQueue() {
    static UiQueue queue;
    return queue;
}

// Hands an element to the oldest parked reader that can still be answered; false when there is none. Under
// the queue's lock, so that an element goes to exactly one reader and parked readers get them in order.
bool HandToParked(UiQueue& q, std::int32_t op, std::span<const std::uint8_t> payload) {
    while (!q.parked.empty()) {
        // Each parked call is removed before it is tried. One whose client left, or whose Complete
        // returns false, is dropped, and the next call is tried.
        const std::shared_ptr<IOPendingCall> call = std::move(q.parked.front());
        q.parked.pop_front();
        if (!call->Waiting()) {
            continue;  // its client has gone
        }
        // An encoding of 0 bytes still completes the reader, with status -1 and length 0, and
        // still counts as handed over.
        const std::size_t n = protocol::EncodeEventInformation(op, payload, call->structureOutput());
        if (call->Complete(n != 0 ? kIOReturnSuccess : static_cast<IOReturn>(-1),
                           static_cast<std::uint32_t>(n))) {
            return true;
        }
    }
    return false;
}

// Answers every parked reader with -1 (nothing to read).
void FailParked(ParkedCalls calls) {
    // The callers swap these calls out from under the lock before passing them in, so each
    // Complete runs without the queue's lock held.
    for (const std::shared_ptr<IOPendingCall>& call : calls) {
        call->Complete(static_cast<IOReturn>(-1), 0);
    }
}

// The handoff and the push happen under one hold of the lock, so a reader cannot park between
// them. The semaphore is signalled only for records that get queued, not for those handed to a
// parked reader.
void Append(UiQueue& q, std::int32_t op, std::span<const std::uint8_t> payload) {
    {
        iokit::IOLockHolder hold(q.lock.get());
        if (HandToParked(q, op, payload)) {
            return;
        }
        q.events.push_back(UiEventRecord{op, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    }
    if (q.semaphore) {
        semaphore_signal(q.semaphore.get());
    }
}

// Returns the oldest record, waiting up to timeout_ms milliseconds, or forever when timeout_ms is
// negative. It gives nullopt on abort, on timeout, when there is no semaphore, and when a wait
// ends with anything but success or timeout.
std::optional<UiEventRecord> Take(UiQueue& q, std::int64_t timeout_ms) {
    const std::uint64_t start = runtime::NowMs();
    for (;;) {
        {
            iokit::IOLockHolder hold(q.lock.get());
            if (q.aborted) {
                return std::nullopt;
            }
            // The queue is checked before every wait. A semaphore count left over from records
            // already taken only costs an extra pass round the loop.
            if (!q.events.empty()) {
                UiEventRecord r = std::move(q.events.front());
                q.events.pop_front();
                return r;
            }
        }
        if (!q.semaphore) {
            return std::nullopt;
        }
        kern_return_t kr = KERN_SUCCESS;
        if (timeout_ms < 0) {
            kr = semaphore_wait(q.semaphore.get());
        } else {
            const std::uint64_t spent = runtime::NowMs() - start;
            if (spent >= static_cast<std::uint64_t>(timeout_ms)) {
                return std::nullopt;
            }
            const std::uint64_t left = static_cast<std::uint64_t>(timeout_ms) - spent;
            // The time left is split into seconds and nanoseconds: a 1500 ms timeout with 200
            // spent leaves 1300, waited as 1 s and 300000000 ns. After a timed-out wait the loop
            // checks the queue once more, then returns nullopt because spent has reached the
            // limit.
            kr = semaphore_timedwait(q.semaphore.get(),
                                     mach_timespec_t{static_cast<unsigned>(left / 1000),
                                                     static_cast<int>((left % 1000) * 1000000)});
        }
        if (kr != KERN_SUCCESS && kr != KERN_OPERATION_TIMED_OUT) {
            return std::nullopt;
        }
    }
}

// A non-blocking read. A queued record is moved into event (Taken); otherwise the call is parked
// for a later Append (Parked), or Busy is returned if Park refuses. Aborted takes precedence even
// when records are queued.
kudsquillon::UiRead TakeOrPark(UiQueue& q, const std::shared_ptr<IOPendingCall>& call, UiEventRecord& event) {
    iokit::IOLockHolder hold(q.lock.get());
    if (q.aborted) {
        return kudsquillon::UiRead::Aborted;
    }
    if (!q.events.empty()) {
        event = std::move(q.events.front());
        q.events.pop_front();
        return kudsquillon::UiRead::Taken;
    }
    // Calls of clients that went away are forgotten here too, so that they do not pile up between events.
    std::erase_if(q.parked, [](const std::shared_ptr<IOPendingCall>& c) { return !c->Waiting(); });
    if (!call->Park()) {
        return kudsquillon::UiRead::Busy;
    }
    // The call is parked only when the queue is empty, under the same lock as Append's handoff.
    // This keeps parked readers and queued records from ever existing together.
    q.parked.push_back(call);
    return kudsquillon::UiRead::Parked;
}

}  // namespace

void addEventToUiEventList(std::int32_t op, std::span<const std::uint8_t> payload) {
    UiQueue& q = EventQueue();
    {
        iokit::IOLockHolder hold(q.lock.get());
        // A bus-list update is dropped while another one is still queued. An update already handed
        // to a parked reader does not block a new one.
        if (op == LANVIO_EVENT_UPDATE_BUS_LIST &&
            std::any_of(q.events.begin(), q.events.end(),
                        [](const UiEventRecord& e) { return e.op == LANVIO_EVENT_UPDATE_BUS_LIST; })) {
            return;
        }
        // Null events are dropped once the queue holds kUiIdleEventLimit records.
        if (op == LANVIO_EVENT_NULL && q.events.size() >= kUiIdleEventLimit) {
            return;
        }
        // A full queue marks the op by mapping it to -1 - op, so op 3 becomes -4 and the log below
        // recovers 3. The record is then not added.
        if (q.events.size() >= kUiEventQueueLimit) {
            // Logged outside the lock below.
            op = -1 - op;
        }
    }
    if (op < 0) {
        printd("Warning: UiEventQueue full, skip event op:%d", -1 - op);
        return;
    }
    Append(q, op, payload);
}

// Audio records are dropped while the queue is aborted, once it holds kUiAudioQueueLimit records,
// and, for null ops, from kUiIdleEventLimit on. None of these drops is logged.
void addEventToUiAudioDataList(std::int32_t op, std::span<const std::uint8_t> payload) {
    UiQueue& q = AudioQueue();
    {
        iokit::IOLockHolder hold(q.lock.get());
        if (q.aborted) {
            return;
        }
        if (op == LANVIO_EVENT_NULL && q.events.size() >= kUiIdleEventLimit) {
            return;
        }
        if (q.events.size() >= kUiAudioQueueLimit) {
            return;
        }
    }
    Append(q, op, payload);
}

// Drops only the queued audio records. Parked readers and the abort flag are left as they are.
void cleanAudioEvents() {
    UiQueue& q = AudioQueue();
    iokit::IOLockHolder hold(q.lock.get());
    q.events.clear();
}

// Queues a device-list update whose payload is the server's IPv4 address, as encoded by
// EncodeServerIpv4.
void addDeviceListEvent(std::uint32_t serverIpv4) {
    addEventToUiEventList(LANVIO_EVENT_UPDATE_DEVICE_LIST, protocol::EncodeServerIpv4(serverIpv4));
}

namespace kudsquillon {

std::optional<UiEventRecord> TakeUiEvent(std::int64_t timeout_ms) {
    return Take(EventQueue(), timeout_ms);
}

std::optional<UiEventRecord> TakeUiAudioData(std::int64_t timeout_ms) {
    return Take(AudioQueue(), timeout_ms);
}

UiRead TakeUiEventOrPark(const std::shared_ptr<IOPendingCall>& call, UiEventRecord& event) {
    return TakeOrPark(EventQueue(), call, event);
}

UiRead TakeUiAudioDataOrPark(const std::shared_ptr<IOPendingCall>& call, UiEventRecord& event) {
    return TakeOrPark(AudioQueue(), call, event);
}

// Counts only parked calls that are still waiting. Calls whose client left but that are not yet
// pruned are left out.
std::size_t UiEventParkedCount() {
    UiQueue& q = EventQueue();
    iokit::IOLockHolder hold(q.lock.get());
    return static_cast<std::size_t>(
        std::count_if(q.parked.begin(), q.parked.end(), [](const auto& c) { return c->Waiting(); }));
}

std::size_t UiEventCount() {
    UiQueue& q = EventQueue();
    iokit::IOLockHolder hold(q.lock.get());
    return q.events.size();
}

std::size_t UiAudioDataCount() {
    UiQueue& q = AudioQueue();
    iokit::IOLockHolder hold(q.lock.get());
    return q.events.size();
}

// For each queue, parked calls are swapped out under the lock and failed with -1 after it is
// released, and then every thread blocked in Take is woken to see the flag. Clearing the flag
// leaves parked calls and queued records untouched.
void SetUiQueuesAborted(bool aborted) {
    for (UiQueue* q : {&EventQueue(), &AudioQueue()}) {
        ParkedCalls parked;
        {
            iokit::IOLockHolder hold(q->lock.get());
            q->aborted = aborted;
            if (aborted) {
                parked.swap(q->parked);
            }
        }
        FailParked(std::move(parked));
        if (aborted && q->semaphore) {
            semaphore_signal_all(q->semaphore.get());
        }
    }
}

// Unlike SetUiQueuesAborted, this always discards records and fails parked readers, and both
// queues then accept and serve records again. Threads blocked in Take are not woken.
void ResetUiQueues() {
    for (UiQueue* q : {&EventQueue(), &AudioQueue()}) {
        ParkedCalls parked;
        {
            iokit::IOLockHolder hold(q->lock.get());
            q->events.clear();
            q->aborted = false;
            parked.swap(q->parked);
        }
        FailParked(std::move(parked));
    }
}

}  // namespace kudsquillon
