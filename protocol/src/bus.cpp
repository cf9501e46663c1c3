/*
 * Encodes and decodes both directions of a byte protocol. Host-to-server messages are fixed-op
 * commands or URB requests, and server-to-host messages are fixed-op notices or URB completions; a
 * first byte at or above kUrbMark marks a URB and carries a device number. Decoding runs through a
 * Cursor that hands out byte views and records how many bytes are missing or must be skipped.
 * ParseHost and ParseServer read the fixed part sized by BusFixedSize, then any counted tail,
 * keeping the first refusal while still consuming the whole message. The checked encoders reject
 * fields that cannot be represented, then decode their own output and keep it only if it reads
 * back whole as the same kind. The Parts encoders split bulk OUT requests and IN-data completions
 * into a small header plus the caller's data, and the last helpers handle the hello, the host name
 * and single words.
 */
#include "protocol/bus.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "bus_codec.h"
#include "protocol/byte_io.h"

namespace protocol {

namespace {

using bus_codec::Cursor;

// The bound of IN completion data: the bus's piece, but never below what one control transfer may carry.
std::uint64_t CompletionBound(const BusWireOptions& o) {
    // Example: pieceSize 4096 with a larger kBusPieceSize gives min 4096, which max raises to
    // 65535, so a full 0xFFFF control IN reply still fits; a pieceSize above kBusPieceSize is cut
    // to kBusPieceSize.
    return std::max<std::uint64_t>(std::min(o.pieceSize, kBusPieceSize), 0xFFFF);
}

// The bound for bulk IN request lengths and bulk OUT data. Unlike CompletionBound it has no floor,
// so a pieceSize of 0 refuses every nonempty bulk OUT and every bulk IN asking for more than zero
// bytes.
std::uint32_t PieceBound(const BusWireOptions& o) {
    return std::min(o.pieceSize, kBusPieceSize);
}

// Keeps the first problem found; the parse goes on to the end of the message so it is consumed whole.
void Refuse(BusDecodeStatus& verdict, BusDecodeStatus why) {
    // Ok is the only value overwritten, so a later BadLength never hides an earlier BadDevice.
    if (verdict == BusDecodeStatus::Ok) {
        verdict = why;
    }
}

void CheckDevice(BusDecodeStatus& verdict, std::uint8_t devNO) {
    // The number is refused but parsing goes on, since the device byte sits in the fixed part and
    // the rest of the message still has to be consumed.
    if (devNO > kMaxDeviceNumber) {
        Refuse(verdict, BusDecodeStatus::BadDevice);
    }
}

// The n bytes of a counted text whose length word was already read: `keep` of them kept, the rest skipped.
bool ReadTextBody(Cursor& c, std::uint32_t n, std::size_t keep, BusText& out) {
    // Example: n = 300 and keep = 64 take 64 bytes into bytes, skip 236, and record announced =
    // 300 so the caller can see that the text was cut.
    const std::size_t kept = std::min<std::size_t>(n, keep);
    ConstBytes b;
    // False means the cursor ran short or must skip in another pass; callers turn it into
    // NeedMore, and out is left untouched then.
    if (!c.Take(kept, b) || !c.Skip(n - kept)) {
        return false;
    }
    out.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
    out.announced = n;
    return true;
}

bool ReadText(Cursor& c, std::size_t keep, BusText& out) {
    ConstBytes len;
    // The 4-byte little-endian length word comes first; if it is short, the && stops before the
    // body is read.
    return c.Take(4, len) && ReadTextBody(c, GetLE32(len, 0), keep, out);
}

// Data whose length came from the wire: kept when within `bound`, else passed over and the message refused.
bool ReadData(Cursor& c, std::uint64_t n, std::uint64_t bound, ConstBytes& out, BusDecodeStatus& verdict) {
    // On refusal out stays as it was and the n bytes are skipped, so a reader still advances past
    // the whole message. False from either Take or Skip means bytes are missing.
    if (n > bound) {
        Refuse(verdict, BusDecodeStatus::TooLong);
        return c.Skip(n);
    }
    // Take also enforces the cursor's kept-byte budget, so data within bound can still fail and
    // mark overflow.
    return c.Take(static_cast<std::size_t>(n), out);
}

// True for an empty span as well; used to require the padding of SET_DEVICE_MASTER to be zero.
bool IsZero(ConstBytes b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// Reads an isochronous OUT body: f holds three little-endian words (payload size, frame count,
// nominal frame size), and the payload is a run of frames, each a 4-byte length then that many
// bytes. Frame views point into the payload, which comes from the cursor. Returns NeedMore only
// when bytes are missing; any other result is a status the caller folds into its verdict.
BusDecodeStatus ParseIsoc(Cursor& c, std::uint8_t devNO, std::uint8_t kind, ConstBytes f, UrbIsocOut& m,
                          BusDecodeStatus verdict) {
    // Reset first so a refused message leaves no frames from an earlier use of m.
    m = UrbIsocOut{};
    m.devNO = devNO;
    m.endpoint = kind & 0x0F;
    const std::uint32_t payloadSize = GetLE32(f, 0);
    const std::uint32_t frameCount = GetLE32(f, 4);
    m.nominalFrameSize = GetLE32(f, 8);
    ConstBytes payload;
    // The payload is read or skipped before any early return, so even a refused message is
    // consumed whole.
    if (!ReadData(c, payloadSize, kMaxIsocPayload, payload, verdict)) {
        return BusDecodeStatus::NeedMore;
    }
    if (m.nominalFrameSize > kMaxIsocFrameLength) {
        Refuse(verdict, BusDecodeStatus::TooLong);
    }
    // Includes a BadDevice passed in from ParseUrb, so frames are not split once the message is
    // refused.
    if (verdict != BusDecodeStatus::Ok) {
        return verdict;
    }
    // Checked before the loop, which keeps every index i below kMaxIsocFramesPerMessage when
    // m.frames is written.
    if (frameCount < 1 || frameCount > kMaxIsocFramesPerMessage) {
        return BusDecodeStatus::BadLength;
    }
    std::size_t off = 0;
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        // off never passes payload.size(), so this subtraction cannot wrap, and comparing the
        // bytes left avoids computing off + 4.
        if (payload.size() - off < 4) {
            return BusDecodeStatus::BadLength;
        }
        const std::uint32_t len = GetLE32(payload, off);
        off += 4;
        if (len > kMaxIsocFrameLength) {
            return BusDecodeStatus::TooLong;
        }
        // Same form of check for the frame body. Example: a 16-byte payload with frames of 3 and 5
        // bytes moves off to 7, then to 16.
        if (payload.size() - off < len) {
            return BusDecodeStatus::BadLength;
        }
        m.frames[i] = payload.subspan(off, len);
        off += len;
    }
    // Set only after every frame was split, so early returns leave the reset count.
    m.frameCount = frameCount;
    // Trailing bytes are refused: with frameCount 1 over that 16-byte payload, off ends at 7 and
    // the result is BadLength.
    return off == payload.size() ? BusDecodeStatus::Ok : BusDecodeStatus::BadLength;
}

// Parses a URB request whose marker-and-device byte, first, was already taken. The kind byte picks
// the layout, and BusFixedSize gives the fixed length counting both header bytes. Each branch
// builds its variant, reads any data tail and folds refusals into verdict; NeedMore is returned
// only when bytes are missing, so the cursor can report how many.
BusDecodeStatus ParseUrb(Cursor& c, std::uint8_t first, UrbMessage& out, const BusWireOptions& o) {
    ConstBytes b;
    if (!c.Take(1, b)) {
        return BusDecodeStatus::NeedMore;
    }
    const std::uint8_t kind = b[0];
    const std::size_t fixed = BusFixedSize(BusDirection::HostToServer, first, kind);
    // A kind with no known layout leaves the rest of the message without a known length, so
    // nothing more can be consumed.
    if (fixed == 0) {
        return BusDecodeStatus::Unframeable;
    }
    ConstBytes f;  // the fixed bytes after byte 1
    if (!c.Take(fixed - 2, f)) {
        return BusDecodeStatus::NeedMore;
    }
    // The low 7 bits of first are the device number, which CheckDevice narrows further.
    const std::uint8_t devNO = first & 0x7F;
    BusDecodeStatus verdict = BusDecodeStatus::Ok;
    CheckDevice(verdict, devNO);
    // Bulk and isochronous kinds keep the endpoint number in the low nibble and the kind in the
    // high nibble.
    const std::uint8_t ep = kind & 0x0F;
    const std::uint8_t high = kind & 0xF0;

    if (high == urb_kind::kBulkIn) {
        UrbBulkIn m{devNO, ep, GetLE32(f, 0)};
        if (ep == 0) {
            Refuse(verdict, BusDecodeStatus::BadEndpoint);
        }
        // A bulk IN only states how many bytes it wants, so nothing follows it; an over-long
        // request is refused without consuming more.
        if (m.length > PieceBound(o)) {
            Refuse(verdict, BusDecodeStatus::TooLong);
        }
        out = m;
    } else if (high == urb_kind::kBulkOut) {
        UrbBulkOut m{devNO, ep, {}};
        if (ep == 0) {
            Refuse(verdict, BusDecodeStatus::BadEndpoint);
        }
        // The data length is the 4-byte word in f; data above PieceBound is skipped and TooLong
        // kept.
        if (!ReadData(c, GetLE32(f, 0), PieceBound(o), m.data, verdict)) {
            return BusDecodeStatus::NeedMore;
        }
        out = m;
    } else if (kind == urb_kind::kSetConfiguration) {
        // The byte after the configuration value must be zero, as the encoder writes it.
        if (f[1] != 0) {
            Refuse(verdict, BusDecodeStatus::BadField);
        }
        out = UrbSetConfiguration{devNO, f[0]};
    } else if ((kind & 0x70) == urb_kind::kInterrupt) {
        if (ep == 0) {
            Refuse(verdict, BusDecodeStatus::BadEndpoint);
        }
        // Mask 0x8F keeps the direction bit and endpoint number as the endpoint address and drops
        // the three kind bits between them.
        out = UrbInterrupt{devNO, static_cast<std::uint8_t>(kind & 0x8F), GetLE16(f, 0)};
    } else if (kind == urb_kind::kControlIn) {
        // f holds the setup packet at 0..7 and the requested length at 8; a control IN carries no
        // data.
        UrbControlIn m{devNO, {}, GetLE16(f, 8)};
        GetBytes(f, 0, m.setup);
        out = m;
    } else if (kind == urb_kind::kControlOut) {
        UrbControlOut m{devNO, {}, {}};
        GetBytes(f, 0, m.setup);
        // The length is a 16-bit word, so it can never exceed the 0xFFFF bound and this read never
        // refuses.
        if (!ReadData(c, GetLE16(f, 8), 0xFFFF, m.data, verdict)) {
            return BusDecodeStatus::NeedMore;
        }
        out = m;
    } else if ((kind & 0x70) == urb_kind::kCancel) {
        if (ep == 0) {
            Refuse(verdict, BusDecodeStatus::BadEndpoint);
        }
        // A cancel has no fixed bytes after the two header bytes; it names the endpoint address as
        // the interrupt branch does.
        out = UrbCancel{devNO, static_cast<std::uint8_t>(kind & 0x8F)};
    } else if (high == urb_kind::kIsocOut) {
        UrbIsocOut m;
        // verdict is passed in so ParseIsoc can stop before splitting the frames of a message
        // already refused.
        const BusDecodeStatus st = ParseIsoc(c, devNO, kind, f, m, verdict);
        if (st == BusDecodeStatus::NeedMore) {
            return st;
        }
        // ParseIsoc's result joins verdict, which keeps an earlier BadDevice or BadEndpoint first.
        Refuse(verdict, st);
        out = m;
    } else if (kind == urb_kind::kSetInterface) {
        out = UrbSetInterface{devNO, f[0], f[1]};
    } else {  // pipe reset
        // Only the direction bit and endpoint number may be set; endpoint 0 is allowed here,
        // unlike in the bulk, interrupt and cancel branches.
        if ((f[0] & 0x70) != 0) {
            Refuse(verdict, BusDecodeStatus::BadEndpoint);
        }
        out = UrbPipeReset{devNO, f[0]};
    }
    // out is filled even when refused, so callers can see what was sent alongside the first
    // refusal.
    return verdict;
}

// Parses a completion whose first byte was already taken. The 7 header bytes are flags, a signed
// 16-bit status and a 32-bit length. For IN data the length counts the bytes that follow, bounded
// by CompletionBound; for OUT done it is a count with nothing after it; any other kind from flags
// is refused.
BusDecodeStatus ParseCompletion(Cursor& c, std::uint8_t first, UrbCompletion& m, const BusWireOptions& o) {
    ConstBytes f;  // bytes 1..7
    if (!c.Take(kCompletionHeaderSize - 1, f)) {
        return BusDecodeStatus::NeedMore;
    }
    BusDecodeStatus verdict = BusDecodeStatus::Ok;
    m = UrbCompletion{};
    m.devNO = first & 0x7F;
    CheckDevice(verdict, m.devNO);
    m.flags = f[0];
    // The cast keeps negative status values negative.
    m.status = static_cast<std::int16_t>(GetLE16(f, 1));
    m.length = GetLE32(f, 3);
    if (m.kind() == kCompletionInData) {
        if (!ReadData(c, m.length, CompletionBound(o), m.data, verdict)) {
            return BusDecodeStatus::NeedMore;
        }
    } else if (m.kind() != kCompletionOutDone) {
        Refuse(verdict, BusDecodeStatus::BadField);
    }
    return verdict;
}

}  // namespace

namespace bus_codec {

// Hands out n bytes as a view. Once a need is recorded every later Take and Skip fails, so the
// first shortfall is what Finish reports. kept_ totals the bytes handed out against
// kMaxKeptBusMessage; passing it marks overflow, which Finish turns into Unframeable.
bool Cursor::Take(std::size_t n, ConstBytes& out) {
    if (need_ != Need::None) {
        return false;
    }
    // Written as a subtraction from the budget so that n + kept_ cannot overflow; it relies on
    // kept_ never passing the budget, which this check keeps.
    if (n > kMaxKeptBusMessage - kept_) {
        overflow_ = true;
        need_ = Need::Bytes;
        return false;
    }
    // A block placed for exactly this request is returned when pos_ is at placedAt_ and the size
    // matches; pos_ does not move through input_ then.
    if (placed_.data() != nullptr && pos_ == placedAt_ && n == placed_.size()) {
        out = placed_;
        kept_ += n;
        consumed_ += n;
        return true;
    }
    const std::size_t avail = input_.size() - pos_;
    // Short input records how many more bytes are needed and where the request began. Example: 10
    // bytes available and n = 16 give needCount_ 6.
    if (avail < n) {
        need_ = Need::Bytes;
        needCount_ = n - avail;
        needAt_ = pos_;
        return false;
    }
    out = input_.subspan(pos_, n);
    pos_ += n;
    kept_ += n;
    consumed_ += n;
    return true;
}

// Passes over n bytes without handing them out, so they do not count toward kept_. In Whole mode
// it moves within input_; otherwise a skip succeeds only while skipsSeen_ is below skipsDone_,
// counting a skip already done, and else records Need::Skip with n for the caller to carry out.
bool Cursor::Skip(std::uint64_t n) {
    if (need_ != Need::None) {
        return false;
    }
    // A zero skip succeeds in either mode without using up a done skip, so empty tails never stall
    // the parse.
    if (n == 0) {
        return true;
    }
    if (mode_ == Mode::Whole) {
        const std::size_t avail = input_.size() - pos_;
        // Example: 5 bytes left and n = 12 give needCount_ 7.
        if (avail < n) {
            need_ = Need::Bytes;
            needCount_ = n - avail;
            return false;
        }
        pos_ += static_cast<std::size_t>(n);
        consumed_ += n;
        return true;
    }
    if (skipsSeen_ < skipsDone_) {
        ++skipsSeen_;
        // consumed_ counts skipped bytes too, so Finish reports the whole message size.
        consumed_ += n;
        return true;
    }
    need_ = Need::Skip;
    needCount_ = n;
    return false;
}

// Decodes one host-to-server message. An op at or above kUrbMark starts a URB request; lower ops
// use a fixed layout whose size BusFixedSize gives, including the op. NeedMore, UnknownOp or
// Unframeable may come back before anything is filled in; otherwise the verdict is returned after
// out is set.
BusDecodeStatus ParseHost(Cursor& c, HostBusMessage& out, const BusWireOptions& o) {
    ConstBytes b;
    if (!c.Take(1, b)) {
        return BusDecodeStatus::NeedMore;
    }
    const std::uint8_t op = b[0];
    if (op >= kUrbMark) {
        UrbMessage u;
        const BusDecodeStatus st = ParseUrb(c, op, u, o);
        out = std::move(u);
        return st;
    }
    const std::size_t fixed = BusFixedSize(BusDirection::HostToServer, op);
    if (fixed == 0) {
        // An unknown op has no known length, so nothing past the op is consumed.
        return BusDecodeStatus::UnknownOp;
    }
    ConstBytes f;  // the fixed bytes after the op
    if (!c.Take(fixed - 1, f)) {
        return BusDecodeStatus::NeedMore;
    }
    BusDecodeStatus verdict = BusDecodeStatus::Ok;
    // Every op reaching here has a nonzero size in BusFixedSize, so default covers only the one op
    // left over.
    switch (static_cast<TcpBusOp>(op)) {
        case TcpBusOp::USB_OUT_KEEP_ALIVE:
            out = BusKeepAlive{};
            break;
        case TcpBusOp::USB_OUT_RELEASE_DEVICE:
            CheckDevice(verdict, f[0]);
            out = BusReleaseDevice{f[0]};
            break;
        case TcpBusOp::USB_OUT_CLAIM_DEVICE:
            CheckDevice(verdict, f[0]);
            // The second byte must equal kClaimDeviceMarker, the value the encoder writes.
            if (f[1] != kClaimDeviceMarker) {
                Refuse(verdict, BusDecodeStatus::BadField);
            }
            out = BusClaimDevice{f[0]};
            break;
        case TcpBusOp::USB_OUT_LOCK_DEVICE:
            CheckDevice(verdict, f[0]);
            // Six fixed bytes: device, a 32-bit seconds word and a lock type; unlock uses the same
            // layout.
            out = BusLockDevice{f[0], GetLE32(f, 1), f[5]};
            break;
        case TcpBusOp::USB_OUT_UNLOCK_DEVICE:
            CheckDevice(verdict, f[0]);
            out = BusUnlockDevice{f[0], GetLE32(f, 1), f[5]};
            break;
        case TcpBusOp::USB_OUT_REQUEST_TO_USE:
            // Here the device number is the second byte, after the command.
            CheckDevice(verdict, f[1]);
            out = BusRequestToUse{f[0], f[1], GetLE32(f, 2)};
            break;
        default:  // USB_OUT_SET_DEVICE_MASTER
            CheckDevice(verdict, f[0]);
            // f holds 17 bytes: device at 0, seconds at 1..4, and 12 padding bytes from 5 that
            // must all be zero.
            if (!IsZero(f.subspan(5))) {
                Refuse(verdict, BusDecodeStatus::BadField);
            }
            out = BusSetDeviceMaster{f[0], GetLE32(f, 1)};
            break;
    }
    return verdict;
}

// Decodes one server-to-host message: a completion when the op is at or above kUrbMark, else a
// fixed layout sized by BusFixedSize, some followed by counted texts or a configuration block.
// Texts longer than their keep limit are cut and the rest skipped, which outside Whole mode can
// end the parse with NeedMore and a skip to perform.
BusDecodeStatus ParseServer(Cursor& c, ServerBusMessage& out, const BusWireOptions& o) {
    ConstBytes b;
    if (!c.Take(1, b)) {
        return BusDecodeStatus::NeedMore;
    }
    const std::uint8_t op = b[0];
    if (op >= kUrbMark) {
        UrbCompletion m;
        const BusDecodeStatus st = ParseCompletion(c, op, m, o);
        out = m;
        return st;
    }
    const std::size_t fixed = BusFixedSize(BusDirection::ServerToHost, op);
    if (fixed == 0) {
        return BusDecodeStatus::UnknownOp;
    }
    ConstBytes f;  // the fixed bytes after the op
    if (!c.Take(fixed - 1, f)) {
        return BusDecodeStatus::NeedMore;
    }
    BusDecodeStatus verdict = BusDecodeStatus::Ok;
    // These four do not start with a device number: three carry an opaque body, and REQUEST_TO_USE
    // has its command first and checks its device below.
    if (op != OpByte(TcpBusOp::USB_IN_LOCK_DEVICE_RESPONSE) &&
        op != OpByte(TcpBusOp::USB_IN_UNLOCK_DEVICE_RESPONSE) &&
        op != OpByte(TcpBusOp::USB_IN_SET_DEVICE_MASTER_RESPONSE) &&
        op != OpByte(TcpBusOp::USB_IN_REQUEST_TO_USE)) {
        CheckDevice(verdict, f[0]);  // every other message begins with its device number
    }
    switch (op) {
        case OpByte(TcpBusOp::USB_IN_DEVICE_ATTACHED): {
            BusDeviceAttached m;
            m.devNO = f[0];
            m.createFlag = f[1];
            GetBytes(f, 2, m.deviceDescriptor);
            // f has 22 bytes: device, create flag, the device descriptor from 2 and a 16-bit
            // configuration length at 20. The configuration is kept whole, limited only by the
            // cursor's kept budget, and the four counted texts follow in order.
            if (!c.Take(GetLE16(f, 20), m.configuration) || !ReadText(c, kDeviceStringKept, m.claimer) ||
                !ReadText(c, kDeviceStringKept, m.manufacturer) ||
                !ReadText(c, kDeviceStringKept, m.product) ||
                !ReadText(c, kDeviceStringKept, m.serialNumber)) {
                return BusDecodeStatus::NeedMore;
            }
            // The trailing word exists only when version5 is set, so both sides must use the same
            // setting or the bytes after it are read as the next message.
            if (o.version5) {
                ConstBytes w;
                if (!c.Take(4, w)) {
                    return BusDecodeStatus::NeedMore;
                }
                m.extraWord = GetLE32(w, 0);
            }
            out = std::move(m);
            break;
        }
        case OpByte(TcpBusOp::USB_IN_DEVICE_REMOVED):
            out = BusDeviceRemoved{f[0]};
            break;
        case OpByte(TcpBusOp::USB_IN_CLAIM_DEVICE_RESPONSE):
        case kClaimDeviceResponseOtherOp:
            // Two op values share this layout; op is kept so the encoder writes back the one
            // received.
            out = BusClaimDeviceResponse{op, f[0], f[1]};
            break;
        case OpByte(TcpBusOp::USB_IN_RELEASE_DEVICE_RESPONSE):
        case kReleaseDeviceResponseOtherOp:
            out = BusReleaseDeviceResponse{op, f[0]};
            break;
        case OpByte(TcpBusOp::USB_IN_DEVICE_CLAIMED): {
            BusDeviceClaimed m;
            m.devNO = f[0];
            m.lockType = f[5];
            m.lockCounter = f[6];
            // The name's length word lies inside the fixed part at 1..4, ahead of lock type and
            // counter, so only the body is read here.
            if (!ReadTextBody(c, GetLE32(f, 1), kClaimerNameKept, m.claimer)) {
                return BusDecodeStatus::NeedMore;
            }
            out = std::move(m);
            break;
        }
        case OpByte(TcpBusOp::USB_IN_DEVICE_RELEASED):
            out = BusDeviceReleased{f[0]};
            break;
        case OpByte(TcpBusOp::USB_IN_LOCK_DEVICE_RESPONSE): {
            BusLockDeviceResponse m;
            GetBytes(f, 0, m.body);
            out = m;
            break;
        }
        case OpByte(TcpBusOp::USB_IN_UNLOCK_DEVICE_RESPONSE): {
            BusUnlockDeviceResponse m;
            GetBytes(f, 0, m.body);
            out = m;
            break;
        }
        case OpByte(TcpBusOp::USB_IN_LOCK_STATUS):
            out = BusLockStatus{f[0], f[1], f[2]};
            break;
        case OpByte(TcpBusOp::USB_IN_REQUEST_TO_USE): {
            BusRequestToUseNotice m;
            m.command = f[0];
            m.devNO = f[1];
            CheckDevice(verdict, m.devNO);
            m.requesterIpv4 = GetLE32(f, 2);
            // f has 10 bytes: command, device, a 32-bit IPv4 word at 2 and the name length at 6.
            if (!ReadTextBody(c, GetLE32(f, 6), kRequesterNameKept, m.requesterName)) {
                return BusDecodeStatus::NeedMore;
            }
            out = std::move(m);
            break;
        }
        case OpByte(TcpBusOp::USB_IN_SET_DEVICE_MASTER_RESPONSE): {
            BusSetDeviceMasterResponse m;
            GetBytes(f, 0, m.body);
            out = m;
            break;
        }
        case OpByte(TcpBusOp::USB_IN_DEVICE_MASTER_OWN_DEVICE): {
            BusDeviceMasterOwnDevice m;
            m.devNO = f[0];
            GetBytes(f, 1, m.rest);
            out = m;
            break;
        }
        // The last op this direction sizes: device at 0, id length at 1..4, the remaining fixed
        // bytes from 5, then the id body.
        default: {  // USB_IN_CURRENT_DEVICE_MASTER
            BusCurrentDeviceMaster m;
            m.devNO = f[0];
            GetBytes(f, 5, m.rest);
            if (!ReadTextBody(c, GetLE32(f, 1), kMasterIdKept, m.masterId)) {
                return BusDecodeStatus::NeedMore;
            }
            out = std::move(m);
            break;
        }
    }
    return verdict;
}

}  // namespace bus_codec

// ---------------------------------------------------------------------------------------------------------------
// Sizes and whole-buffer decoding

std::size_t BusFixedSize(BusDirection direction, std::uint8_t first, std::uint8_t second) {
    // Returns the length of the fixed part counting the op byte, and for URB requests the kind
    // byte too, or 0 for an unknown layout; second matters only for host-to-server URB requests.
    if (direction == BusDirection::ServerToHost) {
        // Every completion has the same fixed header whatever its kind.
        if (first >= kUrbMark) {
            return kCompletionHeaderSize;
        }
        switch (first) {
            case OpByte(TcpBusOp::USB_IN_DEVICE_ATTACHED):
                return 23;
            case OpByte(TcpBusOp::USB_IN_DEVICE_REMOVED):
            case OpByte(TcpBusOp::USB_IN_RELEASE_DEVICE_RESPONSE):
            case kReleaseDeviceResponseOtherOp:
            case OpByte(TcpBusOp::USB_IN_DEVICE_RELEASED):
                return 2;
            case OpByte(TcpBusOp::USB_IN_CLAIM_DEVICE_RESPONSE):
            case kClaimDeviceResponseOtherOp:
            case OpByte(TcpBusOp::USB_IN_LOCK_DEVICE_RESPONSE):
            case OpByte(TcpBusOp::USB_IN_UNLOCK_DEVICE_RESPONSE):
                return 3;
            case OpByte(TcpBusOp::USB_IN_DEVICE_CLAIMED):
                return 8;
            case OpByte(TcpBusOp::USB_IN_LOCK_STATUS):
                return 4;
            case OpByte(TcpBusOp::USB_IN_REQUEST_TO_USE):
                return 11;
            case OpByte(TcpBusOp::USB_IN_SET_DEVICE_MASTER_RESPONSE):
                return 19;
            case OpByte(TcpBusOp::USB_IN_DEVICE_MASTER_OWN_DEVICE):
                return 18;
            case OpByte(TcpBusOp::USB_IN_CURRENT_DEVICE_MASTER):
                return 22;
            default:
                return 0;
        }
    }
    if (first < kUrbMark) {
        switch (static_cast<TcpBusOp>(first)) {
            case TcpBusOp::USB_OUT_KEEP_ALIVE:
                return 1;
            case TcpBusOp::USB_OUT_RELEASE_DEVICE:
                return 2;
            case TcpBusOp::USB_OUT_CLAIM_DEVICE:
                return 3;
            case TcpBusOp::USB_OUT_LOCK_DEVICE:
            case TcpBusOp::USB_OUT_UNLOCK_DEVICE:
            case TcpBusOp::USB_OUT_REQUEST_TO_USE:
                return 7;
            case TcpBusOp::USB_OUT_SET_DEVICE_MASTER:
                return 18;
            default:
                return 0;
        }
    }
    const std::uint8_t high = second & 0xF0;
    const bool ep0 = (second & 0x0F) == 0;
    // Bulk kinds carry a 4-byte length word after the two header bytes; control kinds add an
    // 8-byte setup and a 2-byte length, making 12.
    if (high == urb_kind::kBulkIn || high == urb_kind::kBulkOut) {
        return 6;
    }
    if (second == urb_kind::kControlIn || second == urb_kind::kControlOut) {
        return 12;
    }
    if ((second & 0x70) == urb_kind::kInterrupt) {  // SET_CONFIGURATION and interrupt requests
        return 4;
    }
    if ((second & 0x70) == urb_kind::kCancel) {
        return 2;
    }
    // Isochronous OUT on endpoint 0 falls through to the later tests, which give 0 unless the byte
    // equals kSetInterface or kPipeReset.
    if (high == urb_kind::kIsocOut && !ep0) {
        // Two header bytes plus three 32-bit words.
        return 14;
    }
    if (second == urb_kind::kSetInterface) {
        return 4;
    }
    if (second == urb_kind::kPipeReset) {
        return 3;
    }
    return 0;
}

// Text for logs; the trailing return covers values outside the enumerators.
const char* BusDecodeStatusName(BusDecodeStatus status) {
    switch (status) {
        case BusDecodeStatus::Ok:
            return "ok";
        case BusDecodeStatus::NeedMore:
            return "need more";
        case BusDecodeStatus::UnknownOp:
            return "unknown op";
        case BusDecodeStatus::BadDevice:
            return "device number above 63";
        case BusDecodeStatus::BadEndpoint:
            return "bad endpoint";
        case BusDecodeStatus::TooLong:
            return "length above its bound";
        case BusDecodeStatus::BadLength:
            return "lengths disagree";
        case BusDecodeStatus::BadField:
            return "bad field";
        case BusDecodeStatus::Unframeable:
            return "unframeable";
    }
    return "?";
}

namespace {

// With NeedMore the size is how many more bytes are needed or the skip length, except that a
// budget overflow becomes Unframeable with the bytes consumed so far. Any other status reports the
// bytes consumed, which after a full parse is the whole message even when refused.
BusDecodeResult Finish(const Cursor& c, BusDecodeStatus st) {
    if (st == BusDecodeStatus::NeedMore) {
        if (c.overflow()) {
            return {BusDecodeStatus::Unframeable, static_cast<std::size_t>(c.consumed())};
        }
        return {st, static_cast<std::size_t>(c.needCount())};
    }
    return {st, static_cast<std::size_t>(c.consumed())};
}

}  // namespace

BusDecodeResult DecodeHostMessage(ConstBytes bytes, HostBusMessage& out, const BusWireOptions& options) {
    // Whole mode: the buffer must hold the message, and skips move within it.
    Cursor c(Cursor::Mode::Whole, bytes);
    return Finish(c, bus_codec::ParseHost(c, out, options));
}

BusDecodeResult DecodeServerMessage(ConstBytes bytes, ServerBusMessage& out, const BusWireOptions& options) {
    Cursor c(Cursor::Mode::Whole, bytes);
    return Finish(c, bus_codec::ParseServer(c, out, options));
}

// Reads only the fixed completion header from head, ignoring bytes past it; returns nullopt when
// head is short, is not a completion, or is refused.
std::optional<UrbCompletion> DecodeCompletionHeader(ConstBytes head) {
    if (head.size() < kCompletionHeaderSize || head[0] < kUrbMark) {
        return std::nullopt;
    }
    Cursor c(Cursor::Mode::Whole, head.first(kCompletionHeaderSize));
    ConstBytes first;
    // Taken so the cursor stands where ParseCompletion expects; it cannot fail, as head holds the
    // full header.
    c.Take(1, first);
    UrbCompletion m;
    // Over the header alone an IN completion with data runs short: its fields are read by then.
    const BusDecodeStatus st = ParseCompletion(c, head[0], m, BusWireOptions{});
    // NeedMore is accepted because IN data lies past the header, but it also hides a BadDevice
    // verdict, so the device number is checked again here. An over-bound IN length likewise ends
    // in NeedMore, as its skip cannot complete over the header alone.
    if ((st != BusDecodeStatus::Ok && st != BusDecodeStatus::NeedMore) || m.devNO > kMaxDeviceNumber) {
        return std::nullopt;
    }
    // Cleared so the returned header carries no bytes, whatever its kind.
    m.data = {};
    return m;
}

// ---------------------------------------------------------------------------------------------------------------
// Encoding

namespace {

// The device is masked to 7 bits, not checked; the checked encoders refuse devices above
// kMaxDeviceNumber first.
std::uint8_t UrbFirst(std::uint8_t devNO) {
    return static_cast<std::uint8_t>(kUrbMark | (devNO & 0x7F));
}

// Clamps at the largest 32-bit value rather than wrapping.
std::uint32_t Size32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A counted text: its length word, then its bytes.
void WriteText(ByteWriter& w, const BusText& t) {
    // The length word counts the bytes without any terminator, as ReadText expects.
    w.LE32(Size32(t.bytes.size()));
    w.Chars(t.bytes);
}

// Writes a URB request as marker-and-device byte, kind byte, then the fields ParseUrb reads in the
// same order. Endpoint fields are masked to fit their bits, so an out-of-range value is written as
// another endpoint; Representable refuses those before the checked path gets here.
void WriteUrb(ByteWriter& w, const UrbMessage& message) {
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            w.U8(UrbFirst(m.devNO));
            if constexpr (std::is_same_v<T, UrbBulkIn>) {
                w.U8(static_cast<std::uint8_t>(urb_kind::kBulkIn | (m.endpoint & 0x0F)));
                w.LE32(m.length);
            } else if constexpr (std::is_same_v<T, UrbBulkOut>) {
                w.U8(static_cast<std::uint8_t>(urb_kind::kBulkOut | (m.endpoint & 0x0F)));
                w.LE32(Size32(m.data.size()));
                w.Raw(m.data);
            } else if constexpr (std::is_same_v<T, UrbInterrupt>) {
                w.U8(static_cast<std::uint8_t>(urb_kind::kInterrupt | (m.endpointAddress & 0x8F)));
                w.LE16(m.length);
            } else if constexpr (std::is_same_v<T, UrbSetConfiguration>) {
                w.U8(urb_kind::kSetConfiguration);
                w.U8(m.configuration);
                w.U8(0);
            } else if constexpr (std::is_same_v<T, UrbControlIn>) {
                w.U8(urb_kind::kControlIn);
                w.Raw(m.setup);
                w.LE16(m.length);
            } else if constexpr (std::is_same_v<T, UrbControlOut>) {
                // Data is cut to what the 16-bit length can state, so the word and the bytes
                // written agree.
                const auto data = m.data.first(std::min<std::size_t>(m.data.size(), 0xFFFF));
                w.U8(urb_kind::kControlOut);
                w.Raw(m.setup);
                w.LE16(static_cast<std::uint16_t>(data.size()));
                w.Raw(data);
            } else if constexpr (std::is_same_v<T, UrbCancel>) {
                w.U8(static_cast<std::uint8_t>(urb_kind::kCancel | (m.endpointAddress & 0x8F)));
            } else if constexpr (std::is_same_v<T, UrbIsocOut>) {
                const auto frames = m.frameList();
                // Example: frames of 3 and 5 bytes give payload 4 + 3 + 4 + 5 = 16. Summed in 64
                // bits so many large frames cannot wrap before Size32 clamps.
                std::uint64_t payload = 0;
                for (const auto& frame : frames) {
                    payload += 4 + frame.size();
                }
                w.U8(static_cast<std::uint8_t>(urb_kind::kIsocOut | (m.endpoint & 0x0F)));
                w.LE32(Size32(payload));
                // The decoder walks frameCount frames through the payload, so this count must
                // match the frames written for a round trip to succeed.
                w.LE32(m.frameCount);
                w.LE32(m.nominalFrameSize);
                for (const auto& frame : frames) {
                    w.LE32(Size32(frame.size()));
                    w.Raw(frame);
                }
            } else if constexpr (std::is_same_v<T, UrbSetInterface>) {
                w.U8(urb_kind::kSetInterface);
                w.U8(m.interfaceNumber);
                w.U8(m.alternateSetting);
            } else {
                static_assert(std::is_same_v<T, UrbPipeReset>);
                w.U8(urb_kind::kPipeReset);
                w.U8(m.endpointAddress);
            }
        },
        message);
}

