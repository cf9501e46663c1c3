#pragma once
// The transfer queues of a device: one per endpoint number and direction (the control endpoint has one for
// both directions). Only the head of a queue is ever on the wire; the next command goes out when the head's
// completion has been dealt with.
//
// Who sends is decided under the queue's lock, so exactly one party puts each command on the wire: the
// submitter when its command became the head of an idle queue, the completer of the head for the command
// behind it, or the expiry scan once a cancelled head's answer is overdue. After the head on the wire has
// been taken away (cancelled, aborted, expired) the queue waits for that transfer's answer from the server,
// or a short grace, before the next command goes out: a late answer of the old transfer must never be taken
// for the answer of the new one.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "iokit/locks.h"
#include "iokit/semaphore.h"

class IOUSBCommand;

// One queue element: the command and the second (of the system clock) after which it has expired, 0 when it
// never expires. The expire second is set each time the command goes on the wire, from its completion
// time-out.
struct EpQueue {
    IOUSBCommand* command = nullptr;
    std::uint64_t expireSecond = 0;
    std::uint32_t completionTimeoutMs = 0;
    std::uint16_t vendorId = 0;

    // `updateExpireTime`: the expire second for a command that goes on the wire at `nowSecond`.
    void updateExpireTime(std::uint64_t nowSecond);
};

// How long a queue waits for the answer of a transfer that was taken off the wire before it sends the next
// command ("cancel_grace_ms"; 1000 ms unless the settings say otherwise).
std::uint32_t CancelGraceMs();

class EndpointQueue {
  public:
    EndpointQueue();
    EndpointQueue(const EndpointQueue&) = delete;
    EndpointQueue& operator=(const EndpointQueue&) = delete;

    // Appends `element`. Answers the element the caller must send now, if any: the new head of an idle
    // queue (no transfer of this queue on the wire or awaited), marked as on the wire.
    std::optional<EpQueue> add(const EpQueue& element, std::uint64_t nowMs);
    // The head, if any (a copy).
    std::optional<EpQueue> head() const;
    std::size_t count() const;
    // Whether a transfer of this queue is on the wire (or its completion is being dealt with), and whether
    // the queue waits for the answer of a transfer taken off the wire.
    bool busy() const;
    bool awaitingCancelled() const;

    // What a completion from the server is to this queue.
    enum class Arrival {
        Head,       // the head's answer: the head left the queue and belongs to the caller (`taken`)
        Cancelled,  // the answer of a transfer taken off the wire: drop it, then sendNext()
        Stray,      // nothing of this queue awaits an answer: drop it
    };
    // Decides, for a completion with `serverStatus`, whose answer it is. A status of -2 (the server
    // cancelled) never takes the head away.
    Arrival arrive(std::int16_t serverStatus, EpQueue& taken);
    // The head taken by arrive() goes back to the front, on the wire again, for its next piece. False when
    // the queue was aborted meanwhile: the command is then the caller's to complete as aborted, followed by
    // finishHead().
    bool putBackHead(EpQueue element, std::uint64_t nowMs);
    // Ends the completion of the head taken by arrive(): the next head, now on the wire, for the caller to
    // send; none when the queue is empty or waits.
    std::optional<EpQueue> finishHead(std::uint64_t nowMs);
    // When the queue is idle (nothing on the wire, and no answer awaited or its grace over): the head, now on
    // the wire, for the caller to send.
    std::optional<EpQueue> sendNext(std::uint64_t nowMs);
    // A head that could not be sent leaves the queue (so it is never completed twice). False when `command`
    // was not the head on the wire any more (an abort took it and completed it). `next` is the element that
    // became sendable meanwhile, if any.
    bool dropUnsentHead(const IOUSBCommand* command, std::uint64_t nowMs, std::optional<EpQueue>& next);

    // A piece of the head on the wire is about to be sent from the command's own memory: the command stays
    // the sender's until sent() says the send is over, so that an abort meanwhile does not complete it (its
    // client would take the memory back while it is read). False when `command` is not the head on the wire
    // (an abort took it and completed it): nothing is to be sent.
    bool holdForSend(const IOUSBCommand* command);
    // The send of the held head is over. False when the queue was aborted meanwhile: the command left the
    // queue (which waits for the answer of what was sent), and it is the caller's to complete as aborted.
    // An answer that came while the send was still under way (arrive() waits for it) goes on from here.
    bool sent(const IOUSBCommand* command);

    // Removes every element. `headWasOnWire` tells whether the head's transfer was on the wire (the queue
    // then waits for its answer). A head held for its send is removed too but not handed out: its sender
    // completes it.
    std::vector<EpQueue> removeAll(std::uint64_t nowMs, bool& headWasOnWire);
    // The head on the wire, when its expire second is before `nowMs`'s second: it leaves the queue, which
    // then waits for its answer.
    std::optional<EpQueue> takeExpiredHead(std::uint64_t nowMs);

  private:
    // Caller holds the lock.
    std::optional<EpQueue> claimHeadLocked(std::uint64_t nowMs);
    void awaitLocked(std::uint64_t nowMs);

    iokit::IOLockPtr lock_;
    std::deque<EpQueue> elements_;
    bool onWire_ = false;      // the head (or the former head being completed) has the wire
    bool completing_ = false;  // a completer holds the former head
    bool abortedWhileCompleting_ = false;
    const IOUSBCommand* sending_ = nullptr;  // the head held for its send
    bool abortedWhileSending_ = false;
    bool answerWaitsForSend_ = false;  // arrive() waits on sendOver_ for sent()
    iokit::SemaphorePtr sendOver_;
    bool awaitCancelled_ = false;
    std::uint64_t awaitDeadlineMs_ = 0;
};
