// The bus driver's records: the answers the Windows utility reads back from the bus driver (server list,
// device list, events, discovery hand-overs, small buffers). It stops the run when a decoded list holds more
// than its bound, when a record does not survive its own encoding, or when a hand-over's datagram lies
// outside the bytes it came in.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "protocol/lanvio_records.h"

using namespace protocol;

// Runs every decoder on the same whole input, each on its own, and for each record that decodes
// re-encodes it and decodes the result again. Lists are encoded into a buffer of their fixed size,
// so the second decoding is only checked to be no longer than the first and to agree on each
// entry's key field up to its length. The lock and request buffers are decoded from the input's
// first bytes, and only when the input holds at least one whole buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstBytes in(data, size);

    const BusListDecode buses = DecodeBusListReply(in);
    // The bound is checked whether or not the reply was valid, so even a partial decoding must
    // stay within it.
    FUZZ_CHECK(buses.entries.size() <= static_cast<std::size_t>(kMaxBusListEntries), "too many servers");
    if (buses.valid) {
        std::vector<std::uint8_t> out(kBusListBufferSize);
        EncodeBusListReply(buses.entries, out);
        const BusListDecode again = DecodeBusListReply(out);
        FUZZ_CHECK(again.entries.size() <= buses.entries.size(), "a server list grew in its encoding");
        // Indexing `buses.entries` by `i` relies on the check above that `again` is no longer.
        for (std::size_t i = 0; i < again.entries.size(); ++i) {
            FUZZ_CHECK(again.entries[i].ipv4 == buses.entries[i].ipv4, "a server's address changed");
        }
    }

    const DeviceListDecode devices = DecodeDeviceListReply(in);
    // Only a list that was both filled and complete is put through the round trip.
    if (devices.filled && devices.complete) {
        std::vector<std::uint8_t> out(kDeviceListBufferSize);
        EncodeDeviceListReply(devices.entries, out);
        const DeviceListDecode again = DecodeDeviceListReply(out);
        FUZZ_CHECK(again.entries.size() <= devices.entries.size(), "a device list grew in its encoding");
        for (std::size_t i = 0; i < again.entries.size(); ++i) {
            FUZZ_CHECK(again.entries[i].devNo == devices.entries[i].devNo, "a device's number changed");
        }
    }

    if (const auto event = DecodeDriverEvent(in)) {
        // The two optionals are compared, so a re-decoding that fails counts as a mismatch.
        FUZZ_CHECK(DecodeDriverEvent(EncodeDriverEvent(*event)) == event,
                   "an event does not survive its encoding");
    }

    if (const auto packet = DecodeUdpPacket(in)) {
        // The datagram is checked against the input's bounds, so it must be a view into `in`.
        FUZZ_CHECK(packet->datagram.data() >= in.data() &&
                       packet->datagram.data() + packet->datagram.size() <= in.data() + in.size(),
                   "a hand-over's datagram lies outside its bytes");
        std::vector<std::uint8_t> out(kUdpPacketBufferSize);
        const std::size_t used = EncodeUdpPacket(packet->sender, packet->datagram, out);
        // A zero result is skipped; otherwise only the `used` bytes are decoded again.
        if (used != 0) {
            const auto again = DecodeUdpPacket(std::span<const std::uint8_t>(out).first(used));
            FUZZ_CHECK(again && again->sender == packet->sender &&
                           std::equal(again->datagram.begin(), again->datagram.end(),
                                      packet->datagram.begin(), packet->datagram.end()),
                       "a hand-over does not survive its encoding");
        }
    }

    if (size >= kLockBufferSize) {
        // Only the first `kLockBufferSize` bytes are read, and only three fields are compared
        // after the round trip.
        const LockBuffer lock =
            DecodeLockBuffer(std::span<const std::uint8_t, kLockBufferSize>(data, kLockBufferSize));
        const LockBuffer again = DecodeLockBuffer(EncodeLockBuffer(lock));
        FUZZ_CHECK(
            again.devNo == lock.devNo && again.seconds == lock.seconds && again.lockType == lock.lockType,
            "a lock buffer does not survive its encoding");
    }
    if (size >= kRequestBufferSize) {
        const RequestBuffer request =
            DecodeRequestBuffer(std::span<const std::uint8_t, kRequestBufferSize>(data, kRequestBufferSize));
        const RequestBuffer again = DecodeRequestBuffer(EncodeRequestBuffer(request));
        FUZZ_CHECK(again.devNo == request.devNo && again.command == request.command &&
                       again.otherIpv4 == request.otherIpv4,
                   "a request buffer does not survive its encoding");
    }
    // libFuzzer expects 0 for an input that ran through.
    return 0;
}