// Writes non-URB commands as an op byte then the fields ParseHost reads; URB requests go to
// WriteUrb.
void WriteHost(ByteWriter& w, const HostBusMessage& message) {
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, BusKeepAlive>) {
                w.U8(OpByte(TcpBusOp::USB_OUT_KEEP_ALIVE));
            } else if constexpr (std::is_same_v<T, BusReleaseDevice>) {
                w.U8(OpByte(TcpBusOp::USB_OUT_RELEASE_DEVICE));
                w.U8(m.devNO);
            } else if constexpr (std::is_same_v<T, BusClaimDevice>) {
                w.U8(OpByte(TcpBusOp::USB_OUT_CLAIM_DEVICE));
                w.U8(m.devNO);
                w.U8(kClaimDeviceMarker);
            } else if constexpr (std::is_same_v<T, BusLockDevice> || std::is_same_v<T, BusUnlockDevice>) {
                w.U8(OpByte(std::is_same_v<T, BusLockDevice> ? TcpBusOp::USB_OUT_LOCK_DEVICE
                                                             : TcpBusOp::USB_OUT_UNLOCK_DEVICE));
                w.U8(m.devNO);
                w.LE32(m.seconds);
                w.U8(m.lockType);
            } else if constexpr (std::is_same_v<T, BusRequestToUse>) {
                w.U8(OpByte(TcpBusOp::USB_OUT_REQUEST_TO_USE));
                w.U8(m.command);
                w.U8(m.devNO);
                w.LE32(m.remoteIpv4);
            } else if constexpr (std::is_same_v<T, BusSetDeviceMaster>) {
                w.U8(OpByte(TcpBusOp::USB_OUT_SET_DEVICE_MASTER));
                w.U8(m.devNO);
                w.LE32(m.seconds);
                // The twelve zero bytes are the padding ParseHost requires to be zero.
                w.Zeros(12);
            } else {
                static_assert(std::is_same_v<T, UrbMessage>);
                WriteUrb(w, m);
            }
        },
        message);
}

