// The main window's auto-connect commands against the simulated servers: Set binds a printer through the
// binding window and starts its watcher; Delete and the list window unbind one device, stopping that entry's
// own watcher (found by identity, whatever the list's order has become) before the entry goes, clearing only
// its flag in the registry and leaving the other entries' watchers running.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "printer_servers.h"
#include "sharing/auto_connect.h"
#include "sharing/auto_share_windows.h"
#include "sharing/print_thread.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "tree_test_support.h"
#include "vcl/input.h"
#include "win/print_spooler.h"

namespace {

using shell_test::kAlphaIp;

// Each test starts from a spooler with two USB ports and a printer on each: Office Laser on USB001
// and Desk Laser on USB002.
class AutoConnectCommands : public shell_test::TreeFixture {
  protected:
    std::string ServersConfig() const override { return sharing_test::PrinterServersConfig(); }

    void SetUp() override {
        shell_test::TreeFixture::SetUp();
        for (const char* port : {"USB001", "USB002"}) {
            spooler.AddPort(port, win::kUsbMonitor, win::kUsbPortDescription);
        }
        // Set later stores USB001 as the bound port, which this pairing decides.
        ASSERT_TRUE(spooler.AddPrinter("Office Laser", "USB001"));
        ASSERT_TRUE(spooler.AddPrinter("Desk Laser", "USB002"));
    }

    // The stored record of alpha's device `devNo` as the tree shows it, with its binding to `printer`.
    AutoConnectInfo Stored(const std::string& devNo, const std::string& printer = "") {
        // The MAC, Vid, Pid and serial taken from the tree are the fields that name the device's
        // registry key, so ReadBack finds what the program wrote. The other fields are filled only
        // for writing by Bind.
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, devNo));
        AutoConnectInfo info;
        info.ServerMAC = ServerOf(ServerNode(kAlphaIp))->macText;
        info.DeviceVid = d->vid;
        info.DevicePid = d->pid;
        info.DeviceSNo = d->serial;
        info.DeviceManufacturer = d->manufacturer;
        info.DeviceProduct = d->product;
        info.ServerIP = kAlphaIp;
        // A record built without a printer is used only before ReadBack, which overwrites these
        // fields from the registry.
        info.PrinterEnable = !printer.empty();
        info.PrinterName = printer;
        return info;
    }
    // This is false when the device has no key, as after a binding that could not be stored.
    bool ReadBack(AutoConnectInfo& info) { return ReadDeviceReg(kAutoConnectBaseKey, info); }

    // Binds and watches as the start-up does: stored record, entry, watcher.
    void Bind(const std::string& devNo, const std::string& printer) {
        AutoConnectInfo info = Stored(devNo, printer);
        // A fax binding on the same device lets the unbind tests check that only the printer flag
        // is cleared.
        info.FaxEnable = true;  // another binding of the device, which an unbinding keeps
        info.FaxName = "Fax of " + devNo;
        ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, info));
        ACPrinterList.push_back(AutoConnectEntryOf(info, printer, info.PrinterPort, "Printer"));
        // The new entry is the last in the list, so size − 1 starts just its watcher: 0 for the
        // first Bind, 1 for the second.
        StartPrintThreads(false, static_cast<int>(ACPrinterList.size()) - 1);
        // A running watcher pauses its printer. Waiting for that pause makes sure the watcher is
        // live before the test acts.
        ASSERT_TRUE(PumpUntil([&] { return spooler.Paused(printer); })) << "the watcher pauses " << printer;
    }

    // Returns the first entry with that printer name, or null. Tests keep this pointer so they can
    // compare entries by identity after the list is reordered.
    const AutoConnectPrinter* EntryOf(const std::string& printer) const {
        for (const auto& e : ACPrinterList) {
            if (e->PrinterName == printer) {
                return e.get();
            }
        }
        return nullptr;
    }
    // Stops every watcher as the program does (serving the loop meanwhile), then frees the entries.
    void ClearList() {
        while (!ACPrinterList.empty()) {
            // The watcher reads its entry from its own thread. That is why it is stopped before
            // the entry is erased and freed.
            StopAutoConnectEntry(ACPrinterList, ACPrinterList.front().get());
            ACPrinterList.erase(ACPrinterList.begin());
        }
    }
    // The user ticks the printer's row of the binding window and presses Apply.
    static void TickAndApply(TAutoShareFm& window, const std::string& printer) {
        // The loop keeps the last row whose caption matches, and −1 if none does, which the assert
        // below reports.
        int row = -1;
        for (int i = 0; i < window.PrinterListView->Count(); ++i) {
            row = window.PrinterListView->Item(i)->Caption == printer ? i : row;
        }
        ASSERT_GE(row, 0) << printer;
        // The press lands at x 60, two pixels into the row's band. For row 1 that is ItemHeight +
        // 2.
        window.PrinterListView->MouseDown(vcl::TMouseButton::mbLeft, 0, 60,
                                          row * vcl::TListView::ItemHeight + 2);
        window.AddButton->Click();
    }
    void Select(const std::string& devNo) {
        // Selecting the node and then running the tree-click action gives the commands a chance to
        // re-evaluate their Enabled states for this device.
        MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, devNo));
        MainFm->Action_UDSClickExecute(nullptr);
    }

    win::PrintSpooler spooler;
};

