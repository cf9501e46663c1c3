#include "protocol/bus_stream.h"

#include <algorithm>

#include "bus_codec.h"

namespace protocol {

namespace {

using bus_codec::Cursor;

BusDecodeStatus Parse(Cursor& c, HostBusMessage& out, const BusWireOptions& o) {
    return bus_codec::ParseHost(c, out, o);
}
BusDecodeStatus Parse(Cursor& c, ServerBusMessage& out, const BusWireOptions& o) {
    return bus_codec::ParseServer(c, out, o);
}

constexpr std::size_t kHeadSize = 8;

}  // namespace

template <class Message>
BusStream<Message>::BusStream(BusWireOptions options) : options_(options) {}

template <class Message>
void BusStream<Message>::Feed(ConstBytes input, const Handler& handler) {
    while (!input.empty() && !broken_) {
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
        if (kept_.empty()) {
            messageOptions_ = options_;  // a message is read whole under the options it began with
        }
        const std::size_t n = std::min(takeWanted_, input.size());
        kept_.insert(kept_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        input = input.subspan(n);
        takeWanted_ -= n;
        if (takeWanted_ == 0) {
            Step(handler);
        }
    }
}

template <class Message>
void BusStream<Message>::Step(const Handler& handler) {
    // The parse starts over from the message's first byte each time; drained parts are counted, not read
    // again.
    Cursor c(Cursor::Mode::Stream, kept_, drainsDone_);
    const BusDecodeStatus st = Parse(c, message_, messageOptions_);
    if (st == BusDecodeStatus::NeedMore && !c.overflow()) {
        if (c.need() == Cursor::Need::Skip) {
            drainLeft_ = c.needCount();
        } else {
            takeWanted_ = static_cast<std::size_t>(c.needCount());
        }
        return;
    }
    const BusDecodeStatus status = st == BusDecodeStatus::NeedMore ? BusDecodeStatus::Unframeable : st;
    const ConstBytes head = ConstBytes(kept_).first(std::min(kept_.size(), kHeadSize));
    handler(Item{status, message_, head, c.consumed()});
    if (status == BusDecodeStatus::Unframeable) {
        broken_ = true;
    }
    kept_.clear();
    drainsDone_ = 0;
    drainLeft_ = 0;
    takeWanted_ = 1;
}

template <class Message>
std::uint64_t BusStream<Message>::Wanted() const {
    if (broken_) {
        return 0;
    }
    return drainLeft_ > 0 ? drainLeft_ : takeWanted_;
}

template class BusStream<HostBusMessage>;
template class BusStream<ServerBusMessage>;

}  // namespace protocol