// Writes server messages in ParseServer's layouts; o only decides whether the attached-device
// message ends with the extra word.
void WriteServer(ByteWriter& w, const ServerBusMessage& message, const BusWireOptions& o) {
    std::visit(
        [&w, &o](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, BusDeviceAttached>) {
                const auto config =
                    m.configuration.first(std::min<std::size_t>(m.configuration.size(), 0xFFFF));
                w.U8(OpByte(TcpBusOp::USB_IN_DEVICE_ATTACHED));
                w.U8(m.devNO);
                w.U8(m.createFlag);
                w.Raw(m.deviceDescriptor);
                w.LE16(static_cast<std::uint16_t>(config.size()));
                w.Raw(config);
                WriteText(w, m.claimer);
                WriteText(w, m.manufacturer);
                WriteText(w, m.product);
                WriteText(w, m.serialNumber);
                if (o.version5) {
                    w.LE32(m.extraWord);
                }
            } else if constexpr (std::is_same_v<T, BusDeviceRemoved>) {
                w.U8(OpByte(TcpBusOp::USB_IN_DEVICE_REMOVED));
                w.U8(m.devNO);
            } else if constexpr (std::is_same_v<T, BusClaimDeviceResponse>) {
                w.U8(m.op);
                w.U8(m.devNO);
                w.U8(m.result);
            } else if constexpr (std::is_same_v<T, BusReleaseDeviceResponse>) {
                w.U8(m.op);
                w.U8(m.devNO);
            } else if constexpr (std::is_same_v<T, BusDeviceClaimed>) {
                w.U8(OpByte(TcpBusOp::USB_IN_DEVICE_CLAIMED));
                w.U8(m.devNO);
                // Length word first, then lock type and counter, then the name: the order
                // ParseServer reads from the fixed part.
                w.LE32(Size32(m.claimer.bytes.size()));
                w.U8(m.lockType);
                w.U8(m.lockCounter);
                w.Chars(m.claimer.bytes);
            } else if constexpr (std::is_same_v<T, BusDeviceReleased>) {
                w.U8(OpByte(TcpBusOp::USB_IN_DEVICE_RELEASED));
                w.U8(m.devNO);
            } else if constexpr (std::is_same_v<T, BusLockDeviceResponse>) {
                w.U8(OpByte(TcpBusOp::USB_IN_LOCK_DEVICE_RESPONSE));
                w.Raw(m.body);
            } else if constexpr (std::is_same_v<T, BusUnlockDeviceResponse>) {
                w.U8(OpByte(TcpBusOp::USB_IN_UNLOCK_DEVICE_RESPONSE));
                w.Raw(m.body);
            } else if constexpr (std::is_same_v<T, BusLockStatus>) {
                w.U8(OpByte(TcpBusOp::USB_IN_LOCK_STATUS));
                w.U8(m.devNO);
                w.U8(m.lockType);
                w.U8(m.lockCounter);
            } else if constexpr (std::is_same_v<T, BusRequestToUseNotice>) {
                w.U8(OpByte(TcpBusOp::USB_IN_REQUEST_TO_USE));
                w.U8(m.command);
                w.U8(m.devNO);
                w.LE32(m.requesterIpv4);
                WriteText(w, m.requesterName);
            } else if constexpr (std::is_same_v<T, BusSetDeviceMasterResponse>) {
                w.U8(OpByte(TcpBusOp::USB_IN_SET_DEVICE_MASTER_RESPONSE));
                w.Raw(m.body);
            } else if constexpr (std::is_same_v<T, BusDeviceMasterOwnDevice>) {
                w.U8(OpByte(TcpBusOp::USB_IN_DEVICE_MASTER_OWN_DEVICE));
                w.U8(m.devNO);
                w.Raw(m.rest);
            } else if constexpr (std::is_same_v<T, BusCurrentDeviceMaster>) {
                w.U8(OpByte(TcpBusOp::USB_IN_CURRENT_DEVICE_MASTER));
                w.U8(m.devNO);
                w.LE32(Size32(m.masterId.bytes.size()));
                w.Raw(m.rest);
                w.Chars(m.masterId.bytes);
            } else {
                static_assert(std::is_same_v<T, UrbCompletion>);
                w.U8(UrbFirst(m.devNO));
                w.U8(m.flags);
                w.LE16(static_cast<std::uint16_t>(m.status));
                // An IN data completion's length is the size of the data written after it; other
                // kinds write the stored length and no bytes.
                if (m.kind() == kCompletionInData) {
                    w.LE32(Size32(m.data.size()));
                    w.Raw(m.data);
                } else {
                    w.LE32(m.length);
                }
            }
        },
        message);
}

