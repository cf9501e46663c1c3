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

// The languages' own names, as ANSI bytes of their code pages.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kOwnNames = {{
    {"English", "English"},
    {"Chinese Traditional", "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5"},
    {"Japanese", "\x93\xFA\x96\x7B\x8C\xEA"},
    {"German", "Deutsch"},
    {"French",
     "Fran\xE7"
     "ais"},
    {"Italian", "Italiano"},
    {"Spanish", "Espa\xF1ol"},
    {"Danish", "Danske"},
    {"Dutch", "Nederlands"},
    {"Portuguese", "Portugu\xEAs"},
    {"Portuguese (Brazilian)", "Portuguese (Brazilian)"},
    {"Turkish", "Turkish"},
    {"Swedish", "Svenska"},
    {"Polish", "Polski"},
    {"Slovenian", "Sloven\x9A\xE8ina"},
    {"Russian", "P\xF3\xF1\xF1\xEA\xE8\xE9"},
    {"Greek", "\xC5\xEB\xEB\xE7\xED\xE9\xEA\xDC"},
    {"Korean", "\xC7\xD1\xB1\xB9\xBE\xEE"},
    {"Chinese Simplified", "\xBC\xF2\xCC\xE5\xD6\xD0\xCE\xC4"},
    {"Finnish", "Suomi"},
    {"Norwegian", "Norske"},
    {"Hungarian", "Magyar"},
    {"Czech",
     "\xC8"
     "esk\xE9"},
    {"Slovak", "Slovensk\xE9mu"},
    {"Romanian", "Rom\xE2n\xE3"},
    {"Arabic", "\xC7\xE1\xDA\xD1\xC8\xED\xC9"},
}};

constexpr const char* kAutoRunValue = "AutoRun Check";
constexpr const char* kLanguageValue = "Language";

}  // namespace

std::string LanguageDisplayName(std::string_view englishName) {
    for (const auto& [english, own] : kOwnNames) {
        if (english == englishName) {
            return std::string(own);
        }
    }
    return std::string(englishName);
}

TConfigureDlg::TConfigureDlg(vcl::TComponent* AOwner) : vcl::TForm(AOwner, "ConfigureDlg") {
    WindowClass = "TConfigureDlg";
    Position = vcl::TPosition::poMainFormCenter;
    SetVisible(false);
    SetBounds(0, 0, 320, 260);
    auto place = [this]<class T>(T*& out, vcl::TWinControl* parent, const char* name, int l, int t, int w,
                                 int h) {
        out = Own<T>(name);
        out->SetParent(parent);
        out->SetBounds(l, t, w, h);
    };
    place(GroupBox_Basic, this, "GroupBox_Basic", 8, 8, 300, 50);
    place(CheckBox_AutoRun, GroupBox_Basic, "CheckBox_AutoRun", 12, 20, 280, 17);
    place(GroupBox_Lan, this, "GroupBox_Lan", 8, 63, 300, 125);
    place(LanListBox, GroupBox_Lan, "LanListBox", 12, 20, 276, 95);
    place(LanListBox1, this, "LanListBox1", 0, 0, 0, 0);
    LanListBox1->Hide();
    place(OKButton, this, "OKButton", 60, 196, 75, 25);
    place(CancelButton, this, "CancelButton", 140, 196, 75, 25);
    place(ApplyButton, this, "ApplyButton", 220, 196, 75, 25);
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

void TConfigureDlg::LoadLanguageOptions() {
    const std::string language = CurrentLanguage.Get();
    MvLangParser parser(LanguageFilePath, language);
    if (!parser.loaded()) {
        DebugPrint("Load language %s failed\n", language.c_str());
        return;
    }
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
    CheckBox_AutoRun->SetChecked(autoRun != "0");
    SavedAutoRun = CheckBox_AutoRun->Checked();
    SavedLanguage.clear();
    RegReadString(win::HKEY_CURRENT_USER, kRegProgramKey, kLanguageValue, SavedLanguage);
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
    const std::string chosen = LanListBox1->Items[LanListBox->ItemIndex()];
    ApplyButton->SetEnabled(chosen != SavedLanguage);
}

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

void TConfigureDlg::ApplyButtonClick(vcl::TObject*) {
    StoreOptions(true);
    ApplyButton->SetEnabled(false);
}

void TConfigureDlg::CancelButtonClick(vcl::TObject*) {}
