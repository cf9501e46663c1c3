// portavo-mac next to a running kudsquillon-host: start-up, the tree of two servers with devices and holders,
// connect and disconnect of a printer and a disk, requests between this Mac and a second computer, and the
// shut-down.

#include "utility_sim_fixture.h"

#include <atomic>
#include <memory>
#include <thread>

#include "appkit/core_audio.h"
#include "test_support/user_client_raw.h"

namespace utility_test {
namespace {

// The disk the kernel host published for the simulated server's disk, once it is there.
std::optional<protocol::MediaRecord> HostDisk() {
    std::vector<protocol::MediaRecord> media;
    if (iokit::CopyMediaRecords(media) != KERN_SUCCESS) {
        return std::nullopt;
    }
    for (const protocol::MediaRecord& m : media) {
        if (m.onUsbDevice && m.hasIds && m.vendorId == 0x7a11 && m.productId == 0x0042 &&
            m.serial == "D-0001") {
            return m;
        }
    }
    return std::nullopt;
}

class UtilityTree : public UtilitySimTest {
  protected:
    // Host, utility, and the first tree with every device of both servers.
    void StartAll() {
        StartHost();
        StartUtility();
        ASSERT_TRUE(Wait([&] {
            return Row(kPrinterRow) >= 0 && Row(kDiskRow) >= 0 && Row(kScannerRow) >= 0;
        })) << Tree();
    }
    // Connects the disk here, waits for the disk the host publishes for it, and opens a file on it as a
    // program would (`program`); the disk utility beside the utility is the one that unmounts.
    void HoldTheHostsDiskInUse(std::unique_ptr<iokit::DiskUse>& program) {
        ::setenv("PORTAVO_MAC_DISKUTIL", DISKUTIL_PATH, 1);
        ASSERT_NO_FATAL_FAILURE(StartAll());
        Select(kDiskRow);
        ASSERT_TRUE(ClickTool("Tooltip6"));
        ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, HeldBy(kDiskRow, kThisMac)); })) << Tree();
        ASSERT_TRUE(Wait([&] { return HostDisk().has_value(); }));
        program = std::make_unique<iokit::DiskUse>(HostDisk()->bsdName);
        ASSERT_EQ(program->result(), kIOReturnSuccess);
    }
};

TEST_F(UtilityTree, StartsWithTheDriverAndShowsBothServersWithTheirDevices) {
    appkit_testing::AlertScript alerts;
    StartHost();
    StartUtility();
    EXPECT_TRUE(LanvioInitOK);
    EXPECT_EQ(DriverVersion(), "1.63");
    EXPECT_TRUE(controller_->EventThreadRunning());
    // The event thread started after the start's pause of two seconds on the utility's clock.
    EXPECT_GE(clock_->Now(), 2000u);
    EXPECT_EQ(HostName, kThisMac);
    ASSERT_TRUE(Wait([&] { return Row(kPrinterRow) >= 0 && Row(kScannerRow) >= 0 && Row(kDiskRow) >= 0; }))
        << Tree();
    // The driver announced the host name cut at its first dot.
    const auto connections = (*servers_)->Bus().Connections("alpha");
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections.front().hostName, kThisMac);

    // Servers by name, devices by type then manufacturer; everything expanded; icons by type.
    const auto& rows = controller_->MvServerView->rows();
    struct Expect {
        const char* text;
        int level;
        const char* icon;
    };
    const Expect expected[] = {
        {kAlphaRow, 0, "server.tif"}, {kDiskRow, 1, "16_storage.tif"}, {kPrinterRow, 1, "16_printer.tiff"},
        {kBetaRow, 0, "server.tif"},  {kScannerRow, 1, "16_USB.tif"},
    };
    ASSERT_EQ(rows.size(), std::size(expected)) << Tree();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(rows[i].text, expected[i].text);
        EXPECT_EQ(rows[i].level, expected[i].level);
        ASSERT_EQ(rows[i].drawn.size(), 2u);
        EXPECT_EQ(rows[i].drawn[0].text, expected[i].icon);
        EXPECT_EQ(rows[i].drawn[0].rect.width, 16);
        EXPECT_EQ(rows[i].drawn[1].colour, appkit::NSColor::black);
    }
    EXPECT_TRUE(alerts.Shown().empty());
}

