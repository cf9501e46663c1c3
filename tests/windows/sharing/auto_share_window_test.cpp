// The binding window against the spooler stand-in and the sample printer-model table shipped next to the
// program: which printers are greyed and why, where they sit, the notes of a click, one tick at a time, and
// Apply (never with nothing ticked; a question for a model of another vendor; the device's other settings
// kept in the registry; a rebound entry keeps its place).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sharing/auto_connect.h"
#include "sharing/auto_share_windows.h"
#include "sharing/print_thread.h"
#include "test_support/scratch.h"
#include "vcl/canvas_view.h"
#include "vcl/ui_script.h"
#include "win/print_spooler.h"
#include "win/registry_store.h"

namespace {

// Shared by KeyOf, Entry and ForDevice, so a stored record, a list entry and the window's device
// all name one server and can match each other.
const std::string kMac = "02:5A:00:77:00:10";

// A record naming alpha's device of that serial, as a stored binding is looked up.
AutoConnectInfo KeyOf(const std::string& serial) {
    // Only the server MAC, vid, pid and serial are filled in, with the same vid and pid that
    // ForDevice gives the window. The record written or read by WriteDeviceReg and ReadDeviceReg
    // therefore has the key Apply uses for that serial.
    AutoConnectInfo info;
    info.ServerMAC = kMac;
    info.DeviceVid = "7A11";
    info.DevicePid = "0001";
    info.DeviceSNo = serial;
    return info;
}

// Pushed into ACPrinterList or ACFaxList, this makes `printer` already bound to device `serial` of
// vendor 7A11. With serial "P-1" that is the device the window is shown for; any other serial is a
// different device.
std::unique_ptr<AutoConnectPrinter> Entry(const std::string& serial, const std::string& printer) {
    auto e = std::make_unique<AutoConnectPrinter>();
    e->ServerMAC = kMac;
    e->DeviceVid = "7A11";
    e->DevicePid = "0001";
    e->DeviceSNo = serial;
    e->PrinterName = printer;
    return e;
}

class AutoShareWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // The vendor sections of the sample table decide which selectable models Apply questions
        // and which are greyed as not recommended. For example, Northwind NW Inkjet shows mark 91
        // for vendor 7A11 but is selectable for 08A6, which has no section.
        AFIniStr = ParseAFPrinterIni(test_support::ReadText(PORTAVO_AFPRINTER_SAMPLE));
        // Only these ports exist in the spooler. LPT1:, COM1: and FILE: are still recognised by
        // name, while USB099 is absent, so "Lost Port Printer" never appears in the window.
        const std::pair<const char*, std::string_view> ports[] = {
            {"USB001", win::kUsbPortDescription},        {"USB002", win::kUsbPortDescription},
            {"USB003", win::kUsbPortDescription},        {"USB004", win::kUsbPortDescription},
            {"USB005", win::kUsbPortDescription},        {"USB006", win::kUsbPortDescription},
            {"IP_10.1.1.9", win::kTcpIpPortDescription}, {"\\\\SRV\\Laser", "LAN Manager Printer Port"},
        };
        for (const auto& [name, description] : ports) {
            ASSERT_TRUE(spooler.AddPort(name, "Monitor", description));
        }
        // In the order the spooler lists them; the window's list starts from the reverse.
        const std::pair<const char*, const char*> printers[] = {
            {"Sim Line Printer", "USB001"},     {"Northwind NW Inkjet", "USB002"},
            {"Office Laser", "USB003"},         {"Office Fax", "USB004"},
            {"Parallel Writer", "LPT1:"},       {"Serial Writer", "COM1:"},
            {"File Writer", "FILE:"},           {"Network Laser", "IP_10.1.1.9"},
            {"Shared Laser", "\\\\SRV\\Laser"}, {"Lost Port Printer", "USB099"},
            {"Generic Writer", "USB005"},       {"Demo Printer", "USB006"},
        };
        for (const auto& [name, port] : printers) {
            ASSERT_TRUE(spooler.AddPrinter(name, port));
        }
        // The two bindings use serials O-1 and F-1, which differ from the device under test.
        // Office Laser therefore appears greyed with mark 90 and Office Fax with mark 92 for
        // device P-1.
        ACPrinterList.push_back(Entry("O-1", "Office Laser"));
        ACFaxList.push_back(Entry("F-1", "Office Fax"));
        app.CreateForm(window);
        // Reset so that a test can tell whether Apply chose an entry: -1 means nothing was bound
        // during the showing.
        AutoConnectIndex = -1;
    }
    // These are globals that outlive the fixture, so a leftover entry or table would change the
    // rows the next test sees.
    void TearDown() override {
        ACPrinterList.clear();
        ACFaxList.clear();
        AFIniStr.clear();
    }

    // printerMode false shows the window for a fax binding, as the fax case in the greyed-rows
    // test does. An empty `recommended` means no row is moved to the top or tagged.
    void ForDevice(const std::string& vid, const std::string& serial, bool printerMode = true,
                   const std::string& recommended = "") {
        window->PrinterMode = printerMode;
        window->ServerIP = "10.77.0.10";
        window->ServerName = "SIM-ALPHA";
        window->ServerMAC = kMac;
        window->DeviceType = "PRINTER";
        window->DeviceManufacturer = "Simulated Printers";
        window->DeviceProduct = "Line Printer 1";
        window->DeviceVid = vid;
        window->DevicePid = "0001";
        window->DeviceSNo = serial;
        window->RecommendedPrinter = recommended;
    }

    // The rows as "caption | port | kind or mark | state".
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int i = 0; i < window->PrinterListView->Count(); ++i) {
            const vcl::TListItem* r = window->PrinterListView->Item(i);
            rows.push_back(r->Caption + " | " + r->SubItems[0] + " | " + r->SubItems[1] + " | " +
                           std::to_string(r->StateIndex));
        }
        return rows;
    }
    int RowOf(const std::string& caption) const {
        for (int i = 0; i < window->PrinterListView->Count(); ++i) {
            if (window->PrinterListView->Item(i)->Caption == caption) {
                return i;
            }
        }
        // -1 when no row has that caption; ClickRow asserts against this.
        return -1;
    }
    void ClickRow(const std::string& caption) {
        const int row = RowOf(caption);
        ASSERT_GE(row, 0) << caption;
        // The y coordinate is 5 pixels into the row's band. Row 2, for example, is clicked at 2 *
        // ItemHeight + 5, so the click falls inside that row and not on its border with the next
        // one.
        window->PrinterListView->MouseDown(vcl::TMouseButton::mbLeft, 0, 60,
                                           row * vcl::TListView::ItemHeight + 5);
    }
    // Shows the window modally; `act` plays the user and must end the run (Apply or Cancel). `boxes` are the
    // message boxes expected while it runs, each with its answer.
    int Show(const std::function<void()>& act, const std::vector<std::pair<std::string, int>>& boxes = {}) {
        // The script is registered before ShowModal, so `act` runs once the form is up. The boxes
        // are queued in the order given and answered in that order; an unlisted box or an unused
        // one shows up in ui.Done().
        ui.Modal("AutoShareFm", [&](vcl::TForm&) { act(); });
        for (const auto& [text, answer] : boxes) {
            ui.MessageBox(text, answer);
        }
        return window->ShowModal();
    }

    win::RegistryStore registry;
    win::PrintSpooler spooler;
    vcl::TApplication app;
    vcl::testing::UiScript ui;
    TAutoShareFm* window = nullptr;
};