TEST_F(AutoConnectCommands, SetBindsTheTickedPrinterAndStartsItsWatcher) {
    StartAndSettle();
    Select("1");
    ASSERT_TRUE(MainFm->Action_AConnectPrintSet->Enabled());
    ASSERT_FALSE(MainFm->Action_AConnectPrintDel->Enabled());
    // The handler is queued before Execute opens the binding window. Ui().Done() afterwards
    // confirms it ran.
    Ui().Modal("AutoShareFm", [](vcl::TForm& form) {
        auto& window = static_cast<TAutoShareFm&>(form);
        EXPECT_EQ(window.ServerMAC, "02:5A:00:77:00:10");
        EXPECT_EQ(window.DeviceSNo, "P-0001");
        TickAndApply(window, "Office Laser");
    });
    ASSERT_TRUE(MainFm->Action_AConnectPrintSet->Execute());
    EXPECT_TRUE(Ui().Done());
    ASSERT_EQ(ACPrinterList.size(), 1U);
    EXPECT_EQ(ACPrinterList[0]->PrinterName, "Office Laser");
    EXPECT_NE(ACPrinterList[0]->Thread, nullptr);
    EXPECT_FALSE(AutoConnectSavingFm->Visible()) << "the saving notice is closed again";
    ASSERT_TRUE(PumpUntil([&] { return spooler.Paused("Office Laser"); })) << "the new watcher runs";
    // This record has no printer and no port, so the values checked below can only come from the
    // registry.
    AutoConnectInfo stored = Stored("1");
    ASSERT_TRUE(ReadBack(stored));
    EXPECT_TRUE(stored.PrinterEnable);
    EXPECT_EQ(stored.PrinterName, "Office Laser");
    // The port is not set anywhere by the test, so it was taken from the spooler's printer Office
    // Laser, which sits on USB001.
    EXPECT_EQ(stored.PrinterPort, "USB001");
    // The selection offers Delete now.
    EXPECT_TRUE(MainFm->Action_AConnectPrintDel->Enabled());
    EXPECT_FALSE(MainFm->Action_AConnectPrintSet->Enabled());
}