// A host that serves as many connections as it takes, every one opened by a program that then sits idle, runs
// all the same: the utility says that the driver is busy, not that it is not running.
TEST_F(UtilityTree, AHostFullOfIdleClientsIsSaidBusyNotMissing) {
    StartHost();
    std::vector<int> idle;
    IOReturn result = kIOReturnSuccess;
    while (result == kIOReturnSuccess && idle.size() < 1000) {
        const int fd =
            test_support::RawUserClientOpen((dir_ / "host" / "uc.sock").string(), kDriverClassName, result);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    EXPECT_EQ(result, kIOReturnBusy) << "after " << idle.size() << " connections";
    appkit_testing::AlertScript alerts;
    alerts.Expect(appkit::Bundle::Main().LocalizedString("DriverBusyStr"));
    StartUtility();
    EXPECT_FALSE(LanvioInitOK);
    EXPECT_EQ(alerts.Pending(), 0u);
    for (const int fd : idle) {
        ::close(fd);
    }
}

// The driver checks each server's web page every round; the servers answer, so the tree keeps both with their
// devices round after round and a device still connects.
TEST_F(UtilityTree, TheTreeKeepsItsServersThroughTheDriversLivenessRounds) {
    appkit_testing::AlertScript alerts;
    {
        std::ofstream settings(dir_ / "driver.conf");
        settings << "discovery_port = 7443\ndebug_log_port = 20005\nmonitor_period_ms = 500\n";
    }
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::string before = Tree();
    for (const char* server : {"alpha", "beta"}) {
        SCOPED_TRACE(server);
        const auto probes = (*servers_)->GetJournal().WaitForCount(
            [&](const sim::JournalEntry& e) {
                return e.kind == sim::EntryKind::WebVisit && e.server == server &&
                       e.detail == "connected and closed";
            },
            3);
        EXPECT_EQ(probes.size(), 3u);
    }
    // No round ended a bus: a bus that ends closes its connection to the server.
    EXPECT_TRUE((*servers_)->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusClosed)).empty());
    runtime::ProcessMessages();
    EXPECT_EQ(Tree(), before);
    Select(kPrinterRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    EXPECT_TRUE(alerts.Shown().empty());
}

TEST_F(UtilityTree, AHolderOnAnotherComputerShowsAndGoesOnDriverEvents) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    OtherComputer other(kAlpha);
    ASSERT_TRUE(other.Built());
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(other.Send(protocol::BusLockDevice{1, 3600, 2}));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kOtherMac)); })) << Tree();
    // Selecting it: connect and request on, disconnect off.
    Select(kPrinterRow);
    EXPECT_TRUE(controller_->toolbarState.connectToolItem);
    EXPECT_TRUE(controller_->toolbarState.requestToolItem);
    EXPECT_FALSE(controller_->toolbarState.disconnectToolItem);
    // The selected row is drawn white.
    EXPECT_EQ(controller_->MvServerView->rows()[static_cast<std::size_t>(Row(kPrinterRow))].drawn[1].colour,
              appkit::NSColor::white);
    ASSERT_TRUE(other.Send(protocol::BusUnlockDevice{1}));
    ASSERT_TRUE(other.Send(protocol::BusReleaseDevice{1}));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, kPrinterRow); })) << Tree();
}

TEST_F(UtilityTree, ConnectAndDisconnectAPrinter) {
    appkit_testing::AlertScript alerts;
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Select(kPrinterRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    EXPECT_FALSE(controller_->toolbarState.connectToolItem);
    EXPECT_TRUE(controller_->toolbarState.disconnectToolItem);
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    Select(kPrinterRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, kPrinterRow); })) << Tree();
    // The toolbar follows the selection once the reloaded tree has it again.
    EXPECT_TRUE(Wait([&] { return controller_->toolbarState.connectToolItem; }));
    EXPECT_FALSE(controller_->toolbarState.disconnectToolItem);
}

TEST_F(UtilityTree, ADiskIsUnmountedBeforeItsRelease) {
    appkit_testing::AlertScript alerts;
    // Shared with the disk system: if the disk is still held when the test ends, the utility ejects it again
    // while quitting in TearDown, after this body's locals are gone.
    auto runs = std::make_shared<std::vector<std::string>>();
    SetDiskSystem(
        DiskSystem{[] {
                       return std::vector<MediaObject>{{"disk3", true, true, true, 0x7a11, 0x0042, "D-0001"}};
                   },
                   [runs](const std::string& verb, const std::string& bsd) {
                       runs->push_back(verb + " " + bsd);
                       return true;
                   }});
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, HeldBy(kDiskRow, kThisMac)); })) << Tree();
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    EXPECT_EQ(*runs, (std::vector<std::string>{"unmountDisk disk3", "eject disk3"}));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, kDiskRow); })) << Tree();
}

