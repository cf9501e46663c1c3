// Client programs and user clients over the host's local socket: a service found and opened by class name,
// calls in every shape carried both ways, a call that blocks holding up no other, close and the death of a
// client seen by the user client, the socket closed to other users, and the bounds on connections and calls.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "iokit/IOKitLib.h"
#include "iokit/IOUserClient.h"
#include "iokit/user_client_server.h"
#include "protocol/user_client_transport.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "test_support/descriptors.h"
#include "test_support/user_client_raw.h"
#include "test_support/wait.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PORTAVO_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef PORTAVO_HAS_ADDRESS_SANITIZER
#define PORTAVO_HAS_ADDRESS_SANITIZER 0
#endif

namespace {

using iokit::OSRef;

bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
    return test_support::WaitUntil(done, std::chrono::milliseconds(timeout_ms));
}

int ThreadsOfThisProcess() {
    return test_support::EntriesIn("/proc/self/task");
}

// What the test user clients saw, across all of them.
struct Seen {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> died{0};
    std::atomic<int> freed{0};
    std::atomic<int> blocked{0};
    std::atomic<std::uint32_t> type{0};
    std::atomic<uid_t> uid{0};
};
Seen gSeen;
runtime::Event gRelease(true, false);

// Which handler of the driver fails by throwing, as a driver's code may (out of memory, or anything else).
enum class Throwing { Nothing, Open, Close, Died };
std::atomic<Throwing> gThrowing{Throwing::Nothing};

// The calls selector 4 parked, oldest first: the test is the source of what they wait for.
std::mutex gParkedMu;
std::deque<std::shared_ptr<IOPendingCall>> gParked;

// Answers the oldest parked call that can still be answered with `value` in its 4-byte output; false when
// none can.
bool CompleteOldest(std::uint32_t value) {
    std::lock_guard lock(gParkedMu);
    while (!gParked.empty()) {
        const std::shared_ptr<IOPendingCall> call = std::move(gParked.front());
        gParked.pop_front();
        std::memcpy(call->structureOutput().data(), &value, sizeof value);
        if (call->Complete(kIOReturnSuccess, sizeof value)) {
            return true;
        }
    }
    return false;
}

// Selectors: 0 adds one to each of two scalars; 1 writes its structure input reversed into a 16-byte output;
// 2 blocks until selector 3, a close of another kind or the client's death releases it; 4 waits for the test
// to answer it, parked when the caller allows it (busy when the host parks no more), else blocked like 2;
// 5 waits on a semaphore nobody signals for 50 ms of the runtime clock and answers how the wait ended; 6
// throws what no handler expects.
class TransportTestClient : public IOUserClient {
    OSDeclareDefaultStructors(TransportTestClient);

  public:
    bool start(IOService* provider) override {
        gSeen.opened.fetch_add(1);
        gSeen.type.store(connectionType());
        gSeen.uid.store(peer().uid);
        return IOUserClient::start(provider);
    }
    IOReturn externalMethod(std::uint32_t selector, IOExternalMethodArguments* a, IOExternalMethodDispatch*,
                            OSObject*, void*) override {
        static IOExternalMethodDispatch table[] = {
            {&AddOne, 2, 0, 2, 0}, {&Reverse, 0, kIOUCVariableStructureSize, 0, 16},
            {&Block, 0, 0, 0, 0},  {&Release, 0, 0, 0, 0},
            {&Wait, 0, 0, 0, 4},   {&SemaphoreWait, 0, 0, 0, 0},
            {&Throw, 0, 0, 0, 0},
        };
        if (selector >= std::size(table)) {
            return kIOReturnBadArgument;
        }
        return IOUserClient::externalMethod(selector, a, &table[selector], this, nullptr);
    }
    IOReturn clientClose() override {
        gSeen.closed.fetch_add(1);
        if (gThrowing.load() == Throwing::Close) {
            throw std::runtime_error("clientClose failed");
        }
        return kIOReturnSuccess;
    }
    IOReturn clientDied() override {
        gSeen.died.fetch_add(1);
        gRelease.Set();
        if (gThrowing.load() == Throwing::Died) {
            throw std::bad_alloc();
        }
        return kIOReturnSuccess;
    }

  protected:
    void free() override {
        gSeen.freed.fetch_add(1);
        IOUserClient::free();
    }

  private:
    static IOReturn AddOne(OSObject*, void*, IOExternalMethodArguments* a) {
        a->scalarOutput[0] = a->scalarInput[0] + 1;
        a->scalarOutput[1] = a->scalarInput[1] + 1;
        return kIOReturnSuccess;
    }
    static IOReturn Reverse(OSObject*, void*, IOExternalMethodArguments* a) {
        const auto* in = static_cast<const std::uint8_t*>(a->structureInput);
        auto* out = static_cast<std::uint8_t*>(a->structureOutput);
        const std::uint32_t n = std::min<std::uint32_t>(a->structureInputSize, 16);
        for (std::uint32_t i = 0; i < n; ++i) {
            out[i] = in[n - 1 - i];
        }
        a->structureOutputSize = n;
        return static_cast<IOReturn>(n);
    }
    static IOReturn Block(OSObject*, void*, IOExternalMethodArguments*) {
        gSeen.blocked.fetch_add(1);
        gRelease.Wait();
        gSeen.blocked.fetch_sub(1);
        return kIOReturnAborted;
    }
    static IOReturn Release(OSObject*, void*, IOExternalMethodArguments*) {
        gRelease.Set();
        return kIOReturnSuccess;
    }
    static IOReturn Wait(OSObject* target, void* reference, IOExternalMethodArguments* a) {
        if (!a->pending) {
            return Block(target, reference, a);
        }
        std::lock_guard lock(gParkedMu);
        if (!a->pending->Park()) {
            return kIOReturnBusy;
        }
        gParked.push_back(a->pending);
        return kIOReturnSuccess;
    }
    static IOReturn SemaphoreWait(OSObject*, void*, IOExternalMethodArguments*) {
        semaphore_t sem = nullptr;
        if (semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
            return kIOReturnNoMemory;
        }
        const iokit::SemaphorePtr owned(sem);
        return static_cast<IOReturn>(semaphore_timedwait(sem, mach_timespec_t{0, 50'000'000}));
    }
    static IOReturn Throw(OSObject*, void*, IOExternalMethodArguments*) { throw 6; }
};

