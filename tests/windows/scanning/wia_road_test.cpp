// The WIA road of a scan: the device's dialog, the settings page and the scan-to-file page take pages from
// the simulated scanner through the bus driver and the WIA device, name them Picture, Picture_001 ...,
// convert BMP pages to JPEG when JPEG was wanted, stop at the end of the feeder or after one flatbed page,
// and give every WIA object back.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "runtime/message_loop.h"

#include "core/lang_strings.h"
#include "runtime/clock.h"
#include "scanner_on_bus.h"
#include "scanning/net_wia.h"
#include "test_support/scratch.h"
#include "vcl/input.h"
#include "vcl/ui_script.h"
#include "win/known_folders.h"
#include "win/scanner_device.h"

namespace {

constexpr const char* kDeviceId = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0007";
// The message of a page that failed to come.
constexpr const char* kNoPicture = "No picture came from the scanner";

class WiaRoad : public scanning_test::ScannerOnBus {
  protected:
    void SetUp() override {
        ScannerOnBus::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        app_->CreateForm(NetWIASetFm);
        app_->CreateForm(NetWIASaveFm);
    }

    void TearDown() override {
        ui_.reset();
        app_.reset();
        NetWIASetFm = nullptr;
        NetWIASaveFm = nullptr;
        win::RemoveWiaDevices();
        ScannerOnBus::TearDown();
    }

    void Device(win::WiaDeviceSpec spec) {
        spec.deviceId = kDeviceId;
        spec.vendorId = 0x5ca1;
        spec.productId = 2;
        win::InstallWiaDevice(spec);
    }

    // The settings page: a format and a folder, then Next.
    void Settings(const std::string& format, const std::filesystem::path& folder,
                  const std::string& name = "Picture") {
        ui_->Modal("NetWIASetFm", [format, folder, name](vcl::TForm& form) {
            auto& page = static_cast<TNetWIASetFm&>(form);
            page.FileFmtComboBox1->SetText(format);
            page.FilePathEdit->SetText(folder.string() + "/");
            page.FileNameEdit->SetText(name);
            page.NextBtnClick();
        });
    }

    // The scan-to-file page: its loop runs once the page has been shown a second; the page is left with
    // `result` (Back or Close) once its pass has ended. What the page showed then goes to `seen`.
    struct Seen {
        std::string fileName;
        bool backEnabled = false;
        int progress = 0;
    };
    void SavePage(int result, Seen* seen = nullptr) {
        ui_->Modal("NetWIASaveFm", [this, result, seen](vcl::TForm& form) {
            auto& page = static_cast<TNetWIASaveFm&>(form);
            const bool done = link_test::Eventually([&] {
                clock_->Advance(250);
                app_->ProcessMessages();
                return page.PassEnded();
            });
            EXPECT_TRUE(done) << "the page's pass never ended";
            if (seen != nullptr) {
                seen->fileName = page.Edit_FileName->Text();
                seen->backEnabled = page.BackBtn->Enabled();
                seen->progress = page.ProgressBar_Save->Position;
            }
            form.SetModalResult(result);
        });
    }