TEST_F(AutoConnectCommands, UnbindingStopsOnlyThatEntrysWatcherWhateverTheListsOrderHasBecome) {
    StartAndSettle();
    struct Case {
        const char* what;
        const char* gone;  // the printer unbound
        const char* kept;
        bool byListWindow;
    };
    const Case cases[] = {
        {"list window, first row", "Office Laser", "Desk Laser", true},
        {"list window, second row", "Desk Laser", "Office Laser", true},
        {"Delete of the selected device", "Office Laser", "Desk Laser", false},
        {"Delete of the other device", "Desk Laser", "Office Laser", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty list, then binds both devices with fresh watchers.
        ClearList();
        Bind("1", "Office Laser");
        Bind("2", "Desk Laser");
        const AutoConnectPrinter* kept = EntryOf(c.kept);
        // The kept entry and its thread are recorded before anything changes, so the end of the
        // case can show that neither was replaced.
        const TPrintThread* keptThread = kept->Thread.get();
        // Office Laser is bound to device 1 and Desk Laser to device 2.
        const std::string goneDev = std::string(c.gone) == "Office Laser" ? "1" : "2";
        const std::string keptDev = goneDev == "1" ? "2" : "1";
        if (c.byListWindow) {
            Ui().Modal("ShowAutoConnectDlg", [&](vcl::TForm& form) {
                auto& window = static_cast<TShowAutoConnectDlg&>(form);
                ASSERT_EQ(window.ListView->Count(), 2);
                const DeviceData* first = DeviceOf(DeviceNode(kAlphaIp, "1"));
                EXPECT_EQ(window.ListView->Item(0)->Caption,
                          std::string(kAlphaIp) + " - " + first->manufacturer + " " + first->product);
                EXPECT_EQ(window.ListView->Item(0)->SubItems[0], "Office Laser");
                // The row is chosen by its printer text while the rows still match the list's
                // order.
                const int row = window.ListView->Item(0)->SubItems[0] == c.gone ? 0 : 1;
                // The list changes under the open window: the rows' indexes no longer match the entries'.
                std::rotate(ACPrinterList.begin(), ACPrinterList.begin() + 1, ACPrinterList.end());
                window.ListView->SetSelected(window.ListView->Item(row));
                window.DeleteButton->Click();
                EXPECT_EQ(window.ListView->Count(), 1);
                EXPECT_EQ(window.ListView->Item(0)->SubItems[0], c.kept);
                window.CloseButton->Click();
            });
            // The menu item opens the list window, and the queued handler then drives it.
            MainFm->AutoConnectPrinterList1->Click();
        } else {
            Select(goneDev);
            // The list is sorted anew after the selection was evaluated (as a Set of another device does).
            std::rotate(ACPrinterList.begin(), ACPrinterList.begin() + 1, ACPrinterList.end());
            ASSERT_TRUE(MainFm->Action_AConnectPrintDel->Execute());
        }
        EXPECT_TRUE(Ui().Done());
        ASSERT_EQ(ACPrinterList.size(), 1U);
        EXPECT_EQ(ACPrinterList[0].get(), kept);
        // Same thread pointer and not finished: the kept watcher was left alone.
        EXPECT_EQ(kept->Thread.get(), keptThread) << "the other watcher was neither stopped nor restarted";
        EXPECT_FALSE(keptThread->Finished());
        EXPECT_FALSE(AutoConnectSavingFm->Visible());

        AutoConnectInfo gone = Stored(goneDev);
        ASSERT_TRUE(ReadBack(gone));
        EXPECT_FALSE(gone.PrinterEnable);
        EXPECT_EQ(gone.PrinterName, c.gone) << "only the flag changes";
        EXPECT_TRUE(gone.FaxEnable) << "the device's fax binding stays";
        AutoConnectInfo still = Stored(keptDev);
        ASSERT_TRUE(ReadBack(still));
        EXPECT_TRUE(still.PrinterEnable);

        // The stopped watcher left its printer running and nobody pauses it again; the kept one stays
        // watched.
        EXPECT_FALSE(spooler.Paused(c.gone));
        // 5000 rounds of the loop give any leftover watcher time to pause the unbound printer
        // again. It must stay running while the kept one stays paused.
        Pump(5000);
        EXPECT_FALSE(spooler.Paused(c.gone));
        EXPECT_TRUE(spooler.Paused(c.kept));
    }
}

// Delete of a row the list window did not fill from an entry leaves every row and binding as it was; the
// window's own rows still delete their entries afterwards.
TEST_F(AutoConnectCommands, TheListWindowsDeleteOfARowWithoutAnEntryChangesNothing) {
    StartAndSettle();
    Bind("1", "Office Laser");
    Bind("2", "Desk Laser");
    const AutoConnectPrinter* office = EntryOf("Office Laser");
    Ui().Modal("ShowAutoConnectDlg", [&](vcl::TForm& form) {
        auto& window = static_cast<TShowAutoConnectDlg&>(form);
        ASSERT_EQ(window.ListView->Count(), 2);
        // This row is added straight to the view, so no entry stands behind it.
        vcl::TListItem* stray = window.ListView->Add();
        stray->Caption = "a row of no entry";
        window.ListView->SetSelected(stray);
        window.DeleteButton->Click();
        // Three rows: the two entries' rows plus the stray one.
        ASSERT_EQ(window.ListView->Count(), 3) << "every row stays";
        EXPECT_EQ(window.ListView->Item(2)->Caption, "a row of no entry");
        EXPECT_EQ(ACPrinterList.size(), 2U) << "every binding stays";

        // Row 1 is Desk Laser's row. Deleting it right after the stray delete shows the window
        // still maps its real rows to entries.
        window.ListView->SetSelected(window.ListView->Item(1));
        window.DeleteButton->Click();
        ASSERT_EQ(window.ListView->Count(), 2);
        EXPECT_EQ(window.ListView->Item(0)->SubItems[0], "Office Laser");
        EXPECT_EQ(window.ListView->Item(1)->Caption, "a row of no entry");
        window.CloseButton->Click();
    });
    MainFm->AutoConnectPrinterList1->Click();
    EXPECT_TRUE(Ui().Done());
    ASSERT_EQ(ACPrinterList.size(), 1U);
    EXPECT_EQ(ACPrinterList[0].get(), office);
    EXPECT_EQ(EntryOf("Desk Laser"), nullptr);
    AutoConnectInfo kept = Stored("1");
    ASSERT_TRUE(ReadBack(kept));
    EXPECT_TRUE(kept.PrinterEnable);
    AutoConnectInfo gone = Stored("2");
    ASSERT_TRUE(ReadBack(gone));
    // The unbound device's key remains, with only its printer flag cleared.
    EXPECT_FALSE(gone.PrinterEnable);
}

TEST_F(AutoConnectCommands, RebindingEndsTheOldWatcherBeforeTheEntrysTextsChange) {
    StartAndSettle();
    Bind("1", "Office Laser");
    AutoConnectPrinter* entry = ACPrinterList[0].get();
    Select("1");
    Ui().Modal("AutoShareFm", [&](vcl::TForm& form) {
        auto& window = static_cast<TAutoShareFm&>(form);
        TickAndApply(window, "Desk Laser");
        // The watcher reads the entry's texts on its own thread: it has ended before Apply changed them.
        EXPECT_EQ(entry->Thread, nullptr);
        EXPECT_EQ(entry->PrinterName, "Desk Laser");
    });
    // The handler is called directly rather than through the action, which also opens the binding
    // window.
    MainFm->Action_AConnectPrintSetExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    ASSERT_EQ(ACPrinterList.size(), 1U);
    // The entry is rebound in place, so pointers held elsewhere stay valid.
    EXPECT_EQ(ACPrinterList[0].get(), entry) << "rebound in place";
    EXPECT_NE(entry->Thread, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return spooler.Paused("Desk Laser"); }))
        << "a new watcher watches the new printer";
    EXPECT_FALSE(spooler.Paused("Office Laser")) << "the old one resumed its printer as it ended";
}

