/*
 * Supplies the rig the transfer tests share: canned configuration and device descriptors, commands
 * with guarded buffers, and a test bus server attached to the controller. Start calls Load, builds
 * the server's greeting from a version-5 device-attached message, connects a bus and marks the
 * device as registered at kTestAddress, so it must run before any wire or device call. Tests build
 * commands with Bulk, Interrupt or Control and submit them to Controller(). They read what reached
 * the server with Wire, reply with AnswerIn or AnswerOut, and watch each command's CompletionLog,
 * which Record fills from the driver's completion calls.
 */
#include "transfer_fixture.h"

#include <arpa/inet.h>

#include <algorithm>

namespace driver_test {

namespace {

void Append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& d) {
    out.insert(out.end(), d.begin(), d.end());
}

// Writes the descriptor's own size into bytes 2 and 3, low byte first, so it must run after every
// Append. DiskConfiguration's 9+9+7+7+7 = 39 bytes give 27 00.
std::vector<std::uint8_t> WithTotal(std::vector<std::uint8_t> c) {
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

// Record is the completion action of every test command, and its target is the log handed out by
// Completion(). The counter is raised only after the call is stored under the lock, so a test that
// waits for a count and then reads Calls() finds those entries.
void Record(void* target, void* /*parameter*/, IOReturn status, UInt32 remaining) {
    auto* log = static_cast<CompletionLog*>(target);
    {
        std::lock_guard lock(log->mu);
        log->calls.push_back({status, remaining});
    }
    log->count.fetch_add(1);
}

}  // namespace

// One bulk-only mass storage interface (class 8, subclass 6, protocol 0x50), with bulk IN 0x81 and
// OUT 0x02 of 512 bytes and interrupt IN 0x83 of 8 bytes at interval 10.
std::vector<std::uint8_t> DiskConfiguration() {
    std::vector<std::uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    Append(c, {9, 4, 0, 0, 3, 8, 6, 0x50, 0});
    Append(c, {7, 5, 0x81, 2, 0x00, 0x02, 0});
    Append(c, {7, 5, 0x02, 2, 0x00, 0x02, 0});
    Append(c, {7, 5, 0x83, 3, 0x08, 0x00, 10});
    return WithTotal(c);
}

std::vector<std::uint8_t> AudioConfiguration() {
    std::vector<std::uint8_t> c = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    Append(c, {9, 4, 0, 0, 0, 1, 1, 0, 0});                      // audio control
    Append(c, {9, 4, 1, 1, 1, 1, 2, 0, 0});                      // audio streaming, alt 1
    Append(c, {11, 0x24, 2, 1, 2, 2, 16, 1, 0x44, 0xAC, 0x00});  // format type I, 44100
    Append(c, {9, 5, 0x04, 0x09, 0xC0, 0x00, 1, 0, 0});          // isochronous OUT
    return WithTotal(c);
}

// An 18-byte USB 2.0 device descriptor: a 64-byte endpoint 0, vendor and product low byte first,
// string indexes 1, 2 and 3, and one configuration.
std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t vendor, std::uint16_t product) {
    return {18,
            1,
            0x00,
            0x02,
            0,
            0,
            0,
            64,
            static_cast<std::uint8_t>(vendor),
            static_cast<std::uint8_t>(vendor >> 8),
            static_cast<std::uint8_t>(product),
            static_cast<std::uint8_t>(product >> 8),
            0,
            1,
            1,
            2,
            3,
            1};
}

std::vector<CompletionLog::Call> CompletionLog::Calls() const {
    std::lock_guard lock(mu);
    return calls;
}

// Binds Record with this log as target and no parameter, so the log must live as long as the
// command can complete.
IOUSBCompletion CompletionLog::Completion() {
    return IOUSBCompletion{this, &Record, nullptr};
}

// True when each of the 64 trailing 0xEE bytes from MakeCommand is untouched. bufferLength must be
// the length the command was made with; a smaller one counts data bytes as guard.
bool TestCommand::GuardIntact(std::size_t bufferLength) const {
    return std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(bufferLength), memory.end(),
                       [](std::uint8_t b) { return b == 0xEE; });
}

void TransferTest::SetUp() {
    ControllerTest::SetUp();
    Set("keep_alive_ms", "86400000");  // no keep-alive byte among the transfer messages
}

// The bus goes before the controller it was built on, and the server after that. The commands go
// last, so their buffers and logs still exist while everything that could complete them is torn
// down.
void TransferTest::TearDown() {
    bus_.reset();
    ControllerTest::TearDown();
    server_.reset();
    commands_.clear();
}

