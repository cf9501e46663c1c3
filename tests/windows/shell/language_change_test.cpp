// A language chosen in the options window renames the main window at once: its tool buttons, its commands,
// its menus and the application's title take the new language's texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/lang_strings.h"
#include "main_window_fixture.h"
#include "shell/options_window.h"
#include "shell/win_main.h"
#include "test_support/scratch.h"
#include "vcl/input.h"

namespace {

// A language file in English and German (UTF-16LE with its byte-order mark): each text's row holds the
// English text and, in German, "DE-" in front of it (a line break in a text becomes a blank, as the file has
// no line breaks inside a cell).
std::string EnglishAndGerman() {
    std::string rows[kLanguageFileRows + 1];
    for (const LangText& t : kLangTexts) {
        std::string english(t.english);
        std::replace(english.begin(), english.end(), '\n', ' ');
        for (const int row : {t.row, t.laterRow}) {
            if (row > 0 && row <= kLanguageFileRows) {
                rows[row] = english + "\tDE-" + english;
            }
        }
    }
    std::u16string text = u"\xFEFF";
    const auto add = [&](const std::string& s) {
        for (const char c : s) {
            text += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
    };
    add("Row\tEnglish\tGerman\r\n");
    for (int row = 2; row <= kLanguageFileRows; ++row) {
        add(std::to_string(row) + "\t" + (rows[row].empty() ? "\t" : rows[row]) + "\r\n");
    }
    std::string bytes;
    for (const char16_t u : text) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

class LanguageChange : public shell_test::MainWindowFixture {};

TEST_F(LanguageChange, OkInTheOptionsWindowRenamesTheMainWindow) {
    ASSERT_TRUE(StartProgram());
    ShowMainWindow();
    EXPECT_EQ(MainFm->SBtn_Connect->Caption(), "Connect");

    test_support::ScratchFolder folder;
    const std::filesystem::path file = folder / "Language.txt";
    std::ofstream(file, std::ios::binary) << EnglishAndGerman();
    ConfigureDlg->LanguageFilePath = file.string();
    ConfigureDlg->FormCreate(nullptr);
    ASSERT_EQ(ConfigureDlg->LanListBox1->Items.Count(), 2);

    Ui().Modal("ConfigureDlg", [](vcl::TForm&) {
        ConfigureDlg->LanListBox->ClickItem(1);
        vcl::input::Click(*ConfigureDlg->OKButton);
    });
    MainFm->ConfigureClick(nullptr);
    ASSERT_TRUE(Ui().Done());
    EXPECT_EQ(CurrentLanguage.Get(), "German");

    struct Case {
        const char* what;
        std::string shown;
        const char* expected;
    };
    const Case cases[] = {
        {"Connect button", MainFm->SBtn_Connect->Caption(), "DE-Connect"},
        {"Disconnect button", MainFm->SBtn_Disconnect->Caption(), "DE-Disconnect"},
        {"Request button", MainFm->SBtn_Request->Caption(), "DE-Request to Connect"},
        {"Configure button", MainFm->SBtn_Config->Caption(), "DE-Configure Server"},
        {"Connect command", MainFm->Action_Connect->Caption(), "DE-Connect"},
        {"Exit in the File menu", MainFm->FileExit->Caption(), "DE-Exit"},
        {"Exit in the tray menu", MainFm->Exit1->Caption(), "DE-Exit"},
        {"application title", vcl::Application->Title(), "DE-Portavo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, c.expected) << c.what;
    }
}

}  // namespace
