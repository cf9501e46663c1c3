#pragma once
// Messages out of a bus connection's byte stream, fed in whatever pieces the socket delivers.
//
// The stream runs the one decoder of bus.h. It keeps only the bytes a message is made of once their lengths
// have been checked, never more than kMaxKeptBusMessage; a length above its bound is drained as its bytes
// arrive and the message is handed out refused, and the over-long part of a text is drained the same way
// while the message itself is handed out with the text cut. So nothing is allocated by a length from the
// network, and the stream stays in step after every refusal except Unframeable, after which it takes no more
// bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/bus.h"

namespace protocol {

template <class Message>
struct BusStreamItem {
    // Ok, or why the message was refused (it was consumed whole), or Unframeable (nothing after it can be
    // read).
    BusDecodeStatus status;
    // The decoded message; meaningful only when status is Ok. Its byte views last until the handler returns.
    const Message& message;
    // The first bytes of the message as they came (at most 8): op and device number, or a completion's
    // header, so a refused completion can still fail the transfer it answers.
    ConstBytes head;
    // Bytes the message took on the stream, drained ones included.
    std::uint64_t wireSize;
};

template <class Message>
class BusStream {
  public:
    using Item = BusStreamItem<Message>;
    using Handler = std::function<void(const Item&)>;

    explicit BusStream(BusWireOptions options = {});

    // Applies to the next message to begin (a version-5 handshake sets `version5` before any message
    // arrives).
    void SetOptions(const BusWireOptions& options) { options_ = options; }
    const BusWireOptions& options() const { return options_; }

    // Takes all of `input` and calls `handler` once for every message it completes, in order. Bytes after an
    // Unframeable item are ignored.
    void Feed(ConstBytes input, const Handler& handler);

    // Bytes the stream waits for before it can go on: the rest of a field or of a kept part, or of a part it
    // drains. A reader that must not read past a message (a blocking reader) asks for at most this many.
    std::uint64_t Wanted() const;
    // For a reader that receives straight into the stream: when the stream waits for more than `atLeast`
    // bytes of one field that it keeps (a message's data), the room for exactly those bytes, which the
    // reader fills from its start and then passes to Filled; empty otherwise (read and Feed as usual). The
    // room lasts until the next call on the stream.
    std::span<std::uint8_t> Room(std::size_t atLeast);
    // Takes the first `n` bytes of the room that the last Room handed out (at most its size), as Feed takes
    // the same bytes.
    void Filled(std::size_t n, const Handler& handler);

    // A field that the stream waits for and keeps (a message's data, say), when the message is that far:
    // the message's bytes before it, the field's bytes kept already and its whole size.
    struct WaitingField {
        ConstBytes before;
        std::size_t have = 0;
        std::size_t size = 0;
    };
    std::optional<WaitingField> Waiting() const;
    // For a reader that knows where the data of the message in progress is wanted (a transfer's own
    // buffer): the field the stream waits for, which must be the message's last, is kept in `where` (its
    // whole size) instead of the stream's memory. Its bytes kept already are copied there, the rest is taken
    // there (Room hands out the part still wanted), and the message hands the field out as a view of
    // `where`, which must last until then. False, changing nothing, without such a field or when `where` is
    // not its size.
    bool Place(std::span<std::uint8_t> where);
    bool Placed() const { return !placed_.empty(); }

    // Bytes of the message in progress that the stream holds (drained bytes are not held).
    std::size_t Held() const { return keptSize_; }
    bool Idle() const { return keptSize_ == 0 && drainLeft_ == 0; }
    bool Broken() const { return broken_; }

  private:
    // Runs the decoder over the kept bytes; either learns what it needs next, or hands out a whole message.
    void Step(const Handler& handler);
    // Room for `n` more kept bytes (never zero-filled: they are written before they are read).
    std::uint8_t* Grow(std::size_t n);

    BusWireOptions options_;
    BusWireOptions messageOptions_;
    std::unique_ptr<std::uint8_t[]> kept_;
    std::size_t keptSize_ = 0;
    std::size_t keptCapacity_ = 0;
    std::size_t roomGiven_ = 0;
    std::size_t takeWanted_ = 1;
    std::uint64_t drainLeft_ = 0;
    std::size_t drainsDone_ = 0;
    bool broken_ = false;
    std::size_t fieldAt_ = 0;  // where the kept field the stream waits for begins
    std::span<std::uint8_t> placed_;
    std::size_t placedHave_ = 0;
    Message message_{};
};

// A server reads what hosts send; a host reads what servers send.
using HostMessageStream = BusStream<HostBusMessage>;
using ServerMessageStream = BusStream<ServerBusMessage>;

extern template class BusStream<HostBusMessage>;
extern template class BusStream<ServerBusMessage>;

}  // namespace protocol