TEST_F(AutoShareWindow, GreyedRowsFollowThePortsTheBindingsAndTheVendorsModels) {
    struct Case {
        const char* what;
        const char* vid;
        const char* serial;
        bool printerMode;
        const char* recommended;
        std::vector<std::string> rows;
    };
    // These are the greyed rows for device 7A11/P-1 in printer mode. Greyed rows always follow the
    // selectable ones, and both groups run in the reverse of the spooler's order. Reversed, the
    // spooler lists Demo, Generic, (Lost), Shared, Network, File, Serial, Parallel, Office Fax,
    // Office Laser, Northwind, Sim; the greyed ones keep exactly that order.
    const std::vector<std::string> greyedForPrinters = {
        "Shared Laser | \\\\SRV\\Laser | 2 | 2", "Network Laser | IP_10.1.1.9 | 3 | 2",
        "File Writer | FILE: | 5 | 2",           "Serial Writer | COM1: | 7 | 2",
        "Parallel Writer | LPT1: | 6 | 2",       "Office Fax | USB004 | 92 | 2",
        "Office Laser | USB003 | 90 | 2",        "Northwind NW Inkjet | USB002 | 91 | 2",
    };
    // `head` is taken by value, so each case gets its own copy and the shared greyed tail stays
    // unchanged.
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Serial Writer is greyed (kind 7) for vendor 7A11 but selectable for 08A6. In fax mode, the
    // device's own fax printer becomes selectable. A recommended printer is lifted to the top even
    // on a refused port, but not when another device already holds it.
    const Case cases[] = {
        {"the vendor's own printer recommended first", "7A11", "P-1", true, "Sim Line Printer",
         with({"Sim Line Printer | USB001 | 0 | 0", "Demo Printer | USB006 | 0 | 0",
               "Generic Writer | USB005 | 0 | 0"},
              greyedForPrinters)},
        {"a vendor without a section: no model is greyed, its serial-port printer may be bound",
         "08A6",
         "P-1",
         true,
         "",
         {"Demo Printer | USB006 | 0 | 0", "Generic Writer | USB005 | 0 | 0", "Serial Writer | COM1: | 7 | 0",
          "Northwind NW Inkjet | USB002 | 0 | 0", "Sim Line Printer | USB001 | 0 | 0",
          "Shared Laser | \\\\SRV\\Laser | 2 | 2", "Network Laser | IP_10.1.1.9 | 3 | 2",
          "File Writer | FILE: | 5 | 2", "Parallel Writer | LPT1: | 6 | 2", "Office Fax | USB004 | 92 | 2",
          "Office Laser | USB003 | 90 | 2"}},
        {"the fax device's own fax printer stays selectable, the bound printer is marked as a printer",
         "7A11",
         "F-1",
         false,
         "",
         {"Demo Printer | USB006 | 0 | 0", "Generic Writer | USB005 | 0 | 0", "Office Fax | USB004 | 0 | 0",
          "Sim Line Printer | USB001 | 0 | 0", "Shared Laser | \\\\SRV\\Laser | 2 | 2",
          "Network Laser | IP_10.1.1.9 | 3 | 2", "File Writer | FILE: | 5 | 2",
          "Serial Writer | COM1: | 7 | 2", "Parallel Writer | LPT1: | 6 | 2",
          "Office Laser | USB003 | 90 | 2", "Northwind NW Inkjet | USB002 | 91 | 2"}},
        {"a recommended printer on a refused port is selectable and first",
         "7A11",
         "P-1",
         true,
         "Parallel Writer",
         {"Parallel Writer | LPT1: | 6 | 0", "Demo Printer | USB006 | 0 | 0",
          "Generic Writer | USB005 | 0 | 0", "Sim Line Printer | USB001 | 0 | 0",
          "Shared Laser | \\\\SRV\\Laser | 2 | 2", "Network Laser | IP_10.1.1.9 | 3 | 2",
          "File Writer | FILE: | 5 | 2", "Serial Writer | COM1: | 7 | 2", "Office Fax | USB004 | 92 | 2",
          "Office Laser | USB003 | 90 | 2", "Northwind NW Inkjet | USB002 | 91 | 2"}},
        {"a recommended printer bound to another device stays greyed", "7A11", "P-1", true, "Office Laser",
         with({"Demo Printer | USB006 | 0 | 0", "Generic Writer | USB005 | 0 | 0",
               "Sim Line Printer | USB001 | 0 | 0"},
              greyedForPrinters)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same window object is reconfigured and shown again for each case, so each showing
        // must rebuild its list completely rather than add to the last one.
        ForDevice(c.vid, c.serial, c.printerMode, c.recommended);
        Show([&] {
            EXPECT_EQ(Rows(), c.rows);
            // Each showing opens with nothing ticked, so Apply starts out disabled.
            EXPECT_FALSE(window->AddButton->Enabled());
            window->CancelButton->Click();
        });
        EXPECT_TRUE(ui.Done());
    }
}

TEST_F(AutoShareWindow, TheRecommendedRowCarriesItsTagAndGreyedRowsAreDrawnGrey) {
    ForDevice("7A11", "P-1", true, "Sim Line Printer");
    Show([&] {
        // The width is fixed before painting, so rowOf below can compute the same 360-pixel-wide
        // rectangles that were painted.
        window->PrinterListView->SetWidth(360);
        // The click ticks Demo Printer before the paint, so the recorded drawing includes one
        // ticked row.
        ClickRow("Demo Printer");
        window->PrinterListView->Paint();
        window->CancelButton->Click();
    });
    // The drawing operations recorded on the canvas stay readable after the window has closed.
    const vcl::testing::CanvasView seen(window->PrinterListView->Canvas().Ops());
    const auto rowOf = [&](const std::string& caption) {
        const int top = RowOf(caption) * vcl::TListView::ItemHeight;
        return vcl::TRect{0, top, 360, top + vcl::TListView::ItemHeight};
    };
    // The recommended printer's row: its caption in black, then the tag in white on red beside it.
    const auto recommended = seen.TextsIn(rowOf("Sim Line Printer"));
    ASSERT_EQ(recommended.size(), 2u);
    EXPECT_EQ(recommended[0].text, "Sim Line Printer");
    EXPECT_EQ(recommended[0].colour, vcl::clBlack);
    EXPECT_EQ(recommended[1].text, "recommended");
    EXPECT_EQ(recommended[1].background, vcl::RGB(255, 51, 51));
    EXPECT_EQ(recommended[1].colour, vcl::clWhite);
    // The tag is drawn as a separate text whose left edge lies past the caption's right edge.
    EXPECT_GT(recommended[1].box.Left, recommended[0].box.Right) << "after the caption, apart from it";
    // A greyed row's caption is grey, a plain row's black; no other row carries the tag.
    for (const auto& [caption, colour] :
         {std::pair{"Office Laser", vcl::RGB(128, 128, 128)}, std::pair{"Demo Printer", vcl::clBlack}}) {
        const auto texts = seen.TextsIn(rowOf(caption));
        ASSERT_EQ(texts.size(), 1u) << caption;
        EXPECT_EQ(texts[0].text, caption);
        EXPECT_EQ(texts[0].colour, colour) << caption;
    }
    // The ticked row is light green across, under its caption too; the others are white.
    const vcl::TColor green = vcl::RGB(150, 250, 180);
    const vcl::TRect ticked = rowOf("Demo Printer");
    // The vertical middle of the ticked row, where the background is sampled.
    const int middle = (ticked.Top + ticked.Bottom) / 2;
    EXPECT_EQ(seen.Find("Demo Printer")->background, green);
    // These x positions sample the left, middle and right of the 360-pixel row, so the green fill
    // must span the whole width. Top+9 is a point inside the Office Laser row.
    for (const int x : {50, 200, 330}) {
        EXPECT_EQ(seen.ColourAt(x, middle), green) << x;
        EXPECT_EQ(seen.ColourAt(x, rowOf("Office Laser").Top + 9), vcl::clWhite) << x;
    }
}

TEST_F(AutoShareWindow, AClickTicksOneRowAtATimeAndAGreyedRowOnlyExplainsItself) {
    struct Step {
        const char* click;
        const char* note;
        const char* ticked;  // the one ticked row afterwards, "" none
        bool apply;
    };
    // A click on a greyed row explains it and unticks the others, as any click does.
    const Step steps[] = {
        {"Office Laser", "This driver already be set to auto-connect printer.", "", false},
        {"Demo Printer", "", "Demo Printer", true},
        {"Office Fax", "This driver already be set to auto-connected fax.", "", false},
        {"Generic Writer", "", "Generic Writer", true},
        {"Parallel Writer", "The port of auto-connect can not be a LPR / Raw TCP / SMB port.", "", false},
        {"Shared Laser", "The port of auto-connect can not be a LPR / Raw TCP / SMB port.", "", false},
        {"Demo Printer", "", "Demo Printer", true},
        {"Northwind NW Inkjet", "This driver is not be recommended.", "", false},
        {"Generic Writer", "", "Generic Writer", true},
        {"Demo Printer", "", "Demo Printer", true},
        {"Demo Printer", "", "", false},
    };
    ForDevice("7A11", "P-1");
    Show([&] {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.click);
            ClickRow(s.click);
            EXPECT_EQ(window->Label_Note->Caption(), s.note);
            std::string ticked;
            for (int i = 0; i < window->PrinterListView->Count(); ++i) {
                // The scan counts ticked rows, so two rows ticked at once fails the step even if
                // the expected caption is among them.
                if (window->PrinterListView->Item(i)->StateIndex == kRowTicked) {
                    EXPECT_TRUE(ticked.empty()) << "two rows ticked";
                    ticked = window->PrinterListView->Item(i)->Caption;
                }
            }
            EXPECT_EQ(ticked, s.ticked);
            EXPECT_EQ(window->AddButton->Enabled(), s.apply);
        }
        // Beside the rows nothing changes.
        window->PrinterListView->MouseDown(vcl::TMouseButton::mbLeft, 0, 60, 40 * vcl::TListView::ItemHeight);
        EXPECT_EQ(window->Label_Note->Caption(), "");
        window->CancelButton->Click();
    });
}

