// The options window: the language list from the language file's header, what OK, Apply and Esc store, when
// Apply is enabled, and a language change reloading the program's texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lang_strings.h"
#include "shell/options_window.h"
#include "shell/win_main.h"
#include "vcl/ui_script.h"
#include "vcl/vcl.h"
#include "win/registry_store.h"

namespace {

// A language file: UTF-16LE with its byte-order mark, the header naming each column's language, and row 10
// (the text "Configuration") in each language.
std::string LanguageFile(const std::vector<std::string>& languages) {
    // The text starts with the byte-order mark U+FEFF, written below as the bytes FF FE.
    std::u16string text = u"\xFEFF";
    // Widens each byte to one UTF-16 unit, which keeps only ASCII text unchanged; every name given
    // to this helper here is ASCII.
    auto add = [&](const std::string& s) {
        for (char c : s) {
            text += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
    };
    // The header's first column is the row label; each further column names a language, and the
    // window lists those names.
    add("Row");
    for (const auto& l : languages) {
        add("\t" + l);
    }
    add("\r\n");
    // Rows 2 to 10 follow the header, empty except row 10, whose text in each column is
    // Configuration- and that column's language, e.g. Configuration-German.
    for (int row = 2; row <= 10; ++row) {
        add(std::to_string(row));
        for (const auto& l : languages) {
            add("\t" + (row == 10 ? "Configuration-" + l : std::string()));
        }
        add("\r\n");
    }
    std::string bytes;
    // Writes each unit low byte first, the little-endian order that the mark announces.
    for (char16_t u : text) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

class OptionsWindow : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX and creates the folder, so each test writes its language
        // file in a folder of its own.
        char tmpl[] = "/tmp/options-window-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        // The texts and the current language live outside the fixture and the language tests
        // change them, so both are reset before and after each test.
        LangStrings.RestoreDefaults();
        CurrentLanguage.Set("English");
    }
    void TearDown() override {
        LangStrings.RestoreDefaults();
        CurrentLanguage.Set("English");
        std::filesystem::remove_all(folder_);
    }

    // The window as the program creates it, its list from a file with these languages (none: no file).
    TConfigureDlg& Create(const std::vector<std::string>& languages) {
        // The path is set even when no file is written, so the window gets a path where no file
        // exists.
        const std::string path = folder_ + "/Language.txt";
        if (!languages.empty()) {
            std::ofstream(path, std::ios::binary) << LanguageFile(languages);
        }
        // Each call replaces the previous window, and Show acts on whichever window dlg_ holds.
        dlg_ = std::make_unique<TConfigureDlg>(nullptr);
        dlg_->LanguageFilePath = path;
        dlg_->DoCreate();
        return *dlg_;
    }
    void Show(const std::function<void(TConfigureDlg&)>& act) {
        // The script is registered before ShowModal, which returns once the act closes the window;
        // Done is checked only after that.
        ui_.Modal("ConfigureDlg", [&](vcl::TForm&) { act(*dlg_); });
        dlg_->ShowModal();
        EXPECT_TRUE(ui_.Done());
    }
    std::optional<std::string> Stored(const char* name) {
        // GetValue tells an absent value from an empty one, so an absent value comes back as
        // nullopt and not as an empty string.
        auto v = registry_.GetValue(win::HKEY_CURRENT_USER, kRegProgramKey, name);
        if (!v) {
            return std::nullopt;
        }
        return registry_.GetString(win::HKEY_CURRENT_USER, kRegProgramKey, name);
    }
    void Store(const char* name, const char* value) {
        registry_.SetString(win::HKEY_CURRENT_USER, kRegProgramKey, name, value);
    }

    win::RegistryStore registry_;
    vcl::TApplication app_;
    vcl::testing::UiScript ui_;
    std::unique_ptr<TConfigureDlg> dlg_;
    std::string folder_;
};

TEST_F(OptionsWindow, ListsTheFilesLanguagesByTheirOwnNames) {
    // The first list holds each language's own name, the second the header's English names in the
    // same order.
    TConfigureDlg& d = Create({"English", "German", "French", "Klingon"});
    EXPECT_EQ(d.LanListBox->Items.Items(), (std::vector<std::string>{"English", "Deutsch",
                                                                     "Fran\xC3\xA7"
                                                                     "ais",
                                                                     "Klingon"}));
    EXPECT_EQ(d.LanListBox1->Items.Items(),
              (std::vector<std::string>{"English", "German", "French", "Klingon"}));
    EXPECT_TRUE(d.GroupBox_Lan->Visible());
    // With one language there is nothing to choose: the group hides and the window shrinks from
    // 232 by the group's 125 plus a gap of 5, to 102.
    TConfigureDlg& alone = Create({"English"});
    EXPECT_FALSE(alone.GroupBox_Lan->Visible());
    EXPECT_EQ(alone.Height(), 232 - (125 + 5));
}

// Whether `text` is well-formed UTF-8, the encoding of every text the windows show.
bool WellFormedUtf8(std::string_view text) {
    // Reads one sequence per step: the lead byte gives its length, and each following byte must be
    // a continuation byte of the form 10xxxxxx.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // For example 0xC3 >> 5 is 6, so a sequence starting with C3 is two bytes long; a lead of
        // 0x80 or 0xF8 matches no pattern and gives 0.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // A sequence cut off by the end of the text fails as well.
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Each language is shown by its own name in its own script, as the program's texts are: never as the bytes of
// another code page, which a window would show as replacement characters.
TEST_F(OptionsWindow, EveryLanguageIsShownByItsOwnNameInUtf8) {
    // Pairs of English name and expected own name as UTF-8 bytes; Klingon has no script of its own
    // here and keeps its English name.
    const std::pair<const char*, const char*> names[] = {
        {"French",
         "Fran\xC3\xA7"
         "ais"},
        {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"Russian", "P\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},  // with the Latin P
        {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
        {"Czech",
         "\xC4\x8C"
         "esk\xC3\xA9"},
        {"Arabic", "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9"},
        {"Klingon", "Klingon"},
    };
    for (const auto& [english, own] : names) {
        EXPECT_EQ(LanguageDisplayName(english), own) << english;
    }
    // Beyond the listed pairs, every name in kLanguageNames must give a result that is not empty
    // and is well-formed.
    for (const std::string_view english : kLanguageNames) {
        const std::string own = LanguageDisplayName(english);
        EXPECT_TRUE(WellFormedUtf8(own)) << english;
        EXPECT_FALSE(own.empty()) << english;
    }
}

TEST_F(OptionsWindow, WhatOkApplyAndEscStore) {
    // Each case sets the stored values, opens a fresh window, runs the user's act in it, then
    // compares what is stored.
    struct Case {
        const char* name;
        const char* autoRunBefore;  // nullptr: absent
        const char* languageBefore;
        std::function<void(TConfigureDlg&)> act;
        const char* autoRunAfter;  // nullptr: absent
        const char* languageAfter;
    };
    const std::vector<Case> cases = {
        {"absent auto-run shows ticked; OK writes no auto-run", nullptr, "German",
         [](TConfigureDlg& d) {
             // An absent auto-run value shows as ticked, and the stored German is index 1 of the
             // file's list.
             EXPECT_TRUE(d.CheckBox_AutoRun->Checked());
             EXPECT_EQ(d.LanListBox->ItemIndex(), 1);
             EXPECT_FALSE(d.ApplyButton->Enabled());
             vcl::input::Click(*d.OKButton);
         },
         nullptr, "German"},
        {"ticked and applied, then OK writes nothing more", "0", "English",
         [&](TConfigureDlg& d) {
             EXPECT_FALSE(d.CheckBox_AutoRun->Checked());
             vcl::input::Click(*d.CheckBox_AutoRun);
             EXPECT_TRUE(d.ApplyButton->Enabled());
             vcl::input::Click(*d.ApplyButton);
             EXPECT_FALSE(d.ApplyButton->Enabled());
             EXPECT_EQ(Stored("AutoRun Check"), "1");
             // The value is deleted after Apply, so the check below, absent after OK, shows that
             // OK wrote nothing more.
             registry_.DeleteValue(win::HKEY_CURRENT_USER, kRegProgramKey, "AutoRun Check");
             vcl::input::Click(*d.OKButton);
         },
         nullptr, "English"},
        {"stored language missing from the file: the first is selected and stored", "1", "Greek",
         [](TConfigureDlg& d) {
             // Greek is not in the file, so the first language is selected and OK stores English.
             EXPECT_EQ(d.LanListBox->ItemIndex(), 0);
             vcl::input::Click(*d.OKButton);
         },
         "1", "English"},
        {"Esc stores like OK", "1", "English",
         [](TConfigureDlg& d) {
             // Esc after choosing index 2 stores French, as OK would.
             d.LanListBox->ClickItem(2);
             vcl::input::PressKey(*d.LanListBox, vcl::VK_ESCAPE);
         },
         "1", "French"},
        {"Cancel stores nothing", "1", "English",
         [](TConfigureDlg& d) {
             vcl::input::Click(*d.CheckBox_AutoRun);
             d.LanListBox->ClickItem(1);
             vcl::input::Click(*d.CancelButton);
         },
         "1", "English"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an absent auto-run value, because earlier cases leave one stored.
        registry_.DeleteValue(win::HKEY_CURRENT_USER, kRegProgramKey, "AutoRun Check");
        if (c.autoRunBefore != nullptr) {
            Store("AutoRun Check", c.autoRunBefore);
        }
        Store("Language", c.languageBefore);
        // A new window per case reads the stored values afresh.
        Create({"English", "German", "French"});
        Show(c.act);
        EXPECT_EQ(Stored("AutoRun Check"),
                  c.autoRunAfter ? std::optional<std::string>(c.autoRunAfter) : std::nullopt);
        EXPECT_EQ(Stored("Language"), c.languageAfter);
    }
}

TEST_F(OptionsWindow, ApplyFollowsTheLanguageClicks) {
    Store("Language", "German");
    Create({"English", "German", "French"});
    // Apply follows only the language: choosing the stored language again disables it, even though
    // the auto-run box was changed.
    Show([](TConfigureDlg& d) {
        vcl::input::Click(*d.CheckBox_AutoRun);
        EXPECT_TRUE(d.ApplyButton->Enabled());
        d.LanListBox->ClickItem(2);
        EXPECT_TRUE(d.ApplyButton->Enabled());
        d.LanListBox->ClickItem(1);  // the stored language again
        EXPECT_FALSE(d.ApplyButton->Enabled()) << "even after the auto-run box changed";
        vcl::input::Click(*d.CancelButton);
    });
}

TEST_F(OptionsWindow, LanguageChangeReloadsTheTexts) {
    Store("Language", "English");
    Create({"English", "German"});
    Show([](TConfigureDlg& d) {
        d.LanListBox->ClickItem(1);
        vcl::input::Click(*d.OKButton);
    });
    // OK with a new language reloads the texts, so row 10 now comes from the file's German column.
    EXPECT_EQ(CurrentLanguage.Get(), "German");
    EXPECT_EQ(LangStrings[LangNo("Configuration")], "Configuration-German");
}

// The groups' fonts follow the language of each showing: its character set, and for Japanese a larger size
// (the auto-run box too) and a taller language group; a later showing in another language puts them back.
TEST_F(OptionsWindow, FontsFollowTheLanguageOfEachShowing) {
    struct Case {
        const char* language;
        int charset;
        int size;
        int languageGroupHeight;
    };
    // Japanese is the only case with size 10 and a group 142 high; the Korean case after it checks
    // that 8 and 125 come back.
    const Case cases[] = {
        {"Japanese", 128, 10, 142},
        {"Korean", 129, 8, 125},
        {"English", 1, 8, 125},
        {"Russian", 204, 8, 125},
    };
    // One window is shown four times, and each showing reads CurrentLanguage anew.
    Create({"English", "Japanese", "Korean", "Russian"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        CurrentLanguage.Set(c.language);
        Show([&](TConfigureDlg& d) {
            for (const vcl::TGroupBox* g : {d.GroupBox_Basic, d.GroupBox_Lan}) {
                EXPECT_EQ(g->Font.Charset, c.charset) << g->Name;
                EXPECT_EQ(g->Font.Size, c.size) << g->Name;
            }
            EXPECT_EQ(d.CheckBox_AutoRun->Font.Size, c.size);
            EXPECT_EQ(d.GroupBox_Lan->Height(), c.languageGroupHeight);
            vcl::input::Click(*d.CancelButton);
        });
    }
}

TEST_F(OptionsWindow, WithoutALanguageFileOnlyTheAutoRunIsStored) {
    Store("Language", "German");
    Store("AutoRun Check", "1");
    CurrentLanguage.Set("German");
    Create({});
    // Without a file the list is empty, yet the group still shows, unlike with a one-language
    // file.
    EXPECT_EQ(dlg_->LanListBox->Items.Count(), 0);
    EXPECT_TRUE(dlg_->GroupBox_Lan->Visible());
    Show([](TConfigureDlg& d) {
        vcl::input::Click(*d.CheckBox_AutoRun);
        vcl::input::Click(*d.OKButton);
    });
    // The untick is stored as 0, while the stored and current language both stay German.
    EXPECT_EQ(Stored("AutoRun Check"), "0");
    EXPECT_EQ(Stored("Language"), "German");
    EXPECT_EQ(CurrentLanguage.Get(), "German");
}

}  // namespace