TEST_F(UtilityTree, ABusyDiskIsKeptOnCancelAndReleasedOnDisconnect) {
    appkit_testing::AlertScript alerts;
    SetDiskSystem(DiskSystem{
        [] {
            return std::vector<MediaObject>{{"disk3s1", true, true, true, 0x7a11, 0x0042, "D-0001"}};
        },
        [](const std::string&, const std::string&) { return false; }});
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, HeldBy(kDiskRow, kThisMac)); })) << Tree();
    const std::string question =
        appkit::FormatObjects(controller_->Text("EjectDiskFailedStr"), {" Simulated Storage - Disk 1 "});
    alerts.Expect(question, appkit::NSAlertDefaultReturn);  // Cancel: keep
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    EXPECT_EQ(RowText(kDiskRow), HeldBy(kDiskRow, kThisMac));
    ASSERT_EQ(alerts.Shown().size(), 1u);
    EXPECT_EQ(alerts.Shown()[0].defaultButton, controller_->Text("CancelBtnStr"));
    EXPECT_EQ(alerts.Shown()[0].alternateButton, controller_->Text("DisconnectBtnStr"));
    alerts.Expect(question, appkit::NSAlertAlternateReturn);  // Disconnect: release with the disk mounted
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, kDiskRow); })) << Tree();
}

TEST_F(UtilityTree, TheHostPublishesTheDiskAndTheDiskUtilityUnmountsItBeforeItsRelease) {
    appkit_testing::AlertScript alerts;
    ::setenv("PORTAVO_MAC_DISKUTIL", DISKUTIL_PATH, 1);
    ASSERT_NO_FATAL_FAILURE(StartAll());
    EXPECT_FALSE(HostDisk());
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, HeldBy(kDiskRow, kThisMac)); })) << Tree();
    // The system's disk driver reads the disk through the driver and publishes it, mounted.
    ASSERT_TRUE(Wait([&] { return HostDisk().has_value(); }));
    EXPECT_TRUE(IsDiskBsdName(HostDisk()->bsdName)) << HostDisk()->bsdName;
    EXPECT_TRUE(HostDisk()->open);
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    // Unmounted by the disk utility before the release; the disk leaves the registry with its device.
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, kDiskRow); })) << Tree();
    ASSERT_TRUE(Wait([&] { return !HostDisk().has_value(); }));
    EXPECT_TRUE(alerts.Shown().empty());
    ::unsetenv("PORTAVO_MAC_DISKUTIL");
}

// A program has a file open on the disk the host published: the disk utility cannot unmount it, the user is
// asked, Cancel keeps the device held with its disk mounted; once the program has closed its file a
// Disconnect unmounts and releases it without a question.
TEST_F(UtilityTree, TheHostsBusyDiskIsKeptOnCancelAndReleasedOnceNoProgramUsesIt) {
    appkit_testing::AlertScript alerts;
    std::unique_ptr<iokit::DiskUse> program;
    ASSERT_NO_FATAL_FAILURE(HoldTheHostsDiskInUse(program));
    alerts.Expect(
        appkit::FormatObjects(controller_->Text("EjectDiskFailedStr"), {" Simulated Storage - Disk 1 "}),
        appkit::NSAlertDefaultReturn);  // Cancel: keep
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    EXPECT_EQ(alerts.Pending(), 0u);
    // Kept: still held and locked here, its disk still published and mounted.
    EXPECT_EQ(RowText(kDiskRow), HeldBy(kDiskRow, kThisMac));
    ASSERT_TRUE(HostDisk().has_value());
    EXPECT_TRUE(HostDisk()->open);
    const auto devices = (*servers_)->Bus().Devices("alpha");
    const auto disk =
        std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.number == 2; });
    ASSERT_NE(disk, devices.end());
    EXPECT_EQ(disk->holderName, kThisMac);
    EXPECT_EQ(disk->lockType, 2);

    EXPECT_TRUE(HostDisk()->inUse);
    program.reset();  // the program closes its file
    ASSERT_TRUE(Wait([&] { return HostDisk().has_value() && !HostDisk()->inUse; }));
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, kDiskRow); })) << Tree();
    ASSERT_TRUE(Wait([&] { return !HostDisk().has_value(); }));
    EXPECT_EQ(alerts.Shown().size(), 1u);
    ::unsetenv("PORTAVO_MAC_DISKUTIL");
}