TEST_F(AutoShareWindow, ApplyWithNothingTickedIsDisabledAndChangesNothing) {
    // Index 0 is SetUp's O-1 entry, so this binding of the device under test sits at index 1,
    // which is what the check below looks at.
    ACPrinterList.push_back(Entry("P-1", "Demo Printer"));
    ForDevice("7A11", "P-1");
    // An earlier showing ends with Apply enabled ...
    Show([&] {
        ClickRow("Sim Line Printer");
        EXPECT_TRUE(window->AddButton->Enabled());
        window->CancelButton->Click();
    });
    // ... the next one starts with it disabled, and Apply itself does nothing without a tick.
    const int result = Show([&] {
        EXPECT_FALSE(window->AddButton->Enabled());
        // Calling the handler directly skips the disabled button. The handler itself must refuse
        // to act when no row is ticked.
        window->AddButtonClick();
        EXPECT_EQ(window->ModalResult(), vcl::mrNone) << "the window stays open";
        window->CancelButton->Click();
    });
    EXPECT_EQ(result, vcl::mrCancel);
    EXPECT_EQ(AutoConnectIndex, -1);
    ASSERT_EQ(ACPrinterList.size(), 2U);
    EXPECT_EQ(ACPrinterList[1]->PrinterName, "Demo Printer") << "the device keeps its binding";
    AutoConnectInfo stored = KeyOf("P-1");
    // ReadDeviceReg returns false when no key exists for the device, which shows that Apply wrote
    // nothing.
    EXPECT_FALSE(ReadDeviceReg(kAutoConnectBaseKey, stored)) << "nothing written";
}

