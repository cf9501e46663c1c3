#pragma once
// The options window: whether the program stays running when started at logon ("AutoRun Check") and the
// language of the user interface ("Language"), chosen from the languages the language file offers, each
// shown by its own name. OK and Apply store both and switch the program's texts at once.

#include <string>
#include <string_view>

#include "vcl/vcl.h"

// The name a language is shown by in the list, in its own script (UTF-8); the English name itself for a
// language outside the table.
std::string LanguageDisplayName(std::string_view englishName);

class TConfigureDlg : public vcl::TForm {
  public:
    explicit TConfigureDlg(vcl::TComponent* AOwner);

    // Where the language list comes from: the language file the program's texts come from.
    std::string LanguageFilePath = "Language.txt";
    std::string SavedLanguage;
    bool SavedAutoRun = false;

    vcl::TGroupBox* GroupBox_Basic = nullptr;
    vcl::TCheckBox* CheckBox_AutoRun = nullptr;
    vcl::TGroupBox* GroupBox_Lan = nullptr;
    vcl::TListBox* LanListBox = nullptr;
    vcl::TListBox* LanListBox1 = nullptr;  // never visible: the English names, entry by entry
    vcl::TButton* OKButton = nullptr;
    vcl::TButton* CancelButton = nullptr;
    vcl::TButton* ApplyButton = nullptr;

    void FormCreate(vcl::TObject* Sender);
    void FormShow(vcl::TObject* Sender);
    void LoadLanguageOptions();
    void CheckBox_AutoRunClick(vcl::TObject* Sender);
    void LanListBoxClick(vcl::TObject* Sender);
    void OKButtonClick(vcl::TObject* Sender);
    void ApplyButtonClick(vcl::TObject* Sender);
    void CancelButtonClick(vcl::TObject* Sender);

  private:
    void StoreOptions(bool isApply);
};