// Example: 0x81 passes EndpointAddressOk, 0x91 fails on bit 0x10, and 0x80 fails because its
// endpoint number is 0.
bool EndpointNumberOk(std::uint8_t endpoint) {
    return endpoint >= 1 && endpoint <= 15;
}
bool EndpointAddressOk(std::uint8_t address) {
    return (address & 0x70) == 0 && EndpointNumberOk(address & 0x0F);
}

// What the wire cannot hold at all: fields that would be cut to fit their bits and so read back as another
// message. The decoder checks everything else.
BusDecodeStatus Representable(const HostBusMessage& message) {
    // Non-URB host messages are left to the round-trip decode.
    const auto* urbMessage = std::get_if<UrbMessage>(&message);
    if (urbMessage == nullptr) {
        return BusDecodeStatus::Ok;
    }
    return std::visit(
        [](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if (m.devNO > kMaxDeviceNumber) {
                return BusDecodeStatus::BadDevice;
            }
            if constexpr (std::is_same_v<T, UrbBulkIn> || std::is_same_v<T, UrbBulkOut> ||
                          std::is_same_v<T, UrbIsocOut>) {
                if (!EndpointNumberOk(m.endpoint)) {
                    return BusDecodeStatus::BadEndpoint;
                }
            }
            if constexpr (std::is_same_v<T, UrbInterrupt> || std::is_same_v<T, UrbCancel>) {
                if (!EndpointAddressOk(m.endpointAddress)) {
                    return BusDecodeStatus::BadEndpoint;
                }
            }
            if constexpr (std::is_same_v<T, UrbControlOut>) {
                if (m.data.size() > 0xFFFF) {
                    return BusDecodeStatus::TooLong;
                }
            }
            if constexpr (std::is_same_v<T, UrbIsocOut>) {
                if (m.frameCount > kMaxIsocFramesPerMessage) {
                    return BusDecodeStatus::BadLength;
                }
            }
            return BusDecodeStatus::Ok;
        },
        *urbMessage);
}

