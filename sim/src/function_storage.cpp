// The mass-storage device: a disk of 512-byte blocks behind the bulk-only transport. Each command comes as a
// 31-byte command block on bulk OUT, its data (if any) follows on bulk IN or OUT, and a 13-byte status block
// ends it on bulk IN. It answers the SCSI commands a disk driver sends; any other command fails with
// ILLEGAL REQUEST in its sense data. The disk keeps only the blocks that were written: the rest read as
// zeros.

#include <algorithm>
#include <cstdio>
#include <map>

#include "protocol/bytes.h"
#include "usb_functions.h"

namespace sim {

namespace {

constexpr std::size_t kCommandBlockSize = 31;
constexpr std::size_t kStatusBlockSize = 13;
constexpr std::uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr std::uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr std::uint8_t kGood = 0;
constexpr std::uint8_t kFailed = 1;
constexpr std::uint8_t kPhaseError = 2;

// Class requests.
constexpr std::uint8_t kClassInterfaceIn = 0xA1;
constexpr std::uint8_t kClassInterfaceOut = 0x21;
constexpr std::uint8_t kGetMaxLun = 0xFE;
constexpr std::uint8_t kMassStorageReset = 0xFF;

// Operation codes.
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllowMediumRemoval = 0x1E;
constexpr std::uint8_t kReadFormatCapacities = 0x23;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kVerify10 = 0x2F;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;

// Sense keys and additional sense codes.
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kInvalidOperationCode = 0x20;
constexpr std::uint8_t kLbaOutOfRange = 0x21;
constexpr std::uint8_t kInvalidFieldInCdb = 0x24;
constexpr std::uint8_t kLunNotSupported = 0x25;

constexpr std::uint8_t kCachingPage = 0x08;
constexpr std::uint8_t kAllPages = 0x3F;

std::uint32_t Be32(const std::array<std::uint8_t, 16>& b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

std::uint16_t Be16(const std::array<std::uint8_t, 16>& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void PutBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// A fixed-width INQUIRY text: printable ASCII, padded with spaces.
void PutPadded(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<std::uint8_t>(c) : static_cast<std::uint8_t>('?'));
    }
}

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> data, std::size_t allocation) {
    if (data.size() > allocation) {
        data.resize(allocation);
    }
    return data;
}

struct Sense {
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
};

// What a command asks of the data phase.
struct Outcome {
    std::uint8_t status = kGood;
    std::vector<std::uint8_t> in;  // data for the host
    std::uint64_t outBytes = 0;    // data the command takes from the host
    std::uint64_t writeAt = 0;     // where on the disk that goes, in bytes
};

class StorageFunction final : public UsbFunction {
  public:
    explicit StorageFunction(const DeviceConfig& d)
        : blocks_(d.blocks), vendor_(d.manufacturer), product_(d.product), serial_(d.serial) {
        char rev[8];
        std::snprintf(rev, sizeof rev, "%04x", d.bcdDevice);
        revision_ = rev;
    }

    std::optional<UsbReply> In(std::uint8_t, std::uint8_t type, std::uint32_t length) override {
        if (type != kEndpointBulk) {
            return std::nullopt;
        }
        if (resetNeeded_) {
            return Stalled(false);
        }
        switch (phase_) {
            case Phase::Command:
            case Phase::DataOut:
                return std::nullopt;  // nothing to send: the device NAKs
            case Phase::StallIn:
                phase_ = Phase::Status;
                return Stalled(true);
            case Phase::DataIn: {
                const std::size_t n = std::min<std::size_t>(length, in_.size() - inSent_);
                UsbReply r;
                r.data.assign(in_.begin() + static_cast<std::ptrdiff_t>(inSent_),
                              in_.begin() + static_cast<std::ptrdiff_t>(inSent_ + n));
                inSent_ += n;
                done_ += n;
                // A short transfer ends the data phase; so does the last byte the host asked for. Until then
                // an IN after the data has run out gets an empty answer, which is short.
                if (n < length || done_ == hostLength_) {
                    phase_ = Phase::Status;
                    in_.clear();
                }
                return r;
            }
            case Phase::Status: {
                UsbReply r;
                r.data.assign(kStatusBlockSize, 0);
                protocol::PutLE32(r.data, 0, kStatusSignature);
                protocol::PutLE32(r.data, 4, tag_);
                protocol::PutLE32(r.data, 8, static_cast<std::uint32_t>(hostLength_ - done_));
                r.data[12] = status_;
                phase_ = Phase::Command;
                return r;
            }
        }
        return std::nullopt;
    }

