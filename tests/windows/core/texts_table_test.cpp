// The table of user-interface texts: its defaults, its rows against the layout of the language file, the
// lookup by wording, and the font rule by language.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lang_strings.h"

namespace {

// Wordings name texts at compile time; a wording the table lacks or shares would not compile.
static_assert(LangNo("Portavo") == 1);
// Text 5 is named here with its ampersand, the form the program shows; its English file cell is
// "System", without the ampersand, as the EnglishFileCell cases below check.
static_assert(LangNo("&System") == 5);
static_assert(LangNo("Device connection failed !") == 61);
static_assert(LangNo("OK") == 178);
static_assert(LangNo("Close") == 181);

// Every text claims its row and, when set, its later row. A row claimed twice fails with both text
// numbers. Every row from 2 to kLanguageFileRows must then be claimed exactly when it is not in
// the unused set; row 1 is not checked by the second loop.
TEST(TextsTable, EveryRowOfTheFileHoldsOneTextExceptTheUnusedOnes) {
    // The language file's rows that carry no text the program shows.
    const std::set<int> unused = {2, 35, 41, 49, 96, 130, 155, 172, 174, 175, 176, 177, 181, 182, 193};
    // One slot per row number, so a row indexes its slot directly. 0 means no text claims the row
    // yet; slot 0 itself is never written.
    std::vector<int> owners(kLanguageFileRows + 1, 0);
    for (const LangText& t : kLangTexts) {
        for (const int row : {t.row, t.laterRow}) {
            // A row of 0 means the text has no such row; only texts 48 and 178 have a later row,
            // as the next test checks.
            if (row == 0) {
                continue;
            }
            EXPECT_EQ(owners[static_cast<std::size_t>(row)], 0)
                << "row " << row << " is claimed by texts " << owners[static_cast<std::size_t>(row)]
                << " and " << t.no;
            owners[static_cast<std::size_t>(row)] = t.no;
        }
    }
    for (int row = 2; row <= kLanguageFileRows; ++row) {
        // Row and text numbers differ: text 181, "Close", exists, yet row 181 is in the unused
        // set, so no text may claim it.
        EXPECT_EQ(owners[static_cast<std::size_t>(row)] == 0, unused.contains(row)) << "row " << row;
    }
}

// Text numbers are gathered in table order, so each expected vector checks both which texts carry
// a rule and their order.
TEST(TextsTable, TheRulesSitWhereTheFileNeedsThem) {
    std::vector<int> ampersand, colon, englishOnly, twoRows;
    for (const LangText& t : kLangTexts) {
        switch (t.rule) {
            case LangRule::kAmpersandBefore:
                ampersand.push_back(t.no);
                break;
            case LangRule::kColonAfter:
                colon.push_back(t.no);
                break;
            case LangRule::kEnglishOnly:
                englishOnly.push_back(t.no);
                break;
            case LangRule::kPlain:
                break;
        }
        if (t.laterRow != 0) {
            twoRows.push_back(t.no);
        }
    }
    EXPECT_EQ(ampersand, (std::vector<int>{5}));
    EXPECT_EQ(colon, (std::vector<int>{40, 41, 42, 43}));
    EXPECT_EQ(englishOnly, (std::vector<int>{174, 175, 176, 177}));
    EXPECT_EQ(twoRows, (std::vector<int>{48, 178}));
}

// A default-built table gives every text its English wording. Numbers outside 1..181 (0, 182 and
// -1 here) read as the empty string.
TEST(TextsTable, ATableStartsWithTheEnglishDefaults) {
    const TLangStrings fresh;
    for (const LangText& t : kLangTexts) {
        EXPECT_EQ(fresh[t.no], t.english) << t.no;
    }
    EXPECT_EQ(fresh[1], "Portavo");
    EXPECT_EQ(fresh[2], " - Searching... \\");
    // The built-in text holds a real line feed; its file cell writes it as backslash-n, as the
    // EnglishFileCell test shows for text 13.
    EXPECT_EQ(fresh[13], "Configure\nServer");  // a single LF in the built-in texts
    EXPECT_EQ(fresh[136], "Note: Click \"Accept\" will disconnect the device right now.");
    EXPECT_EQ(fresh[57], " [ Auto-Connected Printer ]  ");
    EXPECT_EQ(fresh[0], "");
    EXPECT_EQ(fresh[182], "");
    EXPECT_EQ(fresh[-1], "");
}

// Set ignores numbers outside the table, so 0 and 182 still read empty afterwards. RestoreDefaults
// undoes a Set that did take effect, here on 181.
TEST(TextsTable, SettingANumberOutsideTheTableChangesNothing) {
    TLangStrings table;
    table.Set(0, "zero");
    table.Set(182, "past the end");
    table.Set(181, "Schliessen");
    EXPECT_EQ(table[0], "");
    EXPECT_EQ(table[182], "");
    EXPECT_EQ(table[181], "Schliessen");
    EXPECT_EQ(table[180], "Cancel");
    table.RestoreDefaults();
    EXPECT_EQ(table[181], "Close");
}

// EnglishFileCell strips what a rule adds (the ampersand of 5, the colon of 40) and writes each
// line feed as backslash-n. The English-only text 174 gets an empty cell.
TEST(TextsTable, TheEnglishCellDropsWhatTheRuleAddsAndWritesLineBreaksAsBackslashN) {
    struct Case {
        int no;
        const char* cell;
    };
    const Case cases[] = {
        {1, "Portavo"},
        {5, "System"},
        {40, "Software Version"},
        {13, "Configure\\nServer"},
        {31,
         " To enable Portavo accessing this server whose\\n IP address is in different subnet from your PC, "
         "please\\n double-click the server to change the IP address.\\n\\n"},
        {174, ""},
        {178, "OK"},
    };
    for (const Case& c : cases) {
        // The table is ordered by text number, so text n sits at index n - 1.
        EXPECT_EQ(EnglishFileCell(kLangTexts[static_cast<std::size_t>(c.no - 1)]), c.cell) << c.no;
    }
}

// The match is exact and case-sensitive: "japanese" in lower case, unlisted languages and the
// empty string all get 1.
TEST(TextsTable, FontsTakeTheirCharacterSetFromTheLanguage) {
    struct Case {
        const char* language;
        int charset;
    };
    const Case cases[] = {
        {"Japanese", 128}, {"Korean", 129}, {"Chinese Simplified", 134},
        {"Russian", 204},  {"English", 1},  {"Chinese Traditional", 1},
        {"Greek", 1},      {"Arabic", 1},   {"japanese", 1},
        {"", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LanguageCharset(c.language), c.charset) << c.language;
    }
}

}  // namespace