    std::vector<std::string> Files(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // One WIA scan as the main window's command runs it.
    int Scan() {
        InitWIA();
        int result = 1;
        int passes = 0;
        while (result == 1 && passes < 5) {
            result = ScanWIA(kDeviceId);
            ++passes;
        }
        CloseWIA();
        return passes;
    }

    void ExpectEverythingGivenBack() {
        EXPECT_EQ(win::WiaObjectsAlive(), 0u) << "every WIA object is released";
        EXPECT_FALSE(win::WiaLastCallbackAlive()) << "the callback is released with them";
        EXPECT_EQ(win::ComInitCount(), 0);
    }
};

TEST_F(WiaRoad, FeederPagesByFormatAndWhatTheDeviceOffers) {
    struct Case {
        const char* name;
        const char* format;
        bool offersJpeg;
        int itemsReturned;
        std::vector<std::string> files;
        const char* lastShown;
    };
    const Case cases[] = {
        {"BMP on a BMP device",
         "BMP",
         false,
         1,
         {"Picture.bmp", "Picture_001.bmp", "Picture_002.bmp"},
         "Picture_002.bmp"},
        {"JPEG on a BMP device: converted",
         "JPG",
         false,
         2,
         {"Picture.jpg", "Picture_001.jpg", "Picture_002.jpg"},
         "Picture_002.jpg"},
        {"JPEG on a JPEG device: delivered",
         "JPG",
         true,
         1,
         {"Picture.jpg", "Picture_001.jpg", "Picture_002.jpg"},
         "Picture_002.jpg"},
        {"BMP on a JPEG device",
         "BMP",
         true,
         3,
         {"Picture.bmp", "Picture_001.bmp", "Picture_002.bmp"},
         "Picture_002.bmp"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (n > 0) {
            Refill();
            ASSERT_FALSE(HasFatalFailure());
        }
        const auto folder = dir_ / ("case" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        win::RemoveWiaDevices();
        win::WiaDeviceSpec spec;
        spec.offersJpeg = c.offersJpeg;
        spec.itemsReturned = c.itemsReturned;
        Device(spec);
        Settings(c.format, folder);
        Seen seen;
        SavePage(vcl::mrCancel, &seen);
        EXPECT_EQ(Scan(), 1);
        EXPECT_TRUE(ui_->Done());
        EXPECT_EQ(Files(folder), c.files);
        EXPECT_EQ(seen.fileName, c.lastShown) << "the last page written";
        EXPECT_TRUE(seen.backEnabled);
        EXPECT_EQ(seen.progress, 3);
        for (const auto& f : c.files) {
            const std::string path = (folder / f).string();
            if (f.ends_with(".jpg")) {
                EXPECT_EQ(ReadJfifDensity(path), 150) << f;
                const auto picture = LoadJpegFile(path);
                ASSERT_TRUE(picture) << f;
                EXPECT_EQ(picture->width, 118u);
                EXPECT_EQ(picture->height, 177u);
            } else {
                EXPECT_EQ(ReadBmpDensity(path), 150) << f;
                EXPECT_TRUE(LoadBmpFile(path)) << f;
            }
        }
        ExpectEverythingGivenBack();
    }
}

// The user's own file under the name of a later page, there before the scan: the group takes the next free
// name, so that none of its pages meets it, and the user's file is left as it was.
TEST_F(WiaRoad, AGroupNameMeetsNoFileOfItsPages) {
    Device({});
    const auto folder = dir_ / "Pictures";
    std::filesystem::create_directories(folder);
    test_support::WriteText(folder / "Picture_001.bmp", "the user's own");
    Settings("BMP", folder);
    SavePage(vcl::mrCancel);
    EXPECT_EQ(Scan(), 1);
    EXPECT_TRUE(ui_->Done());
    EXPECT_EQ(test_support::ReadText(folder / "Picture_001.bmp"), "the user's own");
    EXPECT_EQ(Files(folder), (std::vector<std::string>{"Picture 001.bmp", "Picture 001_001.bmp",
                                                       "Picture 001_002.bmp", "Picture_001.bmp"}));
    EXPECT_EQ(win::WiaTransferJournal().size(), 3u) << "every page of the feeder scanned";
    ExpectEverythingGivenBack();
}

TEST_F(WiaRoad, AFlatbedGivesOnePagePerPassAndBackSearchesANewName) {
    win::WiaDeviceSpec spec;
    spec.dialog = win::WiaDialogChoice::Flatbed;
    Device(spec);
    const auto folder = dir_ / "Pictures";
    Settings("JPG", folder);
    SavePage(TNetWIASetFm::mrBack);
    Settings("JPG", folder);
    SavePage(vcl::mrCancel);
    EXPECT_EQ(Scan(), 2);
    EXPECT_TRUE(ui_->Done());
    EXPECT_EQ(Files(folder), (std::vector<std::string>{"Picture 001.jpg", "Picture.jpg"}));
    EXPECT_EQ(win::WiaTransferJournal().size(), 2u) << "exactly one page a pass";
    ExpectEverythingGivenBack();
}

TEST_F(WiaRoad, AnEmptyFeederAtTheFirstPageIsToldOnceAndEndsTheLoop) {
    // The feeder's sensor lags: its status still reads "ready" for a while once the paper is out, so only
    // the window's own count of empty answers can end the loop.
    win::WiaDeviceSpec spec;
    spec.emptyFeederReadsReady = 4;
    Device(spec);
    const auto folder = dir_ / "Pictures";
    Settings("BMP", folder);
    SavePage(TNetWIASetFm::mrBack);  // the three pages
    Settings("BMP", folder);
    Seen seen;
    SavePage(vcl::mrCancel, &seen);
    ui_->MessageBox("no documents left in the document feeder");
    EXPECT_EQ(Scan(), 2);
    EXPECT_TRUE(ui_->Done()) << "the message once, no endless retry";
    EXPECT_EQ(Files(folder).size(), 3u) << "nothing written in the second pass";
    EXPECT_TRUE(seen.backEnabled);
    EXPECT_EQ(seen.progress, 0);
    ExpectEverythingGivenBack();
}

TEST_F(WiaRoad, ACancelInTheDevicesProgressKeepsThePagesSoFar) {
    win::WiaDeviceSpec spec;
    spec.cancelAtPage = 3;
    Device(spec);
    const auto folder = dir_ / "Pictures";
    Settings("JPG", folder);
    Seen seen;
    SavePage(vcl::mrCancel, &seen);
    ui_->MessageBox("The user canceled the scan job.");
    EXPECT_EQ(Scan(), 1);
    EXPECT_TRUE(ui_->Done());
    EXPECT_EQ(Files(folder), (std::vector<std::string>{"Picture.jpg", "Picture_001.jpg"}))
        << "the pages before the cancel, converted";
    EXPECT_TRUE(seen.backEnabled);
    ExpectEverythingGivenBack();
}

TEST_F(WiaRoad, AScannerHeldElsewhereIsInUse) {
    Device({});
    ASSERT_TRUE(ReleaseDevice(bus_, "3"));
    ASSERT_TRUE(link_test::Eventually([] { return !win::NetworkScannerDevice(0x5ca1, 2).Connected(); }));
    Settings("JPG", dir_ / "Pictures");
    ui_->MessageBox("This scanner is currently in use !");
    EXPECT_EQ(Scan(), 1);
    EXPECT_TRUE(ui_->Done()) << "no scan page after the message";
    EXPECT_TRUE(Files(dir_ / "Pictures").empty());
    ExpectEverythingGivenBack();
}

// A scanner that never ends its page (a header, 100 bytes of the picture, then nothing): the user's Cancel in
// the device's progress dialog ends the pass with the cancel's message, and without one the page is given up
// after the bound of silence as a failed transfer (Back stays off); both on the virtual clock.
TEST_F(WiaRoad, APageThatNeverEndsIsCancelledOrGivenUp) {
    win::WiaDeviceSpec spec;
    spec.dialog = win::WiaDialogChoice::Flatbed;
    Device(spec);
    struct Case {
        const char* name;
        std::uint32_t cancelAtMs;  // after the page was shown; 0: the user waits
        win::HRESULT transfer;
        bool backEnabled;
    };
    const Case cases[] = {
        {"the user cancels", 5000, win::S_FALSE, true},
        {"the user waits", 0, win::WIA_ERROR_GENERAL_ERROR, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir_ / ("case" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        Feed(sim_test::ScanPageStart({protocol::kScanResultOk, 24, 118, 177, 150}, 100));
        Settings("BMP", folder);
        Seen seen;
        SavePage(vcl::mrCancel, &seen);
        // The user learns why no picture came.
        ui_->MessageBox(c.cancelAtMs != 0 ? "The user canceled the scan job." : kNoPicture);
        std::optional<bool> pressed;
        runtime::Timer user([&] { pressed = pressed.value_or(false) || win::CancelWiaTransfer(); },
                            c.cancelAtMs, c.cancelAtMs != 0);
        const auto journal = win::WiaTransferJournal().size();
        const std::uint64_t start = clock_->Now();
        EXPECT_EQ(Scan(), 1);
        const std::uint64_t took = clock_->Now() - start;
        EXPECT_TRUE(ui_->Done());
        if (c.cancelAtMs != 0) {
            EXPECT_EQ(pressed, std::optional<bool>(true)) << "Cancel was pressed while the page was coming";
            EXPECT_LT(took, win::kScanSilenceMs);
        } else {
            EXPECT_GE(took, win::kScanSilenceMs);
        }
        const auto transfers = win::WiaTransferJournal();
        ASSERT_EQ(transfers.size(), journal + 1);
        EXPECT_EQ(transfers.back().result, c.transfer);
        EXPECT_TRUE(Files(folder).empty());
        EXPECT_EQ(seen.backEnabled, c.backEnabled);
        ExpectEverythingGivenBack();
    }
}

// A scanner that trickles (a normal page header, then 64 bytes every 20 s: never silent for the bound of
// silence, a page in hours) while the scan-to-file page waits for it. The user's Close, Back or the page's
// close box, 10 s into the page, end it at once and without a message (Back goes on to another pass); a user
// who waits sees the page given up at the bound of a whole page, and is told why no picture came. The WIA
// objects go back either way.
TEST_F(WiaRoad, ATricklingPageEndsWhenTheUserLeavesOrAtTheBoundOfAPage) {
    win::WiaDeviceSpec spec;
    spec.dialog = win::WiaDialogChoice::Flatbed;
    Device(spec);
    std::string error;
    ASSERT_TRUE((*sim_)->Bus().SetScannerTrickle("alpha", "scanner", {64, 20000}, error)) << error;
    struct Case {
        const char* name;
        std::function<void(TNetWIASaveFm&)> user;  // 10 s into the page; none: the user waits
        int passes;
        win::HRESULT transfer;
        const char* box;  // what the user is told, if anything
    };
    const Case cases[] = {
        {"Close", [](TNetWIASaveFm& p) { EXPECT_TRUE(vcl::input::Click(*p.CancelBtn)); }, 1, win::S_FALSE,
         nullptr},
        {"the close box", [](TNetWIASaveFm& p) { p.Close(); }, 1, win::S_FALSE, nullptr},
        {"Back", [](TNetWIASaveFm& p) { EXPECT_TRUE(vcl::input::Click(*p.BackBtn)); }, 2, win::S_FALSE,
         nullptr},
        {"the user waits", nullptr, 1, win::WIA_ERROR_GENERAL_ERROR, kNoPicture},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir_ / ("case" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        Settings("BMP", folder);
        std::uint64_t shownAt = 0;
        std::uint64_t endedAt = 0;
        int result = vcl::mrNone;
        ui_->Modal("NetWIASaveFm", [&](vcl::TForm& form) {
            auto& page = static_cast<TNetWIASaveFm&>(form);
            shownAt = clock_->Now();
            // The page begins a second after it shows.
            runtime::Timer user(
                [&] {
                    if (c.user) {
                        c.user(page);
                    }
                },
                11000, true);
            EXPECT_TRUE(link_test::Eventually([&] {
                clock_->Advance(250);
                app_->ProcessMessages();
                return page.PassEnded();
            }));
            user.SetEnabled(false);
            endedAt = clock_->Now();
            if (!c.user) {
                form.SetModalResult(vcl::mrCancel);
            }
            result = form.ModalResult();
        });
        if (c.box != nullptr) {
            ui_->MessageBox(c.box);
        }
        if (c.passes == 2) {
            ui_->Modal("NetWIASetFm", vcl::mrCancel);  // the next pass, left at its settings page
        }
        const auto journal = win::WiaTransferJournal().size();
        EXPECT_EQ(Scan(), c.passes);
        EXPECT_TRUE(ui_->Done());
        const auto transfers = win::WiaTransferJournal();
        ASSERT_EQ(transfers.size(), journal + 1);
        EXPECT_EQ(transfers.back().result, c.transfer);
        if (c.user) {
            EXPECT_LT(endedAt - shownAt, 11000 + win::kScanSilenceMs / 2)
                << "the page ended when the user left";
            EXPECT_EQ(result, c.passes == 2 ? TNetWIASetFm::mrBack : vcl::mrCancel);
        } else {
            EXPECT_GE(endedAt - shownAt, win::kScanPageMs);
            EXPECT_LT(endedAt - shownAt, win::kScanPageMs + 2000);
        }
        EXPECT_TRUE(Files(folder).empty());
        ExpectEverythingGivenBack();
    }
}

// A page header the program refuses (one that announces a page beyond the bound): the pass ends, nothing is
// written, and the user is told why no picture came.
TEST_F(WiaRoad, ARefusedPageHeaderTellsTheUserWhyNoPictureCame) {
    win::WiaDeviceSpec spec;
    spec.dialog = win::WiaDialogChoice::Flatbed;
    Device(spec);
    const sim_test::ScanPageSize& size = sim_test::kHostileScanPageSizes[0];
    Feed(sim_test::ScanPageStart({protocol::kScanResultOk, size.depth, size.width, size.height, 150}, 32));
    const auto folder = dir_ / "Pictures";
    Settings("BMP", folder);
    Seen seen;
    SavePage(vcl::mrCancel, &seen);
    ui_->MessageBox(kNoPicture);
    EXPECT_EQ(Scan(), 1);
    EXPECT_TRUE(ui_->Done());
    EXPECT_EQ(win::WiaTransferJournal().back().result, win::WIA_ERROR_GENERAL_ERROR);
    EXPECT_FALSE(seen.backEnabled);
    EXPECT_TRUE(!std::filesystem::exists(folder) || Files(folder).empty());
    ExpectEverythingGivenBack();
}

// A file of the user's that comes to a page's name after the prefix was chosen is never written over: the
// pass ends before that page, and the user is told which file it is.
TEST_F(WiaRoad, AFileThatComesToAPageNameStaysTheUsers) {
    Device({});
    const auto folder = dir_ / "Pictures";
    Settings("JPG", folder);
    ui_->Modal("NetWIASaveFm", [this, folder](vcl::TForm& form) {
        test_support::WriteText(folder / "Picture_001.jpg", "the user's own");
        auto& page = static_cast<TNetWIASaveFm&>(form);
        EXPECT_TRUE(link_test::Eventually([&] {
            clock_->Advance(250);
            app_->ProcessMessages();
            return page.PassEnded();
        }));
        form.SetModalResult(vcl::mrCancel);
    });
    ui_->MessageBox("Picture_001.jpg");
    EXPECT_EQ(Scan(), 1);
    EXPECT_TRUE(ui_->Done());
    EXPECT_EQ(test_support::ReadText(folder / "Picture_001.jpg"), "the user's own");
    EXPECT_EQ(Files(folder), (std::vector<std::string>{"Picture.jpg", "Picture_001.jpg"}));
    EXPECT_EQ(win::WiaTransferJournal().size(), 1u) << "no page scanned for a name that is taken";
    ExpectEverythingGivenBack();
}

// A callback that asks to stop: the transfer is cancelled and leaves no file.
class StopCallback : public win::IWiaDataCallback {
  public:
    win::HRESULT QueryInterface(const win::IID&, win::ComPtr<win::IUnknown>* object) override {
        object->reset();
        return win::E_NOINTERFACE;
    }
    win::HRESULT BandedDataCallback(win::LONG, win::LONG, win::LONG, win::LONG, win::LONG, win::LONG,
                                    win::LONG, std::span<win::BYTE>) override {
        ++calls;
        return win::S_FALSE;
    }
    int calls = 0;
};

TEST_F(WiaRoad, ACallbackThatSaysStopCancelsTheTransfer) {
    Device({});
    ASSERT_EQ(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED), win::S_OK);
    win::ComPtr<win::IWiaDevMgr> manager;
    ASSERT_EQ(win::CoCreateInstance(win::CLSID_WiaDevMgr, nullptr, win::CLSCTX_LOCAL_SERVER,
                                    win::IID_IWiaDevMgr, &manager),
              win::S_OK);
    win::ComPtr<win::IWiaItem> root;
    ASSERT_EQ(manager->CreateDevice(kDeviceId, &root), win::S_OK);
    win::LONG count = 0;
    std::vector<win::ComPtr<win::IWiaItem>> items;
    ASSERT_EQ(root->DeviceDlg(0, 0, 0, &count, &items), win::S_OK);
    win::ComPtr<win::IWiaDataTransfer> transfer;
    ASSERT_EQ(win::QueryInterfaceAs(*items.front(), win::IID_IWiaDataTransfer, &transfer), win::S_OK);
    win::ComPtr<win::IWiaPropertyStorage> storage;
    ASSERT_EQ(win::QueryInterfaceAs(*items.front(), win::IID_IWiaPropertyStorage, &storage), win::S_OK);
    const win::PROPSPEC specs[] = {{win::PRSPEC_PROPID, win::WIA_IPA_TYMED}};
    win::PROPVARIANT values[1];
    values[0].vt = win::VT_I4;
    values[0].lVal = win::TYMED_FILE;
    ASSERT_EQ(storage->WriteMultiple(specs, values, 4098), win::S_OK);

    const auto callback = std::make_shared<StopCallback>();
    win::STGMEDIUM medium;
    medium.tymed = win::TYMED_FILE;
    medium.lpszFileName = (dir_ / "stopped.bmp").string();
    EXPECT_EQ(transfer->idtGetData(&medium, callback), win::S_FALSE);
    EXPECT_GE(callback->calls, 1);
    EXPECT_FALSE(std::filesystem::exists(medium.lpszFileName));

    // The program's own callback says stop once the page's loop has been told to.
    const auto ours = std::make_shared<CWiaDataCallback>();
    WiaStop = true;
    medium.lpszFileName = (dir_ / "stopped2.bmp").string();
    EXPECT_EQ(transfer->idtGetData(&medium, ours), win::S_FALSE);
    EXPECT_FALSE(std::filesystem::exists(medium.lpszFileName));
    WiaStop = false;
    EXPECT_EQ(transfer->idtGetData(&medium, ours), win::S_OK);
    EXPECT_TRUE(LoadBmpFile(medium.lpszFileName));
    EXPECT_EQ(NetWIASaveFm->ProgressBar_Scan->Position, 100) << "the page's progress follows the transfer";
    EXPECT_EQ(NetWIASaveFm->Label_Percent->Caption(), "100%");
    win::CoUninitialize();
}

TEST(WiaDataCallback, AnswersForItsInterfacesOnly) {
    const auto callback = std::make_shared<CWiaDataCallback>();
    struct Case {
        win::IID iid;
        win::HRESULT result;
    };
    const Case cases[] = {
        {win::IID_IUnknown, win::S_OK},
        {win::IID_IWiaDataCallback, win::S_OK},
        {win::IID_IWiaDataTransfer, win::E_NOINTERFACE},
        {win::IID_IWiaItem, win::E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        win::ComPtr<win::IUnknown> object = callback;  // an answer of "none" must empty it
        EXPECT_EQ(callback->QueryInterface(c.iid, &object), c.result) << std::hex << c.iid.Data1;
        EXPECT_EQ(object != nullptr, c.result == win::S_OK) << std::hex << c.iid.Data1;
    }
    EXPECT_EQ(callback->QueryInterface(win::IID_IUnknown, nullptr), win::E_POINTER);
    WiaStop = true;
    EXPECT_EQ(callback->BandedDataCallback(win::IT_MSG_STATUS, 0, 10, 0, 0, 0, 0, {}), win::S_FALSE);
    WiaStop = false;
    EXPECT_EQ(callback->BandedDataCallback(99, 0, 10, 0, 0, 0, 0, {}), win::S_OK)
        << "other messages are ignored";
}

TEST(WiaPageNames, SuffixesOfThePages) {
    const std::pair<int, const char*> cases[] = {
        {0, ""}, {1, "_001"}, {2, "_002"}, {12, "_012"}, {999, "_999"}};
    for (const auto& [p, suffix] : cases) {
        EXPECT_EQ(WiaPageSuffix(p), suffix) << p;
    }
}

class WiaSettingsPage : public testing::Test {
  protected:
    void SetUp() override {
        app_.CreateForm(NetWIASetFm);
        std::filesystem::create_directories(dir_ / "out");
    }
    void TearDown() override { NetWIASetFm = nullptr; }

    test_support::ScratchFolder dir_;
    vcl::TApplication app_;
    vcl::testing::UiScript ui_;
};

TEST_F(WiaSettingsPage, NamesAreCheckedAndCounted) {
    test_support::WriteText(dir_ / "out" / "Picture.jpg", "the user's");
    test_support::WriteText(dir_ / "out" / "Scan.bmp", "the user's");
    // Files named as later pages of a pass are the user's too; names that only look alike are not.
    test_support::WriteText(dir_ / "out" / "Page_001.bmp", "the user's");
    test_support::WriteText(dir_ / "out" / "Late 001_012.jpg", "the user's");
    test_support::WriteText(dir_ / "out" / "Late_002.bmp", "the user's");
    test_support::WriteText(dir_ / "out" / "Odd_01a.bmp", "the user's");
    struct Case {
        const char* name;
        const char* format;
        const char* prefix;  // "" refused
    };
    const Case cases[] = {
        {"Picture", "JPG", "Picture 001"},  // Picture.jpg exists
        {"Scan", "JPG", "Scan 001"},        // a BMP of the name counts too
        {"Other", "BMP", "Other"},
        {"Page", "JPG", "Page 001"},  // Page_001.bmp: the second page's name
        {"Late", "BMP", "Late 002"},  // Late_002.bmp, then Late 001_012.jpg
        {"Odd", "BMP", "Odd"},        // Odd_01a.bmp is no page's name
        {"../Picture", "JPG", ""},
        {"a/b", "JPG", ""},
        {"", "JPG", ""},
        {"Picture", "PDF", ""},  // no PDF on this road
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TNetWIASetFm& page = *NetWIASetFm;
        page.SetModalResult(vcl::mrNone);
        page.FilePathEdit->SetText((dir_ / "out").string() + "/");
        page.FileNameEdit->SetText(c.name);
        page.FileFmtComboBox1->SetText(c.format);
        WiaNamePrefix.clear();
        if (*c.prefix == '\0') {
            ui_.MessageBox("Can't save file :");
        }
        page.NextBtnClick();
        EXPECT_TRUE(ui_.Done());
        if (*c.prefix == '\0') {
            EXPECT_EQ(page.ModalResult(), vcl::mrNone) << "the page stays open for another name";
            EXPECT_EQ(WiaNamePrefix, "");
        } else {
            EXPECT_EQ(page.ModalResult(), vcl::mrOk);
            EXPECT_EQ(WiaNamePrefix, c.prefix);
            EXPECT_EQ(WiaFolder, (dir_ / "out").string() + "/");
        }
    }
}

}  // namespace

namespace {

// The two WIA pages as a user meets them, without a scanner: each has a size of its own, every control of it
// sits inside it, within its parent and clear of its siblings, and every button acts as it says.
class WiaPages : public testing::Test {
  protected:
    void SetUp() override {
        clock_ = std::make_unique<runtime::VirtualClock>();
        app_ = std::make_unique<vcl::TApplication>();
        ui_ = std::make_unique<vcl::testing::UiScript>();
        app_->CreateForm(NetWIASetFm);
        app_->CreateForm(NetWIASaveFm);
        std::filesystem::create_directories(dir_ / "out");
    }
    void TearDown() override {
        ui_.reset();
        app_.reset();
        NetWIASetFm = nullptr;
        NetWIASaveFm = nullptr;
        win::SetFolderBrowser({});
        clock_.reset();
    }

    // The page's controls: each one's parent chain ends at the page, each lies within its parent, and no two
    // shown controls of one parent overlap. Answers how many were looked at.
    static int ExpectLaidOut(const vcl::TForm& page) {
        EXPECT_GE(page.Width(), 300) << page.Name;
        EXPECT_GE(page.Height(), 200) << page.Name;
        int seen = 0;
        std::vector<const vcl::TControl*> shown;
        for (std::size_t i = 0; i < page.ComponentCount(); ++i) {
            const auto* c = dynamic_cast<const vcl::TControl*>(page.Components(i));
            if (c == nullptr) {
                continue;
            }
            ++seen;
            const vcl::TWinControl* parent = c->Parent();
            if (parent == nullptr) {
                ADD_FAILURE() << page.Name << "." << c->Name << " has no parent";
                continue;
            }
            const vcl::TWinControl* up = parent;
            while (up->Parent() != nullptr) {
                up = up->Parent();
            }
            EXPECT_EQ(up, &page) << page.Name << "." << c->Name << " is not inside the page";
            EXPECT_GT(c->Width(), 0) << c->Name;
            EXPECT_GT(c->Height(), 0) << c->Name;
            EXPECT_GE(c->Left(), 0) << c->Name;
            EXPECT_GE(c->Top(), 0) << c->Name;
            EXPECT_LE(c->Left() + c->Width(), parent->Width()) << page.Name << "." << c->Name;
            EXPECT_LE(c->Top() + c->Height(), parent->Height()) << page.Name << "." << c->Name;
            if (c->Visible()) {
                shown.push_back(c);
            }
        }
        for (std::size_t a = 0; a < shown.size(); ++a) {
            for (std::size_t b = a + 1; b < shown.size(); ++b) {
                const vcl::TRect x = shown[a]->BoundsRect();
                const vcl::TRect y = shown[b]->BoundsRect();
                const bool apart = x.Right <= y.Left || y.Right <= x.Left || x.Bottom <= y.Top ||
                                   y.Bottom <= x.Top || shown[a]->Parent() != shown[b]->Parent();
                EXPECT_TRUE(apart) << page.Name << ": " << shown[a]->Name << " and " << shown[b]->Name
                                   << " overlap";
            }
        }
        return seen;
    }

    test_support::ScratchFolder dir_;
    std::unique_ptr<runtime::VirtualClock> clock_;
    std::unique_ptr<vcl::TApplication> app_;
    std::unique_ptr<vcl::testing::UiScript> ui_;
};

TEST_F(WiaPages, EachPageHasItsSizeAndItsControlsInPlace) {
    EXPECT_GE(ExpectLaidOut(*NetWIASetFm), 13);
    EXPECT_GE(ExpectLaidOut(*NetWIASaveFm), 17);
}

TEST_F(WiaPages, TheSettingsPagesButtonsAct) {
    const std::string out = (dir_ / "out").string();
    win::SetFolderBrowser([out](const std::string&, const std::string&) { return std::optional(out); });
    struct Case {
        const char* name;
        std::function<void(TNetWIASetFm&)> user;
        int result;
    };
    const Case cases[] = {
        {"Back", [](TNetWIASetFm& p) { EXPECT_TRUE(vcl::input::Click(*p.BackBtn)); }, TNetWIASetFm::mrBack},
        {"Cancel", [](TNetWIASetFm& p) { EXPECT_TRUE(vcl::input::Click(*p.CancelBtn)); }, vcl::mrCancel},
        {"BMP chosen, a folder browsed for, Next",
         [&](TNetWIASetFm& p) {
             EXPECT_TRUE(vcl::input::ChooseItem(*p.FileFmtComboBox, 1));
             EXPECT_EQ(p.FileFmtComboBox1->Text(), "BMP");
             EXPECT_TRUE(vcl::input::Click(*p.BrowseBtn));
             EXPECT_EQ(p.FilePathEdit->Text(), out + "/");
             EXPECT_TRUE(vcl::input::Click(*p.NextBtn));
         },
         vcl::mrOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WiaExt.clear();
        int result = vcl::mrNone;
        ui_->Modal("NetWIASetFm", [&](vcl::TForm& form) {
            c.user(static_cast<TNetWIASetFm&>(form));
            result = form.ModalResult();
            if (result == vcl::mrNone) {
                form.SetModalResult(vcl::mrAbort);  // the button did not end the page
            }
        });
        EXPECT_EQ(NetWIASetFm->ShowModal(), c.result);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(ui_->Done());
    }
    EXPECT_EQ(WiaExt, ".bmp");
    EXPECT_EQ(WiaFolder, out + "/");
    EXPECT_EQ(WiaNamePrefix, "Picture");

    // Without a folder the page stays open and says why.
    NetWIASetFm->SetModalResult(vcl::mrNone);
    NetWIASetFm->FilePathEdit->SetText("");
    ui_->MessageBox("Please choose a place to save this group of pictures !");
    NetWIASetFm->NextBtnClick();
    EXPECT_TRUE(ui_->Done());
    EXPECT_EQ(NetWIASetFm->ModalResult(), vcl::mrNone);
}

// Back and Close end the scan-to-file page as soon as they are clicked, before its first page too: nothing is
// scanned afterwards.
TEST_F(WiaPages, TheScanToFilePagesButtonsEndItAtOnce) {
    for (auto [button, result] : {std::pair{NetWIASaveFm->BackBtn, TNetWIASetFm::mrBack},
                                  std::pair{NetWIASaveFm->CancelBtn, vcl::mrCancel}}) {
        SCOPED_TRACE(button->Name);
        ui_->Modal("NetWIASaveFm", [&, b = button](vcl::TForm& form) {
            EXPECT_TRUE(b->Enabled()) << "usable from the start";
            EXPECT_TRUE(vcl::input::Click(*b));
            if (form.ModalResult() == vcl::mrNone) {
                form.SetModalResult(vcl::mrAbort);
            }
        });
        EXPECT_EQ(NetWIASaveFm->ShowModal(), result);
        EXPECT_TRUE(ui_->Done());
        clock_->Advance(5000);
        app_->ProcessMessages();
        EXPECT_FALSE(NetWIASaveFm->PassEnded()) << "no pass began once the page was left";
    }
}

}  // namespace