    UsbReply Out(std::uint8_t, std::uint8_t type, protocol::ConstBytes data, std::uint32_t length) override {
        UsbReply r;
        if (type != kEndpointBulk) {
            r.taken = length;
            return r;
        }
        if (resetNeeded_) {
            return Stalled(false);
        }
        if (phase_ == Phase::DataOut) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), outLeft_));
            const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, writeLeft_));
            Write(writeAt_ + done_, data.first(kept));
            done_ += kept;
            writeLeft_ -= kept;
            outLeft_ -= n;
            if (outLeft_ == 0) {
                written_ += done_ / kStorageBlockSize;
                phase_ = Phase::Status;
            }
            r.taken = static_cast<std::uint32_t>(n);
            return r;
        }
        // A host that gives up on a command starts the next one; anything else where a command block
        // belongs is refused.
        const bool block =
            data.size() == kCommandBlockSize && protocol::GetLE32(data, 0) == kCommandSignature;
        if (phase_ != Phase::Command && !block) {
            return Stalled(true);
        }
        return CommandBlock(data);
    }

    std::optional<UsbReply> Control(const UsbSetup& s, protocol::ConstBytes) override {
        UsbReply r;
        if (s.requestType == kClassInterfaceIn && s.request == kGetMaxLun && s.value == 0) {
            r.data = {0};  // one logical unit
            return r;
        }
        if (s.requestType == kClassInterfaceOut && s.request == kMassStorageReset && s.value == 0 &&
            s.length == 0) {
            Reset();
            return r;
        }
        return std::nullopt;
    }

    void Reset() override {
        phase_ = Phase::Command;
        resetNeeded_ = false;
        in_.clear();
        inSent_ = 0;
    }

    void Fill(UsbFunctionState& state) const override {
        state.blocks = blocks_;
        state.blocksRead = read_;
        state.blocksWritten = written_;
        state.removalPrevented = prevented_;
    }

  private:
    enum class Phase { Command, DataIn, StallIn, DataOut, Status };

    static UsbReply Stalled(bool halt) {
        UsbReply r;
        r.status = kUsbStall;
        r.halt = halt;
        return r;
    }

    UsbReply CommandBlock(protocol::ConstBytes data) {
        const std::size_t cdbLength = data.size() == kCommandBlockSize ? data[14] & 0x1F : 0;
        if (data.size() != kCommandBlockSize || protocol::GetLE32(data, 0) != kCommandSignature ||
            cdbLength == 0 || cdbLength > 16) {
            // Not a meaningful command block: both bulk endpoints refuse everything until a reset.
            resetNeeded_ = true;
            return Stalled(false);
        }
        tag_ = protocol::GetLE32(data, 4);
        hostLength_ = protocol::GetLE32(data, 8);
        const bool toHost = (data[12] & 0x80) != 0;
        std::array<std::uint8_t, 16> cdb{};
        std::copy_n(data.begin() + 15, cdbLength, cdb.begin());
        Outcome o = (data[13] & 0x0F) != 0 ? Fail(kIllegalRequest, kLunNotSupported) : Execute(cdb);

        done_ = 0;
        in_.clear();
        inSent_ = 0;
        writeLeft_ = 0;
        const bool wantsIn = !o.in.empty();
        const bool wantsOut = o.outBytes > 0;
        if (hostLength_ == 0) {
            status_ = wantsIn || wantsOut ? kPhaseError : o.status;
            phase_ = Phase::Status;
        } else if (toHost) {
            if (wantsOut || (o.status != kGood && !wantsIn)) {
                // Nothing to send where the host waits for data: the IN endpoint stalls, the status block
                // follows once the host has cleared it.
                status_ = wantsOut ? kPhaseError : o.status;
                phase_ = Phase::StallIn;
            } else {
                status_ = o.in.size() > hostLength_ ? kPhaseError : o.status;
                in_ = Cut(std::move(o.in), hostLength_);
                phase_ = Phase::DataIn;
            }
        } else {
            // Data from the host is taken whole; what the command has no use for is dropped.
            outLeft_ = hostLength_;
            phase_ = Phase::DataOut;
            if (wantsOut && o.outBytes <= hostLength_ && o.status == kGood) {
                writeLeft_ = o.outBytes;
                writeAt_ = o.writeAt;
                status_ = kGood;
            } else {
                status_ = wantsIn || wantsOut ? kPhaseError : o.status;
            }
        }
        UsbReply r;
        r.taken = static_cast<std::uint32_t>(kCommandBlockSize);
        return r;
    }

    Outcome Fail(std::uint8_t key, std::uint8_t asc) {
        sense_ = Sense{key, asc, 0};
        Outcome o;
        o.status = kFailed;
        return o;
    }

    // Whether blocks [lba, lba + count) are on the disk.
    bool InRange(std::uint32_t lba, std::uint32_t count) const {
        return static_cast<std::uint64_t>(lba) + count <= blocks_;
    }

    Outcome Execute(const std::array<std::uint8_t, 16>& cdb) {
        if (cdb[0] != kRequestSense) {
            sense_ = Sense{};
        }
        Outcome o;
        switch (cdb[0]) {
            case kTestUnitReady:
            case kStartStopUnit:
            case kSynchronizeCache10:
                return o;
            case kPreventAllowMediumRemoval:
                prevented_ = (cdb[4] & 0x01) != 0;
                return o;
            case kRequestSense: {
                std::vector<std::uint8_t> d(18, 0);
                d[0] = 0x70;  // current error, fixed format
                d[2] = sense_.key;
                d[7] = 10;
                d[12] = sense_.asc;
                d[13] = sense_.ascq;
                o.in = Cut(std::move(d), cdb[4]);
                sense_ = Sense{};
                return o;
            }
            case kInquiry:
                return Inquiry(cdb);
            case kModeSense6: {
                const std::uint8_t page = cdb[2] & 0x3F;
                if (page != kAllPages && page != kCachingPage && page != 0) {
                    return Fail(kIllegalRequest, kInvalidFieldInCdb);
                }
                // The caching page says: no write cache. No block descriptors; not write protected.
                std::vector<std::uint8_t> d = {3, 0, 0, 0};
                if (page != 0) {
                    d.insert(d.end(), {kCachingPage, 0x12});
                    d.insert(d.end(), 18, 0);
                    d[0] = static_cast<std::uint8_t>(d.size() - 1);
                }
                o.in = Cut(std::move(d), cdb[4]);
                return o;
            }
            case kReadFormatCapacities: {
                std::vector<std::uint8_t> d = {0, 0, 0, 8};
                PutBe32(d, blocks_);
                d.insert(d.end(), {0x02, 0x00, 0x02, 0x00});  // formatted media, 512-byte blocks
                o.in = Cut(std::move(d), Be16(cdb, 7));
                return o;
            }
            case kReadCapacity10: {
                PutBe32(o.in, blocks_ - 1);
                PutBe32(o.in, kStorageBlockSize);
                return o;
            }
            case kRead10:
            case kWrite10:
            case kVerify10: {
                const std::uint32_t lba = Be32(cdb, 2);
                const std::uint32_t count = Be16(cdb, 7);
                if (!InRange(lba, count)) {
                    return Fail(kIllegalRequest, kLbaOutOfRange);
                }
                if (cdb[0] == kRead10) {
                    o.in = Read(lba, count);
                    read_ += count;
                } else if (cdb[0] == kWrite10) {
                    o.outBytes = static_cast<std::uint64_t>(count) * kStorageBlockSize;
                    o.writeAt = static_cast<std::uint64_t>(lba) * kStorageBlockSize;
                }
                return o;
            }
            default:
                return Fail(kIllegalRequest, kInvalidOperationCode);
        }
    }

    Outcome Inquiry(const std::array<std::uint8_t, 16>& cdb) {
        const bool vital = (cdb[1] & 0x01) != 0;
        const std::uint8_t page = cdb[2];
        const std::uint16_t allocation = Be16(cdb, 3);
        Outcome o;
        std::vector<std::uint8_t> d;
        if (!vital) {
            if (page != 0) {
                return Fail(kIllegalRequest, kInvalidFieldInCdb);
            }
            // A removable direct-access device of SPC-2, 36 bytes.
            d = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
            PutPadded(d, vendor_, 8);
            PutPadded(d, product_, 16);
            PutPadded(d, revision_, 4);
        } else if (page == 0x00) {
            d = {0x00, 0x00, 0x00, 2, 0x00, 0x80};  // the pages it has: this one and the serial number
        } else if (page == 0x80) {
            const std::string serial = serial_.substr(0, 251);
            d = {0x00, 0x80, 0x00, static_cast<std::uint8_t>(serial.size())};
            PutPadded(d, serial, serial.size());
        } else {
            return Fail(kIllegalRequest, kInvalidFieldInCdb);
        }
        o.in = Cut(std::move(d), allocation);
        return o;
    }

    std::vector<std::uint8_t> Read(std::uint32_t lba, std::uint32_t count) const {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * kStorageBlockSize, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto it = disk_.find(lba + i);
            if (it != disk_.end()) {
                std::copy(it->second.begin(), it->second.end(),
                          out.begin() + static_cast<std::ptrdiff_t>(i) * kStorageBlockSize);
            }
        }
        return out;
    }

    void Write(std::uint64_t at, protocol::ConstBytes data) {
        while (!data.empty()) {
            const auto lba = static_cast<std::uint32_t>(at / kStorageBlockSize);
            const std::size_t offset = at % kStorageBlockSize;
            const std::size_t n = std::min<std::size_t>(data.size(), kStorageBlockSize - offset);
            auto& block = disk_[lba];
            block.resize(kStorageBlockSize, 0);
            std::copy_n(data.begin(), n, block.begin() + static_cast<std::ptrdiff_t>(offset));
            data = data.subspan(n);
            at += n;
        }
    }

    const std::uint32_t blocks_;
    std::string vendor_;
    std::string product_;
    std::string serial_;
    std::string revision_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> disk_;  // the blocks written so far

    Phase phase_ = Phase::Command;
    bool resetNeeded_ = false;
    std::uint32_t tag_ = 0;
    std::uint64_t hostLength_ = 0;  // the data length the command block announced
    std::uint64_t done_ = 0;        // data bytes the device moved for the command (the residue's base)
    std::uint8_t status_ = kGood;
    std::vector<std::uint8_t> in_;
    std::size_t inSent_ = 0;
    std::uint64_t outLeft_ = 0;    // data bytes the host still sends
    std::uint64_t writeLeft_ = 0;  // of those, the ones that go on the disk
    std::uint64_t writeAt_ = 0;
    Sense sense_;
    bool prevented_ = false;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<UsbFunction> MakeStorageFunction(const DeviceConfig& device) {
    return std::make_unique<StorageFunction>(device);
}

}  // namespace sim