// Holds every command until TearDown, so a test may drop its own pointer, as with Interrupt(3,
// 8)->get(), while the driver still has the command.
std::shared_ptr<TestCommand> TransferTest::Keep(std::shared_ptr<TestCommand> c) {
    commands_.push_back(c);
    return c;
}

void TransferTest::Start(const std::vector<std::uint8_t>& config,
                         const std::vector<std::uint8_t>& deviceDescriptor, std::string_view product) {
    Load();
    Connect("127.0.0.1", config, deviceDescriptor, product, kTestAddress, server_, bus_);
}

void TransferTest::Connect(const char* serverAddress, const std::vector<std::uint8_t>& config,
                           const std::vector<std::uint8_t>& deviceDescriptor, std::string_view product,
                           USBDeviceAddress usbAddress, std::unique_ptr<TestBusServer>& server,
                           kudsquillon::Ref<TcpBus>& bus) {
    protocol::BusDeviceAttached attach;
    attach.devNO = kTestDevNO;
    std::copy_n(deviceDescriptor.begin(), 18, attach.deviceDescriptor.begin());
    attach.configuration = config;
    attach.manufacturer.bytes = "Maker";
    attach.product.bytes = std::string(product);
    ServerBehaviour behaviour;
    protocol::BusWireOptions v5;
    v5.version5 = true;
    ASSERT_EQ(protocol::EncodeServerMessage(protocol::ServerBusMessage{attach}, behaviour.greeting, v5),
              protocol::BusDecodeStatus::Ok);
    server = std::make_unique<TestBusServer>(keys_->material(), behaviour, serverAddress);
    BusDetails details;
    details.location = kBusAddedByAddress;
    bus = newBus(server->ipv4(), htons(server->port()), "Server", {}, &Controller(), 1, 0, details);
    ASSERT_TRUE(bus);
    ASSERT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server->WaitOpen());
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus->getAndIncRefUsbDeviceByNo(kTestDevNO)); }));
    // Standing for a local device as a registration leaves it, without the family's enumeration.
    const kudsquillon::Ref<USBDevice> device = bus->getAndIncRefUsbDeviceByNo(kTestDevNO);
    device->update([](UsbDeviceState& s) {
        s.detached = false;
        s.registered = true;
        s.claimed = true;
    });
    // Commands are matched against this address, so kTestAddress + 1 finds no device.
    device->usbAddress.store(usbAddress);
}

qn_uds_lanvio_controller& TransferTest::Controller() {
    return *gLanvioController.load();
}

kudsquillon::Ref<USBDevice> TransferTest::Device() {
    return bus_->getAndIncRefUsbDeviceByNo(kTestDevNO);
}

