// The loading pass of the user-interface texts: the language's column with English where a cell is empty,
// the prefix and suffix rules, the later of two rows, the application title, English-only texts, and a pass
// without a readable file that changes nothing.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/lang_strings.h"
#include "core/program.h"
#include "runtime/trace.h"
#include "vcl/forms.h"
#include "win/test_hooks.h"

namespace {

// Each UTF-16 unit goes out low byte first, to match the FF FE mark that Bytes writes; u'A'
// (0x0041), for example, becomes the bytes 0x41, 0x00.
void AppendUnits(std::string& bytes, const std::u16string& text) {
    for (const char16_t u : text) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
}

// A language file with the columns Row, English, German (in that order unless `header` says otherwise) and
// the given cells; rows up to `rows`.
struct FileBuilder {
    std::u16string header = u"Row\tEnglish\tGerman";
    std::map<int, std::u16string> english;
    std::map<int, std::u16string> german;
    // Every row from 2 up to this number is written even when neither map holds it, so a test can
    // leave gaps and still get a full-length file.
    int rows = kLanguageFileRows;

    std::string Bytes() const {
        std::string bytes("\xFF\xFE", 2);
        AppendUnits(bytes, header + u"\r\n");
        // Row 1 is the header; data rows start at 2, matching the map keys.
        for (int row = 2; row <= rows; ++row) {
            const auto e = english.find(row);
            const auto g = german.find(row);
            // The Row cell stays empty; a missing entry gives an empty cell, so row 23 with only
            // English becomes "\tDisconnect\t\r\n".
            AppendUnits(bytes, u"\t" + (e != english.end() ? e->second : u"") + u"\t" +
                                   (g != german.end() ? g->second : u"") + u"\r\n");
        }
        return bytes;
    }
};

class TextsLoading : public ::testing::Test {
  protected:
    // The texts, the title and the current language are shared state, so each test starts from the
    // defaults, the literal title and German, and the loader reads the German column.
    void SetUp() override {
        char tmpl[] = "/tmp/texts-loading-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        path_ = folder_ + "/Language.txt";
        LangStrings.RestoreDefaults();
        AppTitle.Set(std::string(kLiteralAppTitle));
        app_.SetTitle(std::string(kLiteralAppTitle));
        CurrentLanguage.Set("German");
    }
    // Undoes SetUp so the next test sees the defaults and no language chosen.
    void TearDown() override {
        LangStrings.RestoreDefaults();
        AppTitle.Set(std::string(kLiteralAppTitle));
        CurrentLanguage.Set("");
        std::filesystem::remove_all(folder_);
    }

    // Binary mode keeps the UTF-16 bytes exactly as built, with no line-end translation.
    void Write(const FileBuilder& file) { std::ofstream(path_, std::ios::binary) << file.Bytes(); }