OSDefineMetaClassAndStructors(TransportTestClient, IOUserClient);

class TransportTestService : public IOService {
    OSDeclareDefaultStructors(TransportTestService);

  public:
    IOReturn newUserClient(iokit_task* owningTask, void* securityID, UInt32 type,
                           IOUserClient** handler) override {
        if (gThrowing.load() == Throwing::Open) {
            throw std::logic_error("newUserClient failed");
        }
        return IOService::newUserClient(owningTask, securityID, type, handler);
    }
};

OSDefineMetaClassAndStructors(TransportTestService, IOService);

class UserClientTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gSeen.opened = gSeen.closed = gSeen.died = gSeen.freed = gSeen.blocked = 0;
        gThrowing = Throwing::Nothing;
        gRelease.Reset();
        {
            std::lock_guard lock(gParkedMu);
            gParked.clear();
        }
        char tmpl[] = "/tmp/uc-transport-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        folder_ = base_ + "/host";
        path_ = folder_ + "/uc.sock";
        ::setenv(iokit::kUserClientSocketVariable, path_.c_str(), 1);
        service_ = OSRef<TransportTestService>(OSTypeAlloc(TransportTestService));
        service_->init(nullptr);
        service_->setProperty("IOUserClientClass", "TransportTestClient");
        service_->registerService();
    }
    void TearDown() override {
        gRelease.Set();
        server_.reset();
        if (service_) {
            service_->terminate();
        }
        service_.reset();
        ::unsetenv(iokit::kUserClientSocketVariable);
        ::rmdir(folder_.c_str());
        ::rmdir(base_.c_str());
    }

    void Serve(iokit::UserClientServerOptions options = {}) {
        options.socketPath = path_;
        server_ = std::make_unique<iokit::UserClientServer>(std::move(options));
        std::string problem;
        ASSERT_TRUE(server_->Start(problem)) << problem;
    }

    io_connect_t Open(std::uint32_t type = 0) {
        mach_port_t master = MACH_PORT_NULL;
        EXPECT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
        const io_service_t service =
            IOServiceGetMatchingService(master, IOServiceMatching("TransportTestService"));
        EXPECT_NE(service, 0u);
        io_connect_t connect = 0;
        EXPECT_EQ(IOServiceOpen(service, mach_task_self(), type, &connect), kIOReturnSuccess);
        IOObjectRelease(service);
        return connect;
    }

    int RawConnect() const { return test_support::RawUserClientConnect(path_); }
    static std::optional<protocol::UserClientReply> RawReceive(int fd, int flags = 0) {
        return test_support::RawUserClientReceive(fd, flags);
    }
    static bool RawCall(int fd, std::uint32_t id, std::uint32_t selector, std::uint32_t structureOutputSize) {
        return test_support::RawUserClientCall(fd, id, selector, structureOutputSize);
    }

    // Whether the host has closed its end of `fd` (everything it sent read and dropped).
    static bool ClosedByHost(int fd) {
        std::uint8_t in[protocol::kMaxUserClientMessage];
        for (;;) {
            const ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
            if (n <= 0) {
                return n == 0;
            }
        }
    }

    // A new connection that sends nothing is told `why` at once and closed.
    void ExpectRefusedAtOnce(IOReturn why) const {
        const int fd = RawConnect();
        ASSERT_GE(fd, 0);
        const auto refusal = RawReceive(fd);
        EXPECT_TRUE(refusal.has_value()) << "the host waited for a request of a connection it does not take";
        if (refusal) {
            EXPECT_EQ(refusal->op, protocol::UserClientOp::Refused);
            EXPECT_EQ(refusal->result, why);
        }
        EXPECT_TRUE(WaitUntil([&] { return ClosedByHost(fd); }));
        ::close(fd);
    }

    // A connection made by hand: the open and its answer, then the descriptor as it is.
    int RawOpen(IOReturn& result) const {
        return test_support::RawUserClientOpen(path_, "TransportTestService", result);
    }

    std::string base_;
    std::string folder_;
    std::string path_;
    OSRef<TransportTestService> service_;
    std::unique_ptr<iokit::UserClientServer> server_;
};

TEST_F(UserClientTransportTest, AServiceIsFoundByClassNameAndOpenedWithItsType) {
    Serve();
    EXPECT_EQ(IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("NoSuchService")), 0u);
    // A class the service derives from matches as well.
    const io_service_t base =
        IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("IOService"));
    EXPECT_NE(base, 0u);
    IOObjectRelease(base);
    const io_connect_t c = Open(7);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(gSeen.opened.load(), 1);
    EXPECT_EQ(gSeen.type.load(), 7u);
    EXPECT_EQ(gSeen.uid.load(), ::geteuid());
    EXPECT_EQ(server_->OpenClients(), 1);
    EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
    EXPECT_EQ(gSeen.closed.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return server_->OpenClients() == 0 && gSeen.freed.load() == 1; }));
    EXPECT_EQ(gSeen.died.load(), 0);
}

