// The disk of a simulated server as the system sees it once the driver has it: the media layer reads its
// first block through the driver and publishes it as a whole-disk media object below the device, mounted;
// client programs read it over the host's socket and the disk utility unmounts it by name; when the device is
// released the disk leaves the registry.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "iokit/IOKitLib.h"
#include "iokit/media.h"
#include "iokit/user_client_server.h"
#include "kudsquillon/tcp_bus.h"
#include "sim_servers_fixture.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

class MediaSimStorageTest : public SimServersTest {
  protected:
    void TearDown() override {
        iokit::StopMediaLayer();
        if (userClients_) {
            userClients_->Stop();
        }
        bus_.reset();
        SimServersTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(socketDir_, ec);
    }

    // The simulated disk, claimed through the driver with the media layer running.
    void ClaimDisk() {
        StartServers(
            "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nname = SIM-ALPHA\n"
            "bus_key_file = " +
                keys_->path() +
                "\n[device disk]\nserver = alpha\nnumber = 4\nvid = 7a11\npid = 0042\nclass = 8\n"
                "subclass = 6\nprotocol = 0x50\nmanufacturer = SimDisk\nproduct = Virtual Disk\n"
                "serial = D-0042\nfunction = storage\nblocks = 2048\n",
            "storage.conf");
        iokit::StartMediaLayer();
        Load();
        ASSERT_NO_FATAL_FAILURE(AnnounceBuildAndClaim("alpha", "10.77.0.10", 4, bus_));
    }

    // The host's socket for client programs, in a folder of this test.
    void ServeClients() {
        char tmpl[] = "/tmp/media-host-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        socketDir_ = tmpl;
        ::setenv(iokit::kUserClientSocketVariable, (socketDir_ / "host" / "uc.sock").c_str(), 1);
        userClients_ = std::make_unique<iokit::UserClientServer>(iokit::UserClientServerOptions());
        std::string problem;
        ASSERT_TRUE(userClients_->Start(problem)) << problem;
    }

    static std::optional<iokit::MediaRecord> Disk() {
        for (const iokit::MediaRecord& m : iokit::CollectMedia()) {
            if (m.vendorId == 0x7a11 && m.productId == 0x0042 && m.serial == "D-0042") {
                return m;
            }
        }
        return std::nullopt;
    }

    // Runs the disk utility program with `verb` and `name`; its exit status.
    static int DiskUtility(const char* verb, const std::string& name) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(DISKUTIL_PATH, DISKUTIL_PATH, verb, name.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Ref<TcpBus> bus_;
    std::unique_ptr<iokit::UserClientServer> userClients_;
    std::filesystem::path socketDir_;
};

TEST_F(MediaSimStorageTest, TheClaimedDiskIsPublishedMountedAndLeavesWithItsRelease) {
    ASSERT_NO_FATAL_FAILURE(ClaimDisk());
    ASSERT_TRUE(WaitUntil([] { return Disk().has_value(); }, 10000));
    const iokit::MediaRecord disk = *Disk();
    EXPECT_EQ(disk.bsdName, "disk2");
    EXPECT_TRUE(disk.open);
    EXPECT_TRUE(disk.onUsbDevice);
    EXPECT_TRUE(disk.hasIds);
    // Its blocks hold no partition table: the whole disk is the only media object.
    EXPECT_EQ(iokit::CollectMedia().size(), 1u);
    BusAnswer answer;
    ASSERT_EQ(bus_->releaseDeviceAndWait(4, answer), 0);
    EXPECT_TRUE(WaitUntil([] { return !Disk().has_value(); }, 10000));
}

TEST_F(MediaSimStorageTest, ClientProgramsReadTheDiskAndTheDiskUtilityUnmountsItByName) {
    ASSERT_NO_FATAL_FAILURE(ClaimDisk());
    ASSERT_NO_FATAL_FAILURE(ServeClients());
    ASSERT_TRUE(WaitUntil([] { return Disk().has_value(); }, 10000));
    std::vector<protocol::MediaRecord> seen;
    ASSERT_EQ(iokit::CopyMediaRecords(seen), KERN_SUCCESS);
    EXPECT_EQ(seen, iokit::CollectMedia());
    struct Case {
        const char* verb;
        std::string name;
        int status;
        bool openAfter;
    };
    const Case cases[] = {
        {"unmountDisk", "disk7", 1, true},        // no such disk: nothing changes
        {"unmountDisk", "disk2; true", 2, true},  // not a disk's name: refused before the host hears of it
        {"format", "disk2", 2, true},
        {"unmountDisk", "disk2", 0, false},
        {"eject", "disk2", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.name);
        EXPECT_EQ(DiskUtility(c.verb, c.name), c.status);
        ASSERT_TRUE(Disk().has_value());
        EXPECT_EQ(Disk()->open, c.openAfter);
    }
    ::unsetenv(iokit::kUserClientSocketVariable);
}

}  // namespace
}  // namespace driver_test
