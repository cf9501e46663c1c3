// The user-client base's dispatch: a call runs its method only when its counts and sizes are exactly those
// of its table entry, through the dispatch table and through the legacy index table in each call shape.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "iokit/IOUserClient.h"

namespace {

using iokit::OSRef;

// Counts the runs of Record and collects every scalar input it was handed. The test passes it as
// externalMethod's reference argument.
struct Calls {
    int count = 0;
    std::vector<std::uint64_t> args;
};

// Every dispatch entry in the parameterised test runs this function. It reads only
// scalarInputCount inputs, and the test stores eight, so every declared count up to eight stays
// inside the buffer.
IOReturn Record(OSObject* /*target*/, void* reference, IOExternalMethodArguments* a) {
    auto* calls = static_cast<Calls*>(reference);
    ++calls->count;
    for (std::uint32_t i = 0; i < a->scalarInputCount; ++i) {
        calls->args.push_back(a->scalarInput[i]);
    }
    return kIOReturnSuccess;
}

// The counts and sizes a call declares, in the same order as the dispatch entry's checked fields:
// scalar inputs, structure input bytes, scalar outputs, structure output bytes.
struct Shape {
    std::uint32_t scalarsIn = 0;
    std::uint32_t structIn = 0;
    std::uint32_t scalarsOut = 0;
    std::uint32_t structOut = 0;
};

// The buffers of a call of one shape, and its arguments pointing into them: as many scalar outputs as
// inputs, the input structure filled with `fill`.
struct CallBuffers {
    // The counts in args come from the shape, not from the buffer sizes. For example,
    // ScalarsTooFew declares 1 input while 8 are stored. Scalar outputs are sized like the inputs,
    // so a shape's output count must not exceed the inputs given. A zero structure size leaves an
    // empty vector.
    CallBuffers(const Shape& shape, std::vector<std::uint64_t> scalars, std::uint8_t fill)
        : scalarsIn(std::move(scalars)),
          scalarsOut(scalarsIn.size()),
          structIn(shape.structIn, fill),
          structOut(shape.structOut) {
        args.scalarInput = scalarsIn.data();
        args.scalarInputCount = shape.scalarsIn;
        args.structureInput = structIn.data();
        args.structureInputSize = shape.structIn;
        args.scalarOutput = scalarsOut.data();
        args.scalarOutputCount = shape.scalarsOut;
        args.structureOutput = structOut.data();
        args.structureOutputSize = shape.structOut;
    }
    // args points into this object's own vectors, so a copy would point into the original's
    // buffers.
    CallBuffers(const CallBuffers&) = delete;
    CallBuffers& operator=(const CallBuffers&) = delete;

    std::vector<std::uint64_t> scalarsIn;
    std::vector<std::uint64_t> scalarsOut;
    std::vector<std::uint8_t> structIn;
    std::vector<std::uint8_t> structOut;
    IOExternalMethodArguments args;
};

// entry.function is overwritten with Record before the call, so the cases leave it null.
struct DispatchCase {
    const char* name;
    IOExternalMethodDispatch entry;
    Shape call;
    IOReturn expected;
};

class DispatchTableTest : public ::testing::TestWithParam<DispatchCase> {};

// The entry is handed in directly, so the base checks the call against it and, only on an exact
// match, runs Record with the client as target.
TEST_P(DispatchTableTest, RunsTheMethodOnlyForTheExactShape) {
    const DispatchCase& c = GetParam();
    OSRef<IOUserClient> client(OSTypeAlloc(IOUserClient));
    ASSERT_TRUE(client->initWithTask(nullptr, nullptr, 0));
    CallBuffers call(c.call, {11, 12, 13, 14, 15, 16, 17, 18}, 0xAB);
    IOExternalMethodArguments& a = call.args;
    IOExternalMethodDispatch entry = c.entry;
    entry.function = &Record;
    Calls calls;
    EXPECT_EQ(client->externalMethod(7, &a, &entry, client.get(), &calls), c.expected);
    // Success must mean exactly one run, and any refusal must mean no run at all.
    EXPECT_EQ(calls.count, c.expected == kIOReturnSuccess ? 1 : 0);
}

// Only exact matches succeed. kIOUCVariableStructureSize in an entry takes any size on that side,
// such as 37 bytes in or 5 bytes out. A structure or scalar output the entry does not declare is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DispatchTableTest,
    ::testing::Values(
        DispatchCase{"ScalarsExact", {nullptr, 2, 0, 0, 0}, {2, 0, 0, 0}, kIOReturnSuccess},
        DispatchCase{"ScalarsTooFew", {nullptr, 2, 0, 0, 0}, {1, 0, 0, 0}, kIOReturnBadArgument},
        DispatchCase{"ScalarsTooMany", {nullptr, 2, 0, 0, 0}, {3, 0, 0, 0}, kIOReturnBadArgument},
        DispatchCase{"StructOutExact", {nullptr, 0, 0, 0, 2048}, {0, 0, 0, 2048}, kIOReturnSuccess},
        DispatchCase{"StructOutSmaller", {nullptr, 0, 0, 0, 2048}, {0, 0, 0, 2047}, kIOReturnBadArgument},
        DispatchCase{"StructOutLarger", {nullptr, 0, 0, 0, 2048}, {0, 0, 0, 4096}, kIOReturnBadArgument},
        DispatchCase{"StructOutMissing", {nullptr, 0, 0, 0, 2048}, {0, 0, 0, 0}, kIOReturnBadArgument},
        DispatchCase{"StructInExact", {nullptr, 0, 2048, 0, 2048}, {0, 2048, 0, 2048}, kIOReturnSuccess},
        DispatchCase{"StructInShort", {nullptr, 0, 2048, 0, 2048}, {0, 100, 0, 2048}, kIOReturnBadArgument},
        DispatchCase{"StructInUnexpected", {nullptr, 1, 0, 0, 0}, {1, 8, 0, 0}, kIOReturnBadArgument},
        DispatchCase{"ScalarOutUnexpected", {nullptr, 1, 0, 0, 0}, {1, 0, 1, 0}, kIOReturnBadArgument},
        DispatchCase{"VariableStructIn",
                     {nullptr, 0, kIOUCVariableStructureSize, 0, 0},
                     {0, 37, 0, 0},
                     kIOReturnSuccess},
        DispatchCase{"VariableStructOut",
                     {nullptr, 0, 0, 0, kIOUCVariableStructureSize},
                     {0, 0, 0, 5},
                     kIOReturnSuccess}),
    [](const auto& p) { return std::string(p.param.name); });