TEST_F(AutoConnectCommands, ABindingOrUnbindingThatCannotBeStoredChangesNothingAndTheUserIsTold) {
    StartAndSettle();
    const std::string listKey = std::string(kAutoConnectBaseKey) + "\\Auto-Connect";
    // Making the list key read-only makes the program's writes under it fail. KEY_ALL_ACCESS lets
    // them succeed again.
    const auto lockList = [&](bool locked) {
        ASSERT_TRUE(Registry().CreateKey(win::HKEY_CURRENT_USER, listKey));
        ASSERT_TRUE(Registry().SetRights(win::HKEY_CURRENT_USER, listKey,
                                         locked ? win::KEY_READ : win::KEY_ALL_ACCESS));
    };
    // Each failure message starts with this text, followed by the line naming the printer.
    const std::string notSaved = "Error in saving auto connect configuration !\n\n";

    // Binding: the window stays open, nothing is bound, no watcher starts.
    lockList(true);
    Select("1");
    Ui().Modal("AutoShareFm", [&](vcl::TForm& form) {
        auto& window = static_cast<TAutoShareFm&>(form);
        TickAndApply(window, "Office Laser");
        EXPECT_TRUE(window.Visible()) << "the window stays for another try or Cancel";
        window.CancelButton->Click();
    });
    // The expected message is queued before Execute, which shows it after the window is cancelled.
    Ui().MessageBox(notSaved + "\"Office Laser\" was not bound to the device.");
    ASSERT_TRUE(MainFm->Action_AConnectPrintSet->Execute());
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(ACPrinterList.empty());
    AutoConnectInfo stored = Stored("1");
    // Nothing was written, so the device has no key to read.
    EXPECT_FALSE(ReadBack(stored));

    // Unbinding: the binding and its watcher stay, in the list and in the registry.
    for (const bool byListWindow : {false, true}) {
        SCOPED_TRACE(byListWindow ? "list window" : "Delete");
        // Bind writes the record itself, so the key is unlocked for it and locked again only
        // afterwards.
        lockList(false);
        ClearList();
        Bind("1", "Office Laser");
        const TPrintThread* watcher = ACPrinterList[0]->Thread.get();
        lockList(true);
        if (byListWindow) {
            Ui().Modal("ShowAutoConnectDlg", [&](vcl::TForm& form) {
                auto& window = static_cast<TShowAutoConnectDlg&>(form);
                window.ListView->SetSelected(window.ListView->Item(0));
                window.DeleteButton->Click();
                EXPECT_EQ(window.ListView->Count(), 1) << "its row stays";
                window.CloseButton->Click();
            });
            Ui().MessageBox(notSaved + "The binding of \"Office Laser\" was not removed.");
            MainFm->AutoConnectPrinterList1->Click();
        } else {
            Ui().MessageBox(notSaved + "The binding of \"Office Laser\" was not removed.");
            Select("1");
            ASSERT_TRUE(MainFm->Action_AConnectPrintDel->Execute());
        }
        EXPECT_TRUE(Ui().Done());
        ASSERT_EQ(ACPrinterList.size(), 1U);
        // The same, unfinished watcher still runs: a failed store stops nothing.
        EXPECT_EQ(ACPrinterList[0]->Thread.get(), watcher);
        EXPECT_FALSE(watcher->Finished());
        AutoConnectInfo kept = Stored("1");
        ASSERT_TRUE(ReadBack(kept));
        EXPECT_TRUE(kept.PrinterEnable);
    }
    // Full access is restored at the end of the test.
    lockList(false);
}

