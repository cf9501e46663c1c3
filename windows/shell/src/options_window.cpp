// The options window.
#include "shell/options_window.h"

#include <array>
#include <utility>

#include "core/lang_strings.h"
#include "core/language_file.h"
#include "link/reg_function.h"
#include "runtime/trace.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"

namespace {

// The languages' own names, each in its own script. The program's texts are UTF-8 throughout (the language
// file's are read into UTF-8), so the names are too: bytes of each language's own code page would show as
// replacement characters in every list that shows them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kOwnNames = {{
    {"English", "English"},
    {"Chinese Traditional", "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87"},
    {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"German", "Deutsch"},
    {"French",
     "Fran\xC3\xA7"
     "ais"},
    {"Italian", "Italiano"},
    {"Spanish", "Espa\xC3\xB1ol"},
    {"Danish", "Danske"},
    {"Dutch", "Nederlands"},
    {"Portuguese", "Portugu\xC3\xAAs"},
    {"Portuguese (Brazilian)", "Portuguese (Brazilian)"},
    {"Turkish", "Turkish"},
    {"Swedish", "Svenska"},
    {"Polish", "Polski"},
    {"Slovenian", "Sloven\xC5\xA1\xC4\x8Dina"},
    {"Russian", "P\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},  // its first letter the Latin P
    {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
    {"Korean", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
    {"Chinese Simplified", "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87"},
    {"Finnish", "Suomi"},
    {"Norwegian", "Norske"},
    {"Hungarian", "Magyar"},
    {"Czech",
     "\xC4\x8C"
     "esk\xC3\xA9"},
    {"Slovak", "Slovensk\xC3\xA9mu"},
    {"Romanian", "Rom\xC3\xA2n\xC4\x83"},
    {"Arabic", "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9"},
}};

// Both values are stored under kRegProgramKey in HKEY_CURRENT_USER; the language is stored by its
// English name.
constexpr const char* kAutoRunValue = "AutoRun Check";
constexpr const char* kLanguageValue = "Language";

}  // namespace

// A name the table lacks is shown as it stands, so a language from the file still gets a row.
std::string LanguageDisplayName(std::string_view englishName) {
    for (const auto& [english, own] : kOwnNames) {
        if (english == englishName) {
            return std::string(own);
        }
    }
    return std::string(englishName);
}

// Builds the controls in code, with each position in pixels inside its parent. The language group
// is 125 high here; FormCreate and FormShow may change that.
TConfigureDlg::TConfigureDlg(vcl::TComponent* AOwner) : vcl::TForm(AOwner, "ConfigureDlg") {
    WindowClass = "TConfigureDlg";
    Position = vcl::TPosition::poMainFormCenter;
    SetVisible(false);
    // Wide enough for the auto-run box's text on one line, and as high as the groups and the buttons.
    SetBounds(0, 0, 360, 232);
    // Creates a control owned by the dialog, gives it a parent and bounds, and stores it in the
    // member passed by reference.
    auto place = [this]<class T>(T*& out, vcl::TWinControl* parent, const char* name, int l, int t, int w,
                                 int h) {
        out = Own<T>(name);
        out->SetParent(parent);
        out->SetBounds(l, t, w, h);
    };
    place(GroupBox_Basic, this, "GroupBox_Basic", 8, 8, 344, 50);
    place(CheckBox_AutoRun, GroupBox_Basic, "CheckBox_AutoRun", 12, 20, 324, 17);
    place(GroupBox_Lan, this, "GroupBox_Lan", 8, 63, 344, 125);
    place(LanListBox, GroupBox_Lan, "LanListBox", 12, 20, 320, 95);
    // Never shown: it holds the English names row for row with LanListBox, and the chosen row's
    // stored name is read back from it.
    place(LanListBox1, this, "LanListBox1", 0, 0, 0, 0);
    LanListBox1->Hide();
    place(OKButton, this, "OKButton", 104, 196, 75, 25);
    place(CancelButton, this, "CancelButton", 184, 196, 75, 25);
    place(ApplyButton, this, "ApplyButton", 264, 196, 75, 25);
    OKButton->Default = true;
    OKButton->Cancel = true;  // Esc stores the options like OK
    OKButton->ModalResult = vcl::mrOk;
    CancelButton->ModalResult = vcl::mrCancel;
    CheckBox_AutoRun->OnClick = [this](vcl::TObject* s) { CheckBox_AutoRunClick(s); };
    LanListBox->OnClick = [this](vcl::TObject* s) { LanListBoxClick(s); };
    OKButton->OnClick = [this](vcl::TObject* s) { OKButtonClick(s); };
    ApplyButton->OnClick = [this](vcl::TObject* s) { ApplyButtonClick(s); };
    CancelButton->OnClick = [this](vcl::TObject* s) { CancelButtonClick(s); };
    OnCreate = [this](vcl::TObject* s) { FormCreate(s); };
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
}

// With a single language, the language group is hidden and the dialog and its buttons move up by
// its height plus the 5-pixel gap. With the constructor's sizes that is 125 + 5 = 130, so the
// height goes from 232 to 102 and the buttons' top from 196 to 66.
void TConfigureDlg::FormCreate(vcl::TObject*) {
    LanListBox->Items.Clear();
    LanListBox1->Items.Clear();
    LoadLanguageOptions();
    if (LanListBox->Items.Count() == 1) {
        GroupBox_Lan->Hide();
        SetHeight(Height() - (GroupBox_Lan->Height() + 5));
        for (vcl::TButton* b : {OKButton, CancelButton, ApplyButton}) {
            b->SetTop(b->Top() - (GroupBox_Lan->Height() + 5));
        }
    }
}

// Row 1 of the language file, from column 2 on, holds the languages' English names. If the file
// does not load, both lists stay empty.
void TConfigureDlg::LoadLanguageOptions() {
    const std::string language = CurrentLanguage.Get();
    MvLangParser parser(LanguageFilePath, language);
    if (!parser.loaded()) {
        DebugPrint("Load language %s failed\n", language.c_str());
        return;
    }
    // No upper bound: the first empty cell ends the list.
    for (int column = 2;; ++column) {
        const std::string cell = parser.getStringColumnRow(column, 1);
        DebugPrint("[%d] %s", 785, cell.c_str());
        if (cell.empty()) {
            break;
        }
        DebugPrint("%s", cell.c_str());
        // Both lists grow together, so that entry i of the shown list is always entry i of the English one.
        LanListBox1->Items.Add(cell);
        LanListBox->Items.Add(LanguageDisplayName(cell));
    }
}

void TConfigureDlg::FormShow(vcl::TObject*) {
    std::string autoRun;
    RegReadString(win::HKEY_CURRENT_USER, kRegProgramKey, kAutoRunValue, autoRun);
    // Any stored text other than "0" checks the box.
    CheckBox_AutoRun->SetChecked(autoRun != "0");
    SavedAutoRun = CheckBox_AutoRun->Checked();
    SavedLanguage.clear();
    RegReadString(win::HKEY_CURRENT_USER, kRegProgramKey, kLanguageValue, SavedLanguage);
    // Row 0 is the default. A stored name that is in kLanguageNames and found among LanListBox1's
    // rows selects that row.
    LanListBox->SetItemIndex(0);
    if (SavedLanguage != "English") {
        for (const std::string_view name : kLanguageNames) {
            if (name == SavedLanguage) {
                if (const int at = LanListBox1->Items.IndexOf(SavedLanguage); at >= 0) {
                    LanListBox->SetItemIndex(at);
                }
            }
        }
    }
    ApplyButton->SetEnabled(false);
    GroupBox_Lan->SetHeight(125);
    SetCaption(LangStrings[LangNo("Portavo - Configuration")]);
    GroupBox_Basic->SetCaption(LangStrings[LangNo("Basic")]);
    GroupBox_Lan->SetCaption(LangStrings[LangNo("Language")]);
    CheckBox_AutoRun->SetCaption(LangStrings[LangNo("Automatically execute when logging on Windows")]);
    OKButton->SetCaption(LangStrings[LangNo("OK")]);
    CancelButton->SetCaption(LangStrings[LangNo("Cancel")]);
    ApplyButton->SetCaption(LangStrings[LangNo("Apply")]);
    // The groups' fonts take the language's character set; Japanese also a larger size, on the auto-run box
    // too, and a taller language group.
    const std::string language = CurrentLanguage.Get();
    const bool japanese = language == "Japanese";
    if (japanese) {
        // The language group grows from 125 to 142 for Japanese. The height is set back to 125
        // above, so each show starts from the same size.
        GroupBox_Lan->SetHeight(142);
    }
    for (vcl::TGroupBox* g : {GroupBox_Basic, GroupBox_Lan}) {
        g->Font.Charset = LanguageCharset(language);
    }
    for (vcl::TControl* c :
         std::initializer_list<vcl::TControl*>{GroupBox_Basic, GroupBox_Lan, CheckBox_AutoRun}) {
        c->Font.Size = japanese ? 10 : 8;
    }
}

void TConfigureDlg::CheckBox_AutoRunClick(vcl::TObject*) {
    ApplyButton->SetEnabled(true);
}

void TConfigureDlg::LanListBoxClick(vcl::TObject*) {
    // The chosen row's English name is compared with the stored one, so Apply is enabled only for
    // a change.
    const std::string chosen = LanListBox1->Items[LanListBox->ItemIndex()];
    ApplyButton->SetEnabled(chosen != SavedLanguage);
}

// Auto-run is written only when it differs from the value read when the dialog was shown. Apply
// updates that value so that a later OK does not write it again. The language is written whenever
// a row is selected, even an unchanged one; then the strings are reloaded and the main window's
// layout is applied again.
void TConfigureDlg::StoreOptions(bool isApply) {
    const bool autoRun = CheckBox_AutoRun->Checked();
    if (autoRun != SavedAutoRun) {
        RegWriteString(win::HKEY_CURRENT_USER, kRegProgramKey, kAutoRunValue, autoRun ? "1" : "0", true,
                       false);
        if (isApply) {
            SavedAutoRun = autoRun;
        }
    }
    // With no language file the lists are empty: the language stays as it is.
    const int index = LanListBox->ItemIndex();
    // With no language file the lists are empty and the index is -1, so nothing is written.
    if (index < 0 || index >= LanListBox1->Items.Count()) {
        return;
    }
    const std::string english = LanListBox1->Items[index];
    RegWriteString(win::HKEY_CURRENT_USER, kRegProgramKey, kLanguageValue, english, true, false);
    CurrentLanguage.Set(english);
    LoadMulitLanguageStringForMorvane(LanguageFilePath);
    if (MainFm != nullptr) {
        MainFm->ApplyMainFormLayout();
    }
}

void TConfigureDlg::OKButtonClick(vcl::TObject*) {
    StoreOptions(false);
}

// Apply stores and then disables itself until the next change. OK stores by the same path, and its
// mrOk closes the dialog.
void TConfigureDlg::ApplyButtonClick(vcl::TObject*) {
    StoreOptions(true);
    ApplyButton->SetEnabled(false);
}

// Cancel stores nothing; its mrCancel closes the dialog.
void TConfigureDlg::CancelButtonClick(vcl::TObject*) {}