// The output size matches the entry's 16, but there is no buffer behind it, so the call is refused
// and Record never runs.
TEST(DispatchTableTest, ASizeWithoutItsBufferIsRefused) {
    OSRef<IOUserClient> client(OSTypeAlloc(IOUserClient));
    ASSERT_TRUE(client->initWithTask(nullptr, nullptr, 0));
    IOExternalMethodArguments a;
    a.structureOutputSize = 16;  // and no buffer
    IOExternalMethodDispatch entry{&Record, 0, 0, 0, 16};
    Calls calls;
    EXPECT_EQ(client->externalMethod(0, &a, &entry, client.get(), &calls), kIOReturnBadArgument);
    EXPECT_EQ(calls.count, 0);
}

// --- the legacy index table

// A user client whose legacy table has one entry of each kind; its methods record what they were handed.
class LegacyTestClient : public IOUserClient {
    OSDeclareDefaultStructors(LegacyTestClient);

  public:
    // The table holds 4 entries. For ScalarIScalarO the two counts are scalars in and out (2, 1).
    // For ScalarIStructO they are one scalar and 16 bytes out. For StructIStructO they are 4 bytes
    // in and 16 out. For ScalarIStructI they are one scalar and 4 bytes in. An index past the
    // table returns nullptr, which the NoSuchIndex case expects to come back as
    // kIOReturnUnsupported.
    IOExternalMethod* getTargetAndMethodForIndex(IOService** targetP, UInt32 index) override {
        static IOExternalMethod table[] = {
            {nullptr, static_cast<IOMethod>(&LegacyTestClient::ScalarsInOut), kIOUCScalarIScalarO, 2, 1},
            {nullptr, static_cast<IOMethod>(&LegacyTestClient::ScalarsInStructOut), kIOUCScalarIStructO, 1,
             16},
            {nullptr, static_cast<IOMethod>(&LegacyTestClient::StructInOut), kIOUCStructIStructO, 4, 16},
            {nullptr, static_cast<IOMethod>(&LegacyTestClient::ScalarsInStructIn), kIOUCScalarIStructI, 1, 4},
        };
        *targetP = this;
        return index < std::size(table) ? &table[index] : nullptr;
    }

    std::vector<std::uint64_t> seen;
    int calls = 0;

  private:
    // Legacy methods receive scalar inputs and the input structure size as the pointer-sized
    // arguments themselves, so this turns them back into numbers.
    static std::uint64_t N(void* p) { return reinterpret_cast<std::uintptr_t>(p); }