TEST_F(UtilityTree, QuitAsksAboutABusyDisk) {
    appkit_testing::AlertScript alerts;
    SetDiskSystem(
        DiskSystem{[] {
                       return std::vector<MediaObject>{{"disk3", true, true, true, 0x7a11, 0x0042, "D-0001"}};
                   },
                   [](const std::string&, const std::string&) { return false; }});
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, HeldBy(kDiskRow, kThisMac)); })) << Tree();
    alerts.Expect(
        appkit::FormatObjects(controller_->Text("EjectDiskFailedStr"), {" Simulated Storage - Disk 1 "}),
        appkit::NSAlertDefaultReturn);
    Quit();
    EXPECT_EQ(alerts.Pending(), 0u);
    EXPECT_FALSE(controller_->EventThreadRunning());
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(UtilityTree, AScannerMarkInThePreferencesMakesTheUnclassifiedScannerAMarkedScanner) {
    appkit::UserDefaults& defaults = appkit::UserDefaults::Standard();
    // The printer's IDs are listed too: a mark only turns a device the driver could not class.
    defaults.SetPersistentDomain({{"ScannerId", EncodeScannerIds({{"7a11", "0001"}, {"7a11", "0020"}})}},
                                 kPreferencesDomain);
    ASSERT_TRUE(defaults.Synchronize());
    struct Forget {
        ~Forget() {
            appkit::UserDefaults::Standard().RemovePersistentDomain(kPreferencesDomain);
            appkit::UserDefaults::Standard().Synchronize();
        }
    } forget;
    StartHost();
    StartUtility();
    const std::string scanner =
        "SCANNER - Simulated Scanners - Flatbed 1 " + controller_->Text("ServerStatus1");
    ASSERT_TRUE(Wait([&] { return Row(scanner) >= 0 && Row(kPrinterRow) >= 0; })) << Tree();
    EXPECT_EQ(RowText(kPrinterRow), kPrinterRow);
    EXPECT_LT(Row(kScannerRow), 0);
    // A scanner's toolbar: scanning, no auto-print (an unclassified device offers both).
    Select(scanner);
    EXPECT_TRUE(controller_->toolbarState.autoScanToolItem);
    EXPECT_FALSE(controller_->toolbarState.autoPrintToolItem);
}

// Beta has a speaker too: connected here, the output the system makes for it becomes the default output, and
// the built-in output is the default again once it is released.
class UtilityAudio : public UtilityTree {
  protected:
    std::string Servers() override {
        return TwoServers() +
               sim_test::Device("speaker", "beta", 2, {sim_test::kSpeaker, "function = audio"});
    }
};

// The output of the kernel host's speaker, when it is there.
std::optional<protocol::AudioOutputRecord> HostSpeaker() {
    std::vector<protocol::AudioOutputRecord> outputs;
    if (iokit::CopyAudioOutputs(outputs) != KERN_SUCCESS) {
        return std::nullopt;
    }
    for (const protocol::AudioOutputRecord& o : outputs) {
        if (o.name.rfind("Speaker 1", 0) == 0) {
            return o;
        }
    }
    return std::nullopt;
}

TEST_F(UtilityAudio, AConnectedSpeakerBecomesTheDefaultOutputUntilItsRelease) {
    appkit_testing::AlertScript alerts;
    constexpr const char* kSpeakerRow = "Audio - Simulated Audio - Speaker 1";
    appkit::audio::Reset();
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_TRUE(Wait([&] { return Row(kSpeakerRow) >= 0; })) << Tree();
    EXPECT_FALSE(HostSpeaker());
    EXPECT_EQ(appkit::audio::DefaultOutput(), appkit::audio::kBuiltInOutput);
    // The utility's clock stands still until the system has made the speaker's output, so that the device
    // list's pause before the default output is chosen ends after that, as it does on a real system.
    advance_ = false;
    Select(kSpeakerRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return HostSpeaker().has_value(); }));
    // The system names it as the driver answers for the product string: the product and the server.
    EXPECT_EQ(HostSpeaker()->name, "Speaker 1@10.78.0.10");
    advance_ = true;
    ASSERT_TRUE(Wait([&] { return RowIs(kSpeakerRow, HeldBy(kSpeakerRow, kThisMac)); })) << Tree();
    ASSERT_TRUE(Wait([&] { return appkit::audio::DefaultOutput() == HostSpeaker()->device; }));
    const auto outputs = appkit::audio::OutputDevices();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].first, appkit::audio::kBuiltInOutput);
    EXPECT_EQ(outputs[1].second, "Speaker 1@10.78.0.10");

    Select(kSpeakerRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    ASSERT_TRUE(Wait([&] { return RowIs(kSpeakerRow, kSpeakerRow); })) << Tree();
    ASSERT_TRUE(Wait([&] { return !HostSpeaker().has_value(); }));
    EXPECT_EQ(appkit::audio::DefaultOutput(), appkit::audio::kBuiltInOutput);
    EXPECT_TRUE(alerts.Shown().empty());
}

