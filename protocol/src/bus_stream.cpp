/*
 * Decodes bus messages incrementally from a byte stream that may arrive in arbitrary pieces, and
 * hands each finished message to a handler. Feed copies exactly as many bytes as the decoder last
 * asked for into a growing buffer. Step then re-parses the message from its first byte, and the
 * parser either asks for more bytes to keep, asks for a count to skip, or returns a result. Room
 * and Filled let a caller write bytes straight into that buffer. Waiting and Place let a caller
 * supply its own storage for a large field, so the rest of that field lands there. An unframeable
 * message stops the stream for good.
 */
#include "protocol/bus_stream.h"

#include <algorithm>
#include <cstring>

#include "bus_codec.h"

namespace protocol {

namespace {

using bus_codec::Cursor;

// These overloads let the template pick the host or server parser from the message type alone.
BusDecodeStatus Parse(Cursor& c, HostBusMessage& out, const BusWireOptions& o) {
    return bus_codec::ParseHost(c, out, o);
}
BusDecodeStatus Parse(Cursor& c, ServerBusMessage& out, const BusWireOptions& o) {
    return bus_codec::ParseServer(c, out, o);
}

// This is the longest prefix of a message that is reported to the handler as its head.
constexpr std::size_t kHeadSize = 8;

}  // namespace

template <class Message>
BusStream<Message>::BusStream(BusWireOptions options) : options_(options) {}

template <class Message>
void BusStream<Message>::Feed(ConstBytes input, const Handler& handler) {
    // Once broken_ is set, any later input is ignored.
    while (!input.empty() && !broken_) {
        // Skipped bytes are dropped without being copied. The parser runs again only when the
        // whole skip is done, and the running skip count is passed to it so it can account for
        // them.
        if (drainLeft_ > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(drainLeft_, input.size()));
            input = input.subspan(n);
            drainLeft_ -= n;
            if (drainLeft_ == 0) {
                ++drainsDone_;
                Step(handler);
            }
            continue;
        }
        if (keptSize_ == 0) {
            messageOptions_ = options_;  // a message is read whole under the options it began with
        }
        // Never take more than the decoder asked for, so that bytes belonging to the next message
        // stay in input.
        const std::size_t n = std::min(takeWanted_, input.size());
        // After Place, the rest of the field goes into the caller's buffer at placedHave_, not
        // into kept_.
        if (!placed_.empty()) {
            std::memcpy(placed_.data() + placedHave_, input.data(), n);
            placedHave_ += n;
        } else {
            std::memcpy(Grow(n), input.data(), n);
            keptSize_ += n;
        }
        input = input.subspan(n);
        takeWanted_ -= n;
        if (takeWanted_ == 0) {
            Step(handler);
        }
    }
}

template <class Message>
std::uint8_t* BusStream<Message>::Grow(std::size_t n) {
    // Capacity at least doubles, so repeated small growth stays amortised linear. With 3 bytes
    // kept in capacity 4, asking for 10 more gives max(13, 8) = 13. New bytes are uninitialised,
    // and a pointer returned before a regrowth no longer points into kept_.
    if (keptSize_ + n > keptCapacity_) {
        const std::size_t capacity = std::max(keptSize_ + n, 2 * keptCapacity_);
        std::unique_ptr<std::uint8_t[]> bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (keptSize_ > 0) {
            std::memcpy(bigger.get(), kept_.get(), keptSize_);
        }
        kept_ = std::move(bigger);
        keptCapacity_ = capacity;
    }
    return kept_.get() + keptSize_;
}

template <class Message>
std::span<std::uint8_t> BusStream<Message>::Room(std::size_t atLeast) {
    // Reset first, so that a Filled after a refused Room commits nothing.
    roomGiven_ = 0;
    // Only inside a message whose first bytes have been read: its options are set, and the decoder asks
    // for a field it keeps.
    if (broken_ || drainLeft_ > 0 || keptSize_ == 0 || takeWanted_ <= atLeast) {
        // Room is also refused when the decoder wants no more than atLeast bytes; ordinary Feed
        // copying handles those.
        return {};
    }
    // The whole outstanding count is offered and never more, so a Filled cannot run past the field
    // into the next message.
    roomGiven_ = takeWanted_;
    if (!placed_.empty()) {
        return placed_.subspan(placedHave_, roomGiven_);
    }
    return {Grow(roomGiven_), roomGiven_};
}