TEST_F(UserClientTransportTest, CallsCarryScalarsAndStructuresBothWays) {
    Serve();
    const io_connect_t c = Open();
    const std::uint64_t in[2] = {41, 0xFFFFFFFF};
    std::uint64_t out[2] = {};
    std::uint32_t outCount = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 0, in, 2, out, &outCount), kIOReturnSuccess);
    EXPECT_EQ(outCount, 2u);
    EXPECT_EQ(out[0], 42u);
    EXPECT_EQ(out[1], 0x100000000u);

    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    std::uint8_t reversed[16] = {};
    std::size_t size = sizeof(reversed);
    EXPECT_EQ(IOConnectCallStructMethod(c, 1, bytes, sizeof(bytes), reversed, &size), 5);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(reversed, reversed + 5), (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));

    // The older shapes reach the same methods.
    int sum0 = 0;
    int sum1 = 0;
    EXPECT_EQ(IOConnectMethodScalarIScalarO(c, 0, 2, 2, 1, 2, &sum0, &sum1), kIOReturnSuccess);
    EXPECT_EQ(sum0, 2);
    EXPECT_EQ(sum1, 3);
    IOByteCount outSize = 16;
    std::uint8_t two[2] = {7, 8};
    EXPECT_EQ(IOConnectMethodStructureIStructureO(c, 1, 2, &outSize, two, reversed), 2);
    EXPECT_EQ(outSize, 2u);
    EXPECT_EQ(reversed[0], 8);

    // The driver's checks answer through the transport too.
    outCount = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 0, in, 2, out, &outCount), kIOReturnBadArgument);
    size = 15;
    EXPECT_EQ(IOConnectCallStructMethod(c, 1, bytes, sizeof(bytes), reversed, &size), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 9, nullptr, 0, nullptr, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 2, nullptr, 0, nullptr, nullptr), kIOReturnBadArgument);
}

TEST_F(UserClientTransportTest, ACallThatBlocksHoldsUpNoOtherCall) {
    Serve();
    const io_connect_t c = Open();
    std::atomic<IOReturn> blocked{kIOReturnSuccess};
    std::thread reader([&] { blocked = IOConnectCallScalarMethod(c, 2, nullptr, 0, nullptr, nullptr); });
    ASSERT_TRUE(WaitUntil([] { return gSeen.blocked.load() == 1; }));
    const std::uint64_t in[2] = {1, 2};
    std::uint64_t out[2] = {};
    std::uint32_t outCount = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 0, in, 2, out, &outCount), kIOReturnSuccess);
    EXPECT_EQ(out[1], 3u);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 3, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);
    reader.join();
    EXPECT_EQ(blocked.load(), kIOReturnAborted);
    EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
}

TEST_F(UserClientTransportTest, AClientThatDiesIsSeenAndItsBlockedCallReleased) {
    Serve();
    IOReturn result = kIOReturnError;
    const int fd = RawOpen(result);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(result, kIOReturnSuccess);
    protocol::UserClientRequest call;
    call.op = protocol::UserClientOp::Call;
    call.id = 2;
    call.selector = 2;
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientRequest(call);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(WaitUntil([] { return gSeen.blocked.load() == 1; }));
    // A process that ends leaves its connection closed without a close request.
    ::close(fd);
    EXPECT_TRUE(WaitUntil([] { return gSeen.died.load() == 1; }));
    EXPECT_TRUE(WaitUntil([] { return gSeen.blocked.load() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return server_->OpenClients() == 0 && gSeen.freed.load() == 1; }));
    EXPECT_EQ(gSeen.closed.load(), 0);
}

TEST_F(UserClientTransportTest, StoppingTheHostEndsOpenClientsAsDead) {
    Serve();
    const io_connect_t c = Open();
    std::atomic<IOReturn> blocked{kIOReturnSuccess};
    std::thread reader([&] { blocked = IOConnectCallScalarMethod(c, 2, nullptr, 0, nullptr, nullptr); });
    ASSERT_TRUE(WaitUntil([] { return gSeen.blocked.load() == 1; }));
    server_->Stop();
    reader.join();
    EXPECT_EQ(gSeen.died.load(), 1);
    EXPECT_EQ(gSeen.freed.load(), 1);
    // The call either got its answer or learnt that the host went away; it never hangs.
    EXPECT_TRUE(blocked.load() == kIOReturnAborted || blocked.load() == kIOReturnNotAttached);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 3, nullptr, 0, nullptr, nullptr), kIOReturnNotAttached);
    IOServiceClose(c);
    struct stat st {};
    EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "the socket file outlived the host";
}

