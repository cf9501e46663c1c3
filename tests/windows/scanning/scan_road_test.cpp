// The roads of the scan command and the source chooser's match: which road a device takes on which system,
// and which source the chooser puts first.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/vendor_table.h"
#include "scanning/scan_command.h"
#include "vcl/canvas_view.h"
#include "vcl/input.h"

namespace {

TEST(ScanRoads, ByVendorSystemAndStoredChoice) {
    struct Case {
        const char* vid;
        std::uint32_t flags;  // WinVersionFlags
        int scanIndex;
        bool twainReady;
        ScanRoad road;
    };
    const Case cases[] = {
        {"7A11", 1 | 2, 0, true, ScanRoad::Wia},  // Windows 6.0 / 6.1
        {"7A11", 8, 0, true, ScanRoad::Wia},      // 5.0 and 6.2
        {"7A11", 2, 0, true, ScanRoad::Chooser},  // 5.x: TWAIN
        {"7A11", 2, 1, true, ScanRoad::Wia},      // the device's stored choice is WIA
        {"7A11", 2, 2, false, ScanRoad::None},    // no TWAIN source installed: nothing happens
        {"04E8", 8, 0, true, ScanRoad::Chooser},  // this vendor always chooses
        {"04E8", 1, 1, false, ScanRoad::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseScanRoad(c.vid, c.flags, c.scanIndex, c.twainReady), c.road)
            << c.vid << " flags " << c.flags << " index " << c.scanIndex;
    }
    EXPECT_TRUE(ChosenSourceTakesWia("7A11", "WIA-Scanner 7077"));
    EXPECT_FALSE(ChosenSourceTakesWia("04E8", "WIA-Scanner 7077")) << "stored and handed to the scan window";
    EXPECT_FALSE(ChosenSourceTakesWia("7A11", "Scanner 7077 TWAIN"));
}

class SourceChooser : public testing::Test {
  protected:
    std::string First() const { return dlg_.Rows.empty() ? std::string() : dlg_.Rows.front().caption; }