BusDecodeStatus Representable(const ServerBusMessage& message) {
    return std::visit(
        [](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // kMaxTextSent bounds each counted text on send.
            auto textOk = [](const BusText& t) { return t.bytes.size() <= kMaxTextSent; };
            if constexpr (std::is_same_v<T, UrbCompletion>) {
                if (m.devNO > kMaxDeviceNumber) {
                    return BusDecodeStatus::BadDevice;
                }
            } else if constexpr (std::is_same_v<T, BusDeviceAttached>) {
                if (m.configuration.size() > 0xFFFF || !textOk(m.claimer) || !textOk(m.manufacturer) ||
                    !textOk(m.product) || !textOk(m.serialNumber)) {
                    return BusDecodeStatus::TooLong;
                }
            } else if constexpr (std::is_same_v<T, BusDeviceClaimed>) {
                if (!textOk(m.claimer)) {
                    return BusDecodeStatus::TooLong;
                }
            } else if constexpr (std::is_same_v<T, BusRequestToUseNotice>) {
                if (!textOk(m.requesterName)) {
                    return BusDecodeStatus::TooLong;
                }
            } else if constexpr (std::is_same_v<T, BusCurrentDeviceMaster>) {
                if (!textOk(m.masterId)) {
                    return BusDecodeStatus::TooLong;
                }
            }
            return BusDecodeStatus::Ok;
        },
        message);
}