TEST_F(AutoShareWindow, ApplyAsksForAnotherVendorsModelAndKeepsTheDevicesOtherSettings) {
    AutoConnectInfo before = KeyOf("P-1");
    before.ServerName = "OLD-NAME";
    before.FaxEnable = true;
    before.FaxName = "Office Fax";
    before.ScanIndex = 2;
    before.ScanNameTwain = "Sim Source";
    // The fax, scan and server-name values are stored first, so the check after Apply can confirm
    // it rewrites only the printer part of the device's record.
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, before));
    ForDevice("7A11", "P-1");

    const std::string question = "This driver is not be recommended. Do you want to continue?";
    // Generic Writer is selectable but not among vendor 7A11's models, so Apply asks first.
    // Answering IDCANCEL leaves the list, the index and the window untouched.
    Show(
        [&] {
            ClickRow("Generic Writer");
            window->AddButton->Click();
            EXPECT_EQ(window->ModalResult(), vcl::mrNone) << "Cancel keeps the window open";
            EXPECT_EQ(ACPrinterList.size(), 1U);
            window->CancelButton->Click();
        },
        {{question, vcl::IDCANCEL}});
    EXPECT_EQ(AutoConnectIndex, -1);

    EXPECT_EQ(Show(
                  [&] {
                      ClickRow("Generic Writer");
                      window->AddButton->Click();
                  },
                  {{question, vcl::IDOK}}),
              vcl::mrOk);
    EXPECT_TRUE(ui.Done());
    ASSERT_EQ(ACPrinterList.size(), 2U);
    // The new entry is appended after SetUp's O-1 entry, so its index is 1.
    EXPECT_EQ(AutoConnectIndex, 1);
    const AutoConnectPrinter& e = *ACPrinterList[1];
    EXPECT_EQ(e.PrinterName, "Generic Writer");
    EXPECT_EQ(e.PrinterPort, "USB005");
    EXPECT_EQ(e.DeviceSNo, "P-1");
    EXPECT_EQ(e.ServerIP, "10.77.0.10");
    EXPECT_EQ(e.EntryKind, "Printer");
    // The window only records the binding; no watcher thread is attached to the entry here.
    EXPECT_EQ(e.Thread, nullptr);

    // The read fills in the record found under the device's key. The fax and scan values that were
    // written earlier must come back unchanged.
    AutoConnectInfo stored = KeyOf("P-1");
    ASSERT_TRUE(ReadDeviceReg(kAutoConnectBaseKey, stored));
    EXPECT_TRUE(stored.PrinterEnable);
    EXPECT_EQ(stored.PrinterName, "Generic Writer");
    EXPECT_EQ(stored.PrinterPort, "USB005");
    EXPECT_EQ(stored.DeviceProduct, "Line Printer 1");
    EXPECT_TRUE(stored.FaxEnable);
    EXPECT_EQ(stored.FaxName, "Office Fax");
    EXPECT_EQ(stored.ScanIndex, 2);
    EXPECT_EQ(stored.ScanNameTwain, "Sim Source");
}