    vcl::TApplication app_;
    runtime::TraceCapture trace_;
    std::string folder_;
    std::string path_;
};

TEST_F(TextsLoading, TheLanguagesColumnFillsTheTableWithEnglishWhereItIsEmpty) {
    FileBuilder file;
    // The maps are keyed by file row, not text number; the checks below show the mapping: row 3
    // gives text 1, row 8 text 5 with an "&" in front, row 22 text 20, row 45 text 40 with " : "
    // after it.
    file.english = {{3, u"Portavo"},     {8, u"System"},   {22, u"Connect"},
                    {23, u"Disconnect"}, {45, u"Version"}, {15, u"Configure\\nServer"}};
    file.german = {{3, u"Portavo DE"},
                   {8, u"System DE"},
                   {22, u"Verbinden"},
                   {45, u"Version DE"},
                   {15, u"Server\\nkonfigurieren"}};
    Write(file);
    ASSERT_TRUE(LoadMulitLanguageStringForMorvane(path_));
    EXPECT_EQ(LangStrings[1], "Portavo DE");
    EXPECT_EQ(LangStrings[5], "&System DE");
    EXPECT_EQ(LangStrings[20], "Verbinden");
    EXPECT_EQ(LangStrings[21], "Disconnect");  // German empty: English
    EXPECT_EQ(LangStrings[40], "Version DE : ");
    EXPECT_EQ(LangStrings[41], " : ");                      // row 46 empty in both, suffix still added
    EXPECT_EQ(LangStrings[13], "Server\r\nkonfigurieren");  // line breaks from the file are CR LF
    EXPECT_EQ(LangStrings[29], "");                         // a mapped text with no cell: empty
    for (int no = 174; no <= 177; ++no) {                   // English only: untouched
        EXPECT_EQ(LangStrings[no], kLangTexts[static_cast<std::size_t>(no - 1)].english) << no;
    }
    // The title follows text 1 and is set both in AppTitle and on the application object.
    EXPECT_EQ(AppTitle.Get(), "Portavo DE");
    EXPECT_EQ(app_.Title(), "Portavo DE");
}

TEST_F(TextsLoading, OfTwoRowsTheLaterOneStays) {
    struct Case {
        const char* what;
        std::map<int, std::u16string> german;
        const char* ok;           // text 178: rows 36, then 51
        const char* recommended;  // text 48: rows 55, then 95
    };
    // In the "only the earlier" case the later row is empty and still overwrites the earlier one,
    // so both texts come out empty.
    const Case cases[] = {
        {"both filled", {{36, u"OK36"}, {51, u"OK51"}, {55, u"r55"}, {95, u"r95"}}, "OK51", "r95"},
        {"only the earlier", {{36, u"OK36"}, {55, u"r55"}}, "", ""},
        {"only the later", {{51, u"OK51"}, {95, u"r95"}}, "OK51", "r95"},
    };
    for (const Case& c : cases) {
        FileBuilder file;
        file.german = c.german;
        Write(file);
        ASSERT_TRUE(LoadMulitLanguageStringForMorvane(path_)) << c.what;
        EXPECT_EQ(LangStrings[178], c.ok) << c.what;
        EXPECT_EQ(LangStrings[48], c.recommended) << c.what;
    }
}

TEST_F(TextsLoading, ALanguageMissingFromTheHeaderGetsEnglish) {
    FileBuilder file;
    // The header names no German column, so every text comes from English even though the third
    // column has cells.
    file.header = u"Row\tEnglish\tFrench";
    file.english = {{3, u"Portavo EN"}, {22, u"Connect EN"}};
    file.german = {{3, u"Portavo FR"}, {22, u"Connecter"}};  // the third column is French here
    Write(file);
    ASSERT_TRUE(LoadMulitLanguageStringForMorvane(path_));
    EXPECT_EQ(LangStrings[1], "Portavo EN");
    EXPECT_EQ(LangStrings[20], "Connect EN");
}

TEST_F(TextsLoading, AFileThatCannotBeReadChangesNothing) {
    FileBuilder file;
    file.german = {{3, u"Erste"}, {22, u"Verbinden"}};
    Write(file);
    // A first good load sets a previous language that each failing case below must leave in place.
    ASSERT_TRUE(LoadMulitLanguageStringForMorvane(path_));
    struct Case {
        const char* what;
        const char* bytes;  // nullptr: no file at all
    };
    const Case cases[] = {{"missing", nullptr}, {"no byte-order mark", "English\r\n"}, {"empty", ""}};
    for (const Case& c : cases) {
        // Removing the file first gives the "missing" case no file; the other cases then write
        // their bytes afresh.
        std::filesystem::remove(path_);
        if (c.bytes != nullptr) {
            std::ofstream(path_, std::ios::binary) << c.bytes;
        }
        trace_.Clear();
        EXPECT_FALSE(LoadMulitLanguageStringForMorvane(path_)) << c.what;
        EXPECT_TRUE(trace_.Contains("Load language German failed")) << c.what;
        EXPECT_EQ(LangStrings[1], "Erste") << c.what;  // the previous language stays
        EXPECT_EQ(LangStrings[20], "Verbinden") << c.what;
        EXPECT_EQ(AppTitle.Get(), "Erste") << c.what;
    }
}

TEST_F(TextsLoading, AtStartWithoutAFileTheDefaultsAndTheLiteralTitleStay) {
    // No earlier load runs in this test, so only SetUp's defaults are there to keep.
    EXPECT_FALSE(LoadMulitLanguageStringForMorvane(folder_ + "/absent.txt"));
    EXPECT_EQ(LangStrings[1], "Portavo");
    EXPECT_EQ(AppTitle.Get(), kLiteralAppTitle);
    EXPECT_EQ(app_.Title(), kLiteralAppTitle);
}

TEST_F(TextsLoading, ReadersOnOtherThreadsAlwaysGetAWholeText) {
    // The lengths differ, so a copy made while a text changed would be neither string and is
    // counted as torn.
    const std::string a(300, 'a');
    const std::string b(700, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string title = LangStrings[1];
            const std::string shared = AppTitle;
            // "Portavo" and the literal title are what the reader may see before the writer's
            // first Set.
            if ((title != a && title != b && title != "Portavo") ||
                (shared != a && shared != b && shared != kLiteralAppTitle)) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        LangStrings.Set(1, i % 2 == 0 ? a : b);
        // AppTitle gets the other string from text 1 each round, so the two stores change out of
        // step.
        AppTitle.Set(i % 2 == 0 ? b : a);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// The file is the one beside the program, whatever the working folder holds.
TEST_F(TextsLoading, TheFileBesideTheProgramIsReadWhateverTheWorkingFolder) {
    FileBuilder beside;
    beside.german = {{3, u"Beside"}};
    Write(beside);
    const std::string elsewhere = folder_ + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    FileBuilder decoy;
    decoy.german = {{3, u"Decoy"}};
    std::ofstream(elsewhere + "/Language.txt", std::ios::binary) << decoy.Bytes();

    // The working folder is restored before the assertion below, since a failing ASSERT returns
    // and would otherwise leave later tests in the decoy folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere);
    bool loaded = false;
    {
        // The program is made to seem to live in folder_, so the file beside it is path_ while the
        // working folder holds the decoy.
        const win::testing::ScopedModuleFileName program(folder_ + "/portavo");
        EXPECT_EQ(LanguageFilePath(), path_);
        // Without an argument the loader takes its path from LanguageFilePath.
        loaded = LoadMulitLanguageStringForMorvane();
    }
    std::filesystem::current_path(before);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(LangStrings[1], "Beside");

    // With no known program file name there is nothing to put a file beside.
    const win::testing::ScopedModuleFileName unknown("");
    EXPECT_EQ(LanguageFilePath(), "");  // never a path relative to the working folder
}

}  // namespace
