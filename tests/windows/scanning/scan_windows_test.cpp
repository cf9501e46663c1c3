// The scan windows as the user sees them: their captions from the language texts, the fonts of the user's
// language, and the zoom of the TWAIN window's preview.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/lang_strings.h"
#include "core/program.h"
#include "scanning/net_wia.h"
#include "scanning/scan_command.h"
#include "scanning/scan_forms.h"
#include "test_support/scratch.h"
#include "vcl/input.h"
#include "vcl/ui_script.h"
#include "win/known_folders.h"

namespace {

// Fixture that creates the five scan forms with the known folders inside a scratch folder;
// TearDown clears the form globals and puts the language, language texts, title, folder browser
// hook and known folders back, so no test sees another's changes.
class ScanWindows : public testing::Test {
  protected:
    void SetUp() override {
        // Set before any form is created, so the forms are created while the known folders already
        // point into the scratch folder.
        win::SetKnownFoldersForTest((dir_ / "windows").string(), (dir_ / "Documents").string(),
                                    (dir_ / "Pictures").string());
        app_.CreateForm(DataSrcDlg);
        app_.CreateForm(NetScanFm);
        app_.CreateForm(SaveFileFm);
        app_.CreateForm(NetWIASetFm);
        app_.CreateForm(NetWIASaveFm);
    }
    void TearDown() override {
        // Showing NetWIASaveFm can leave its timer running (the font test stops it after each
        // showing too); it is stopped before the form globals are cleared.
        NetWIASaveFm->Timer->SetEnabled(false);
        DataSrcDlg = nullptr;
        NetScanFm = nullptr;
        SaveFileFm = nullptr;
        NetWIASetFm = nullptr;
        NetWIASaveFm = nullptr;
        CurrentLanguage.Set("English");
        LangStrings.RestoreDefaults();
        AppTitle.Set(std::string(kLiteralAppTitle));
        win::SetFolderBrowser({});
        win::SetKnownFoldersForTest("", "", "");
    }

    void ZoomStepsOfA200By100Page(std::uint32_t scaleDown);

    // Show runs each form's language work (captions, fonts, placement), and Hide keeps the form
    // from staying visible between cases.
    static void ShowOnce(vcl::TForm& form) {
        form.Show();
        form.Hide();
    }

