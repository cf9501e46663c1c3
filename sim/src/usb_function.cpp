/*
 * Simulates the standard side of a USB device and hands everything else to a pluggable
 * UsbFunction. SimulatedUsbDevice::Transfer sends each URB kind to Impl: bulk and interrupt go to
 * Data; control, set-configuration, set-interface and pipe-reset go to Control as setup packets;
 * cancels go to Cancel and isochronous OUT to Isoc. Impl keeps the parsed configuration layout,
 * the current configuration value, each interface's alternate setting, the halted endpoints and a
 * FIFO of held transfers. IN transfers the function cannot answer yet are held and tried again
 * after later transfers and queued reports. Injected faults either answer or hold a transfer
 * before it reaches the function (status, silent), or trim or pad its data (short, long).
 */
#include "sim/usb_function.h"
#include "usb_functions.h"

#include <algorithm>
#include <deque>
#include <set>
#include <type_traits>
#include <utility>

#include "sim/usb_descriptors.h"

namespace sim {

namespace {

// Merges lambdas into one visitor so std::visit calls the lambda matching each URB alternative;
// the deduction guide below lets Overloaded{...} be written without template arguments.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeString = 3;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
constexpr std::uint8_t kTypeDevice = 1;

// Standard requests.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;
// Feature selectors carried in wValue of SET_FEATURE and CLEAR_FEATURE.
constexpr std::uint16_t kFeatureEndpointHalt = 0;
constexpr std::uint16_t kFeatureRemoteWakeup = 1;
constexpr std::uint16_t kFeatureTestMode = 2;

// Recipients, taken from the low five bits of bmRequestType.
constexpr std::uint8_t kRecipientDevice = 0;
constexpr std::uint8_t kRecipientInterface = 1;
constexpr std::uint8_t kRecipientEndpoint = 2;

// Completion kinds, OR'd into a completion's flags together with the endpoint number.
constexpr std::uint8_t kKindInData = protocol::kCompletionInData;
constexpr std::uint8_t kKindOutDone = protocol::kCompletionOutDone;
// Byte appended to IN data when a long fault lengthens an answer.
constexpr std::uint8_t kLongFiller = 0xEE;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;
// A string descriptor's bLength is one byte: 2 + 2 x 126 is the most it can say.
constexpr std::size_t kMaxStringUnits = 126;

// Two hex digits with a 0x prefix, e.g. 129 gives "0x81"; eight bytes hold the five characters and
// the terminator.
std::string EndpointText(std::uint8_t address) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", address);
    return buf;
}

// UTF-8 to UTF-16 code units; a byte that begins no valid sequence stands for itself (Latin-1), so any text
// of the configuration comes out as something readable.
std::vector<std::uint16_t> Utf16Of(std::string_view text) {
    // Stops at kMaxStringUnits so the descriptor's one-byte length still fits.
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < text.size() && out.size() < kMaxStringUnits;) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = b;
        std::size_t n = 1;
        // Lead bytes 0xC0–0xDF start two-byte sequences, 0xE0–0xEF three-byte and 0xF0–0xF7
        // four-byte; the masks keep their payload bits. For C3 A9 this gives (0x03 << 6) | 0x29 =
        // 0xE9.
        if (b >= 0xC0 && b < 0xE0) {
            n = 2;
            cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b < 0xF0) {
            n = 3;
            cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b < 0xF8) {
            n = 4;
            cp = b & 0x07u;
        }
        // A sequence cut off by the end of the text counts as invalid.
        bool valid = n > 1 && i + n <= text.size();
        for (std::size_t k = 1; valid && k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            valid = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // The lead byte alone is then taken as Latin-1; a lone 0xC3 becomes U+00C3 and the next
        // byte is read on its own.
        if (n > 1 && !valid) {
            cp = b;
            n = 1;
        }
        // Code points above 0xFFFF become a surrogate pair, and only if both units still fit.
        // U+1F600 gives 0xF600 after the subtraction, hence 0xD83D and 0xDE00.
        if (cp > 0xFFFF) {
            if (out.size() + 2 > kMaxStringUnits) {
                break;
            }
            cp -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
        i += n;
    }
    return out;
}

std::vector<std::uint8_t> StringDescriptor(std::string_view text) {
    const std::vector<std::uint16_t> units = Utf16Of(text);
    // bLength counts the two header bytes plus two per unit, e.g. "Scan" makes 10. The units
    // follow low byte first.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(2 + 2 * units.size()), kTypeString};
    for (const std::uint16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

UsbReply Stall() {
    UsbReply r;
    r.status = kUsbStall;
    return r;
}

UsbReply InData(std::vector<std::uint8_t> data) {
    UsbReply r;
    r.data = std::move(data);
    return r;
}

UsbReply OutDone(std::uint32_t taken) {
    UsbReply r;
    r.taken = taken;
    return r;
}

// A transfer the device has nothing for yet, or one a fault keeps from ever being answered.
struct Held {
    // Endpoint, type and direction let RetryHeld ask the function again and let Cancel find the
    // entry; length is what the transfer asked for and later trims the answer.
    std::uint8_t endpoint = 0;  // its address; 0 for the control endpoint
    std::uint8_t type = 0;
    bool in = false;
    std::uint32_t length = 0;
    std::optional<TransferFault> fault;  // a long answer still to apply
    bool silent = false;                 // never answered; only a cancel ends it
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Names and checks

bool IsUsbFunctionName(std::string_view name) {
    // "none" is accepted as a name even though MakeUsbFunction makes no function for it.
    return name == "none" || name == "loopback" || name == "storage" || name == "printer" ||
           name == "audio" || name == "interrupt" || name == "scanner";
}

std::string UsbFunctionNames() {
    return "none, loopback, storage, printer, audio, interrupt, scanner";
}

std::optional<std::string> CheckUsbFunction(const DeviceConfig& device) {
    // Checks the descriptor the device will actually present, whether it is given in the
    // configuration or generated. The result is a message naming the missing endpoint, or nullopt
    // when nothing is missing; "none" and unlisted names pass.
    const UsbLayout layout = ParseUsbLayout(ConfigurationDescriptorOf(device));
    const std::string& f = device.function;
    if ((f == "loopback" || f == "storage" || f == "scanner") &&
        (!HasEndpoint(layout, kEndpointBulk, false) || !HasEndpoint(layout, kEndpointBulk, true))) {
        return "function " + f + " needs a bulk OUT and a bulk IN endpoint (a class such as 8, 7 or 0xff)";
    }
    if (f == "printer" && !HasEndpoint(layout, kEndpointBulk, false)) {
        return std::string("function printer needs a bulk OUT endpoint (class 7)");
    }
    if (f == "interrupt" && !HasEndpoint(layout, kEndpointInterrupt, true)) {
        return std::string("function interrupt needs an interrupt IN endpoint (a class such as 3 or 0xff)");
    }
    // Audio passes anyAlternate because its streaming endpoint can sit in a nonzero alternate
    // setting.
    if (f == "audio" && !HasEndpoint(layout, kEndpointIsochronous, false, true)) {
        return std::string("function audio needs an isochronous OUT endpoint (give no config_descriptor)");
    }
    return std::nullopt;
}

UsbLayout ParseUsbLayout(std::span<const std::uint8_t> configuration) {
    UsbLayout layout;
    std::size_t at = 0;
    while (at + 2 <= configuration.size()) {
        const std::size_t length = configuration[at];
        // A descriptor shorter than 2 bytes, or one running past the end, stops the walk; a zero
        // length would otherwise never advance `at`.
        if (length < 2 || length > configuration.size() - at) {
            break;
        }
        const auto d = configuration.subspan(at, length);
        if (d[1] == kTypeConfiguration && length >= 9) {
            // Byte 5 is bConfigurationValue and byte 7 is bmAttributes, whose bit 6 later answers
            // device GET_STATUS.
            layout.configurationValue = d[5];
            layout.attributes = d[7];
        } else if (d[1] == kTypeInterface && length >= 9) {
            // Interface number, alternate setting, class and subclass; endpoints that follow
            // attach to this entry.
            layout.alternates.push_back(UsbAlternateDesc{d[2], d[3], d[5], d[6], {}});
        } else if (d[1] == kTypeEndpoint && length >= 7 && !layout.alternates.empty()) {
            // The low 11 bits of wMaxPacketSize are the packet size and bits 11–12 the extra
            // transactions per frame. Raw 0x1400 gives 1024 × 3 = 3072, and bits 0–1 of
            // bmAttributes give the transfer type.
            const auto raw = static_cast<std::uint16_t>(d[4] | (d[5] << 8));
            // High-bandwidth endpoints move up to three packets a frame.
            const auto packets = static_cast<std::uint16_t>(1 + ((raw >> 11) & 3));
            layout.alternates.back().endpoints.push_back(
                UsbEndpointDesc{d[2], static_cast<std::uint8_t>(d[3] & 3),
                                static_cast<std::uint16_t>((raw & 0x7FF) * packets)});
        }
        at += length;
    }
    return layout;
}

// Without anyAlternate only alternate 0 counts; the direction comes from bit 7 of the endpoint
// address.
bool HasEndpoint(const UsbLayout& layout, std::uint8_t type, bool in, bool anyAlternate) {
    for (const auto& a : layout.alternates) {
        if (a.alternate != 0 && !anyAlternate) {
            continue;
        }
        for (const auto& e : a.endpoints) {
            if (e.type == type && ((e.address & protocol::kEndpointIn) != 0) == in) {
                return true;
            }
        }
    }
    return false;
}

// wValue, wIndex and wLength are little-endian in bytes 2–3, 4–5 and 6–7 of the setup packet.
UsbSetup UsbSetup::From(const protocol::SetupPacket& p) {
    return UsbSetup{p[0], p[1], static_cast<std::uint16_t>(p[2] | (p[3] << 8)),
                    static_cast<std::uint16_t>(p[4] | (p[5] << 8)),
                    static_cast<std::uint16_t>(p[6] | (p[7] << 8))};
}

// Defaults for functions that take no class requests, isochronous data, pages, trickles or
// reports: control falls through to a stall, and the feeders fail with text naming the function
// that does accept them.
std::optional<UsbReply> UsbFunction::Control(const UsbSetup&, protocol::ConstBytes) {
    return std::nullopt;
}
void UsbFunction::IsocOut(std::uint8_t, std::span<const protocol::ConstBytes>, bool, std::uint16_t) {}
void UsbFunction::AlternateSet(std::uint8_t, std::uint8_t) {}
bool UsbFunction::FeedPage(protocol::ConstBytes, std::string& error) {
    error = "its function is fed no pages (function scanner is)";
    return false;
}
bool UsbFunction::SetTrickle(const ScannerTrickle&, std::string& error) {
    error = "its function sends no pages (function scanner does)";
    return false;
}

bool UsbFunction::QueueReport(protocol::ConstBytes, std::string& error) {
    error = "its function takes no reports (function interrupt does)";
    return false;
}
void UsbFunction::Reset() {}
void UsbFunction::Unplugged() {}
void UsbFunction::Recycle(std::vector<std::uint8_t>&&) {}

// Returns null for "none" and for any unlisted name; the device then answers every transfer with
// only a note.
std::unique_ptr<UsbFunction> MakeUsbFunction(const DeviceConfig& device) {
    const std::string& f = device.function;
    if (f == "loopback") {
        return MakeLoopbackFunction(device);
    }
    if (f == "storage") {
        return MakeStorageFunction(device);
    }
    if (f == "printer") {
        return MakePrinterFunction(device);
    }
    if (f == "audio") {
        return MakeAudioFunction(device);
    }
    if (f == "interrupt") {
        return MakeInterruptFunction(device);
    }
    if (f == "scanner") {
        return MakeScannerFunction(device);
    }
    return nullptr;
}

std::string UsbFunctionState::ToString() const {
    // Shared fields first, then the counters of the one function named; other names add nothing
    // more.
    std::string out = "function " + function + " configuration " + std::to_string(configuration);
    for (const auto& [i, a] : alternates) {
        out += " interface " + std::to_string(i) + " alternate " + std::to_string(a);
    }
    for (const std::uint8_t e : halted) {
        out += " halted " + EndpointText(e);
    }
    out += " outstanding " + std::to_string(outstanding);
    if (function == "loopback") {
        out += " stored " + std::to_string(loopbackStored);
    } else if (function == "printer") {
        out += " printed " + std::to_string(printedTotal);
    } else if (function == "storage") {
        out += " blocks " + std::to_string(blocks) + " read " + std::to_string(blocksRead) + " written " +
               std::to_string(blocksWritten) + (removalPrevented ? " removal prevented" : "");
    } else if (function == "audio") {
        out += " rate " + std::to_string(sampleRate) + " isoc messages " + std::to_string(isocMessages) +
               " frames " + std::to_string(isocFrames) + " bytes " + std::to_string(isocBytes) + " dropped " +
               std::to_string(isocDropped);
    } else if (function == "interrupt") {
        out += " reports queued " + std::to_string(reportsQueued) + " sent " + std::to_string(reportsSent);
    } else if (function == "scanner") {
        out += " pages scanned " + std::to_string(pagesScanned) + " feeder " + std::to_string(feederPages);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The part every device shares

struct SimulatedUsbDevice::Impl {
    // Members are set in declaration order, so layout parses the configuration bytes already moved
    // in, and function exists before Configure tells it about alternate 0. The device starts
    // configured with its layout's value. config is kept by reference, so the DeviceConfig must
    // outlive the device.
    Impl(const DeviceConfig& c, std::span<const std::uint8_t> d, std::vector<std::uint8_t> cfg)
        : config(c),
          device(d.begin(), d.end()),
          configuration(std::move(cfg)),
          layout(ParseUsbLayout(configuration)),
          function(MakeUsbFunction(c)) {
        Configure(layout.configurationValue);
    }

    UsbOutcome Data(std::uint8_t endpoint, bool in, std::uint32_t length, protocol::ConstBytes data,
                    const std::optional<TransferFault>& fault);
    UsbOutcome Control(const UsbSetup& setup, bool in, std::uint32_t length, protocol::ConstBytes data,
                       const std::optional<TransferFault>& fault);
    UsbOutcome Cancel(std::uint8_t endpoint);
    UsbOutcome Isoc(const protocol::UrbIsocOut& m);

    std::optional<UsbReply> Standard(const UsbSetup& setup, protocol::ConstBytes data);
    std::optional<std::vector<std::uint8_t>> Descriptor(std::uint16_t value) const;
    const UsbEndpointDesc* Active(std::uint8_t address) const;
    bool InterfaceExists(std::uint8_t interface, std::uint8_t alternate) const;
    void Configure(std::uint8_t value);
    void Complete(UsbOutcome& out, std::uint8_t endpoint, bool in, UsbReply reply,
                  const std::optional<TransferFault>& fault);
    void Answer(UsbOutcome& out, std::uint8_t endpoint, bool in, std::int16_t status, const std::string& why);
    void RetryHeld(UsbOutcome& out);
    bool StrikesBefore(UsbOutcome& out, std::uint8_t endpoint, bool in, std::uint32_t length,
                       const std::optional<TransferFault>& fault, std::uint8_t type);

    const DeviceConfig& config;
    std::vector<std::uint8_t> device;
    std::vector<std::uint8_t> configuration;
    UsbLayout layout;
    std::unique_ptr<UsbFunction> function;
    // halted holds full endpoint addresses, direction bit included; held is answered front first.
    std::uint8_t current = 0;                         // the configuration value; 0 unconfigured
    std::map<std::uint8_t, std::uint8_t> alternates;  // of the configured device
    std::set<std::uint8_t> halted;
    std::deque<Held> held;
};

void SimulatedUsbDevice::Impl::Configure(std::uint8_t value) {
    // Any configuration change clears every halt and alternate; held transfers stay.
    current = value;
    alternates.clear();
    halted.clear();
    if (value == 0) {
        return;
    }
    // emplace succeeds only for an interface's first alternate descriptor, so each interface is
    // set to alternate 0 and the function hears of it once.
    for (const auto& a : layout.alternates) {
        if (alternates.emplace(a.interface, 0).second && function) {
            function->AlternateSet(a.interface, 0);
        }
    }
}

// An endpoint of the configured device in its interface's current alternate setting.
const UsbEndpointDesc* SimulatedUsbDevice::Impl::Active(std::uint8_t address) const {
    // Nothing is active while unconfigured. Matching uses the whole address, so 0x81 and 0x01 are
    // different endpoints.
    if (current == 0) {
        return nullptr;
    }
    for (const auto& a : layout.alternates) {
        const auto it = alternates.find(a.interface);
        if (it == alternates.end() || it->second != a.alternate) {
            continue;
        }
        for (const auto& e : a.endpoints) {
            if (e.address == address) {
                return &e;
            }
        }
    }
    return nullptr;
}

bool SimulatedUsbDevice::Impl::InterfaceExists(std::uint8_t interface, std::uint8_t alternate) const {
    return std::any_of(layout.alternates.begin(), layout.alternates.end(), [&](const UsbAlternateDesc& a) {
        return a.interface == interface && a.alternate == alternate;
    });
}

void SimulatedUsbDevice::Impl::Answer(UsbOutcome& out, std::uint8_t endpoint, bool in, std::int16_t status,
                                      const std::string& why) {
    // A bare status with no data and no fault, followed by the reason as a note.
    UsbReply r;
    r.status = status;
    Complete(out, endpoint, in, std::move(r), std::nullopt);
    out.notes.push_back(why);
}

void SimulatedUsbDevice::Impl::Complete(UsbOutcome& out, std::uint8_t endpoint, bool in, UsbReply reply,
                                        const std::optional<TransferFault>& fault) {
    // A halt asked for by the reply sticks on data endpoints only; endpoint 0 never enters halted.
    if (reply.halt && endpoint != 0) {
        halted.insert(endpoint);
    }
    UsbCompletionOut c;
    // IN gets the direction bit and the in-data kind, OUT the out-done kind; the low four bits
    // carry the endpoint number.
    c.flags = static_cast<std::uint8_t>((in ? protocol::kEndpointIn | kKindInData : kKindOutDone) |
                                        (endpoint & 0x0F));
    c.status = reply.status;
    c.data = std::move(reply.data);
    c.written = reply.taken;
    // A long fault of 3 on an IN answer of 5 bytes sends 8 bytes ending in three filler bytes; on
    // OUT it only raises the count written. Short faults are only labelled here, because Data and
    // Control have already trimmed.
    if (fault && fault->kind == TransferFaultKind::Long) {
        const auto extra = static_cast<std::uint32_t>(fault->value);
        if (in) {
            c.data.insert(c.data.end(), extra, kLongFiller);
        } else {
            c.written += extra;
        }
        c.fault = "urb-long " + std::to_string(extra);
    } else if (fault && fault->kind == TransferFaultKind::Short) {
        c.fault = "urb-short " + std::to_string(fault->value);
    }
    out.completions.push_back(std::move(c));
}

// The switches that keep a transfer from the device: a status answers it at once, silence holds it for good.
bool SimulatedUsbDevice::Impl::StrikesBefore(UsbOutcome& out, std::uint8_t endpoint, bool in,
                                             std::uint32_t length, const std::optional<TransferFault>& fault,
                                             std::uint8_t type) {
    // Returns true when the fault has used up the transfer. A status fault answers at once without
    // the function; a silent one leaves a record that RetryHeld skips and only Cancel removes.
    if (!fault) {
        return false;
    }
    if (fault->kind == TransferFaultKind::Status) {
        UsbReply r;
        r.status = static_cast<std::int16_t>(fault->value);
        Complete(out, endpoint, in, std::move(r), std::nullopt);
        // The label goes on the completion just added, since Complete was given no fault.
        out.completions.back().fault = "urb-status " + std::to_string(fault->value);
        return true;
    }
    if (fault->kind == TransferFaultKind::Silent) {
        held.push_back(Held{endpoint, type, in, length, std::nullopt, true});
        out.notes.push_back("fault urb-silent: the transfer on " + EndpointText(endpoint) +
                            " is never answered (a cancel still is)");
        return true;
    }
    return false;
}

UsbOutcome SimulatedUsbDevice::Impl::Data(std::uint8_t endpoint, bool in, std::uint32_t length,
                                          protocol::ConstBytes data,
                                          const std::optional<TransferFault>& fault) {
    UsbOutcome out;
    const UsbEndpointDesc* e = Active(endpoint);
    // Faults are checked before the endpoint, so a status fault answers even a missing endpoint. A
    // silent record then needs a type, and bulk stands in when the endpoint is not active.
    const std::uint8_t type = e != nullptr ? e->type : kEndpointBulk;
    if (StrikesBefore(out, endpoint, in, length, fault, type)) {
        return out;
    }
    // Control and isochronous addresses land here as well as unknown ones.
    if (e == nullptr || (e->type != kEndpointBulk && e->type != kEndpointInterrupt)) {
        Answer(out, endpoint, in, kUsbNotResponding,
               "no bulk or interrupt endpoint " + EndpointText(endpoint) +
                   (current == 0 ? " (the device is not configured)" : " in the current setting") +
                   ": not responding");
        return out;
    }
    if (halted.count(endpoint) != 0) {
        Answer(out, endpoint, in, kUsbStall, "endpoint " + EndpointText(endpoint) + " is halted: stalled");
        return out;
    }
    // A short fault of 4 on a 10-byte OUT gives the function only the first 4 bytes; on IN it
    // lowers the length asked for.
    if (fault && fault->kind == TransferFaultKind::Short) {
        const auto most = static_cast<std::uint32_t>(fault->value);
        length = std::min(length, most);
        data = data.first(std::min<std::size_t>(data.size(), most));
    }
    if (in) {
        std::optional<UsbReply> reply = function->In(endpoint, e->type, length);
        // The function has nothing yet, so the transfer is held with its fault, which applies when
        // it is answered later.
        if (!reply) {
            held.push_back(Held{endpoint, e->type, true, length, fault, false});
            out.notes.push_back("the device has nothing for " + EndpointText(endpoint) +
                                " yet: the transfer waits");
            return out;
        }
        // The function may offer more than was asked; the surplus is cut, not kept.
        if (reply->data.size() > length) {
            reply->data.resize(length);
        }
        Complete(out, endpoint, true, std::move(*reply), fault);
    } else {
        Complete(out, endpoint, false, function->Out(endpoint, e->type, data, length), fault);
    }
    // Runs only after an answer, since what the function just took (an OUT's data, say) may let a
    // held IN be answered.
    RetryHeld(out);
    return out;
}

// Held IN transfers are asked again, in the order they came, after anything that may have given the device
// something to send.
void SimulatedUsbDevice::Impl::RetryHeld(UsbOutcome& out) {
    for (auto it = held.begin(); it != held.end();) {
        // Silent and OUT entries are never retried; entries whose endpoint is no longer active or
        // is halted stay held.
        const UsbEndpointDesc* e = it->silent || !it->in ? nullptr : Active(it->endpoint);
        if (e == nullptr || halted.count(it->endpoint) != 0) {
            ++it;
            continue;
        }
        std::optional<UsbReply> reply = function->In(it->endpoint, e->type, it->length);
        if (!reply) {
            ++it;
            continue;
        }
        if (reply->data.size() > it->length) {
            reply->data.resize(it->length);
        }
        // Copied before erase, which invalidates `it`.
        const Held h = *it;
        it = held.erase(it);
        out.notes.push_back("the transfer waiting on " + EndpointText(h.endpoint) + " is answered");
        Complete(out, h.endpoint, true, std::move(*reply), h.fault);
    }
}

UsbOutcome SimulatedUsbDevice::Impl::Cancel(std::uint8_t endpoint) {
    UsbOutcome out;
    bool any = false;
    // Every held entry on that address is answered cancelled, silent ones included, each with its
    // own completion; the function is never asked. With none held, only the note goes out.
    for (auto it = held.begin(); it != held.end();) {
        if (it->endpoint != endpoint) {
            ++it;
            continue;
        }
        UsbReply r;
        r.status = kUsbCancelled;
        Complete(out, endpoint, it->in, std::move(r), std::nullopt);
        it = held.erase(it);
        any = true;
    }
    out.notes.push_back(any ? "cancel " + EndpointText(endpoint) +
                                  ": the waiting transfer is answered cancelled"
                            : "cancel " + EndpointText(endpoint) +
                                  ": no transfer waits there (answered already): nothing is sent");
    return out;
}

UsbOutcome SimulatedUsbDevice::Impl::Control(const UsbSetup& setup, bool in, std::uint32_t length,
                                             protocol::ConstBytes data,
                                             const std::optional<TransferFault>& fault) {
    UsbOutcome out;
    // Control faults match endpoint 0.
    if (StrikesBefore(out, 0, in, length, fault, kEndpointControl)) {
        return out;
    }
    if (fault && fault->kind == TransferFaultKind::Short) {
        const auto most = static_cast<std::uint32_t>(fault->value);
        length = std::min(length, most);
        data = data.first(std::min<std::size_t>(data.size(), most));
    }
    // Standard requests are tried first; only those it does not take reach the function.
    std::optional<UsbReply> reply = Standard(setup, data);
    if (!reply && function) {
        reply = function->Control(setup, data);
    }
    if (!reply) {
        char what[64];
        std::snprintf(what, sizeof what, "request type 0x%02x request 0x%02x value 0x%04x index 0x%04x",
                      setup.requestType, setup.request, setup.value, setup.index);
        out.notes.push_back(std::string("control ") + what + ": not a request of this device: stalled");
        reply = Stall();
    }
    if (in) {
        // IN data is cut to the smaller of the URB length and wLength. A configuration
        // GET_DESCRIPTOR with wLength 9 returns just the header, whose total length the host
        // reads.
        const std::size_t most = std::min<std::size_t>(length, setup.length);
        if (reply->data.size() > most) {
            reply->data.resize(most);
        }
    } else {
        // An OUT answer carries no data back; on success it reports the whole data stage as taken.
        reply->data.clear();
        if (reply->status == kUsbOk) {
            reply->taken = static_cast<std::uint32_t>(data.size());
        }
    }
    reply->halt = false;  // a control endpoint's stall ends with its transfer
    Complete(out, 0, in, std::move(*reply), fault);
    RetryHeld(out);
    return out;
}

std::optional<std::vector<std::uint8_t>> SimulatedUsbDevice::Impl::Descriptor(std::uint16_t value) const {
    // wValue's high byte is the descriptor type and its low byte the index.
    const auto type = static_cast<std::uint8_t>(value >> 8);
    const auto index = static_cast<std::uint8_t>(value);
    if (type == kTypeDevice && index == 0) {
        return device;
    }
    if (type == kTypeConfiguration && index == 0) {
        return configuration;
    }
    if (type == kTypeString) {
        if (index == 0) {
            // String 0 lists the supported languages, here one.
            return std::vector<std::uint8_t>{4, kTypeString, static_cast<std::uint8_t>(kLanguageEnglishUs),
                                             static_cast<std::uint8_t>(kLanguageEnglishUs >> 8)};
        }
        // By the indexes the device descriptor gives (generated: 1, 2, 3); the first that names it wins.
        const std::string* texts[] = {&config.manufacturer, &config.product, &config.serial};
        for (std::size_t k = 0; k < 3; ++k) {
            // Bytes 14–16 of the device descriptor hold the string indexes; the size check covers
            // a given descriptor that is too short, and an empty text is never served.
            if (device.size() > 16 && device[14 + k] == index && !texts[k]->empty()) {
                return StringDescriptor(*texts[k]);
            }
        }
    }
    return std::nullopt;
}

std::optional<UsbReply> SimulatedUsbDevice::Impl::Standard(const UsbSetup& s, protocol::ConstBytes) {
    // Bits 5–6 of bmRequestType give the request type; anything but standard goes to the function.
    if (((s.requestType >> 5) & 3) != 0) {
        return std::nullopt;  // class and vendor requests are the function's
    }
    const std::uint8_t recipient = s.requestType & 0x1F;
    // wIndex's low byte is the endpoint address for endpoint recipients and the interface number
    // for interface ones.
    const auto endpoint = static_cast<std::uint8_t>(s.index);
    // Endpoint 0 counts in either direction, configured or not; other endpoints only when active.
    const bool endpointKnown =
        recipient == kRecipientEndpoint && ((endpoint & 0x7F) == 0 || Active(endpoint) != nullptr);
    switch (s.request) {
        case kGetStatus:
            if (!s.in()) {
                return std::nullopt;
            }
            if (recipient == kRecipientDevice) {
                // Status bit 0 reports self-powered from bit 6 of bmAttributes; the generated 0xC0
                // gives 1.
                return InData({static_cast<std::uint8_t>((layout.attributes & 0x40) != 0 ? 1 : 0), 0});
            }
            if (recipient == kRecipientInterface && current != 0 && alternates.count(endpoint) != 0) {
                return InData({0, 0});
            }
            if (endpointKnown) {
                return InData({static_cast<std::uint8_t>(halted.count(endpoint) != 0 ? 1 : 0), 0});
            }
            return std::nullopt;
        case kClearFeature:
        case kSetFeature:
            if (s.in()) {
                return std::nullopt;
            }
            if (recipient == kRecipientEndpoint && s.value == kFeatureEndpointHalt && endpointKnown) {
                // A halt on endpoint 0 is accepted but not recorded.
                if ((endpoint & 0x7F) != 0) {
                    if (s.request == kSetFeature) {
                        halted.insert(endpoint);
                    } else {
                        halted.erase(endpoint);
                    }
                }
                return OutDone(0);
            }
            // Remote wakeup either way and test mode on set are accepted and recorded nowhere.
            if (recipient == kRecipientDevice &&
                (s.value == kFeatureRemoteWakeup ||
                 (s.value == kFeatureTestMode && s.request == kSetFeature))) {
                return OutDone(0);
            }
            return std::nullopt;
        case kSetAddress:
            // The address is accepted and not stored.
            return recipient == kRecipientDevice && !s.in() ? std::optional<UsbReply>(OutDone(0))
                                                            : std::nullopt;
        case kGetDescriptor:
            if (!s.in() || recipient != kRecipientDevice) {
                return std::nullopt;  // interface descriptors (a report descriptor ...) are the function's
            }
            if (auto d = Descriptor(s.value)) {
                return InData(std::move(*d));
            }
            return std::nullopt;
        case kGetConfiguration:
            return s.in() && recipient == kRecipientDevice ? std::optional<UsbReply>(InData({current}))
                                                           : std::nullopt;
        case kSetConfiguration:
            // Only 0 or the layout's value is taken; setting the same value again still resets
            // alternates and halts through Configure.
            if (s.in() || recipient != kRecipientDevice ||
                (s.value != 0 && s.value != layout.configurationValue)) {
                return std::nullopt;
            }
            Configure(static_cast<std::uint8_t>(s.value));
            return OutDone(0);
        case kGetInterface: {
            const auto it = alternates.find(endpoint);
            if (!s.in() || recipient != kRecipientInterface || current == 0 || it == alternates.end()) {
                return std::nullopt;
            }
            return InData({it->second});
        }
        case kSetInterface: {
            const auto interface = static_cast<std::uint8_t>(s.index);
            const auto alternate = static_cast<std::uint8_t>(s.value);
            // Values above 0xFF are refused because the cast would truncate them, e.g. 0x101 to
            // alternate 1.
            if (s.in() || recipient != kRecipientInterface || current == 0 || s.value > 0xFF ||
                !InterfaceExists(interface, alternate)) {
                return std::nullopt;
            }
            // A new setting starts its endpoints afresh.
            for (const auto& a : layout.alternates) {
                if (a.interface == interface) {
                    for (const auto& e : a.endpoints) {
                        halted.erase(e.address);
                    }
                }
            }
            alternates[interface] = alternate;
            function->AlternateSet(interface, alternate);
            return OutDone(0);
        }
        default:
            return std::nullopt;
    }
}

UsbOutcome SimulatedUsbDevice::Impl::Isoc(const protocol::UrbIsocOut& m) {
    UsbOutcome out;
    std::uint64_t bytes = 0;
    // The byte total only feeds the note.
    for (const auto& f : m.frameList()) {
        bytes += f.size();
    }
    // The endpoint is found in any setting of its interface: frames that come while it is not streaming are
    // counted as dropped, as a device that has no bandwidth for them loses them.
    const UsbAlternateDesc* found = nullptr;
    const UsbEndpointDesc* endpoint = nullptr;
    for (const auto& a : layout.alternates) {
        for (const auto& e : a.endpoints) {
            if (e.address != m.endpoint || e.type != kEndpointIsochronous) {
                continue;
            }
            const auto setting = alternates.find(a.interface);
            const bool active = setting != alternates.end() && setting->second == a.alternate;
            // An endpoint in the active alternate wins; otherwise the first match is kept. An
            // endpoint that exists only in alternate 1 while its interface sits at 0 is found, but
            // not streaming.
            if (found == nullptr || active) {
                found = &a;
                endpoint = &e;
            }
        }
    }
    // Unconfigured or unknown endpoints drop their frames without reaching the function.
    if (found == nullptr || current == 0) {
        out.notes.push_back("isochronous OUT to " + EndpointText(m.endpoint) + ", which the device " +
                            (current == 0 ? "cannot take unconfigured" : "does not have") + ": " +
                            std::to_string(m.frameCount) + " frames dropped");
        return out;
    }
    const auto it = alternates.find(found->interface);
    // Alternate 0 never streams, even when it holds the endpoint.
    const bool streaming = it != alternates.end() && it->second == found->alternate && it->second != 0;
    // The function is called even when not streaming, so it can count the dropped frames;
    // maxPacket is the parsed size, already multiplied.
    function->IsocOut(m.endpoint, m.frameList(), streaming, endpoint->maxPacket);
    out.notes.push_back(
        "isochronous OUT " + EndpointText(m.endpoint) + ": " + std::to_string(m.frameCount) + " frames, " +
        std::to_string(bytes) + " bytes " +
        (streaming ? "taken"
                   : "dropped (interface " + std::to_string(found->interface) + " is not streaming)"));
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// SimulatedUsbDevice

SimulatedUsbDevice::SimulatedUsbDevice(const DeviceConfig& config,
                                       std::span<const std::uint8_t> deviceDescriptor,
                                       std::vector<std::uint8_t> configuration)
    : impl_(std::make_unique<Impl>(config, deviceDescriptor, std::move(configuration))) {}

SimulatedUsbDevice::~SimulatedUsbDevice() = default;

UsbOutcome SimulatedUsbDevice::Transfer(const protocol::UrbMessage& message,
                                        const std::optional<TransferFault>& fault) {
    Impl& m = *impl_;
    if (!m.function) {
        // No completion comes back, only the note, so the transfer stays unanswered.
        return UsbOutcome{{}, {"function none serves no transfers"}};
    }
    return std::visit(
        Overloaded{
            [&](const protocol::UrbBulkIn& u) {
                // Bulk IN carries an endpoint number; the direction bit is added so it matches the
                // layout's addresses.
                return m.Data(static_cast<std::uint8_t>(protocol::kEndpointIn | u.endpoint), true, u.length,
                              {}, fault);
            },
            [&](const protocol::UrbBulkOut& u) {
                return m.Data(u.endpoint, false, static_cast<std::uint32_t>(u.data.size()), u.data, fault);
            },
            [&](const protocol::UrbInterrupt& u) {
                // Interrupt carries the full address, and bit 7 decides the direction.
                return m.Data(u.endpointAddress, (u.endpointAddress & protocol::kEndpointIn) != 0, u.length,
                              {}, fault);
            },
            [&](const protocol::UrbControlIn& u) {
                return m.Control(UsbSetup::From(u.setup), true, u.length, {}, fault);
            },
            [&](const protocol::UrbControlOut& u) {
                return m.Control(UsbSetup::From(u.setup), false, static_cast<std::uint32_t>(u.data.size()),
                                 u.data, fault);
            },
            [&](const protocol::UrbSetConfiguration& u) {
                // Set-configuration, set-interface and pipe-reset become standard setups (device,
                // interface and endpoint recipient, no data stage), so faults and standard
                // handling treat them like real control transfers.
                return m.Control(UsbSetup{0x00, kSetConfiguration, u.configuration, 0, 0}, false, 0, {},
                                 fault);
            },
            [&](const protocol::UrbSetInterface& u) {
                return m.Control(UsbSetup{0x01, kSetInterface, u.alternateSetting, u.interfaceNumber, 0},
                                 false, 0, {}, fault);
            },
            [&](const protocol::UrbPipeReset& u) {
                return m.Control(UsbSetup{0x02, kClearFeature, kFeatureEndpointHalt, u.endpointAddress, 0},
                                 false, 0, {}, fault);
            },
            [&](const protocol::UrbCancel& u) { return m.Cancel(u.endpointAddress); },
            [&](const protocol::UrbIsocOut& u) { return m.Isoc(u); },
        },
        message);
}

std::optional<UsbOutcome> SimulatedUsbDevice::QueueReport(protocol::ConstBytes report, std::string& error) {
    Impl& m = *impl_;
    if (!m.function) {
        error = "function none takes no reports (function interrupt does)";
        return std::nullopt;
    }
    // A queued report may answer a held interrupt IN at once, so RetryHeld runs and its
    // completions come back in this outcome.
    if (!m.function->QueueReport(report, error)) {
        return std::nullopt;
    }
    UsbOutcome out;
    out.notes.push_back("report of " + std::to_string(report.size()) + " bytes queued");
    m.RetryHeld(out);
    return out;
}

bool SimulatedUsbDevice::FeedPage(protocol::ConstBytes bytes, std::string& error) {
    if (!impl_->function) {
        error = "function none is fed no pages (function scanner is)";
        return false;
    }
    return impl_->function->FeedPage(bytes, error);
}

bool SimulatedUsbDevice::SetTrickle(const ScannerTrickle& trickle, std::string& error) {
    if (!impl_->function) {
        error = "function none sends no pages (function scanner does)";
        return false;
    }
    return impl_->function->SetTrickle(trickle, error);
}

void SimulatedUsbDevice::HolderChanged() {
    Impl& m = *impl_;
    // Held transfers are dropped without completions and halts cleared; configuration and
    // alternates stay.
    m.held.clear();
    m.halted.clear();
    if (m.function) {
        m.function->Reset();
    }
}

void SimulatedUsbDevice::Recycle(std::vector<std::uint8_t>&& spent) {
    if (impl_->function) {
        impl_->function->Recycle(std::move(spent));
    }
}

// Drops held transfers without completions, tells the function it was unplugged and then resets
// it, and returns to the layout's configuration. Configure then clears halts and sets every
// interface to alternate 0.
void SimulatedUsbDevice::Replugged() {
    Impl& m = *impl_;
    m.held.clear();
    if (m.function) {
        m.function->Unplugged();
        m.function->Reset();
    }
    m.Configure(m.layout.configurationValue);
}

UsbFunctionState SimulatedUsbDevice::State() const {
    // Counts plus whatever the function's Fill adds; Counts alone asks the function only for
    // FillCounts.
    UsbFunctionState s = Counts();
    if (impl_->function) {
        impl_->function->Fill(s);
    }
    return s;
}

UsbFunctionState SimulatedUsbDevice::Counts() const {
    const Impl& m = *impl_;
    UsbFunctionState s;
    s.function = m.config.function;
    s.configuration = m.current;
    s.alternates = m.alternates;
    s.halted.assign(m.halted.begin(), m.halted.end());
    s.outstanding = m.held.size();
    if (m.function) {
        m.function->FillCounts(s);
    }
    return s;
}

// Which endpoint a per-endpoint fault rule matches: bulk and interrupt give their address, cancel
// and isochronous give none, and every control-kind message gives 0.
std::optional<std::uint8_t> SimulatedUsbDevice::FaultEndpoint(const protocol::UrbMessage& message) {
    return std::visit(
        Overloaded{
            [](const protocol::UrbBulkIn& u) -> std::optional<std::uint8_t> {
                return static_cast<std::uint8_t>(protocol::kEndpointIn | u.endpoint);
            },
            [](const protocol::UrbBulkOut& u) -> std::optional<std::uint8_t> { return u.endpoint; },
            [](const protocol::UrbInterrupt& u) -> std::optional<std::uint8_t> { return u.endpointAddress; },
            [](const protocol::UrbCancel&) -> std::optional<std::uint8_t> { return std::nullopt; },
            [](const protocol::UrbIsocOut&) -> std::optional<std::uint8_t> { return std::nullopt; },
            [](const auto&) -> std::optional<std::uint8_t> { return 0; },
        },
        message);
}

}  // namespace sim