// A driver's handler that throws (a match, newUserClient, a method, clientClose, clientDied; out of memory or
// anything else) costs its client an error answer, and the host still stops: nothing waits for an answer that
// the exception took away. A connection whose open failed so can open again.
TEST_F(UserClientTransportTest, AHandlerThatThrowsIsAnsweredAnErrorAndTheHostStillStops) {
    using protocol::UserClientOp;
    iokit::UserClientServerOptions options;
    options.match = [this](const std::string& className) {
        if (className == "MatchOutOfMemory") {
            throw std::bad_alloc();
        }
        if (className == "MatchThrowsAnything") {
            throw 7;
        }
        OSRef<IOService> found;
        if (className == "TransportTestService") {
            service_->retain();
            found = OSRef<IOService>(service_.get());
        }
        return found;
    };
    struct Case {
        const char* what;
        Throwing throwing;
        // What the request is; an opened connection first when it needs one. None: the client dies.
        std::optional<UserClientOp> op;
        const char* className;
        UserClientOp answer;
    };
    const Case cases[] = {
        {"a match out of memory", Throwing::Nothing, UserClientOp::Match, "MatchOutOfMemory",
         UserClientOp::MatchReply},
        {"an open whose match throws", Throwing::Nothing, UserClientOp::Open, "MatchThrowsAnything",
         UserClientOp::OpenReply},
        {"an open whose newUserClient throws", Throwing::Open, UserClientOp::Open, "TransportTestService",
         UserClientOp::OpenReply},
        {"a method that throws", Throwing::Nothing, UserClientOp::Call, "", UserClientOp::CallReply},
        {"a clientClose that throws", Throwing::Close, UserClientOp::Close, "", UserClientOp::CloseReply},
        {"a clientDied that throws", Throwing::Died, std::nullopt, "", UserClientOp::CallReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gThrowing = Throwing::Nothing;
        gSeen.opened = gSeen.freed = 0;
        Serve(options);
        // The host stops, on a thread of its own, also when the case fails: a host that never does ends this
        // test program instead of hanging it.
        struct BoundedStop {
            iokit::UserClientServer& server;
            const char* what;
            bool done = false;
            void Now() {
                if (done) {
                    return;
                }
                done = true;
                std::atomic<bool> stopped{false};
                std::thread stopper([this, &stopped] {
                    server.Stop();
                    stopped = true;
                });
                if (!WaitUntil([&] { return stopped.load(); }, 30'000)) {
                    std::fprintf(stderr, "%s: the host did not stop\n", what);
                    std::fflush(stderr);
                    std::_Exit(1);
                }
                stopper.join();
            }
            ~BoundedStop() { Now(); }
        } stop{*server_, c.what};
        const bool opensFirst = !c.op || *c.op == UserClientOp::Call || *c.op == UserClientOp::Close;
        int fd = -1;
        if (opensFirst) {
            IOReturn opened = kIOReturnError;
            fd = RawOpen(opened);
            ASSERT_EQ(opened, kIOReturnSuccess);
        } else {
            fd = RawConnect();
        }
        ASSERT_GE(fd, 0);
        gThrowing = c.throwing;
        if (c.op) {
            protocol::UserClientRequest q;
            q.op = *c.op;
            q.id = 5;
            q.className = c.className;
            q.selector = 6;
            ASSERT_TRUE(test_support::RawUserClientSend(fd, q));
            const auto reply = RawReceive(fd);
            ASSERT_TRUE(reply.has_value()) << "no answer";
            EXPECT_EQ(reply->op, c.answer);
            EXPECT_EQ(reply->id, 5u);
            EXPECT_EQ(reply->result, kIOReturnError);
        }
        if (c.op == UserClientOp::Open) {
            gThrowing = Throwing::Nothing;
            protocol::UserClientRequest again;
            again.op = UserClientOp::Open;
            again.id = 6;
            again.className = "TransportTestService";
            ASSERT_TRUE(test_support::RawUserClientSend(fd, again));
            const auto reply = RawReceive(fd);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->result, kIOReturnSuccess) << "the failed open is still under way";
        }
        ::close(fd);
        stop.Now();
        EXPECT_EQ(gSeen.freed.load(), gSeen.opened.load()) << "a user client outlived the host";
    }
}

// --- who may open

TEST_F(UserClientTransportTest, TheSocketIsOpenToItsOwnerAndToItsGroupOnlyWhenAsked) {
    struct Case {
        bool groupAccess;
        mode_t socket;
        mode_t folder;
    };
    for (const Case& c : {Case{false, 0600, 0700}, Case{true, 0660, 0710}}) {
        SCOPED_TRACE(c.groupAccess ? "group access" : "owner only");
        iokit::UserClientServerOptions options;
        options.groupAccess = c.groupAccess;
        Serve(std::move(options));
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.socket);
        EXPECT_EQ(st.st_uid, ::geteuid());
        ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.folder);
        EXPECT_EQ(st.st_uid, ::geteuid());
        server_.reset();
    }
}

TEST_F(UserClientTransportTest, AFolderOthersCanEnterIsNotUsed) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
    iokit::UserClientServerOptions options;
    options.socketPath = path_;
    iokit::UserClientServer server(std::move(options));
    std::string problem;
    EXPECT_FALSE(server.Start(problem));
    EXPECT_NE(problem.find("open to other users"), std::string::npos) << problem;
}

TEST_F(UserClientTransportTest, ASecondHostDoesNotTakeTheSocketOfARunningOne) {
    Serve();
    iokit::UserClientServerOptions options;
    options.socketPath = path_;
    iokit::UserClientServer second(std::move(options));
    std::string problem;
    EXPECT_FALSE(second.Start(problem));
    EXPECT_NE(problem.find("another host"), std::string::npos) << problem;
    const io_connect_t c = Open();
    EXPECT_NE(c, 0u);
    IOServiceClose(c);
}