    vcl::TApplication app_;
    TDataSrcDlg dlg_{&app_};
};

TEST_F(SourceChooser, RecommendsTheBestMatchAndPrefersTheStoredChoice) {
    struct Case {
        std::vector<const char*> rows;
        const char* saved;
        const char* twain;
        const char* wia;
        const char* first;        // the row moved to the top and selected; "" none
        const char* recommended;  // ""
    };
    const Case cases[] = {
        {{"WIA-Scanner 7077", "Scanner 7077 TWAIN"},
         "",
         "Scanner 7077",
         "",
         "Scanner 7077 TWAIN",
         "Scanner 7077 TWAIN"},
        {{"Other", "Scanner 7077 Pro"}, "", "Scanner 7077", "", "Scanner 7077 Pro", "Scanner 7077 Pro"},
        {{"Other", "WIA-Flat 9"}, "", "", "Flat 9", "WIA-Flat 9", "WIA-Flat 9"},
        {{"Scanner 7077 TWAIN", "Mine"}, "Mine", "Scanner 7077", "", "Mine", "Scanner 7077 TWAIN"},
        {{"A", "B"}, "Gone", "", "", "", ""},
    };
    for (const Case& c : cases) {
        dlg_.Rows.clear();
        for (const char* r : c.rows) {
            dlg_.Rows.push_back({r, {}});
        }
        dlg_.RecommendedName.clear();
        dlg_.SelectRow(-1);
        dlg_.SelectMatchingSource(c.saved, c.twain, c.wia);
        EXPECT_EQ(dlg_.RecommendedName, c.recommended) << c.first;
        if (*c.first != '\0') {
            EXPECT_EQ(dlg_.Selected, 0) << c.first;
            EXPECT_EQ(First(), c.first);
            EXPECT_TRUE(dlg_.BtnOK->Enabled());
        } else {
            EXPECT_EQ(dlg_.Selected, -1) << "nothing matched, nothing selected";
            EXPECT_FALSE(dlg_.BtnOK->Enabled());
        }
    }
}

// The vendor table: each section's first value a vendor ID, its further values fragments of that vendor's
// product names. The sources naming another vendor's products belong to other devices.
TEST_F(SourceChooser, SourcesOfOtherVendorsProductsAreDropped) {
    AFIniStr = ParseAFPrinterIni(
        "[Alpha]\nVID=7B22\nModel1=Quillpoint\nModel2=Clearview\nEmpty=\n"
        "[Beta]\nVID=7C33\nModel1=Skimmer\n"
        "[Ours]\nVID=7A11\nModel1=Flatbed\n");
    const std::vector<const char*> rows = {"quillpoint Photo TWAIN", "WIA-Clearview 1200", "Skimmer Slim",
                                           "Flatbed 1 TWAIN",        "Scanner 7C33",       "Other Scanner"};
    struct Case {
        const char* vid;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        // The scanner's own section is the third: the first two sections' products go, its own stay, and
        // a vendor ID is no product name.
        {"7A11", {"Flatbed 1 TWAIN", "Scanner 7C33", "Other Scanner"}},
        {"7C33", {"Skimmer Slim", "Scanner 7C33", "Other Scanner"}},
        // A vendor without a section: nothing is dropped.
        {"1234",
         {"quillpoint Photo TWAIN", "WIA-Clearview 1200", "Skimmer Slim", "Flatbed 1 TWAIN", "Scanner 7C33",
          "Other Scanner"}},
        {"7a11",
         {"quillpoint Photo TWAIN", "WIA-Clearview 1200", "Skimmer Slim", "Flatbed 1 TWAIN", "Scanner 7C33",
          "Other Scanner"}},  // the IDs are compared exactly
    };
    for (const Case& c : cases) {
        dlg_.Rows.clear();
        for (const char* r : rows) {
            dlg_.Rows.push_back({r, {}});
        }
        dlg_.DeviceVid = c.vid;
        dlg_.DropOtherVendorsSources();
        std::vector<std::string> left;
        for (const auto& r : dlg_.Rows) {
            left.push_back(r.caption);
        }
        EXPECT_EQ(left, c.left) << c.vid;
    }
    AFIniStr.clear();
    dlg_.Rows = {{"Quillpoint", {}}};
    dlg_.DeviceVid = "7A11";
    dlg_.DropOtherVendorsSources();
    EXPECT_EQ(dlg_.Rows.size(), 1u) << "no table, nothing dropped";
}

TEST_F(SourceChooser, TheSelectedRowIsGreenAndTheRecommendedOneMarked) {
    dlg_.Rows = {{"Scanner 7077 TWAIN", {}}, {"Mine", {}}};
    dlg_.SelectMatchingSource("Mine", "Scanner 7077", "");
    ASSERT_EQ(dlg_.Selected, 0);
    struct Case {
        int row;
        vcl::TColor fill;
        bool marked;
    };
    const Case cases[] = {{0, vcl::RGB(150, 250, 180), false}, {1, vcl::clWhite, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        vcl::TCanvas canvas;
        const vcl::TRect row{0, 20 * c.row, 200, 20 * c.row + 20};
        dlg_.SrcListViewCustomDrawItem(canvas, c.row, row, 200);
        const vcl::testing::CanvasView seen(canvas.Ops(), vcl::RGB(1, 2, 3));
        const int middle = row.Top + 10;
        EXPECT_EQ(seen.ColourAt(100, middle), c.fill);
        EXPECT_EQ(seen.ColourAt(199, middle), vcl::RGB(1, 2, 3))
            << "the row's colour stops short of the edge";
        const auto texts = seen.TextsIn(row);
        ASSERT_EQ(texts.size(), c.marked ? 2u : 1u);
        EXPECT_EQ(texts[0].text, dlg_.Rows[static_cast<std::size_t>(c.row)].caption);
        EXPECT_EQ(texts[0].background, c.fill);
        EXPECT_EQ(seen.ColourAt(texts[0].box.Left - 1, middle), c.fill) << "the caption sits inside the row";
        if (c.marked) {
            EXPECT_EQ(texts[1].text, "recommended");
            EXPECT_EQ(texts[1].background, vcl::RGB(255, 51, 51));
            EXPECT_EQ(texts[1].colour, vcl::clWhite);
            EXPECT_GT(texts[1].box.Left, texts[0].box.Right) << "after the caption, apart from it";
        }
    }
}

// No source matches and none is remembered: nothing is selected and OK is off until the user picks a row. A
// click on a row selects it and turns OK on, a press on a row that is not the selected one turns it off, and
// a double click on a row is OK itself.
TEST_F(SourceChooser, TheUserPicksARowByClickOrDoubleClick) {
    dlg_.Rows = {{"Scanner A", {}}, {"Scanner B", {}}, {"Scanner C", {}}};
    dlg_.SelectRow(-1);  // as the listing leaves it
    dlg_.SelectMatchingSource("", "Other", "");
    dlg_.Show();
    ASSERT_EQ(dlg_.Selected, -1);
    ASSERT_EQ(dlg_.SrcListView->Count(), 3);
    EXPECT_FALSE(dlg_.BtnOK->Enabled());

    ASSERT_TRUE(vcl::input::ChooseListItem(*dlg_.SrcListView, 1));
    EXPECT_EQ(dlg_.Selected, 1);
    EXPECT_TRUE(dlg_.BtnOK->Enabled());
    // The list draws the picked row on green.
    dlg_.SrcListView->Paint();
    const auto& ops = dlg_.SrcListView->Canvas().Ops();
    const auto green = std::find_if(ops.begin(), ops.end(), [](const vcl::TCanvasOp& op) {
        return op.kind == vcl::TCanvasOp::Kind::FillRect && op.brush == vcl::RGB(150, 250, 180);
    });
    ASSERT_NE(green, ops.end());
    EXPECT_EQ(green->rect.Top, dlg_.SrcListView->ItemRect(1).Top);

    // A press on another row that the list did not select: OK goes off.
    const vcl::TRect row2 = dlg_.SrcListView->ItemRect(2);
    ASSERT_TRUE(vcl::input::ClickAt(*dlg_.SrcListView, row2.Left + 4, row2.Top + 4));
    EXPECT_FALSE(dlg_.BtnOK->Enabled());

    // A double click on row 0: chosen, and the dialog ends with OK.
    ASSERT_TRUE(vcl::input::ChooseListItem(*dlg_.SrcListView, 0));
    const vcl::TRect row0 = dlg_.SrcListView->ItemRect(0);
    ASSERT_TRUE(vcl::input::SecondClickAt(*dlg_.SrcListView, row0.Left + 4, row0.Top + 4));
    EXPECT_EQ(dlg_.ChosenName, "Scanner A");
    EXPECT_EQ(dlg_.ModalResult(), vcl::mrOk);
    EXPECT_TRUE(dlg_.BtnOK->Enabled());
}

}  // namespace
