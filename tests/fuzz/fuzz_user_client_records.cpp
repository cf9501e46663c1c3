// The user-client records: the messages on the user client's socket and the records the Mac utility reads
// from the driver through it. It stops the run when a message or record does not survive its own encoding, or
// a decoded message exceeds the bounds its encoder refuses.

#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "protocol/lanvio_user_client.h"
#include "protocol/user_client_transport.h"

using namespace protocol;

// Runs each record decoder on the same input bytes. Each one is independent of the others, and
// whatever a decoder takes is encoded and read back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstBytes in(data, size);

    // A decoded request must already keep the bounds the encoder enforces. An empty encoding
    // counts as a refusal.
    if (const auto request = DecodeUserClientRequest(in)) {
        FUZZ_CHECK(request->className.size() <= kMaxClassNameLength, "a class name beyond its bound");
        FUZZ_CHECK(request->scalarInput.size() <= kMaxCallScalars, "scalars beyond their bound");
        FUZZ_CHECK(request->structureInput.size() <= kMaxCallStructure, "a structure beyond its bound");
        const auto bytes = EncodeUserClientRequest(*request);
        FUZZ_CHECK(!bytes.empty() && bytes.size() <= kMaxUserClientMessage,
                   "a decoded request does not encode");
        // The request is compared as an optional, so a refused re-decode fails here too.
        FUZZ_CHECK(DecodeUserClientRequest(bytes) == request, "a request does not survive its encoding");
    }
    // A decoded reply must encode to a message that is not empty and fits `kMaxUserClientMessage`,
    // then decode back to the same reply.
    if (const auto reply = DecodeUserClientReply(in)) {
        const auto bytes = EncodeUserClientReply(*reply);
        FUZZ_CHECK(!bytes.empty() && bytes.size() <= kMaxUserClientMessage,
                   "a decoded reply does not encode");
        FUZZ_CHECK(DecodeUserClientReply(bytes) == reply, "a reply does not survive its encoding");
    }

    // The version is written into a fixed array of exactly `kLanvioVersionSize` bytes. The
    // encoder's return value is the number of bytes written, and it must fill the array.
    if (const auto version = DecodeLanvioVersion(in)) {
        std::array<std::uint8_t, kLanvioVersionSize> out{};
        FUZZ_CHECK(EncodeLanvioVersion(*version, out) == kLanvioVersionSize, "a version does not encode");
        FUZZ_CHECK(DecodeLanvioVersion(out) == version, "a version does not survive its encoding");
    }

    const std::vector<IoBusRecord> buses = DecodeBusListInformation(in);
    // Each bus record takes `kBusRecordSize` input bytes, so the decoder can yield no more records
    // than whole records fit in the input.
    FUZZ_CHECK(buses.size() <= size / kBusRecordSize, "more server records than the bytes hold");
    {
        // The buffer holds 4 bytes ahead of the records plus one record size for each record,
        // which is exactly enough for all of them. The encoder therefore must write every record,
        // and the buffer must decode back to the same list.
        std::vector<std::uint8_t> out(4 + buses.size() * kBusRecordSize);
        const BusListEncode written = EncodeBusListInformation(buses, out);
        FUZZ_CHECK(written.count == buses.size(), "server records left out of a buffer sized for them");
        FUZZ_CHECK(DecodeBusListInformation(out) == buses, "server records do not survive their encoding");
    }

    const std::vector<IoDeviceRecord> devices = DecodeDeviceListInformation(in);
    {
        // Device records vary in size, so the buffer is summed from 4 leading bytes plus each
        // record's own `size()`.
        std::size_t total = 4;
        for (const IoDeviceRecord& d : devices) {
            total += d.size();
        }
        // The check is skipped for an empty list, whose total of 4 can exceed a shorter input.
        FUZZ_CHECK(devices.empty() || total <= size, "device records larger than the bytes they came in");
        std::vector<std::uint8_t> out(total);
        const DeviceListEncode written = EncodeDeviceListInformation(devices, out);
        FUZZ_CHECK(written.count == devices.size(), "device records left out of a buffer sized for them");
        FUZZ_CHECK(DecodeDeviceListInformation(out) == devices,
                   "device records do not survive their encoding");
    }

    if (const auto event = DecodeEventInformation(in)) {
        // The buffer holds the operation plus the payload. The encoder must report writing all of
        // it.
        std::vector<std::uint8_t> out(kEventOpSize + event->payload.size());
        FUZZ_CHECK(EncodeEventInformation(event->op, event->payload, out) == out.size(),
                   "an event does not encode");
        FUZZ_CHECK(DecodeEventInformation(out) == event, "an event does not survive its encoding");
        (void)DecodeServerIpv4(event->payload);
    }
    // The name must fit the record's fixed name field of `kRequestToUseNameSize` bytes.
    if (const auto info = DecodeRequestToUseInformation(in)) {
        FUZZ_CHECK(DecodeRequestToUseInformation(EncodeRequestToUseInformation(*info)) == info,
                   "a request to use does not survive its encoding");
        FUZZ_CHECK(info->nameText().size() <= kRequestToUseNameSize, "a name beyond its bytes");
    }
    // Audio records are checked only against their bound, with no round trip.
    if (const auto audio = DecodeAudioDataInformation(in)) {
        FUZZ_CHECK(audio->pcm.size() <= kAudioDataMaxPcm, "more sound than a record carries");
    }
    return 0;
}