TEST_F(UserClientTransportTest, APeerOfAnotherUserAndGroupIsRefused) {
    iokit::UserClientServerOptions options;
    options.ownerUid = ::geteuid() + 4242;
    options.ownerGid = ::getegid() + 4242;
    Serve(std::move(options));
    IOReturn result = kIOReturnSuccess;
    const int fd = RawOpen(result);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(result, kIOReturnNotPrivileged);
    ::close(fd);
    EXPECT_EQ(IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("TransportTestService")),
              0u);
    EXPECT_EQ(gSeen.opened.load(), 0);
    EXPECT_EQ(server_->RefusedPeers(), 2);
    // Told at once, before it has sent anything, and closed.
    ExpectRefusedAtOnce(kIOReturnNotPrivileged);
    EXPECT_EQ(server_->RefusedPeers(), 3);
}

TEST(UserClientPeerTest, OnlyTheOwnersUserMayOpenAndItsGroupWhenAsked) {
    struct Case {
        uid_t uid;
        gid_t gid;
        bool groupAccess;
        bool may;
    };
    for (const Case& c :
         {Case{500, 500, false, true}, Case{500, 77, false, true}, Case{77, 500, false, false},
          Case{77, 500, true, true}, Case{77, 77, true, false}, Case{0, 0, true, false}}) {
        EXPECT_EQ(iokit::PeerMayOpen(IOUserClientPeer{1, c.uid, c.gid}, 500, 500, c.groupAccess), c.may)
            << "uid " << c.uid << " gid " << c.gid << " group access " << c.groupAccess;
    }
}

// The client's view of the host: its own user or root, or with group access a host of its group.
TEST(UserClientPeerTest, TheClientTrustsAHostOfItsOwnUserOrRoot) {
    struct Case {
        uid_t uid;
        gid_t gid;
        bool groupAccess;
        bool trusted;
    };
    for (const Case& c : {Case{500, 500, false, true}, Case{0, 0, false, true}, Case{77, 500, false, false},
                          Case{77, 500, true, true}, Case{77, 77, true, false}}) {
        EXPECT_EQ(iokit::HostMayBeTrusted(c.uid, c.gid, 500, 500, c.groupAccess), c.trusted)
            << "uid " << c.uid << " gid " << c.gid << " group access " << c.groupAccess;
    }
}

// A socket in a folder others may write to (where anyone could have put a listener of their own) gets no
// request at all: the client looks before its first send.
TEST_F(UserClientTransportTest, TheClientSendsNothingToASocketInAFolderOthersCanWrite) {
    struct Case {
        mode_t folder;
        bool sends;
    };
    for (const Case& c : {Case{0700, true}, Case{0710, true}, Case{0770, false}, Case{0703, false}}) {
        SCOPED_TRACE(c.folder);
        ::mkdir(folder_.c_str(), 0700);
        ASSERT_EQ(::chmod(folder_.c_str(), c.folder), 0);
        const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        std::atomic<bool> received{false};
        std::thread fake([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::uint8_t buffer[512];
            received = ::recv(fd, buffer, sizeof(buffer), 0) > 0;
            ::close(fd);  // no answer: the client's open fails either way
        });
        const io_service_t service =
            IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("TransportTestService"));
        EXPECT_EQ(service, 0u);
        ::shutdown(listener, SHUT_RDWR);
        fake.join();
        ::close(listener);
        ::unlink(path_.c_str());
        EXPECT_EQ(received.load(), c.sends);
    }
}

// --- bounds

TEST_F(UserClientTransportTest, CallsBeyondTheBoundOfAConnectionAreAnsweredBusy) {
    iokit::UserClientServerOptions options;
    options.maxCallsPerConnection = 2;
    Serve(std::move(options));
    const io_connect_t c = Open();
    std::atomic<IOReturn> first{kIOReturnSuccess};
    std::atomic<IOReturn> second{kIOReturnSuccess};
    std::thread a([&] { first = IOConnectCallScalarMethod(c, 2, nullptr, 0, nullptr, nullptr); });
    std::thread b([&] { second = IOConnectCallScalarMethod(c, 2, nullptr, 0, nullptr, nullptr); });
    ASSERT_TRUE(WaitUntil([] { return gSeen.blocked.load() == 2; }));
    const std::uint64_t in[2] = {1, 2};
    std::uint64_t out[2] = {};
    std::uint32_t outCount = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 0, in, 2, out, &outCount), kIOReturnBusy);
    EXPECT_EQ(server_->BusyAnswers(), 1);
    gRelease.Set();
    a.join();
    b.join();
    EXPECT_EQ(first.load(), kIOReturnAborted);
    EXPECT_EQ(second.load(), kIOReturnAborted);
    // Once the calls have returned, the connection takes calls again.
    EXPECT_TRUE(WaitUntil([&] {
        outCount = 2;
        return IOConnectCallScalarMethod(c, 0, in, 2, out, &outCount) == kIOReturnSuccess;
    }));
    EXPECT_EQ(out[1], 3u);
    EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
}