// This Mac holds the printer; the other computer asks for it.
class UtilityRequests : public UtilityTree {
  protected:
    void HoldPrinterAndGetAsked() {
        StartAll();
        Select(kPrinterRow);
        ASSERT_TRUE(ClickTool("Tooltip6"));
        ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
        other_ = std::make_unique<OtherComputer>(kAlpha);
        ASSERT_TRUE(other_->Built());
        ASSERT_TRUE(other_->Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
        ASSERT_TRUE(Wait([&] {
            return controller_->MvWindow->attachedSheet() == controller_->MvRequestedWindow.get();
        })) << Tree();
        EXPECT_EQ(controller_->ReqedUserTextField->stringValue(), kOtherMac);
        EXPECT_EQ(controller_->ReqedServerTextField->stringValue(), kAlphaRow);
        EXPECT_EQ(controller_->ReqedDeviceTextField->stringValue(), kPrinterRow);
    }
    std::unique_ptr<OtherComputer> other_;
};

TEST_F(UtilityRequests, AcceptingReleasesTheDeviceToTheAsker) {
    ASSERT_NO_FATAL_FAILURE(HoldPrinterAndGetAsked());
    controller_->ReqedAcceptBtn->performClick();
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), nullptr);
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, kPrinterRow); })) << Tree();
    // The asker claims it as the utility's request thread would.
    ASSERT_TRUE(other_->Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(other_->SawMessage({0x06, 0x01, 0x01}));
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    EXPECT_TRUE(RequestRecords.empty());
}

TEST_F(UtilityRequests, RejectingTellsTheAskerAndKeepsTheDevice) {
    ASSERT_NO_FATAL_FAILURE(HoldPrinterAndGetAsked());
    controller_->ReqedRejectBtn->performClick();
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), nullptr);
    // 0x14: a request-to-use notice, command 2 (refused), device 1.
    EXPECT_TRUE(other_->SawMessage({0x14, 0x02, 0x01}));
    EXPECT_EQ(RowText(kPrinterRow), HeldBy(kPrinterRow, kThisMac));
}

TEST_F(UtilityRequests, ARequestIsDroppedWhenItsDeviceDisappears) {
    ASSERT_NO_FATAL_FAILURE(HoldPrinterAndGetAsked());
    std::string error;
    ASSERT_TRUE((*servers_)->Bus().Unplug("alpha", "printer", error)) << error;
    ASSERT_TRUE(Wait([&] { return Row(kPrinterRow) < 0; })) << Tree();
    ASSERT_TRUE(Wait([&] { return controller_->MvWindow->attachedSheet() == nullptr; })) << Tree();
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    EXPECT_TRUE(RequestRecords.empty());
}

// The other computer asks for the disk this Mac holds while a program has a file open on it: Accept asks the
// disk question, and Cancel keeps the disk here and tells the asker no instead of leaving it waiting.
TEST_F(UtilityRequests, AHolderThatKeepsItsBusyDiskTellsTheAskerNo) {
    appkit_testing::AlertScript alerts;
    std::unique_ptr<iokit::DiskUse> program;
    ASSERT_NO_FATAL_FAILURE(HoldTheHostsDiskInUse(program));
    other_ = std::make_unique<OtherComputer>(kAlpha);
    ASSERT_TRUE(other_->Built());
    ASSERT_TRUE(other_->Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 2, 0}));
    ASSERT_TRUE(Wait([&] {
        return controller_->MvWindow->attachedSheet() == controller_->MvRequestedWindow.get();
    })) << Tree();
    alerts.Expect(
        appkit::FormatObjects(controller_->Text("EjectDiskFailedStr"), {" Simulated Storage - Disk 1 "}),
        appkit::NSAlertDefaultReturn);  // Cancel: keep
    controller_->ReqedAcceptBtn->performClick();
    EXPECT_EQ(alerts.Pending(), 0u);
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), nullptr);
    // 0x14: a request-to-use notice, command 2 (refused), device 2.
    EXPECT_TRUE(other_->SawMessage({0x14, 0x02, 0x02}));
    EXPECT_EQ(RowText(kDiskRow), HeldBy(kDiskRow, kThisMac));
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        EXPECT_TRUE(RequestRecords.empty());
    }
    // Once the program has closed its file the disk goes as any other.
    program.reset();
    ASSERT_TRUE(Wait([&] { return HostDisk().has_value() && !HostDisk()->inUse; }));
    Select(kDiskRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, kDiskRow); })) << Tree();
    EXPECT_EQ(alerts.Shown().size(), 1u);
    ::unsetenv("PORTAVO_MAC_DISKUTIL");
}

