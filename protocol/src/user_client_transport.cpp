/*
 * Frames user client requests and replies as datagrams: an operation byte and a 32-bit call id,
 * then fields chosen by the operation. Numbers are little-endian, and each text or byte run is
 * preceded by its length. Encoders check every count and length against its limit, and return an
 * empty vector when one is exceeded or the operation does not belong to that direction. Decoders
 * read through ByteReader, refuse any length over its limit before reading the bytes, and refuse a
 * datagram with bytes left over. Replies add a 32-bit result after the id.
 */
#include "protocol/user_client_transport.h"

#include "protocol/byte_io.h"

namespace protocol {

namespace {

// The class name has a 16-bit length, refused above kMaxClassNameLength.
bool ReadName(ByteReader& r, std::string& name) {
    std::uint16_t n = 0;
    ConstBytes bytes;
    if (!r.LE16(n) || n > kMaxClassNameLength || !r.Raw(n, bytes)) {
        return false;
    }
    name.assign(bytes.begin(), bytes.end());
    return true;
}

// The limit is checked before resize, so a large count cannot grow the vector. A short read leaves
// the vector part-filled, and the callers then discard the whole message.
bool ReadScalars(ByteReader& r, std::vector<std::uint64_t>& scalars) {
    std::uint32_t k = 0;
    if (!r.LE32(k) || k > kMaxCallScalars) {
        return false;
    }
    scalars.resize(k);
    for (std::uint64_t& v : scalars) {
        if (!r.LE64(v)) {
            return false;
        }
    }
    return true;
}

bool ReadStructure(ByteReader& r, std::vector<std::uint8_t>& structure) {
    std::uint32_t n = 0;
    ConstBytes bytes;
    if (!r.LE32(n) || n > kMaxCallStructure || !r.Raw(n, bytes)) {
        return false;
    }
    structure.assign(bytes.begin(), bytes.end());
    return true;
}

// The head every message starts with: its operation and its call id. The operation is taken as it stands;
// the caller's switch refuses one it does not know.
bool ReadHead(ByteReader& r, UserClientOp& op, std::uint32_t& id) {
    std::uint8_t code = 0;
    if (!r.U8(code) || !r.LE32(id)) {
        return false;
    }
    op = static_cast<UserClientOp>(code);
    return true;
}

bool ReadText(ByteReader& r, std::size_t bound, std::string& text) {
    std::uint16_t n = 0;
    ConstBytes bytes;
    if (!r.LE16(n) || n > bound || !r.Raw(n, bytes)) {
        return false;
    }
    text.assign(bytes.begin(), bytes.end());
    return true;
}

bool ReadMedia(ByteReader& r, std::vector<MediaRecord>& media) {
    std::uint16_t k = 0;
    if (!r.LE16(k) || k > kMaxMediaRecords) {
        return false;
    }
    media.resize(k);
    for (MediaRecord& m : media) {
        std::uint8_t flags = 0;
        // Only the four low flag bits have meaning; any higher bit makes the record, and so the
        // reply, invalid.
        if (!r.U8(flags) || (flags & ~0x0Fu) != 0 || !r.LE16(m.vendorId) || !r.LE16(m.productId) ||
            !ReadText(r, kMaxBsdNameLength, m.bsdName) || !ReadText(r, kMaxMediaSerialLength, m.serial)) {
            return false;
        }
        m.open = (flags & 1) != 0;
        m.onUsbDevice = (flags & 2) != 0;
        m.hasIds = (flags & 4) != 0;
        m.inUse = (flags & 8) != 0;
    }
    return true;
}

bool ReadAudio(ByteReader& r, std::vector<AudioOutputRecord>& audio) {
    std::uint16_t k = 0;
    if (!r.LE16(k) || k > kMaxAudioOutputs) {
        return false;
    }
    audio.resize(k);
    for (AudioOutputRecord& a : audio) {
        if (!r.LE32(a.device) || !ReadText(r, kMaxAudioNameLength, a.name)) {
            return false;
        }
    }
    return true;
}

// The counterparts of ReadScalars and ReadStructure; the callers have checked the sizes against the limits.
void WriteScalars(ByteWriter& w, const std::vector<std::uint64_t>& scalars) {
    w.LE32(static_cast<std::uint32_t>(scalars.size()));
    for (std::uint64_t v : scalars) {
        w.LE64(v);
    }
}

void WriteStructure(ByteWriter& w, const std::vector<std::uint8_t>& structure) {
    w.LE32(static_cast<std::uint32_t>(structure.size()));
    w.Raw(structure);
}

}  // namespace

// An empty result marks a request that cannot be sent, since every framed request has at least the
// five head bytes.
std::vector<std::uint8_t> EncodeUserClientRequest(const UserClientRequest& q) {
    if (q.className.size() > kMaxClassNameLength || q.scalarInput.size() > kMaxCallScalars ||
        q.structureInput.size() > kMaxCallStructure || q.scalarOutputCount > kMaxCallScalars ||
        q.structureOutputSize > kMaxCallStructure) {
        return {};
    }
    ByteWriter w;
    w.U8(static_cast<std::uint8_t>(q.op));
    w.LE32(q.id);
    switch (q.op) {
        case UserClientOp::Open:
            w.LE32(q.type);
            // Open carries its type word and then the same class name as Match.
            [[fallthrough]];
        case UserClientOp::Match:
            w.LE16(static_cast<std::uint16_t>(q.className.size()));
            w.Chars(q.className);
            break;
        case UserClientOp::Call:
            w.LE32(q.selector);
            WriteScalars(w, q.scalarInput);
            WriteStructure(w, q.structureInput);
            // Only the expected output count and size are sent, not the output buffers.
            w.LE32(q.scalarOutputCount);
            w.LE32(q.structureOutputSize);
            break;
        case UserClientOp::Close:
            break;
        case UserClientOp::Media:
            if (q.unmount.size() > kMaxBsdNameLength) {
                return {};
            }
            w.LE16(static_cast<std::uint16_t>(q.unmount.size()));
            w.Chars(q.unmount);
            break;
        case UserClientOp::Print:
            // Layout: vendor, product, a 16-bit serial length and the serial, then a 32-bit data
            // length and the data.
            if (q.serial.size() > kMaxMediaSerialLength || q.printData.size() > kMaxPrintChunk) {
                return {};
            }
            w.LE16(q.vendorId);
            w.LE16(q.productId);
            w.LE16(static_cast<std::uint16_t>(q.serial.size()));
            w.Chars(q.serial);
            w.LE32(static_cast<std::uint32_t>(q.printData.size()));
            w.Raw(q.printData);
            break;
        case UserClientOp::Use:
            if (q.disk.size() > kMaxBsdNameLength) {
                return {};
            }
            w.LE16(static_cast<std::uint16_t>(q.disk.size()));
            w.Chars(q.disk);
            break;
        case UserClientOp::Audio:
            break;
        default:
            return {};
    }
    return w.Take();
}

// Gives nothing if a field is missing or over its limit, if spare bytes follow, or if the
// operation is a reply or unknown.
std::optional<UserClientRequest> DecodeUserClientRequest(ConstBytes datagram) {
    ByteReader r(datagram);
    UserClientRequest q;
    if (!ReadHead(r, q.op, q.id)) {
        return std::nullopt;
    }
    bool ok = false;
    switch (q.op) {
        case UserClientOp::Open:
            ok = r.LE32(q.type) && ReadName(r, q.className);
            break;
        case UserClientOp::Match:
            ok = ReadName(r, q.className);
            break;
        case UserClientOp::Call:
            // The output count and size are checked against the same limits the encoder applies.
            ok = r.LE32(q.selector) && ReadScalars(r, q.scalarInput) && ReadStructure(r, q.structureInput) &&
                 r.LE32(q.scalarOutputCount) && q.scalarOutputCount <= kMaxCallScalars &&
                 r.LE32(q.structureOutputSize) && q.structureOutputSize <= kMaxCallStructure;
            break;
        case UserClientOp::Close:
            ok = true;
            break;
        case UserClientOp::Media:
            ok = ReadText(r, kMaxBsdNameLength, q.unmount);
            break;
        case UserClientOp::Print: {
            std::uint32_t n = 0;
            ConstBytes bytes;
            ok = r.LE16(q.vendorId) && r.LE16(q.productId) && ReadText(r, kMaxMediaSerialLength, q.serial) &&
                 r.LE32(n) && n <= kMaxPrintChunk && r.Raw(n, bytes);
            if (ok) {
                q.printData.assign(bytes.begin(), bytes.end());
            }
            break;
        }
        case UserClientOp::Use:
            // A Use request must name a disk.
            ok = ReadText(r, kMaxBsdNameLength, q.disk) && !q.disk.empty();
            break;
        case UserClientOp::Audio:
            ok = true;
            break;
        default:
            break;
    }
    // AtEnd turns any trailing bytes into a failure.
    if (!ok || !r.AtEnd()) {
        return std::nullopt;
    }
    return q;
}

// Per-record text limits are checked inside the loops below, so one bad record discards the whole
// reply.
std::vector<std::uint8_t> EncodeUserClientReply(const UserClientReply& p) {
    if (p.scalarOutput.size() > kMaxCallScalars || p.structureOutput.size() > kMaxCallStructure ||
        p.media.size() > kMaxMediaRecords || p.audio.size() > kMaxAudioOutputs) {
        return {};
    }
    ByteWriter w;
    w.U8(static_cast<std::uint8_t>(p.op));
    w.LE32(p.id);
    // The result travels as its 32-bit pattern, so -1 goes out as 0xFFFFFFFF.
    w.LE32(static_cast<std::uint32_t>(p.result));
    switch (p.op) {
        case UserClientOp::CallReply:
            WriteScalars(w, p.scalarOutput);
            WriteStructure(w, p.structureOutput);
            break;
        case UserClientOp::MediaReply:
            w.LE16(static_cast<std::uint16_t>(p.media.size()));
            for (const MediaRecord& m : p.media) {
                if (m.bsdName.size() > kMaxBsdNameLength || m.serial.size() > kMaxMediaSerialLength) {
                    return {};
                }
                // Flags: bit 0 open, bit 1 on a USB device, bit 2 has IDs, bit 3 in use, matching
                // ReadMedia.
                w.U8(static_cast<std::uint8_t>((m.open ? 1 : 0) | (m.onUsbDevice ? 2 : 0) |
                                               (m.hasIds ? 4 : 0) | (m.inUse ? 8 : 0)));
                w.LE16(m.vendorId);
                w.LE16(m.productId);
                w.LE16(static_cast<std::uint16_t>(m.bsdName.size()));
                w.Chars(m.bsdName);
                w.LE16(static_cast<std::uint16_t>(m.serial.size()));
                w.Chars(m.serial);
            }
            break;
        case UserClientOp::PrintReply:
            w.LE32(p.taken);
            break;
        case UserClientOp::AudioReply:
            w.LE16(static_cast<std::uint16_t>(p.audio.size()));
            for (const AudioOutputRecord& a : p.audio) {
                if (a.name.size() > kMaxAudioNameLength) {
                    return {};
                }
                w.LE32(a.device);
                w.LE16(static_cast<std::uint16_t>(a.name.size()));
                w.Chars(a.name);
            }
            break;
        // These replies carry only the head and the result.
        case UserClientOp::Refused:
        case UserClientOp::MatchReply:
        case UserClientOp::OpenReply:
        case UserClientOp::CloseReply:
        case UserClientOp::UseReply:
            break;
        default:
            return {};
    }
    return w.Take();
}

// Accepts only reply operations; request operations fall to default and fail.
std::optional<UserClientReply> DecodeUserClientReply(ConstBytes datagram) {
    ByteReader r(datagram);
    UserClientReply p;
    std::uint32_t result = 0;
    if (!ReadHead(r, p.op, p.id) || !r.LE32(result)) {
        return std::nullopt;
    }
    // Reinterprets the 32-bit pattern as signed, undoing the cast in EncodeUserClientReply, so
    // 0xFFFFFFFF reads back as -1.
    p.result = static_cast<std::int32_t>(result);
    bool ok = false;
    switch (p.op) {
        case UserClientOp::CallReply:
            ok = ReadScalars(r, p.scalarOutput) && ReadStructure(r, p.structureOutput);
            break;
        case UserClientOp::MediaReply:
            ok = ReadMedia(r, p.media);
            break;
        case UserClientOp::PrintReply:
            ok = r.LE32(p.taken);
            break;
        case UserClientOp::AudioReply:
            ok = ReadAudio(r, p.audio);
            break;
        case UserClientOp::Refused:
        case UserClientOp::MatchReply:
        case UserClientOp::OpenReply:
        case UserClientOp::CloseReply:
        case UserClientOp::UseReply:
            ok = true;
            break;
        default:
            break;
    }
    if (!ok || !r.AtEnd()) {
        return std::nullopt;
    }
    return p;
}

}  // namespace protocol
