// The roads of the scan command and the source chooser's match: which road a device takes on which system,
// and which source the chooser puts first.

#include <gtest/gtest.h>

#include "scanning/scan_command.h"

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
    EXPECT_TRUE(ChosenSourceTakesWia("7A11", "WIA-Scanner 5590"));
    EXPECT_FALSE(ChosenSourceTakesWia("04E8", "WIA-Scanner 5590")) << "stored and handed to the scan window";
    EXPECT_FALSE(ChosenSourceTakesWia("7A11", "Scanner 5590 TWAIN"));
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
        {{"WIA-Scanner 5590", "Scanner 5590 TWAIN"},
         "",
         "Scanner 5590",
         "",
         "Scanner 5590 TWAIN",
         "Scanner 5590 TWAIN"},
        {{"Other", "Scanner 5590 Pro"}, "", "Scanner 5590", "", "Scanner 5590 Pro", "Scanner 5590 Pro"},
        {{"Other", "WIA-Flat 9"}, "", "", "Flat 9", "WIA-Flat 9", "WIA-Flat 9"},
        {{"Scanner 5590 TWAIN", "Mine"}, "Mine", "Scanner 5590", "", "Mine", "Scanner 5590 TWAIN"},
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

}  // namespace