// The other computer holds the printer with lock type 2; this Mac asks for it.
class UtilityAsking : public UtilityTree {
  protected:
    // `typed`: as a text-mode user asks, by lines.
    void AskTheOther(bool typed = false) {
        StartAll();
        other_ = std::make_unique<OtherComputer>(kAlpha);
        ASSERT_TRUE(other_->Built());
        ASSERT_TRUE(other_->Send(protocol::BusClaimDevice{1}));
        ASSERT_TRUE(other_->Send(protocol::BusLockDevice{1, 3600, 2}));
        ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kOtherMac)); })) << Tree();
        if (typed) {
            UserCommand(*controller_, std::string("select ") + kPrinterRow);
            UserCommand(*controller_, "request");
        } else {
            Select(kPrinterRow);
            ASSERT_TRUE(ClickTool("Tooltip8"));
        }
        ASSERT_EQ(controller_->MvWindow->attachedSheet(), controller_->MvRequestWindow.get());
        EXPECT_EQ(controller_->ReqUserTextField->stringValue(), kOtherMac);
        EXPECT_EQ(controller_->ReqServerTextField->stringValue(), kAlphaRow);
        EXPECT_EQ(controller_->ReqDeviceTextField->stringValue(), std::string(kPrinterRow) + " ");
        EXPECT_EQ(controller_->MvRequestBtn->title(), controller_->Text("CancelBtnStr"));
        EXPECT_TRUE(controller_->RequestThreadRunning());
        // The holder hears of it: command 1, device 1.
        ASSERT_TRUE(other_->SawMessage({0x14, 0x01, 0x01}));
    }
    std::unique_ptr<OtherComputer> other_;
};

TEST_F(UtilityAsking, TheHolderReleasesAndThisMacClaimsAndLocksTheDevice) {
    appkit_testing::AlertScript alerts;
    ASSERT_NO_FATAL_FAILURE(AskTheOther());
    ASSERT_TRUE(other_->Send(protocol::BusUnlockDevice{1}));
    ASSERT_TRUE(other_->Send(protocol::BusReleaseDevice{1}));
    ASSERT_TRUE(Wait([&] { return controller_->MvRequestBtn->title() == controller_->Text("CloseBtnStr"); }))
        << Tree();
    EXPECT_EQ(controller_->ReqMsgTextField->stringValue(), controller_->Text("RequestStr5"));
    EXPECT_EQ(controller_->ReqMsg2TextField->stringValue(), controller_->Text("RequestStr3"));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    controller_->MvRequestBtn->performClick();
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), nullptr);
    EXPECT_FALSE(controller_->RequestThreadRunning());
}

// The request thread polls the holder once a second and, once it sees the device free, claims it two seconds
// later: the clock moves here only as the test says.
TEST_F(UtilityAsking, TheAskerClaimsTwoSecondsAfterItsPollSeesTheDeviceFree) {
    appkit_testing::AlertScript alerts;
    ASSERT_NO_FATAL_FAILURE(AskTheOther());
    advance_ = false;
    ASSERT_TRUE(other_->Send(protocol::BusUnlockDevice{1}));
    ASSERT_TRUE(other_->Send(protocol::BusReleaseDevice{1}));
    ASSERT_TRUE(Wait([&] { return Requested().owner.empty() && RowIs(kPrinterRow, kPrinterRow); })) << Tree();
    // The thread sleeps out the rest of its poll (at most a second), or has begun its pause of two seconds
    // already when its poll ended just as the device came free. Until that pause ends nothing is claimed.
    const auto stillWaiting = [&] {
        runtime::ProcessMessages();
        return controller_->MvRequestBtn->title() == controller_->Text("CancelBtnStr") &&
               RowText(kPrinterRow) == kPrinterRow;
    };
    std::uint64_t end = 0;
    ASSERT_TRUE(Wait([&] { return (end = NextWaitWithin(2000)) != 0; }));
    clock_->Advance(end - 1 - clock_->Now());
    EXPECT_TRUE(stillWaiting());
    clock_->Advance(1);
    const auto granted = [&] {
        return controller_->MvRequestBtn->title() == controller_->Text("CloseBtnStr");
    };
    ASSERT_TRUE(Wait([&] { return clock_->WaitsEndingAt(end + 2000) == 1 || granted(); })) << Tree();
    if (!granted()) {
        // That was the poll: it has seen the device free and pauses two seconds from here.
        clock_->Advance(1999);
        EXPECT_TRUE(stillWaiting());
        clock_->Advance(1);
    }
    ASSERT_TRUE(Wait(granted)) << Tree();
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    EXPECT_TRUE(alerts.Shown().empty());
}