TEST_F(AutoConnectCommands, TheToolbarButtonOffersSetAndDelete) {
    StartAndSettle();
    Select("1");
    ASSERT_TRUE(MainFm->SBtn_AConnectPrint->Enabled());
    MainFm->SBtn_AConnectPrint->Click();
    vcl::TPopupMenu& menu = *MainFm->PopupMenu_ForAutoConnectPrinter;
    EXPECT_TRUE(menu.IsOpen());
    // The menu opens 8 pixels to the right of the button's left edge, measured from the form's
    // left.
    EXPECT_EQ(menu.PopupPoint().X, MainFm->Left() + MainFm->SBtn_AConnectPrint->Left() + 8);
    ASSERT_EQ(menu.Items.Count(), 2);
    EXPECT_TRUE(menu.Items.Items(0)->Enabled()) << "Set for a device without a binding";
    // Delete is disabled because device 1 has no binding yet.
    EXPECT_FALSE(menu.Items.Items(1)->Enabled());
    // The binding window answers Cancel as soon as Set opens it.
    Ui().Modal("AutoShareFm", vcl::mrCancel);
    EXPECT_TRUE(vcl::input::ChooseMenuItem(*menu.Items.Items(0)));
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(ACPrinterList.empty()) << "Cancel binds nothing";
}

}  // namespace