template <class Message>
std::optional<typename BusStream<Message>::WaitingField> BusStream<Message>::Waiting() const {
    if (broken_ || drainLeft_ > 0 || keptSize_ == 0 || takeWanted_ == 0 || !placed_.empty() ||
        fieldAt_ == 0 || fieldAt_ > keptSize_) {
        return std::nullopt;
    }
    const std::size_t have = keptSize_ - fieldAt_;
    // prefix is the message bytes before the field, have is the field bytes already kept, and size
    // is have plus what is still wanted. For example, fieldAt_ 8, keptSize_ 11 and takeWanted_ 97
    // give have 3 and size 100.
    return WaitingField{ConstBytes(kept_.get(), fieldAt_), have, have + takeWanted_};
}

template <class Message>
bool BusStream<Message>::Place(std::span<std::uint8_t> where) {
    const std::optional<WaitingField> field = Waiting();
    // The caller's buffer must be exactly the field's size, as reported by Waiting.
    if (!field || where.size() != field->size || where.empty()) {
        return false;
    }
    if (field->have > 0) {
        std::memcpy(where.data(), kept_.get() + fieldAt_, field->have);
    }
    // The field's partial bytes move out of kept_, which now holds only the bytes before the
    // field.
    keptSize_ = fieldAt_;
    placed_ = where;
    placedHave_ = field->have;
    return true;
}

template <class Message>
void BusStream<Message>::Filled(std::size_t n, const Handler& handler) {
    // n is capped to the room last offered. A second Filled without a new Room commits nothing,
    // because roomGiven_ has been cleared.
    n = std::min(n, roomGiven_);
    roomGiven_ = 0;
    if (n == 0) {
        return;
    }
    if (!placed_.empty()) {
        placedHave_ += n;
    } else {
        keptSize_ += n;
    }
    takeWanted_ -= n;
    if (takeWanted_ == 0) {
        Step(handler);
    }
}

template <class Message>
void BusStream<Message>::Step(const Handler& handler) {
    // The parse starts over from the message's first byte each time; drained parts are counted, not read
    // again.
    const ConstBytes kept(kept_.get(), keptSize_);
    Cursor c(Cursor::Mode::Stream, kept, drainsDone_);
    if (!placed_.empty()) {
        c.SetPlaced(fieldAt_, placed_);
    }
    const BusDecodeStatus st = Parse(c, message_, messageOptions_);
    // Only a NeedMore with no overflow and no placed field becomes a request for more input;
    // anything else ends the message.
    if (st == BusDecodeStatus::NeedMore && !c.overflow() && placed_.empty()) {
        if (c.need() == Cursor::Need::Skip) {
            drainLeft_ = c.needCount();
        } else {
            takeWanted_ = static_cast<std::size_t>(c.needCount());
            fieldAt_ = c.needAt();
        }
        return;
    }
    // A NeedMore that cannot be met here is reported as Unframeable, and so it breaks the stream.
    const BusDecodeStatus status = st == BusDecodeStatus::NeedMore ? BusDecodeStatus::Unframeable : st;
    // head is at most 8 bytes, and shorter when fewer bytes were kept.
    const ConstBytes head = kept.first(std::min(keptSize_, kHeadSize));
    handler(Item{status, message_, head, c.consumed()});
    if (status == BusDecodeStatus::Unframeable) {
        broken_ = true;
    }
    // Reset for the next message. A takeWanted_ of 1 makes Feed fetch a single first byte and run
    // the parser, which then asks for what it needs.
    keptSize_ = 0;
    drainsDone_ = 0;
    drainLeft_ = 0;
    takeWanted_ = 1;
    fieldAt_ = 0;
    placed_ = {};
    placedHave_ = 0;
}

template <class Message>
std::uint64_t BusStream<Message>::Wanted() const {
    // Returns zero once broken, because Feed takes nothing more.
    if (broken_) {
        return 0;
    }
    return drainLeft_ > 0 ? drainLeft_ : takeWanted_;
}

// These explicit instantiations are the only message types the template bodies in this file are
// compiled for.
template class BusStream<HostBusMessage>;
template class BusStream<ServerBusMessage>;

}  // namespace protocol