TEST_F(UtilityAsking, TheHolderRefusesAndTheSheetSaysSo) {
    ASSERT_NO_FATAL_FAILURE(AskTheOther());
    const std::uint32_t thisMac = Ipv4Of("10.77.0.1");
    ASSERT_TRUE(other_->Send(protocol::BusRequestToUse{protocol::REQUEST_REJECT, 1, thisMac}));
    ASSERT_TRUE(Wait([&] { return controller_->MvRequestBtn->title() == controller_->Text("OKBtnStr"); }))
        << Tree();
    EXPECT_EQ(controller_->ReqMsg2TextField->stringValue(), controller_->Text("RequestStr4"));
    // OK closes the sheet, ends the thread and sends no cancel.
    controller_->MvRequestBtn->performClick();
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), nullptr);
    EXPECT_FALSE(controller_->RequestThreadRunning());
}

// A text-mode user has the sheet's button too: "cancel" withdraws a waiting request (the holder hears of
// it) and closes the sheet of a refused one.
TEST_F(UtilityAsking, ATextModeUserCancelsARequestAndClosesARefusedOne) {
    ASSERT_NO_FATAL_FAILURE(AskTheOther(true));
    UserCommand(*controller_, "cancel");
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), nullptr);
    EXPECT_FALSE(controller_->RequestThreadRunning());
    // 0x14: a request-to-use notice, command 3 (cancelled), device 1.
    EXPECT_TRUE(other_->SawMessage({0x14, 0x03, 0x01}));

    UserCommand(*controller_, std::string("select ") + kPrinterRow);
    UserCommand(*controller_, "request");
    ASSERT_EQ(controller_->MvWindow->attachedSheet(), controller_->MvRequestWindow.get());
    ASSERT_TRUE(other_->SawMessage({0x14, 0x01, 0x01}));
    ASSERT_TRUE(other_->Send(protocol::BusRequestToUse{protocol::REQUEST_REJECT, 1, Ipv4Of("10.77.0.1")}));
    ASSERT_TRUE(Wait([&] { return controller_->MvRequestBtn->title() == controller_->Text("OKBtnStr"); }))
        << Tree();
    UserCommand(*controller_, "cancel");
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), nullptr);
    EXPECT_FALSE(controller_->RequestThreadRunning());
}

TEST_F(UtilityTree, QuitReleasesOwnDevicesAndJoinsEveryThread) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Select(kPrinterRow);
    ASSERT_TRUE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    OtherComputer other(kAlpha);
    ASSERT_TRUE(other.Built());
    Quit();
    EXPECT_FALSE(controller_->EventThreadRunning());
    EXPECT_EQ(dataPort.load(), 0u);
    // The other computer sees the printer released (a device-list notice with no holder lets it claim).
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{1}));
    EXPECT_TRUE(other.SawMessage({0x06, 0x01, 0x01}));
    EXPECT_EQ(StopHost(), 0);
}

// Alpha's printer prints here (function printer). Its bulk OUT endpoint (1) takes ten pieces whole and holds
// the answer to the eleventh until this Mac releases the printer: a job is under way, its piece just written,
// when the release leaves.
class UtilityPrinting : public UtilityTree {
  protected:
    static constexpr std::size_t kPiece = 131072;
    static constexpr std::size_t kPiecesBeforeTheHold = 10;

    std::string Servers() override {
        using namespace sim_test;
        std::string alpha = AlphaServer({"name = ALPHA-SIM"});
        for (std::size_t i = 0; i < kPiecesBeforeTheHold; ++i) {
            alpha += "bus_fault = urb-short 1 1 " + std::to_string(kPiece) + "\n";  // whole: no change
        }
        alpha += "bus_fault = urb-hold 1 1\n";
        return alpha + Device("printer", "alpha", 1, {kLinePrinter, "serial = P-0001\nfunction = printer"}) +
               Device("disk", "alpha", 2, {kDisk, kDiskStrings, "function = storage", "blocks = 2048"}) +
               KeyedServer("beta", kBeta, "02:5a:00:78:00:10", {"name = BETA-SIM"}) +
               Device("scanner", "beta", 1, {kFlatbedScanner});
    }