// A connection that begins with a print carries the job's prints only, and a print does not join a connection
// that serves a user client: whatever does not belong is refused while the connection goes on. There is no
// printer here, so the stream's first print is answered not found and the later ones aborted (nothing may
// reach a printer after a gap).
TEST_F(UserClientTransportTest, APrintStreamCarriesPrintsOnly) {
    Serve();
    using protocol::UserClientOp;
    const auto print = [](std::uint32_t id) {
        protocol::UserClientRequest q;
        q.op = UserClientOp::Print;
        q.id = id;
        q.vendorId = 0x7A11;
        q.productId = 0x0001;
        q.printData.assign(1000, 0x42);
        return q;
    };
    protocol::UserClientRequest match;
    match.op = UserClientOp::Match;
    match.id = 2;
    match.className = "TransportTestService";
    struct Step {
        protocol::UserClientRequest request;
        UserClientOp answer;
        IOReturn result;
    };
    const int stream = RawConnect();
    ASSERT_GE(stream, 0);
    for (const Step& step : {Step{print(1), UserClientOp::PrintReply, kIOReturnNotFound},
                             Step{match, UserClientOp::MatchReply, kIOReturnBadArgument},
                             Step{print(3), UserClientOp::PrintReply, kIOReturnAborted}}) {
        SCOPED_TRACE(step.request.id);
        ASSERT_TRUE(test_support::RawUserClientSend(stream, step.request));
        const auto reply = RawReceive(stream);
        ASSERT_TRUE(reply.has_value()) << "no answer";
        EXPECT_EQ(reply->op, step.answer);
        EXPECT_EQ(reply->id, step.request.id);
        EXPECT_EQ(reply->result, step.result);
        EXPECT_EQ(reply->taken, 0u);
    }
    ::close(stream);

    IOReturn opened = kIOReturnError;
    const int client = RawOpen(opened);
    ASSERT_GE(client, 0);
    ASSERT_EQ(opened, kIOReturnSuccess);
    ASSERT_TRUE(test_support::RawUserClientSend(client, print(2)));
    const auto refused = RawReceive(client);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->op, UserClientOp::PrintReply);
    EXPECT_EQ(refused->result, kIOReturnBadArgument);
    // The user client is still served.
    ASSERT_TRUE(RawCall(client, 3, 0, 0));
    const auto called = RawReceive(client);
    ASSERT_TRUE(called.has_value());
    EXPECT_EQ(called->op, UserClientOp::CallReply);
    EXPECT_EQ(called->id, 3u);
    ::close(client);
}

TEST_F(UserClientTransportTest, ConnectionsBeyondTheBoundAreAnsweredBusy) {
    iokit::UserClientServerOptions options;
    options.maxConnections = 2;
    Serve(std::move(options));
    IOReturn result = kIOReturnError;
    const int one = RawOpen(result);
    ASSERT_EQ(result, kIOReturnSuccess);
    const int two = RawOpen(result);
    ASSERT_EQ(result, kIOReturnSuccess);
    const int three = RawOpen(result);
    EXPECT_EQ(result, kIOReturnBusy);
    EXPECT_EQ(server_->BusyAnswers(), 1);
    EXPECT_EQ(gSeen.opened.load(), 2);
    ::close(three);
    // A connection that ends makes room.
    ::close(one);
    ASSERT_TRUE(WaitUntil([] { return gSeen.freed.load() == 1; }));
    int four = -1;
    EXPECT_TRUE(WaitUntil([&] {
        if (four >= 0) {
            ::close(four);
        }
        four = RawOpen(result);
        return result == kIOReturnSuccess;
    }));
    ::close(four);
    ::close(two);
}

// A call parked by its method holds no thread: calls waiting for their source cost the host a few threads
// however many there are. A connection's first parked call is always taken; past it no more than the host's
// bound wait, and the others are answered busy at once. The source answers them, oldest first, with what it
// writes into their output.
TEST_F(UserClientTransportTest, ParkedCallsHoldNoThreadAndBeyondTheirBoundAreAnsweredBusy) {
    iokit::UserClientServerOptions options;
    options.maxParkedCalls = 8;
    options.callThreads = 4;
    Serve(std::move(options));
    const int threadsBefore = ThreadsOfThisProcess();
    struct Connection {
        int fd = -1;
        int parked = 0;
        int busy = 0;
    };
    std::vector<Connection> connections(4);
    for (Connection& c : connections) {
        IOReturn result = kIOReturnError;
        c.fd = RawOpen(result);
        ASSERT_EQ(result, kIOReturnSuccess);
    }
    std::uint32_t id = 2;
    for (Connection& c : connections) {
        // One at a time, each seen parked or answered before the next is sent.
        for (int k = 0; k < 16; ++k) {
            const int parkedBefore = server_->ParkedCalls();
            ASSERT_TRUE(RawCall(c.fd, id++, 4, 4));
            std::optional<protocol::UserClientReply> reply;
            ASSERT_TRUE(WaitUntil([&] {
                reply = RawReceive(c.fd, MSG_DONTWAIT);
                return reply.has_value() || server_->ParkedCalls() == parkedBefore + 1;
            })) << "call "
                << id - 1 << " was neither parked nor answered";
            if (reply) {
                EXPECT_EQ(reply->result, kIOReturnBusy);
                ++c.busy;
            } else {
                ++c.parked;
            }
        }
    }
    EXPECT_EQ(connections[0].parked, 8);
    EXPECT_EQ(connections[0].busy, 8);
    for (std::size_t i = 1; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i].parked, 1) << "connection " << i;
        EXPECT_EQ(connections[i].busy, 15) << "connection " << i;
    }
    EXPECT_EQ(server_->ParkedCalls(), 11);
    EXPECT_LE(ThreadsOfThisProcess() - threadsBefore, 4) << "parked calls hold threads";

    for (std::uint32_t value = 100; value < 111; ++value) {
        ASSERT_TRUE(CompleteOldest(value));
    }
    EXPECT_FALSE(CompleteOldest(0));
    EXPECT_EQ(server_->ParkedCalls(), 0);
    std::uint32_t expected = 100;
    for (const Connection& c : connections) {
        for (int k = 0; k < c.parked; ++k, ++expected) {
            const auto reply = RawReceive(c.fd);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->result, kIOReturnSuccess);
            std::uint32_t value = 0;
            ASSERT_EQ(reply->structureOutput.size(), sizeof value);
            std::memcpy(&value, reply->structureOutput.data(), sizeof value);
            EXPECT_EQ(value, expected);
        }
        ::close(c.fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return server_->OpenClients() == 0; }));
}