TEST_F(AutoShareWindow, RebindingKeepsTheEntrysPlaceAndAModelOfTheVendorAsksNothing) {
    ACPrinterList.push_back(Entry("P-1", "Demo Printer"));
    ACPrinterList.push_back(Entry("Z-9", "Generic Writer"));
    // The device's existing entry is kept by address, so the check below can prove Apply updates
    // it in place rather than removing it and appending a new one.
    const AutoConnectPrinter* own = ACPrinterList[1].get();
    ForDevice("7A11", "P-1");
    EXPECT_EQ(Show([&] {
                  ClickRow("Sim Line Printer");
                  window->AddButton->Click();
              }),
              vcl::mrOk);
    EXPECT_TRUE(ui.Done()) << "no question for the vendor's own model";
    ASSERT_EQ(ACPrinterList.size(), 3U);
    // The list size stays at 3 and the index points at the old entry. Z-9's entry at index 2 is
    // untouched.
    EXPECT_EQ(AutoConnectIndex, 1);
    EXPECT_EQ(ACPrinterList[1].get(), own);
    EXPECT_EQ(own->PrinterName, "Sim Line Printer");
    EXPECT_EQ(own->PrinterPort, "USB001");
}

TEST(AFPrinterSample, EachSectionStartsWithAVendorIdFollowedByModelFragments) {
    const auto sections = ParseAFPrinterIni(test_support::ReadText(PORTAVO_AFPRINTER_SAMPLE));
    // At least two vendor sections are needed; the window tests rely on one section (7A11) being
    // present and another vendor (08A6) being absent.
    ASSERT_GE(sections.size(), 2U);
    for (const auto& section : sections) {
        ASSERT_GE(section.size(), 2U);
        // The first key/value pair of each section holds the vendor ID. It must be four uppercase
        // hex digits, such as "7A11", to match a device's vid as the window compares it.
        const std::string& vid = section.front().second;
        EXPECT_EQ(vid.size(), 4U) << vid;
        EXPECT_EQ(vid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << vid;
    }
}

}  // namespace
