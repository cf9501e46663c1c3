// The sample language file that the build generates from the table of texts: its layout, and a loading pass
// over it in every language that gives back exactly the table's English texts.

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/lang_strings.h"
#include "core/language_file.h"
#include "runtime/trace.h"
#include "shell/win_main.h"
#include "test_support/scratch.h"
#include "vcl/forms.h"

namespace {

const std::string kGenerated = PORTAVO_LANGUAGE_FILE;

// The default as a text read from the file carries it: each line break as CR LF.
std::string AsLoaded(std::string_view english) {
    std::string text;
    for (const char c : english) {
        if (c == '\n') {
            text += '\r';
        }
        text += c;
    }
    return text;
}

TEST(TextsGeneratedFile, IsUtf16WithItsMarkAndOneCrLfRowPerRowOfTheFile) {
    ASSERT_TRUE(std::filesystem::is_regular_file(kGenerated)) << kGenerated;
    const std::string bytes = test_support::ReadText(kGenerated);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
    EXPECT_EQ(bytes.size() % 2, 0u);
    int rows = 0;
    for (std::size_t i = 2; i + 3 < bytes.size(); i += 2) {
        if (bytes.compare(i, 4, std::string("\r\0\n\0", 4)) == 0) {
            ++rows;
        }
    }
    EXPECT_EQ(rows, kLanguageFileRows);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
}

TEST(TextsGeneratedFile, NamesTheLanguagesFromColumnTwoAndFillsEveryRowsCells) {
    runtime::TraceCapture trace;
    const MvLangParser parser(kGenerated, "Korean");
    ASSERT_TRUE(parser.loaded());
    ASSERT_EQ(parser.columnCount(), static_cast<int>(kLanguageNames.size()) + 1);
    EXPECT_EQ(parser.englishColumn(), 2);
    EXPECT_FALSE(IsUserLanguage(parser.getStringColumnRow(1, 1)));  // column 1 is never a language
    for (std::size_t i = 0; i < kLanguageNames.size(); ++i) {
        EXPECT_EQ(parser.getStringColumnRow(static_cast<int>(i) + 2, 1), kLanguageNames[i]);
    }
    // Every row has all its cells, so no lookup finds a row or a column short.
    for (int row = 2; row <= kLanguageFileRows; ++row) {
        EXPECT_EQ(parser.getStringColumnRow(parser.columnCount(), row), "") << row;
        EXPECT_EQ(parser.getStringColumnRow(1, row), std::to_string(row));
    }
    EXPECT_FALSE(trace.Contains("error"));
}

TEST(TextsGeneratedFile, LoadsBackIntoExactlyTheTableInEveryLanguage) {
    vcl::TApplication app;
    for (const std::string_view language : kLanguageNames) {
        LangStrings.Set(1, "stale");
        for (int no = 2; no <= kLangStringCount; ++no) {
            LangStrings.Set(no, {});
        }
        CurrentLanguage.Set(std::string(language));
        ASSERT_TRUE(LoadMulitLanguageStringForMorvane(kGenerated)) << language;
        for (const LangText& t : kLangTexts) {
            if (t.rule == LangRule::kEnglishOnly) {
                EXPECT_EQ(LangStrings[t.no], "") << "an English-only text was loaded: " << t.no;
            } else {
                EXPECT_EQ(LangStrings[t.no], AsLoaded(t.english)) << language << " text " << t.no;
            }
        }
        EXPECT_EQ(AppTitle.Get(), "Portavo");
        EXPECT_EQ(app.Title(), "Portavo");
    }
    LangStrings.RestoreDefaults();
    AppTitle.Set(std::string(kLiteralAppTitle));
    CurrentLanguage.Set({});
}

}  // namespace