// Flattens the nested variant: URB kinds are numbered after every outer index, so two different
// URB kinds never compare equal. Example: with an outer size of N, URB alternative 2 maps to N +
// 2.
std::size_t KindIndex(const HostBusMessage& m) {
    const auto* u = std::get_if<UrbMessage>(&m);
    return u == nullptr ? m.index() : std::variant_size_v<HostBusMessage> + u->index();
}
std::size_t KindIndex(const ServerBusMessage& m) {
    return m.index();
}

// Writes, then reads back with the one decoder: a message is sent only when it decodes whole, as the same
// kind, with nothing refused.
template <class Message, class Decode>
BusDecodeStatus EncodeChecked(const Message& message, std::vector<std::uint8_t>& out, const BusWireOptions& o,
                              std::vector<std::uint8_t> (*write)(const Message&, const BusWireOptions&),
                              Decode decode) {
    // Cleared first so any failure leaves out empty.
    out.clear();
    BusDecodeStatus st = Representable(message);
    if (st != BusDecodeStatus::Ok) {
        return st;
    }
    std::vector<std::uint8_t> bytes = write(message, o);
    Message back;
    const BusDecodeResult r = decode(bytes, back, o);
    if (r.status != BusDecodeStatus::Ok) {
        // The writer emitted every byte it meant to, so a decoder still wanting more means the
        // lengths written disagree with the bytes.
        return r.status == BusDecodeStatus::NeedMore ? BusDecodeStatus::BadLength : r.status;
    }
    // A shorter read leaves trailing bytes the decoder did not expect, and a different kind means
    // the bytes framed as another message.
    if (r.size != bytes.size() || KindIndex(back) != KindIndex(message)) {
        return BusDecodeStatus::BadField;
    }
    out = std::move(bytes);
    return BusDecodeStatus::Ok;
}

}  // namespace