// A client that dies takes its parked calls with it: whoever holds them learns they wait no more, their place
// under the bound is free again, and what was meant for them goes to a client that is still there.
TEST_F(UserClientTransportTest, AParkedCallIsDroppedWithItsClient) {
    Serve();
    IOReturn result = kIOReturnError;
    const int gone = RawOpen(result);
    ASSERT_EQ(result, kIOReturnSuccess);
    ASSERT_TRUE(RawCall(gone, 2, 4, 4));
    ASSERT_TRUE(WaitUntil([&] { return server_->ParkedCalls() == 1; }));
    std::shared_ptr<IOPendingCall> held;
    {
        std::lock_guard lock(gParkedMu);
        held = gParked.front();
    }
    const io_connect_t c = Open();
    std::atomic<IOReturn> waited{kIOReturnError};
    std::uint32_t value = 0;
    std::size_t size = sizeof value;
    std::thread waiter([&] { waited = IOConnectCallStructMethod(c, 4, nullptr, 0, &value, &size); });
    ASSERT_TRUE(WaitUntil([&] { return server_->ParkedCalls() == 2; }));
    ::close(gone);
    EXPECT_TRUE(WaitUntil([&] { return !held->Waiting(); }));
    EXPECT_EQ(server_->ParkedCalls(), 1);
    EXPECT_FALSE(held->Complete(kIOReturnSuccess, 0));
    EXPECT_TRUE(CompleteOldest(0xA1B2C3D4));
    waiter.join();
    EXPECT_EQ(waited.load(), kIOReturnSuccess);
    EXPECT_EQ(size, sizeof value);
    EXPECT_EQ(value, 0xA1B2C3D4u);
    EXPECT_TRUE(WaitUntil([] { return gSeen.died.load() == 1; }));
    EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
}

// Idle connections hold up nobody: while 200 connections that send nothing are open, the open client's calls
// and a new client are answered; once the clients served reach the bound, the next connection is told busy
// at once; and the idle connections are closed once their time to send a request has passed on the clock.
TEST_F(UserClientTransportTest, IdleConnectionsHoldUpNoOtherClient) {
    runtime::VirtualClock clock;
    iokit::UserClientServerOptions options;
    options.maxConnections = 4;
    Serve(std::move(options));
    const io_connect_t first = Open();
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = RawConnect();
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    const auto addOne = [](io_connect_t c) {
        const std::uint64_t in[2] = {1, 2};
        std::uint64_t out[2] = {};
        std::uint32_t outCount = 2;
        return IOConnectCallScalarMethod(c, 0, in, 2, out, &outCount) == kIOReturnSuccess && out[1] == 3;
    };
    EXPECT_TRUE(addOne(first));
    // A new client, opened on a thread of its own: a host that keeps it waiting fails the test, not hangs it.
    std::atomic<io_connect_t> second{0};
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        second = Open();
        opened = true;
    });
    const bool answered = WaitUntil([&] { return opened.load(); }, 30'000);
    if (!answered) {
        server_->Stop();
    }
    opener.join();
    ASSERT_TRUE(answered) << "a new client waited behind the idle connections";
    ASSERT_NE(second.load(), 0u);
    EXPECT_TRUE(addOne(second));
    const io_connect_t third = Open();
    const io_connect_t fourth = Open();
    EXPECT_TRUE(addOne(fourth));
    ExpectRefusedAtOnce(kIOReturnBusy);

    EXPECT_FALSE(std::all_of(idle.begin(), idle.end(), ClosedByHost))
        << "idle connections closed before their time";
    ASSERT_TRUE(WaitUntil([&] { return clock.WaitsEndingAt(iokit::kFirstRequestWaitMs) == 1; }));
    clock.Advance(iokit::kFirstRequestWaitMs);
    EXPECT_TRUE(WaitUntil([&] { return std::all_of(idle.begin(), idle.end(), ClosedByHost); }));
    for (const int fd : idle) {
        ::close(fd);
    }
    EXPECT_TRUE(addOne(first));
    for (const io_connect_t c : {first, second.load(), third, fourth}) {
        EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
    }
    server_.reset();  // before the clock goes
}

