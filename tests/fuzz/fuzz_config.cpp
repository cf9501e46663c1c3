// Configuration replies and blocks. The input is a request header (52 bytes) followed by a reply; every block
// decoder also reads the reply's data. It stops the run when the accepted block is not the reply's data cut
// to the block or zero-filled past it, or when a header or block does not survive its own encoding.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"

using namespace protocol;

namespace {

// Runs any decoder and encoder pair over one block. When the decoder takes the block, its result
// is encoded and decoded again, and the second result must equal the first. Both results are
// optionals, so a re-decode that refuses the encoding also fails the check, because an empty
// optional never equals a filled one. A block the decoder refuses is not checked further.
template <class Decode, class Encode>
void RoundTrip(ConstBytes block, Decode decode, Encode encode) {
    if (const auto decoded = decode(block)) {
        const auto bytes = encode(*decoded);
        // The encoding is compared only through a second decode, not byte for byte, so bytes the
        // decoder ignores may differ without stopping the run.
        FUZZ_CHECK(decode(bytes) == decoded, "a block does not survive its encoding");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstBytes input(data, size);
    // Splits the input into a header and a reply. With a 52-byte header and 60 input bytes,
    // `requestBytes` is 52 bytes and `reply` is 8. With 30 input bytes, `requestBytes` holds all
    // 30 and `reply` is empty.
    const std::size_t split = std::min(size, kConfigRequestSize);
    const ConstBytes requestBytes = input.first(split);
    const ConstBytes reply = input.subspan(split);

    (void)CheckConfigRequest(requestBytes);
    (void)CheckConfigRequest(input);
    // Decodes the whole input, header plus anything after it, so the header decoder must ignore
    // trailing data. The bytes past the header must come back as the request's data.
    if (const auto request = DecodeConfigRequest(input)) {
        FUZZ_CHECK(DecodeConfigRequest(EncodeConfigRequest(*request)) == request,
                   "a request header does not survive its encoding");
        const ConstBytes requestData = ConfigRequestData(input);
        FUZZ_CHECK(requestData.size() == size - kConfigRequestSize,
                   "a request's data is not what follows its header");
    }

    // The reply gets the same two checks as the request: its header round-trips, and its data is
    // exactly what follows `kConfigReplySize`.
    if (const auto header = DecodeConfigReply(reply)) {
        FUZZ_CHECK(DecodeConfigReply(EncodeConfigReply(*header)) == header,
                   "a reply header does not survive its encoding");
        FUZZ_CHECK(ConfigReplyData(reply).size() == reply.size() - kConfigReplySize,
                   "a reply's data is not what follows its header");
    }

    // Only a request decoded from its header bytes alone is used to judge the reply. Each of the
    // three block capacities is tried in turn.
    if (const auto request = DecodeConfigRequest(requestBytes)) {
        for (const std::size_t capacity : {kTcpIpSettingsSize, kGeneralSettingsSize, kPortPrinterListSize}) {
            // The block is prefilled with 0xA5 and the header status set to 12345. A refused reply
            // must leave both as they are. An accepted one must overwrite the 0xA5 bytes past the
            // data with zeros.
            std::vector<std::uint8_t> block(capacity, 0xA5);
            ConfigReply header{};
            header.status = 12345;
            const ConfigReplyCheck check = AcceptConfigReply(*request, reply, header, block);
            // `AcceptConfigReply` writes results and `CheckConfigReply` only judges, yet both must
            // give the same verdict for the same request and reply.
            FUZZ_CHECK(check == CheckConfigReply(*request, reply), "the two checks disagree");
            (void)ConfigReplyCheckName(check);
            if (check != ConfigReplyCheck::Accepted) {
                FUZZ_CHECK(header.status == 12345, "a refused reply changed the header");
                FUZZ_CHECK(std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xA5; }),
                           "a refused reply changed the block");
                continue;
            }
            // `carried` is the reply data cut to the block. With capacity 100 and 30 data bytes,
            // 30 bytes are compared and bytes 30 to 99 must be zero. With 150 data bytes, the
            // first 100 are compared and no tail is left.
            const ConstBytes carried =
                ConfigReplyData(reply).first(std::min(capacity, reply.size() - kConfigReplySize));
            FUZZ_CHECK(std::equal(carried.begin(), carried.end(), block.begin()), "accepted data not copied");
            FUZZ_CHECK(std::all_of(block.begin() + static_cast<std::ptrdiff_t>(carried.size()), block.end(),
                                   [](std::uint8_t b) { return b == 0; }),
                       "an accepted block is not zero past the data");
        }
    }

    // Every block decoder sees three views: the whole input, the reply with its header, and the
    // reply's data alone.
    for (const ConstBytes block : {input, reply, ConfigReplyData(reply)}) {
        RoundTrip(block, DecodeGeneralSettings, EncodeGeneralSettings);
        RoundTrip(block, DecodeTcpIpSettings, EncodeTcpIpSettings);
        RoundTrip(block, DecodeProtocolSettings, EncodeProtocolSettings);
        RoundTrip(block, DecodeWirelessSettings, EncodeWirelessSettings);
        RoundTrip(block, DecodePortPrinterList, EncodePortPrinterList);
    }
    return 0;
}
