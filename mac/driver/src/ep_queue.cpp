#include "kudsquillon/ep_queue.h"

#include <algorithm>
#include <utility>

#include "kudsquillon/settings.h"

namespace {

// Devices of this maker answer slowly; their commands get at least 4 s.
constexpr std::uint16_t kSlowVendor = 0x043D;

}  // namespace

void EpQueue::updateExpireTime(std::uint64_t nowSecond) {
    if (completionTimeoutMs == 0) {
        expireSecond = 0;
        return;
    }
    std::uint64_t seconds = std::max<std::uint64_t>(3, completionTimeoutMs / 1000);
    if (vendorId == kSlowVendor) {
        seconds = std::max<std::uint64_t>(seconds, 4);
    }
    expireSecond = nowSecond + seconds;
}

std::uint32_t CancelGraceMs() {
    return kudsquillon::Settings().cancelGraceMs;
}

EndpointQueue::EndpointQueue() : lock_(IOLockAlloc()) {
    semaphore_t made = nullptr;
    if (semaphore_create(current_task(), &made, SYNC_POLICY_FIFO, 0) == KERN_SUCCESS) {
        sendOver_.reset(made);
    }
}

std::optional<EpQueue> EndpointQueue::claimHeadLocked(std::uint64_t nowMs) {
    if (onWire_ || elements_.empty()) {
        return std::nullopt;
    }
    if (awaitCancelled_) {
        if (nowMs < awaitDeadlineMs_) {
            return std::nullopt;
        }
        awaitCancelled_ = false;  // its answer never came: the server has forgotten it
    }
    onWire_ = true;
    elements_.front().updateExpireTime(nowMs / 1000);
    return elements_.front();
}

void EndpointQueue::awaitLocked(std::uint64_t nowMs) {
    onWire_ = false;
    awaitCancelled_ = true;
    awaitDeadlineMs_ = nowMs + CancelGraceMs();
}

std::optional<EpQueue> EndpointQueue::add(const EpQueue& element, std::uint64_t nowMs) {
    iokit::IOLockHolder hold(lock_.get());
    elements_.push_back(element);
    return claimHeadLocked(nowMs);
}

std::optional<EpQueue> EndpointQueue::head() const {
    iokit::IOLockHolder hold(lock_.get());
    if (elements_.empty()) {
        return std::nullopt;
    }
    return elements_.front();
}

std::size_t EndpointQueue::count() const {
    iokit::IOLockHolder hold(lock_.get());
    return elements_.size();
}

bool EndpointQueue::busy() const {
    iokit::IOLockHolder hold(lock_.get());
    return onWire_;
}

bool EndpointQueue::awaitingCancelled() const {
    iokit::IOLockHolder hold(lock_.get());
    return awaitCancelled_;
}

EndpointQueue::Arrival EndpointQueue::arrive(std::int16_t serverStatus, EpQueue& taken) {
    bool waitForSend = false;
    {
        iokit::IOLockHolder hold(lock_.get());
        if (completing_) {
            return Arrival::Stray;  // a second answer while the first is being dealt with
        }
        if (awaitCancelled_) {
            // Whatever comes first for this endpoint answers the transfer that was taken off the wire: its
            // cancelled completion, or its ordinary one when it finished before the cancel reached the
            // server.
            awaitCancelled_ = false;
            return Arrival::Cancelled;
        }
        if (serverStatus == -2 || !onWire_ || elements_.empty()) {
            return Arrival::Stray;
        }
        taken = elements_.front();
        elements_.pop_front();
        if (sending_ == taken.command) {
            // Its answer is here, so the system has taken all of what was sent, but its sender may not have
            // returned from the send yet: completed now, the command's memory would go back to its client
            // while the send still holds it. The completion waits for the sender (a moment).
            abortedWhileSending_ = false;
            waitForSend = answerWaitsForSend_ = sendOver_ != nullptr;
            if (!waitForSend) {
                sending_ = nullptr;
            }
        }
        completing_ = true;
        abortedWhileCompleting_ = false;
    }
    if (waitForSend) {
        semaphore_wait(sendOver_.get());
    }
    return Arrival::Head;
}

bool EndpointQueue::putBackHead(EpQueue element, std::uint64_t nowMs) {
    iokit::IOLockHolder hold(lock_.get());
    if (abortedWhileCompleting_) {
        return false;
    }
    completing_ = false;
    element.updateExpireTime(nowMs / 1000);
    elements_.push_front(element);
    return true;
}

std::optional<EpQueue> EndpointQueue::finishHead(std::uint64_t nowMs) {
    iokit::IOLockHolder hold(lock_.get());
    completing_ = false;
    abortedWhileCompleting_ = false;
    onWire_ = false;
    return claimHeadLocked(nowMs);
}

std::optional<EpQueue> EndpointQueue::sendNext(std::uint64_t nowMs) {
    iokit::IOLockHolder hold(lock_.get());
    return claimHeadLocked(nowMs);
}

bool EndpointQueue::dropUnsentHead(const IOUSBCommand* command, std::uint64_t nowMs,
                                   std::optional<EpQueue>& next) {
    iokit::IOLockHolder hold(lock_.get());
    next.reset();
    if (!onWire_ || completing_ || elements_.empty() || elements_.front().command != command) {
        return false;
    }
    elements_.pop_front();
    onWire_ = false;
    next = claimHeadLocked(nowMs);
    return true;
}

bool EndpointQueue::holdForSend(const IOUSBCommand* command) {
    iokit::IOLockHolder hold(lock_.get());
    if (!onWire_ || completing_ || elements_.empty() || elements_.front().command != command) {
        return false;
    }
    sending_ = command;
    abortedWhileSending_ = false;
    return true;
}

bool EndpointQueue::sent(const IOUSBCommand* command) {
    iokit::IOLockHolder hold(lock_.get());
    if (sending_ != command) {
        return true;
    }
    sending_ = nullptr;
    if (std::exchange(answerWaitsForSend_, false)) {
        semaphore_signal(sendOver_.get());
    }
    return !std::exchange(abortedWhileSending_, false);
}

std::vector<EpQueue> EndpointQueue::removeAll(std::uint64_t nowMs, bool& headWasOnWire) {
    iokit::IOLockHolder hold(lock_.get());
    headWasOnWire = false;
    const bool held = sending_ != nullptr && !elements_.empty() && elements_.front().command == sending_;
    if (completing_) {
        // The former head's piece has come back; whoever completes it learns of the abort.
        abortedWhileCompleting_ = true;
    } else if (onWire_ && !elements_.empty()) {
        headWasOnWire = true;
        awaitLocked(nowMs);
    }
    if (held) {
        abortedWhileSending_ = true;
        elements_.pop_front();
    }
    std::vector<EpQueue> out(elements_.begin(), elements_.end());
    elements_.clear();
    return out;
}

std::optional<EpQueue> EndpointQueue::takeExpiredHead(std::uint64_t nowMs) {
    iokit::IOLockHolder hold(lock_.get());
    if (!onWire_ || completing_ || sending_ != nullptr || elements_.empty()) {
        return std::nullopt;
    }
    const EpQueue front = elements_.front();
    if (front.expireSecond == 0 || front.expireSecond >= nowMs / 1000) {
        return std::nullopt;
    }
    elements_.pop_front();
    awaitLocked(nowMs);
    return front;
}