    void TearDown() override {
        UtilityTree::TearDown();  // the host's end ends a job still waiting for it
        if (backEnd_.joinable()) {
            backEnd_.join();
        }
    }

    // Connects the printer, and has the print system's back end hand it a job of 4 MiB through the kernel
    // host; returns once the held piece has reached the printer.
    void PrintUntilTheHold() {
        ASSERT_NO_FATAL_FAILURE(StartAll());
        Select(kPrinterRow);
        ASSERT_TRUE(ClickTool("Tooltip6"));
        ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
        job_.resize(32 * kPiece);
        for (std::size_t i = 0; i < job_.size(); ++i) {
            job_[i] = static_cast<std::uint8_t>(i * 11 + i / 4093);
        }
        backEnd_ = std::thread([this] {
            // The printer is the back end's once the host has it registered: until then it is not found.
            test_support::WaitUntil(
                [this] {
                    result_ = iokit::WriteToUsbPrinter(0x7a11, 0x0001, "P-0001", job_, taken_);
                    return result_ != kIOReturnNotFound || taken_ != 0;
                },
                15s, 50ms);
            done_.store(true);
        });
        const auto held = (*servers_)->GetJournal().WaitFor([](const sim::JournalEntry& e) {
            return e.kind == sim::EntryKind::BusTransfer &&
                   e.detail.find("fault urb-hold") != std::string::npos;
        });
        ASSERT_TRUE(held) << "the job never reached its held piece";
    }

    // Once the back end has its answer: it was told no more taken than the printer got, and the server saw
    // no bulk OUT of the printer after this Mac's release, nor any transfer from a host not holding it.
    void ExpectNothingAfterTheRelease() {
        ASSERT_TRUE(test_support::WaitUntil([&] { return done_.load(); }, 30s))
            << "the back end has no answer";
        backEnd_.join();
        EXPECT_NE(result_, kIOReturnSuccess) << "the whole job cannot have printed";
        const auto state = (*servers_)->Bus().UsbState("alpha", "printer");
        ASSERT_TRUE(state);
        EXPECT_EQ(taken_, state->printedTotal) << "the back end was told another count than the printer got";
        EXPECT_EQ(state->printedTotal, (kPiecesBeforeTheHold + 1) * kPiece);
        EXPECT_TRUE(std::equal(state->printed.begin(), state->printed.end(), job_.begin()));
        const sim::Journal& journal = (*servers_)->GetJournal();
        const auto release = journal.Matching([](const sim::JournalEntry& e) {
            return e.kind == sim::EntryKind::BusReceived && e.server == "alpha" &&
                   e.detail == "release dev 1";
        });
        ASSERT_FALSE(release.empty()) << "the printer was never released";
        const auto after = journal.Matching(
            [](const sim::JournalEntry& e) {
                return e.kind == sim::EntryKind::BusReceived && e.server == "alpha" && e.bytes.size() >= 2 &&
                       e.bytes[0] == 0x81 && (e.bytes[1] & 0xF0) == 0x20;
            },
            release.front().seq);
        EXPECT_TRUE(after.empty()) << "a bulk OUT left after the release: " << after.front().ToString();
        const auto ignored = journal.Matching([](const sim::JournalEntry& e) {
            return e.kind == sim::EntryKind::BusIgnored &&
                   e.detail.find("does not hold") != std::string::npos;
        });
        EXPECT_TRUE(ignored.empty()) << ignored.front().ToString();
    }

    std::vector<std::uint8_t> job_;
    std::thread backEnd_;
    std::atomic<bool> done_{false};
    kern_return_t result_ = kIOReturnSuccess;
    std::size_t taken_ = 0;
};

TEST_F(UtilityPrinting, DisconnectWhileAJobPrintsSendsNothingMoreAndCountsWhatThePrinterGot) {
    ASSERT_NO_FATAL_FAILURE(PrintUntilTheHold());
    Select(kPrinterRow);
    ASSERT_TRUE(ClickTool("Tooltip7"));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, kPrinterRow); })) << Tree();
    ExpectNothingAfterTheRelease();
}

TEST_F(UtilityPrinting, QuitWhileAJobPrintsSendsNothingMoreAndCountsWhatThePrinterGot) {
    ASSERT_NO_FATAL_FAILURE(PrintUntilTheHold());
    Quit();
    ExpectNothingAfterTheRelease();
    EXPECT_EQ(StopHost(), 0);
}

}  // namespace
}  // namespace utility_test