std::vector<std::uint8_t> EncodeHostMessageUnchecked(const HostBusMessage& message, const BusWireOptions&) {
    ByteWriter w;
    WriteHost(w, message);
    return w.Take();
}

std::vector<std::uint8_t> EncodeServerMessageUnchecked(const ServerBusMessage& message,
                                                       const BusWireOptions& options) {
    ByteWriter w;
    WriteServer(w, message, options);
    return w.Take();
}

BusDecodeStatus EncodeHostMessage(const HostBusMessage& message, std::vector<std::uint8_t>& out,
                                  const BusWireOptions& options) {
    return EncodeChecked<HostBusMessage>(
        message, out, options, &EncodeHostMessageUnchecked,
        [](ConstBytes b, HostBusMessage& m, const BusWireOptions& o) { return DecodeHostMessage(b, m, o); });
}

// For a bulk OUT, writes only the 6-byte header into head and sets tail to the message's data
// view, so the payload need not be copied; other messages go through the full checked encoder with
// tail empty. With no round trip here, the decoder's checks on this message are repeated by hand.
BusDecodeStatus EncodeHostMessageParts(const HostBusMessage& message, std::vector<std::uint8_t>& head,
                                       ConstBytes& tail, const BusWireOptions& options) {
    tail = {};
    const auto* urbMessage = std::get_if<UrbMessage>(&message);
    const auto* bulkOut = urbMessage != nullptr ? std::get_if<UrbBulkOut>(urbMessage) : nullptr;
    if (bulkOut == nullptr) {
        return EncodeHostMessage(message, head, options);
    }
    head.clear();
    // What the decoder would refuse of the whole message.
    const BusDecodeStatus st = Representable(message);
    if (st != BusDecodeStatus::Ok) {
        return st;
    }
    // The same bound ParseUrb applies to bulk OUT data.
    if (bulkOut->data.size() > PieceBound(options)) {
        return BusDecodeStatus::TooLong;
    }
    ByteWriter w;
    w.U8(UrbFirst(bulkOut->devNO));
    w.U8(static_cast<std::uint8_t>(urb_kind::kBulkOut | (bulkOut->endpoint & 0x0F)));
    w.LE32(Size32(bulkOut->data.size()));
    head = w.Take();
    tail = bulkOut->data;
    return BusDecodeStatus::Ok;
}

