// Discovery datagrams: what the search of either host makes of a datagram on the discovery port. It stops the
// run when a server record does not decode and encode back to its own bytes, when a probe or a time block
// does not survive its own encoding, or when a forward is not the documented mix of the datagram and zeros.

#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "protocol/discovery.h"

using namespace protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstBytes datagram(data, size);

    const DatagramKind kind = ClassifyDatagram(datagram);
    if (kind == DatagramKind::Reply) {
        FUZZ_CHECK(size == kReplySize, "a reply is taken only at its exact length");
    }
    if (IsServerRecord(kind, size)) {
        FUZZ_CHECK(size >= kReplySize, "a server record shorter than its layout");
        const std::span<const std::uint8_t, kReplySize> record(data, kReplySize);
        const DiscoveryReply reply = DecodeReply(record);
        const auto again = EncodeReply(reply);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), record.begin()), "a record encodes to other bytes");
        const auto forward = MakeForwardedAnnouncement(record);
        FUZZ_CHECK(std::equal(record.begin() + 13, record.begin() + 125, forward.begin() + 13),
                   "a forward changed the record's middle bytes");
        FUZZ_CHECK(std::all_of(forward.begin() + 125, forward.end(), [](std::uint8_t b) { return b == 0; }),
                   "a forward's tail is not zero");
    } else if (kind == DatagramKind::Announcement) {
        const auto forward = MakeShortAnnouncementForward(datagram);
        const std::size_t kept = std::min<std::size_t>(size, 125);
        FUZZ_CHECK(std::equal(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(kept),
                              forward.begin()),
                   "a short forward changed the announcement's bytes");
        FUZZ_CHECK(std::all_of(forward.begin() + static_cast<std::ptrdiff_t>(kept), forward.end(),
                               [](std::uint8_t b) { return b == 0; }),
                   "a short forward's tail is not zero");
    }

    if (const auto probe = DecodeProbe(datagram)) {
        FUZZ_CHECK(size == kProbeSize, "a probe is taken only at its exact length");
        FUZZ_CHECK(DecodeProbe(EncodeProbe(*probe)) == probe, "a probe does not survive its encoding");
    }
    if (size >= kTimeBlockSize) {
        const ProbeTimeBlock block =
            DecodeTimeBlock(std::span<const std::uint8_t, kTimeBlockSize>(data, kTimeBlockSize));
        FUZZ_CHECK(DecodeTimeBlock(EncodeTimeBlock(block)) == block,
                   "a time block does not survive its encoding");
    }

    const MacDatagramKind macKind = ClassifyMacDatagram(datagram);
    if (macKind == MacDatagramKind::BootUp) {
        const std::string text = BootUpText(datagram);
        FUZZ_CHECK(text.find('\0') == std::string::npos, "a boot-up text holds its terminator");
        FUZZ_CHECK(text.empty() || text.size() + 19 <= size, "a boot-up text runs past the notice");
    }
    return 0;
}
