// The bus stream: libFuzzer over the bus connection's decoder. The first input byte picks the direction and
// the options and seeds how the rest is cut; the rest is a byte stream. It stops the run when:
// - the stream, fed in pieces, hands out other items than decoding the whole buffer message by message;
// - the stream holds more than one checked message;
// - a message the decoder took re-encodes to other bytes (unless the decoder cut one of its texts).
// Memory faults are the sanitizers' to find.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/bus.h"
#include "protocol/bus_stream.h"

using namespace protocol;

namespace {

struct Item {
    BusDecodeStatus status;
    std::uint64_t size;
    bool operator==(const Item&) const = default;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_bus_stream: %s\n", what);
    std::abort();
}

bool AnyTextCut(const HostBusMessage&) {
    return false;
}

bool AnyTextCut(const ServerBusMessage& m) {
    if (const auto* a = std::get_if<BusDeviceAttached>(&m)) {
        return a->claimer.truncated() || a->manufacturer.truncated() || a->product.truncated() ||
               a->serialNumber.truncated();
    }
    if (const auto* c = std::get_if<BusDeviceClaimed>(&m)) {
        return c->claimer.truncated();
    }
    if (const auto* r = std::get_if<BusRequestToUseNotice>(&m)) {
        return r->requesterName.truncated();
    }
    if (const auto* d = std::get_if<BusCurrentDeviceMaster>(&m)) {
        return d->masterId.truncated();
    }
    return false;
}

BusDecodeResult Decode(ConstBytes b, HostBusMessage& m, const BusWireOptions& o) {
    return DecodeHostMessage(b, m, o);
}
BusDecodeResult Decode(ConstBytes b, ServerBusMessage& m, const BusWireOptions& o) {
    return DecodeServerMessage(b, m, o);
}
BusDecodeStatus Encode(const HostBusMessage& m, std::vector<std::uint8_t>& out, const BusWireOptions& o) {
    return EncodeHostMessage(m, out, o);
}
BusDecodeStatus Encode(const ServerBusMessage& m, std::vector<std::uint8_t>& out, const BusWireOptions& o) {
    return EncodeServerMessage(m, out, o);
}

template <class Message>
void Check(ConstBytes input, const BusWireOptions& options, std::uint32_t seed) {
    std::vector<Item> whole;
    for (std::size_t at = 0; at < input.size();) {
        Message m;
        const ConstBytes rest = input.subspan(at);
        const BusDecodeResult r = Decode(rest, m, options);
        if (r.status == BusDecodeStatus::NeedMore) {
            break;
        }
        if (r.size == 0 || r.size > rest.size()) {
            Fail("decoded size outside the input");
        }
        if (r.status == BusDecodeStatus::Ok) {
            std::vector<std::uint8_t> again;
            if (Encode(m, again, options) != BusDecodeStatus::Ok) {
                Fail("a decoded message does not encode");
            }
            const ConstBytes original = rest.first(r.size);
            if (!AnyTextCut(m) && !std::equal(again.begin(), again.end(), original.begin(), original.end())) {
                Fail("a decoded message encodes to other bytes");
            }
        }
        whole.push_back({r.status, r.size});
        at += r.size;
        if (r.status == BusDecodeStatus::Unframeable) {
            break;
        }
    }

    BusStream<Message> stream(options);
    std::vector<Item> streamed;
    const auto handler = [&](const BusStreamItem<Message>& item) {
        streamed.push_back({item.status, item.wireSize});
    };
    std::uint32_t state = seed | 1;
    for (std::size_t at = 0; at < input.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t n = std::min<std::size_t>(1 + state % 64, input.size() - at);
        stream.Feed(input.subspan(at, n), handler);
        if (stream.Held() > kMaxKeptBusMessage) {
            Fail("the stream holds more than one message");
        }
        at += n;
    }
    if (streamed != whole) {
        Fail("the stream and the whole-buffer decoder disagree");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const ConstBytes input(data + 1, size - 1);
    BusWireOptions options;
    options.version5 = (control & 0x02) != 0;
    options.pieceSize = (control & 0x04) != 0 ? kBusSmallPieceSize : kBusPieceSize;
    if ((control & 0x01) != 0) {
        Check<ServerBusMessage>(input, options, control);
    } else {
        Check<HostBusMessage>(input, options, control);
    }
    return 0;
}