// Opened clients that sit idle hold the host's places only until a new client needs one: once the host is
// full, a new client is told busy at once while every opened client has asked or been answered lately (or has
// a call parked, however long), and takes the place of the one idle longest once that one has sat idle for
// the bound on the clock. The client put out sees a close, not a death, and the others go on.
TEST_F(UserClientTransportTest, AnOpenedClientThatSitsIdleMakesRoomForANewOne) {
    runtime::VirtualClock clock;
    iokit::UserClientServerOptions options;
    options.maxConnections = 3;
    Serve(std::move(options));
    IOReturn result = kIOReturnError;
    const int parked = RawOpen(result);
    ASSERT_EQ(result, kIOReturnSuccess);
    const int early = RawOpen(result);
    ASSERT_EQ(result, kIOReturnSuccess);
    const int late = RawOpen(result);
    ASSERT_EQ(result, kIOReturnSuccess);
    ASSERT_TRUE(RawCall(parked, 2, 4, 4));
    ASSERT_TRUE(WaitUntil([&] { return server_->ParkedCalls() == 1; }));
    clock.Advance(10000);
    ASSERT_TRUE(RawCall(late, 2, 3, 0));
    const auto answered = RawReceive(late);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->result, kIOReturnSuccess);

    clock.Advance(iokit::kIdleClientMs - 10000 - 1);
    ExpectRefusedAtOnce(kIOReturnBusy);
    clock.Advance(1);
    const int fresh = RawOpen(result);
    EXPECT_EQ(result, kIOReturnSuccess) << "the client idle longest kept its place";
    EXPECT_TRUE(WaitUntil([&] { return ClosedByHost(early); }));
    EXPECT_TRUE(WaitUntil([] { return gSeen.freed.load() == 1; }));
    EXPECT_EQ(gSeen.closed.load(), 1);
    EXPECT_EQ(gSeen.died.load(), 0);
    EXPECT_FALSE(ClosedByHost(late));
    EXPECT_FALSE(ClosedByHost(parked));
    // The one that asked lately has not sat idle long enough yet.
    ExpectRefusedAtOnce(kIOReturnBusy);

    // However long a call waits parked, its client is not idle; the one that asked lately goes next.
    clock.Advance(iokit::kIdleClientMs);
    const int next = RawOpen(result);
    EXPECT_EQ(result, kIOReturnSuccess);
    EXPECT_TRUE(WaitUntil([&] { return ClosedByHost(late); }));
    EXPECT_FALSE(ClosedByHost(parked));
    EXPECT_TRUE(CompleteOldest(7));
    const auto completed = RawReceive(parked);
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->result, kIOReturnSuccess);
    for (const int fd : {parked, early, late, fresh, next}) {
        ::close(fd);
    }
    server_.reset();  // before the clock goes
}

// A call whose method cannot wait for want of descriptors is answered with the error, and the host goes on.
TEST_F(UserClientTransportTest, ACallThatCannotWaitForWantOfDescriptorsIsAnswered) {
    if (test_support::DescriptorFamine::kSanitized) {
        GTEST_SKIP() << "takes every descriptor, which the sanitizers' runtime needs";
    }
    Serve();
    const io_connect_t c = Open();
    // A first wait while descriptors are to be had.
    EXPECT_EQ(IOConnectCallScalarMethod(c, 5, nullptr, 0, nullptr, nullptr), KERN_OPERATION_TIMED_OUT);
    IOReturn starved = kIOReturnSuccess;
    {
        const test_support::DescriptorFamine famine;
        ASSERT_TRUE(famine.Holds());
        starved = IOConnectCallScalarMethod(c, 5, nullptr, 0, nullptr, nullptr);
    }
    EXPECT_EQ(starved, KERN_RESOURCE_SHORTAGE);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 5, nullptr, 0, nullptr, nullptr), KERN_OPERATION_TIMED_OUT);
    EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
}

// Out of descriptors, the accept loop waits on the clock before it tries again instead of spinning, and
// takes the waiting connection in once descriptors are free.
TEST_F(UserClientTransportTest, AcceptWithoutDescriptorsBacksOff) {
#if defined(__SANITIZE_ADDRESS__) || PORTAVO_HAS_ADDRESS_SANITIZER
    // The sanitizers' runtime opens descriptors of its own to check a thread's start; with none left it
    // reports good objects as bad. The optimised build runs this test.
    GTEST_SKIP() << "needs every descriptor, which the sanitizers' runtime shares";
#endif
    runtime::VirtualClock clock;
    Serve();
    const int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd = ::dup(client); fd >= 0; fd = ::dup(client)) {
        fillers.push_back(fd);
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    const auto parkedAt = [&](std::uint64_t t) {
        return WaitUntil([&] { return clock.WaitsEndingAt(t) == 1; });
    };
    const bool firstParked = parkedAt(iokit::kAcceptBackoffMs);
    const int failedFirst = server_->FailedAccepts();
    clock.Advance(iokit::kAcceptBackoffMs);
    const bool secondParked = parkedAt(2 * iokit::kAcceptBackoffMs);
    const int failedSecond = server_->FailedAccepts();
    for (const int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(firstParked) << "the accept loop never waited";
    EXPECT_EQ(failedFirst, 1);
    EXPECT_TRUE(secondParked);
    EXPECT_EQ(failedSecond, 2);

    clock.Advance(iokit::kAcceptBackoffMs);
    protocol::UserClientRequest open;
    open.op = protocol::UserClientOp::Open;
    open.id = 1;
    open.className = "TransportTestService";
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientRequest(open);
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::vector<std::uint8_t> in(256);
    const ssize_t n = ::recv(client, in.data(), in.size(), 0);
    const auto reply = protocol::DecodeUserClientReply(
        protocol::ConstBytes(in.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, kIOReturnSuccess);
    ::close(client);
    ASSERT_TRUE(WaitUntil([] { return gSeen.freed.load() == 1; }));
    server_.reset();  // before the clock goes
}

// A process of another user cannot even reach the socket. Only a privileged test run can become another user.
TEST_F(UserClientTransportTest, AProcessOfAnotherUserCannotConnect) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to run as root to become another user";
    }
    Serve();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
        ::_exit(connected ? 1 : (errno == EACCES ? 0 : 2));
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: connected, 2: another error, 3: could not change user";
}

}  // namespace
