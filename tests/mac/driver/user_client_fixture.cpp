/*
 * Gives the user-client tests their fixture: it builds the attach messages a test server sends for
 * a device, and sets up a user client under the hostname "testpc". It issues selector calls sized
 * by a table of structure sizes for each selector. Call fills in the table's sizes and CallShaped
 * packs the arguments and trims the output. SendAndSettle follows bytes sent to the host with a
 * marker message and waits until the device's lock counter shows it.
 */
#include "user_client_fixture.h"

#include "kudsquillon/controller.h"
#include "kudsquillon/ui_events.h"

namespace driver_test {

namespace {

struct SelectorShape {
    std::uint32_t structIn;
    std::uint32_t structOut;
};

constexpr std::uint32_t kStruct = 2048;
// Indexed by selector modulo 16. Selector 9 takes and gives 2048 bytes. Selectors 0, 1, 3, 10 and
// 12 give 2048 bytes of output. All the others pass no structure.
constexpr SelectorShape kShapes[16] = {
    {0, kStruct}, {0, kStruct},       {0, 0},       {0, kStruct}, {0, 0},       {0, 0}, {0, 0}, {0, 0},
    {0, 0},       {kStruct, kStruct}, {0, kStruct}, {0, 0},       {0, kStruct}, {0, 0}, {0, 0}, {0, 0},
};

// Appends the length as four little-endian bytes, then the text: "Maker" becomes 05 00 00 00
// followed by its five bytes, and an empty string adds just four zeros.
void Text(std::vector<std::uint8_t>& out, const std::string& text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<std::uint8_t> AttachMessage(std::uint8_t devNO, const std::string& claimer,
                                        const std::string& maker, const std::string& product,
                                        const std::string& serial, std::uint32_t extraWord) {
    std::vector<std::uint8_t> m = test_support::FromHex(
        "02 00 00 12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01"
        " 09 00 09 02 09 00 01 01 00 80 32");
    // Byte 1 of the template carries the device number.
    m[1] = devNO;
    Text(m, claimer);
    Text(m, maker);
    Text(m, product);
    Text(m, serial);
    // The extra word follows the four strings, little-endian like their lengths.
    m.insert(m.end(),
             {static_cast<std::uint8_t>(extraWord), static_cast<std::uint8_t>(extraWord >> 8),
              static_cast<std::uint8_t>(extraWord >> 16), static_cast<std::uint8_t>(extraWord >> 24)});
    return m;
}

void UserClientTest::SetUp() {
    DriverTest::SetUp();
    setHostname("testpc", 7);
    client_ = iokit::OSRef<qn_uds_lanvio_userclient>(OSTypeAlloc(qn_uds_lanvio_userclient));
    ASSERT_TRUE(client_->initWithTask(nullptr, nullptr, 0));
}

void UserClientTest::TearDown() {
    bus_.reset();
    client_.reset();
    DriverTest::TearDown();
    server_.reset();
    setHostname("testpc", 7);
}

CallResult UserClientTest::Call(std::uint32_t selector, std::vector<std::uint64_t> scalars,
                                std::vector<std::uint8_t> in) {
    // The modulo keeps any selector inside the table, so selector 16 takes selector 0's shape. A
    // non-empty `in` from the caller is kept as given.
    const SelectorShape shape = kShapes[selector % 16];
    if (in.empty() && shape.structIn != 0) {
        in.resize(shape.structIn);
    }
    return CallShaped(selector, std::move(scalars), std::move(in), 0, shape.structOut);
}

CallResult UserClientTest::CallShaped(std::uint32_t selector, std::vector<std::uint64_t> scalars,
                                      std::vector<std::uint8_t> in, std::uint32_t scalarOut,
                                      std::uint32_t structOut) {
    std::vector<std::uint64_t> scalarsOut(scalarOut);
    // Prefilled with 0xEE so that bytes the method leaves unwritten stand out from zeros it
    // writes.
    std::vector<std::uint8_t> out(structOut, 0xEE);
    IOExternalMethodArguments a;
    a.selector = selector;
    a.scalarInput = scalars.empty() ? nullptr : scalars.data();
    a.scalarInputCount = static_cast<std::uint32_t>(scalars.size());
    a.structureInput = in.empty() ? nullptr : in.data();
    a.structureInputSize = static_cast<std::uint32_t>(in.size());
    a.scalarOutput = scalarsOut.empty() ? nullptr : scalarsOut.data();
    a.scalarOutputCount = scalarOut;
    a.structureOutput = out.empty() ? nullptr : out.data();
    a.structureOutputSize = structOut;
    CallResult r;
    r.code = client_->externalMethod(selector, &a);
    // The method may lower structureOutputSize to what it wrote. The result keeps that many bytes,
    // and never more than the buffer.
    out.resize(std::min<std::size_t>(a.structureOutputSize, out.size()));
    r.out = std::move(out);
    return r;
}

void UserClientTest::Connect(std::uint32_t capabilities, const std::vector<std::uint8_t>& greeting) {
    ServerBehaviour behaviour;
    behaviour.capabilities = capabilities;
    behaviour.greeting = greeting;
    ConnectToTestServer(behaviour, server_, bus_);
}

void UserClientTest::SendAndSettle(const std::vector<std::uint8_t>& bytes, std::uint8_t devNO) {
    // A uint8_t marker wraps after 255, so each call within a test's first 255 gets a fresh value
    // to wait for.
    const std::uint8_t marker = ++marker_;
    ASSERT_TRUE(server_->Send(Cat(bytes, {0x13, devNO, 0x00, marker})));
    // Waiting until the lock counter equals the marker shows the marker message was handled.
    ASSERT_TRUE(WaitUntil([&] {
        const kudsquillon::Ref<USBDevice> d = bus_->getAndIncRefUsbDeviceByNo(devNO);
        return d && d->state().lockCounter == marker;
    }));
}

}  // namespace driver_test