BusDecodeStatus EncodeServerMessage(const ServerBusMessage& message, std::vector<std::uint8_t>& out,
                                    const BusWireOptions& options) {
    return EncodeChecked<ServerBusMessage>(message, out, options, &EncodeServerMessageUnchecked,
                                           [](ConstBytes b, ServerBusMessage& m, const BusWireOptions& o) {
                                               return DecodeServerMessage(b, m, o);
                                           });
}

// The same split for IN data completions: an 8-byte head of marker-and-device, flags, status and
// data length, with the data as tail.
BusDecodeStatus EncodeServerMessageParts(const ServerBusMessage& message, std::vector<std::uint8_t>& head,
                                         ConstBytes& tail, const BusWireOptions& options) {
    tail = {};
    const auto* completion = std::get_if<UrbCompletion>(&message);
    if (completion == nullptr || completion->kind() != kCompletionInData) {
        return EncodeServerMessage(message, head, options);
    }
    head.clear();
    const BusDecodeStatus st = Representable(message);
    if (st != BusDecodeStatus::Ok) {
        return st;
    }
    // The bound ParseCompletion applies to IN data.
    if (completion->data.size() > CompletionBound(options)) {
        return BusDecodeStatus::TooLong;
    }
    ByteWriter w;
    w.U8(UrbFirst(completion->devNO));
    w.U8(completion->flags);
    w.LE16(static_cast<std::uint16_t>(completion->status));
    w.LE32(Size32(completion->data.size()));
    head = w.Take();
    tail = completion->data;
    return BusDecodeStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Handshake messages

std::array<std::uint8_t, kTcpBusHelloSize> EncodeTcpBusHello(TcpBusHello hello) {
    // The magic byte, then the version.
    return {kTcpBusHelloMagic, hello.version};
}

std::optional<TcpBusHello> DecodeTcpBusHello(std::span<const std::uint8_t, kTcpBusHelloSize> bytes) {
    // Only the magic byte is checked; any version is returned for the caller to judge.
    if (bytes[0] != kTcpBusHelloMagic) {
        return std::nullopt;
    }
    return TcpBusHello{bytes[1]};
}

std::vector<std::uint8_t> EncodeBusHostName(std::string_view name) {
    // An empty vector means refusal; a valid empty name encodes to 5 bytes, so the two never
    // collide. An embedded NUL is refused because the decoder stops at the first one.
    if (name.size() > kMaxBusHostNameChars || name.find('\0') != std::string_view::npos) {
        return {};
    }
    ByteWriter w;
    // The length counts the terminating NUL: "pc1" gives length 4 and 8 bytes in all.
    w.LE32(static_cast<std::uint32_t>(name.size() + 1));
    w.Chars(name);
    w.U8(0);
    return w.Take();
}

std::optional<std::uint32_t> DecodeBusHostNameLength(std::span<const std::uint8_t, 4> bytes) {
    const std::uint32_t n = GetLE32(bytes, 0);
    // Checked before the caller reads n bytes, so the read that follows is bounded.
    if (n > kMaxBusHostNameLength) {
        return std::nullopt;
    }
    return n;
}

std::string DecodeBusHostName(ConstBytes bytes) {
    // Stops at the first NUL, or takes every byte when there is none.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

std::array<std::uint8_t, 4> EncodeBusWord(std::uint32_t word) {
    std::array<std::uint8_t, 4> out{};
    // Little-endian, the byte order used for every word in this protocol.
    PutLE32(out, 0, word);
    return out;
}

std::uint32_t DecodeBusWord(std::span<const std::uint8_t, 4> bytes) {
    return GetLE32(bytes, 0);
}

}  // namespace protocol