namespace {

std::shared_ptr<TestCommand> MakeCommand(std::size_t bufferLength, IODirection direction) {
    auto c = std::make_shared<TestCommand>();
    c->command = iokit::OSRef<IOUSBCommand>(IOUSBCommand::NewCommand());
    c->memory.assign(bufferLength, 0);
    // The buffer is followed by 64 guard bytes. The descriptor below covers only bufferLength of
    // them and points into memory, which must not grow after this.
    c->memory.insert(c->memory.end(), 64, 0xEE);  // guard bytes
    if (direction == kIODirectionOut) {
        for (std::size_t i = 0; i < bufferLength; ++i) {
            c->memory[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
    }
    // A zero length leaves the command without a buffer, and the driver refuses such a bulk
    // transfer with kIOReturnInternalError.
    if (bufferLength > 0) {
        c->buffer = iokit::OSRef<IOMemoryDescriptor>(
            IOMemoryDescriptor::withAddress(c->memory.data(), bufferLength, direction));
        c->command->SetBuffer(c->buffer.get());
    }
    c->command->SetAddress(kTestAddress);
    c->command->SetUSLCompletion(c->log.Completion());
    return c;
}

}  // namespace

std::shared_ptr<TestCommand> TransferTest::Bulk(int endpoint, UInt8 direction, std::size_t reqCount,
                                                std::size_t bufferLength, UInt32 completionTimeoutMs) {
    auto c = MakeCommand(bufferLength, direction == kUSBIn ? kIODirectionIn : kIODirectionOut);
    c->command->SetEndpoint(static_cast<UInt8>(endpoint));
    c->command->SetDirection(direction);
    c->command->SetType(kUSBBulk);
    c->command->SetReqCount(reqCount);
    c->command->SetCompletionTimeout(completionTimeoutMs);
    return Keep(c);
}

std::shared_ptr<TestCommand> TransferTest::Interrupt(int endpoint, std::size_t bufferLength) {
    auto c = MakeCommand(bufferLength, kIODirectionIn);
    c->command->SetEndpoint(static_cast<UInt8>(endpoint));
    c->command->SetDirection(kUSBIn);
    c->command->SetType(kUSBInterrupt);
    c->command->SetReqCount(bufferLength);
    return Keep(c);
}

std::shared_ptr<TestCommand> TransferTest::Control(UInt8 bmRequestType, UInt8 bRequest, UInt16 wValue,
                                                   UInt16 wIndex, std::size_t bufferLength) {
    const bool in = (bmRequestType & 0x80) != 0;
    auto c = MakeCommand(bufferLength, in ? kIODirectionIn : kIODirectionOut);
    c->request.bmRequestType = bmRequestType;
    c->request.bRequest = bRequest;
    c->request.wValue = wValue;
    c->request.wIndex = wIndex;
    // wLength is clamped to 0xFFFF while ReqCount keeps the full length, so a 200000-byte request
    // reaches the driver carrying both values.
    c->request.wLength = static_cast<UInt16>(std::min<std::size_t>(bufferLength, 0xFFFF));
    c->request.pData = bufferLength > 0 ? c->memory.data() : nullptr;
    c->command->SetRequest(&c->request);
    c->command->SetEndpoint(0);
    c->command->SetType(kUSBControl);
    c->command->SetDirection(in ? kUSBIn : kUSBOut);
    c->command->SetReqCount(bufferLength);
    c->command->SetMultiTransferTransaction(true);
    return Keep(c);
}

void TransferTest::SubmitControl(TestCommand& c) {
    IOUSBCommand* command = c.get();
    const bool in = (c.request.bmRequestType & 0x80) != 0;
    IOMemoryDescriptor* data = c.buffer.get();
    command->SetBuffer(nullptr);  // the family hands the data stage's memory with its call
    struct Stage {
        UInt8 flag;
        IOMemoryDescriptor* memory;
        short direction;
    };
    // Setup always comes first. A data stage follows only when there is memory, in the request's
    // direction. The status stage runs OUT after an IN data stage and IN otherwise.
    std::vector<Stage> stages{{kSetupSent, nullptr, kUSBSetup}};
    if (data != nullptr) {
        stages.push_back({kDataSent, data, static_cast<short>(in ? kUSBIn : kUSBOut)});
    }
    stages.push_back({kStatusSent, nullptr, static_cast<short>(data != nullptr && in ? kUSBOut : kUSBIn)});
    for (std::size_t i = 0; i < stages.size(); ++i) {
        // Stage flags accumulate, so the status call carries kSetupSent | kDataSent | kStatusSent
        // when a data stage exists. Only the last call is marked final.
        command->SetStage(static_cast<UInt8>(command->GetStage() | stages[i].flag));
        command->SetFinalTransferInTransaction(i + 1 == stages.size());
        // Every stage must be accepted. A refused request shows its error in the completions
        // instead, as for a control OUT above 65535 bytes.
        ASSERT_EQ(Controller().UIMCreateControlTransfer(kTestAddress, 0, command, stages[i].memory, true, 0,
                                                        stages[i].direction),
                  kIOReturnSuccess);
    }
}

std::vector<std::uint8_t> TransferTest::Wire(std::size_t n, int timeoutMs) {
    return server_->Read(n, timeoutMs);
}

void TransferTest::Answer(std::uint8_t flags, std::int16_t status, std::uint32_t length,
                          std::vector<std::uint8_t> data) {
    protocol::UrbCompletion c;
    c.devNO = kTestDevNO;
    c.flags = flags;
    c.status = status;
    c.length = length;
    c.data = data;
    // Unchecked: tests also send what a checked encoder would refuse (more data than asked for, say).
    ASSERT_TRUE(server_->Send(protocol::EncodeServerMessageUnchecked(protocol::ServerBusMessage{c})));
}

void TransferTest::AnswerIn(int endpoint, std::vector<std::uint8_t> data, std::int16_t status) {
    const auto n = static_cast<std::uint32_t>(data.size());
    // The length is the data's own size, and the endpoint is OR'd into the flags beside 0x80 and
    // kCompletionInData.
    Answer(static_cast<std::uint8_t>(0x80 | protocol::kCompletionInData | endpoint), status, n,
           std::move(data));
}

void TransferTest::AnswerOut(int endpoint, std::uint32_t written, std::int16_t status) {
    // Sends no data, only the count the server claims was written, which may exceed what was sent.
    Answer(static_cast<std::uint8_t>(protocol::kCompletionOutDone | endpoint), status, written);
}

}  // namespace driver_test