    // With inputs 5 and 9 this writes 14 into the single scalar output, which the test reads back
    // from scalarsOut[0].
    IOReturn ScalarsInOut(void* a, void* b, void* out, void*, void*, void*) {
        ++calls;
        seen = {N(a), N(b)};
        *static_cast<UInt32*>(out) = static_cast<UInt32>(N(a) + N(b));
        return kIOReturnSuccess;
    }
    // size points at the output size in both directions. The method reads 16 on the way in and
    // writes 3 back, and the test then finds 3 in structureOutputSize.
    IOReturn ScalarsInStructOut(void* a, void* out, void* size, void*, void*, void*) {
        ++calls;
        seen = {N(a), *static_cast<IOByteCount*>(size)};
        static_cast<std::uint8_t*>(out)[0] = static_cast<std::uint8_t>(N(a));
        *static_cast<IOByteCount*>(size) = 3;
        return kIOReturnSuccess;
    }
    // The input size arrives by value (4) while the output size arrives by pointer (16 in, 1
    // back). in[0] is the 0x42 fill byte.
    IOReturn StructInOut(void* in, void* out, void* inSize, void* outSize, void*, void*) {
        ++calls;
        seen = {static_cast<const std::uint8_t*>(in)[0], N(inSize), *static_cast<IOByteCount*>(outSize)};
        static_cast<std::uint8_t*>(out)[0] = 0x5A;
        *static_cast<IOByteCount*>(outSize) = 1;
        return kIOReturnSuccess;
    }
    // This shape has no output, so it only records the scalar 5, the first input byte 0x42 and the
    // input size 4 passed by value.
    IOReturn ScalarsInStructIn(void* a, void* in, void* inSize, void*, void*, void*) {
        ++calls;
        seen = {N(a), static_cast<const std::uint8_t*>(in)[0], N(inSize)};
        return kIOReturnSuccess;
    }
};

OSDefineMetaClassAndStructors(LegacyTestClient, IOUserClient);

// seen and written are checked only when expected is success.
struct LegacyCase {
    const char* name;
    std::uint32_t index;
    Shape call;
    IOReturn expected;
    std::vector<std::uint64_t> seen;  // what the method was handed, when it ran
    std::uint32_t written;            // structure bytes reported back
};

class LegacyTableTest : public ::testing::TestWithParam<LegacyCase> {};

// Scalars 5 and 9 with a 0x42-filled input structure. A refused call must leave calls at 0, and a
// successful one must run the method exactly once with the expected arguments.
TEST_P(LegacyTableTest, CallsTheMethodInItsShapeOnlyForTheExactCounts) {
    const LegacyCase& c = GetParam();
    OSRef<LegacyTestClient> client(OSTypeAlloc(LegacyTestClient));
    ASSERT_TRUE(client->initWithTask(nullptr, nullptr, 0));
    CallBuffers call(c.call, {5, 9, 0, 0}, 0x42);
    IOExternalMethodArguments& a = call.args;
    EXPECT_EQ(client->externalMethod(c.index, &a), c.expected);
    if (c.expected != kIOReturnSuccess) {
        EXPECT_EQ(client->calls, 0);
        return;
    }
    EXPECT_EQ(client->calls, 1);
    EXPECT_EQ(client->seen, c.seen);
    // The size the method reports back replaces structureOutputSize. Methods without a structure
    // output leave the shape's 0 in place.
    EXPECT_EQ(a.structureOutputSize, c.written);
    // Index 0 is the only method that writes a scalar output.
    if (c.index == 0) {
        EXPECT_EQ(call.scalarsOut[0], 14u);
    }
}

// A call must match its kind exactly, not just come close. For example, StructIStructOWithScalars
// adds one scalar to an otherwise correct call, and ScalarIStructOWrongSize offers 15 bytes where
// 16 are declared. Both are refused.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LegacyTableTest,
    ::testing::Values(LegacyCase{"ScalarIScalarO", 0, {2, 0, 1, 0}, kIOReturnSuccess, {5, 9}, 0},
                      LegacyCase{"ScalarIScalarOTooFewInputs", 0, {1, 0, 1, 0}, kIOReturnBadArgument, {}, 0},
                      LegacyCase{"ScalarIScalarONoOutput", 0, {2, 0, 0, 0}, kIOReturnBadArgument, {}, 0},
                      LegacyCase{"ScalarIStructO", 1, {1, 0, 0, 16}, kIOReturnSuccess, {5, 16}, 3},
                      LegacyCase{"ScalarIStructOWrongSize", 1, {1, 0, 0, 15}, kIOReturnBadArgument, {}, 0},
                      LegacyCase{"StructIStructO", 2, {0, 4, 0, 16}, kIOReturnSuccess, {0x42, 4, 16}, 1},
                      LegacyCase{"StructIStructOWrongInput", 2, {0, 5, 0, 16}, kIOReturnBadArgument, {}, 0},
                      LegacyCase{"StructIStructOWithScalars", 2, {1, 4, 0, 16}, kIOReturnBadArgument, {}, 0},
                      LegacyCase{"ScalarIStructI", 3, {1, 4, 0, 0}, kIOReturnSuccess, {5, 0x42, 4}, 0},
                      LegacyCase{"ScalarIStructIWithOutput", 3, {1, 4, 0, 8}, kIOReturnBadArgument, {}, 0},
                      LegacyCase{"NoSuchIndex", 4, {0, 0, 0, 0}, kIOReturnUnsupported, {}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