    test_support::ScratchFolder dir_;
    vcl::TApplication app_;
    vcl::testing::UiScript ui_;
};

TEST_F(ScanWindows, FontsFollowTheLanguage) {
    struct Case {
        const char* language;
        int charset;
        int size;
        int pathTop;  // of the TWAIN window's folder field; -1 left where it was
    };
    const Case cases[] = {
        {"English", 1, 8, -1},   {"Japanese", 128, 10, -1},
        {"Korean", 129, 8, -1},  {"Chinese Simplified", 134, 8, -1},
        {"Russian", 204, 8, -1}, {"French", 1, 8, 195},
        {"Spanish", 1, 8, 186},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        CurrentLanguage.Set(c.language);
        // Preset marker values, so each case sees only what showing the forms changes: the tops
        // stay -1 unless the language places them (French 195, Spanish 186), and Label2 is reset
        // so a Japanese pass (top 40, set 128) does not carry into the next language.
        NetScanFm->FilePathEdit->SetTop(-1);
        NetScanFm->BrowseBtn->SetTop(-1);
        SaveFileFm->Label2->SetTop(0);
        SaveFileFm->Label2->Font.Charset = 1;
        for (vcl::TForm* form : std::initializer_list<vcl::TForm*>{DataSrcDlg, NetScanFm, SaveFileFm,
                                                                   NetWIASetFm, NetWIASaveFm}) {
            ShowOnce(*form);
        }
        NetWIASaveFm->Timer->SetEnabled(false);
        EXPECT_EQ(NetScanFm->Label12->Font.Charset, c.charset);
        EXPECT_EQ(NetScanFm->ScanBtn->Font.Charset, c.charset);
        EXPECT_EQ(NetScanFm->StaticText1->Font.Charset, 1) << "the step texts keep the default set";
        EXPECT_EQ(NetScanFm->StaticText1->Font.Size, c.size);
        EXPECT_EQ(NetScanFm->Label5->Font.Size, 8) << "Japanese too";
        EXPECT_EQ(NetScanFm->FilePathEdit->Top(), c.pathTop);
        EXPECT_EQ(NetScanFm->BrowseBtn->Top(), c.pathTop);
        EXPECT_EQ(DataSrcDlg->DataSrcLabel->Font.Charset, c.charset);
        EXPECT_EQ(DataSrcDlg->BtnCancel->Font.Size, c.size);
        EXPECT_EQ(NetWIASetFm->Label_Topic->Font.Charset, c.charset);
        EXPECT_EQ(NetWIASetFm->NextBtn->Font.Size, c.size);
        EXPECT_EQ(NetWIASaveFm->Label_Progress->Font.Charset, c.charset);
        EXPECT_EQ(NetWIASaveFm->CancelBtn->Font.Size, c.size);
        // SaveFileFm's Label2 changes only for Japanese; every other language leaves the preset
        // top 0 and set 1.
        const bool japanese = std::string(c.language) == "Japanese";
        EXPECT_EQ(SaveFileFm->Label2->Font.Charset, japanese ? 128 : 1);
        EXPECT_EQ(SaveFileFm->Label2->Top(), japanese ? 40 : 0);
    }
}

TEST_F(ScanWindows, CaptionsComeFromTheLanguageTexts) {
    // Only three texts are replaced; every other expected caption is the default English text, so
    // a caption taken from anywhere else would fail here.
    LangStrings.Set(LangNo("Scan"), "Scannen");
    LangStrings.Set(LangNo("< Back"), "< Zurueck");
    LangStrings.Set(LangNo("Network Scanner"), "Netzwerkscanner");
    for (vcl::TForm* form :
         std::initializer_list<vcl::TForm*>{DataSrcDlg, NetScanFm, SaveFileFm, NetWIASetFm, NetWIASaveFm}) {
        ShowOnce(*form);
    }
    // Both NetWIA windows take the replaced "Network Scanner" text as their window caption, and
    // both BackBtn captions use the replaced "< Back".
    const std::pair<const vcl::TControl*, const char*> cases[] = {
        {NetScanFm->ScanBtn, "Scannen"},
        {NetScanFm->CloseBtn, "Close"},
        {NetScanFm->Label13, "Scale :"},
        {NetScanFm, "Welcome to the Rizo-Zavurud Ovadive"},
        {DataSrcDlg->DataSrcLabel, "Select a device"},
        {DataSrcDlg->BtnOK, "OK"},
        {SaveFileFm, "Save to File..."},
        {SaveFileFm->StaticText1, "!!!  Saving Picture  !!!"},
        {NetWIASetFm, "Netzwerkscanner"},
        {NetWIASetFm->BackBtn, "< Zurueck"},
        {NetWIASetFm->NextBtn, "Next >"},
        {NetWIASetFm->CancelBtn, "Cancel"},
        {NetWIASaveFm, "Netzwerkscanner"},
        {NetWIASaveFm->Label_Progress, "Picture scan progress :"},
        {NetWIASaveFm->BackBtn, "< Zurueck"},
        {NetWIASaveFm->CancelBtn, "Close"},
    };
    for (const auto& [control, caption] : cases) {
        EXPECT_EQ(control->Caption(), caption) << control->Name;
    }
}

// The folder chooser of both windows' Browse... asks in the user's language: its title is the language file's
// text, read as the program reads it at start.
TEST_F(ScanWindows, TheFolderChooserAsksInTheUsersLanguageAndFillsTheFolderField) {
    // The same title twice: UTF-16 for the language file, and UTF-8 as the folder chooser hook is
    // expected to receive it.
    const char16_t* japanese = u"\u30D5\u30A9\u30EB\u30C0\u30FC\u306E\u9078\u629E";
    const std::string japaneseUtf8 =
        "\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80\xE3\x83\xBC\xE3\x81\xAE\xE9\x81\xB8\xE6\x8A\x9E";
    // The English column as the build writes it, the Japanese one holding only the chooser's title.
    std::array<std::u16string, kLanguageFileRows + 1> english;
    // Each text goes at its row and, when laterRow is nonzero, at that row too; a row of 0 is
    // skipped, and each byte becomes one UTF-16 unit, which keeps ASCII text unchanged.
    for (const LangText& t : kLangTexts) {
        for (const int row : {t.row, t.laterRow}) {
            if (row != 0) {
                for (const char c : EnglishFileCell(t)) {
                    english[static_cast<std::size_t>(row)] += static_cast<char16_t>(c);
                }
            }
        }
    }
    // LangNo counts from 1, hence the -1 to index kLangTexts.
    const int titleRow = kLangTexts[LangNo("Select a destination folder") - 1].row;
    // Byte order mark and header line first; the data lines that follow start with a tab, leaving
    // the row column empty, and run from row 2 to kLanguageFileRows.
    std::u16string text = u"\xFEFFRow\tEnglish\tJapanese\r\n";
    for (int row = 2; row <= kLanguageFileRows; ++row) {
        text += u"\t" + english[static_cast<std::size_t>(row)] + u"\t" +
                (row == titleRow ? std::u16string(japanese) : std::u16string()) + u"\r\n";
    }
    std::string bytes;
    // Written as little-endian UTF-16, low byte first, so the mark comes out as FF FE.
    for (const char16_t u : text) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    const std::string file = (dir_ / "Language.txt").string();
    // Binary mode keeps the \r\n endings and the byte pairs exactly as built.
    std::ofstream(file, std::ios::binary) << bytes;
    CurrentLanguage.Set("Japanese");
    // Loaded while Japanese is current, so the Japanese column is the one taken; its only filled
    // cell is the chooser's title.
    ASSERT_TRUE(LoadMulitLanguageStringForMorvane(file));

    const std::string chosen = (dir_ / "Pictures").string();
    std::vector<std::string> titles;
    // Stands in for the system folder chooser: it records each title it is asked with and always
    // answers with the Pictures folder.
    win::SetFolderBrowser([&](const std::string&, const std::string& title) {
        titles.push_back(title);
        return std::optional(chosen);
    });
    const std::pair<vcl::TForm*, vcl::TButton*> windows[] = {{NetScanFm, NetScanFm->BrowseBtn},
                                                             {NetWIASetFm, NetWIASetFm->BrowseBtn}};
    for (const auto& [form, browse] : windows) {
        form->Show();
        EXPECT_TRUE(vcl::input::Click(*browse)) << form->Name;
        form->Hide();
    }
    win::SetFolderBrowser({});
    EXPECT_EQ(titles, (std::vector<std::string>{japaneseUtf8, japaneseUtf8}));
    for (const vcl::TEdit* folder : {NetScanFm->FilePathEdit, NetWIASetFm->FilePathEdit}) {
        // The chosen folder gets a trailing slash, and the caret sits after it: chosen.size() + 1
        // with nothing selected.
        EXPECT_EQ(folder->Text(), chosen + "/") << folder->Name;
        // The user goes on typing after the chosen folder, not before it.
        EXPECT_EQ(folder->SelStart(), static_cast<int>(chosen.size() + 1)) << folder->Name;
        EXPECT_EQ(folder->SelLength(), 0) << folder->Name;
    }
}

// A 200 x 100 page, its preview picture loaded at full size (a BMP page) or at an eighth (a JPEG page): the
// zoom follows the page's own size either way.
TEST_F(ScanWindows, ZoomStepsBetweenTheFitAndThreeHundred) {
    for (const std::uint32_t scaleDown : {1u, 8u}) {
        SCOPED_TRACE("preview at 1/" + std::to_string(scaleDown));
        ZoomStepsOfA200By100Page(scaleDown);
    }
}

// Preview holds the scaled-down picture, while PreviewWidth and PreviewHeight stay 200 x 100, so
// every expected size below comes from the page's own size whichever scale the picture was loaded
// at.
void ScanWindows::ZoomStepsOfA200By100Page(std::uint32_t scaleDown) {
    TNetScanFm& w = *NetScanFm;
    ScanPicture picture;
    // Rounds up: at 1/8 the picture is 25 x 13, since (200 + 7) / 8 = 25 and (100 + 7) / 8 = 13.
    picture.width = (200 + scaleDown - 1) / scaleDown;
    picture.height = (100 + scaleDown - 1) / scaleDown;
    picture.pixels.assign(std::size_t{picture.width} * picture.height * 3, 0);
    w.Preview = picture;
    w.PreviewWidth = 200;
    w.PreviewHeight = 100;
    w.ActualTBtn->SetEnabled(true);
    w.OPSizeTBtn->SetEnabled(true);
    w.MainPanel->SetBounds(0, 0, 162, 300);  // 146 pixels for a 200-pixel page: 73 %
    // Cleared so that MainPanelResize works the fit out anew from the 162 x 300 panel.
    w.ScanJob.fitScale = 0;
    w.MainPanelResize();
    EXPECT_EQ(w.ScanJob.scale, 73);
    EXPECT_EQ(w.ScanJob.fitScale, 73);
    EXPECT_EQ(w.ScaleLabel->Caption(), "73 %");
    EXPECT_EQ(w.ScanImage->Width(), 146);
    EXPECT_EQ(w.ScanImage->Height(), 73);
    EXPECT_EQ(w.ScanImage->Left(), 8);
    // The page is centred vertically: (300 - 73) / 2 = 113, with 8 pixels of margin on the left.
    EXPECT_EQ(w.ScanImage->Top(), (300 - 73) / 2);

    std::vector<int> in;
    // The first step rounds 73 up to 80, and each later step adds 10, so 80 to 300 fills in[0] to
    // in[22]; the last two clicks stay at 300.
    for (int i = 0; i < 25; ++i) {
        w.ZInTBtnClick();
        in.push_back(w.ScanJob.scale);
    }
    EXPECT_EQ(in.front(), 80);
    EXPECT_EQ(in[1], 90);
    EXPECT_EQ(in.back(), 300) << "no further than 300";
    EXPECT_EQ(in[22], 300);
    EXPECT_EQ(in[21], 290);
    EXPECT_EQ(w.ScaleLabel->Caption(), "300 % ");
    EXPECT_EQ(w.ScanImage->Width(), 600);
    // 600 = 200 x 3, plus 16 for the two 8-pixel margins.
    EXPECT_EQ(w.ScrollRangeH, 616);

    // 22 steps of 10 take 300 back down to 80.
    for (int i = 0; i < 22; ++i) {
        w.ZOutTBtnClick();
    }
    EXPECT_EQ(w.ScanJob.scale, 80);
    w.ZOutTBtnClick();
    EXPECT_EQ(w.ScanJob.scale, 73) << "70 raised to the fit";
    EXPECT_EQ(w.ScaleLabel->Caption(), "73 %");
    w.ZOutTBtnClick();
    EXPECT_EQ(w.ScanJob.scale, 73) << "nothing below the fit";

    // Actual Size shows the page at 100 % and then only fit (OPSize) is offered; fit brings back
    // 73 % and offers Actual Size again.
    w.ActualTBtnClick();
    EXPECT_EQ(w.ScaleLabel->Caption(), "100 %");
    EXPECT_EQ(w.ScanImage->Width(), 200);
    EXPECT_FALSE(w.ActualTBtn->Enabled());
    EXPECT_TRUE(w.OPSizeTBtn->Enabled());
    w.OPSizeTBtnClick();
    EXPECT_EQ(w.ScanImage->Width(), 146);
    EXPECT_EQ(w.ScanJob.scale, 73);
    EXPECT_TRUE(w.ActualTBtn->Enabled());
    EXPECT_FALSE(w.OPSizeTBtn->Enabled());
}

}  // namespace
