#pragma once
// Inside the bus codec: the cursor the one decoder reads through, so the same parse serves a whole buffer
// (DecodeHostMessage, DecodeServerMessage) and a stream that arrives in pieces (BusStream).

#include <cstddef>
#include <cstdint>

#include "protocol/bus.h"

namespace protocol::bus_codec {

// A parse takes kept bytes (Take) and passes over bytes it drops (Skip) in message order. Over a whole buffer
// both read the buffer. Over a stream, `input` holds only the kept bytes received so far, and the first
// `skipsDone` skips were already drained from the stream; a parse that runs short says what it needs, the
// stream supplies it and runs the parse again from the message's start. Every parse is a pure function of the
// bytes, so each run takes the same path up to the point where the previous one stopped.
class Cursor {
  public:
    enum class Mode { Whole, Stream };
    enum class Need { None, Bytes, Skip };

    Cursor(Mode mode, ConstBytes input, std::size_t skipsDone = 0)
        : mode_(mode), input_(input), skipsDone_(skipsDone) {}

    // The next n bytes, kept. False when they have not all arrived (need() says what is missing) or when
    // keeping them would pass kMaxKeptBusMessage, which the parses never ask for (their lengths are checked
    // first).
    bool Take(std::size_t n, ConstBytes& out);
    // Passes over n bytes that are dropped.
    bool Skip(std::uint64_t n);
    // Over a stream: the message's field of `placed.size()` bytes that begins at `at` (a position in the
    // input, which ends there) lies in `placed`; a Take of it there answers `placed`. The field is the
    // message's last.
    void SetPlaced(std::size_t at, ConstBytes placed) {
        placedAt_ = at;
        placed_ = placed;
    }

    Need need() const { return need_; }
    std::uint64_t needCount() const { return needCount_; }
    // Where in the input the field that ran short begins (need() Bytes).
    std::size_t needAt() const { return needAt_; }
    bool overflow() const { return overflow_; }
    // Bytes of the message passed so far, kept and skipped.
    std::uint64_t consumed() const { return consumed_; }
    // Kept bytes taken so far; only these count against kMaxKeptBusMessage.
    std::size_t kept() const { return kept_; }

  private:
    Mode mode_;
    ConstBytes input_;
    std::size_t pos_ = 0;  // read position in `input`
    std::size_t kept_ =
        0;  // bytes taken; equal to pos_ over a stream, where skipped bytes are never in `input`
    std::size_t skipsDone_ = 0;
    std::size_t skipsSeen_ = 0;
    std::uint64_t consumed_ = 0;
    Need need_ = Need::None;
    std::uint64_t needCount_ = 0;
    std::size_t needAt_ = 0;
    std::size_t placedAt_ = 0;
    ConstBytes placed_;
    bool overflow_ = false;
};

// The one decoder of each direction. NeedMore means the cursor ran short.
BusDecodeStatus ParseHost(Cursor& c, HostBusMessage& out, const BusWireOptions& options);
BusDecodeStatus ParseServer(Cursor& c, ServerBusMessage& out, const BusWireOptions& options);

}  // namespace protocol::bus_codec
