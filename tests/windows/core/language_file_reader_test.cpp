// The language file reader: columns found by the header, the English fall-back, line breaks in cells, and
// files that are missing, damaged or hostile, which leave the parser unloaded or give empty texts without a
// read outside the file.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/language_file.h"
#include "runtime/trace.h"

namespace {

// The file's bytes: the byte-order mark (unless left out) and the text in UTF-16LE.
std::string Utf16File(const std::u16string& text, bool withMark = true) {
    std::string bytes = withMark ? std::string("\xFF\xFE", 2) : std::string();
    for (const char16_t u : text) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

class LanguageFileReader : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/language-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string Write(const std::string& bytes, const std::string& name = "Language.txt") {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string folder_;
    runtime::TraceCapture trace_;
};

// Columns: row number, English, German, French. Row 2 all filled; row 3 German empty; row 4 only German;
// row 5 short (ends after English); row 6 empty everywhere.
const std::u16string kTable =
    u"Row\tEnglish\tGerman\tFrench\r\n"
    u"2\tYes\tJa\tOui\r\n"
    u"3\tNo\t\tNon\r\n"
    u"4\t\tNur Deutsch\t\r\n"
    u"5\tShort\r\n"
    u"6\t\t\t\r\n";

TEST_F(LanguageFileReader, TheWantedColumnFallsBackToEnglishCellByCell) {
    const std::string path = Write(Utf16File(kTable));
    struct Case {
        const char* language;
        int row;
        const char* expected;
    };
    const Case cases[] = {
        {"German", 2, "Ja"},
        {"German", 3, "No"},           // empty German cell: English
        {"German", 4, "Nur Deutsch"},  // English empty, German not
        {"German", 5, "Short"},        // row too short for German: English
        {"German", 6, ""},
        {"German", 7, ""},  // both empty; a row the file lacks
        {"French", 3, "Non"},
        {"French", 4, ""},  // French and English both empty
        {"Korean", 2, "Yes"},
        {"Korean", 4, ""},  // a language the header lacks: English only
        {"English", 2, "Yes"},
        {"Row", 2, "2"},  // column 1 answers to its header like any other
    };
    for (const Case& c : cases) {
        const MvLangParser parser(path, c.language);
        ASSERT_TRUE(parser.loaded());
        EXPECT_EQ(parser.getString(c.row), c.expected) << c.language << " row " << c.row;
    }
}

TEST_F(LanguageFileReader, TheHeaderGivesTheColumnsAndTheLastOfTwoNamesWins) {
    const std::string path = Write(Utf16File(u"Row\tEnglish\tGerman\tEnglish\tGerman\r\n2\ta\tb\tc\td\r\n"));
    const MvLangParser parser(path, "German");
    ASSERT_TRUE(parser.loaded());
    EXPECT_EQ(parser.columnCount(), 5);
    EXPECT_EQ(parser.englishColumn(), 4);
    EXPECT_EQ(parser.targetColumn(), 5);
    EXPECT_EQ(parser.getString(2), "d");
    EXPECT_TRUE(trace_.Contains("MvLangParser::MvLangParser English on column 4"));
    EXPECT_TRUE(trace_.Contains("MvLangParser::MvLangParser target:German on column 5"));

    const MvLangParser korean(path, "Korean");
    EXPECT_EQ(korean.targetColumn(), 0);
    EXPECT_EQ(korean.getString(2), "c");
}

TEST_F(LanguageFileReader, MissingRowsAndColumnsAreTracedAndEmpty) {
    const MvLangParser parser(Write(Utf16File(kTable)), "German");
    ASSERT_TRUE(parser.loaded());
    EXPECT_EQ(parser.getStringColumnRow(3, 9), "");
    EXPECT_TRUE(trace_.Contains("MvLangParser::getStringColumnRow 160 goto target rows error i:5"));
    EXPECT_EQ(parser.getStringColumnRow(3, 5), "");
    EXPECT_TRUE(trace_.Contains("MvLangParser::getStringColumnRow 170 goto target column error i:1"));
    // Numbers far out of range stop at the end of the text; 1 or less takes no step.
    EXPECT_EQ(parser.getStringColumnRow(INT_MAX, INT_MAX), "");
    EXPECT_EQ(parser.getStringColumnRow(INT_MAX, 2), "");
    EXPECT_EQ(parser.getStringColumnRow(-5, -5), "Row");
    EXPECT_EQ(parser.getStringColumnRow(0, 2), "2");
}

TEST_F(LanguageFileReader, BackslashNBecomesALineBreak) {
    const std::string path =
        Write(Utf16File(u"English\r\nOne\\nTwo\r\nA\\\\nB\r\nends with \\\r\n\\n\\n\r\nno n: \\t\\N\r\n"));
    const MvLangParser parser(path, "English");
    ASSERT_TRUE(parser.loaded());
    EXPECT_EQ(parser.getString(2), "One\r\nTwo");
    EXPECT_EQ(parser.getString(3), "A\\\r\nB");  // backslash, backslash, n: a backslash and a line break
    EXPECT_EQ(parser.getString(4), "ends with \\");
    EXPECT_EQ(parser.getString(5), "\r\n\r\n");
    EXPECT_EQ(parser.getString(6), "no n: \\t\\N");
}

TEST_F(LanguageFileReader, CellsComeOutAsUtf8) {
    const std::u16string text =
        u"English\r\nFran\u00e7ais \u65e5\u672c \U0001F600\r\n"
        u"lone \xD800 half\r\nlow \xDC00\r\n";
    const MvLangParser parser(Write(Utf16File(text)), "English");
    ASSERT_TRUE(parser.loaded());
    EXPECT_EQ(parser.getString(2),
              "Fran\xC3\xA7"
              "ais \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(parser.getString(3), "lone \xEF\xBF\xBD half");  // half a pair: the replacement character
    EXPECT_EQ(parser.getString(4), "low \xEF\xBF\xBD");
}

TEST_F(LanguageFileReader, AnOverlongCellIsCutAtAWholeCharacter) {
    struct Case {
        std::u16string cell;
        std::size_t expectedBytes;
    };
    const Case cases[] = {
        {std::u16string(kMaxCellBytes, u'x'), kMaxCellBytes},  // fits exactly
        {std::u16string(20000, u'x'), kMaxCellBytes},          // cut
        {std::u16string(6000, u'\u00e9'), kMaxCellBytes - 1},  // 2-byte characters: 5119 of them
        {std::u16string(4000, u'\u65e5'), 3413 * 3},           // 3-byte characters
    };
    for (const Case& c : cases) {
        const MvLangParser parser(Write(Utf16File(u"English\r\n" + c.cell + u"\r\nnext\r\n")), "English");
        ASSERT_TRUE(parser.loaded());
        const std::string text = parser.getString(2);
        EXPECT_EQ(text.size(), c.expectedBytes);
        EXPECT_EQ(parser.getString(3), "next");
    }
    // A backslash-n pair straddling the cut is no line break.
    const std::u16string straddle = std::u16string(kMaxCellBytes - 1, u'x') + u"\\n";
    const MvLangParser parser(Write(Utf16File(u"English\r\n" + straddle + u"\r\n")), "English");
    EXPECT_EQ(parser.getString(2), std::string(kMaxCellBytes - 1, 'x') + "\\");
}

TEST_F(LanguageFileReader, MalformedTextsStayInsideTheFile) {
    struct Case {
        const char* what;
        std::string bytes;
        int row;
        const char* expected;
        int columns;
    };
    const Case cases[] = {
        {"one row without CR LF", Utf16File(u"English\tGerman"), 1, "English", 2},
        {"nothing after the header", Utf16File(u"English\r\n"), 2, "", 1},
        {"last row without CR LF", Utf16File(u"English\r\nlast"), 2, "last", 1},
        {"CR as the last unit", Utf16File(u"English\r\nlast\r"), 2, "last", 1},
        {"CR without LF swallows the next unit", Utf16File(u"English\rXsecond\r\n"), 2, "second", 1},
        {"odd byte count", Utf16File(u"English\r\nHi") + "A", 2, "Hi", 1},
        {"only the byte-order mark", Utf16File(u""), 1, "", 1},
        {"NUL unit ends a cell", Utf16File(std::u16string(u"English\r\nab\0cd\r\n", 16)), 2, "ab", 1},
        {"TAB at the end", Utf16File(u"English\t"), 1, "English", 2},
    };
    for (const Case& c : cases) {
        const MvLangParser parser(Write(c.bytes), "English");
        ASSERT_TRUE(parser.loaded()) << c.what;
        EXPECT_EQ(parser.columnCount(), c.columns) << c.what;
        EXPECT_EQ(parser.getStringColumnRow(1, c.row), c.expected) << c.what;
        EXPECT_EQ(parser.getStringColumnRow(2, c.row + 1), "") << c.what;
    }
}

TEST_F(LanguageFileReader, AFileThatIsNotTheTableLeavesTheParserUnloaded) {
    const std::string fifo = folder_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = folder_ + "/large";
    { std::ofstream(large, std::ios::binary) << "\xFF\xFE"; }
    std::filesystem::resize_file(large, kMaxLanguageFileBytes + 2);  // sparse: costs no disk
    struct Case {
        const char* what;
        std::string path;
        const char* traced;
    };
    const Case cases[] = {
        {"missing", folder_ + "/absent.txt",
         "MvLangParser::MvLangParser 15: Open language database failed err:2"},
        {"a folder", folder_, "Open language database failed err:5"},
        {"a FIFO (never blocks)", fifo, "Open language database failed err:5"},
        {"too large", large, "MvLangParser::MvLangParser 22 malloc failed"},
        {"empty", Write("", "empty.txt"), "no byte-order mark"},
        {"one byte", Write("\xFF", "one.txt"), "no byte-order mark"},
        {"no byte-order mark", Write(Utf16File(u"English\r\nYes\r\n", false), "nomark.txt"),
         "no byte-order mark"},
        {"UTF-8 with its mark",
         Write("\xEF\xBB\xBF"
               "English\r\nYes\r\n",
               "utf8.txt"),
         "no byte-order mark"},
        {"big-endian mark", Write(std::string("\xFE\xFF\0E", 4), "be.txt"), "no byte-order mark"},
    };
    for (const Case& c : cases) {
        trace_.Clear();
        const MvLangParser parser(c.path, "English");
        EXPECT_FALSE(parser.loaded()) << c.what;
        EXPECT_EQ(parser.getString(1), "") << c.what;
        EXPECT_EQ(parser.getString(2), "") << c.what;
        EXPECT_EQ(parser.englishColumn(), 0) << c.what;
        EXPECT_TRUE(trace_.Contains(c.traced)) << c.what;
    }
}

// Root reads any file whatever its mode, so the reading runs in a child process that, when the test runs as
// root, first becomes an ordinary user (nobody): the case holds for every user the suite runs as.
TEST_F(LanguageFileReader, AnUnreadableFileIsTracedWithItsError) {
    const std::string path = Write(Utf16File(kTable));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(folder_.c_str(), 0711), 0);  // the child may pass through the folder, not list it
    constexpr uid_t kNobody = 65534;
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                std::_Exit(3);
            }
            trace_.Clear();
            const MvLangParser parser(path, "English");
            if (parser.loaded()) {
                std::_Exit(1);
            }
            std::_Exit(trace_.Contains("Open language database failed err:5") ? 0 : 2);
        },
        testing::ExitedWithCode(0), "")
        << "exit 1: the file was read; 2: not traced with err:5; 3: could not become an ordinary user";
}

TEST_F(LanguageFileReader, TheFileIsReadAnewByEveryParser) {
    const std::string path = Write(Utf16File(u"English\r\nfirst\r\n"));
    const MvLangParser before(path, "English");
    Write(Utf16File(u"English\r\nsecond\r\n"));
    const MvLangParser after(path, "English");
    EXPECT_EQ(before.getString(2), "first");  // read whole when made: no handle kept
    EXPECT_EQ(after.getString(2), "second");
}

// The header row is split once and the table has bounds: a header of 80,000 cells and a file of more rows
// than the table holds give the cells inside the bounds and nothing beyond them.
TEST_F(LanguageFileReader, ColumnsAndRowsBeyondTheTablesBoundsAreNotPartOfIt) {
    std::u16string header = u"Row\tEnglish";
    for (int column = 3; column < kMaxLanguageColumns; ++column) {
        header += u"\tc";
    }
    header += u"\tGerman";  // the last column inside the bounds
    for (int column = kMaxLanguageColumns + 1; column <= 80000; ++column) {
        header += u"\tFrench";  // beyond them: never found, however often named
    }
    std::u16string text = header + u"\r\n";
    for (int row = 2; row <= kMaxLanguageRows + 5; ++row) {
        std::u16string cells = u"r\te\t";
        for (int column = 3; column < kMaxLanguageColumns; ++column) {
            cells += u"\t";
        }
        cells += u"g\tfr";
        text += cells + u"\r\n";
    }
    const std::string path = Write(Utf16File(text));
    struct Case {
        const char* language;
        int row;
        const char* expected;
    };
    const Case cases[] = {
        {"German", 2, "g"},
        {"German", kMaxLanguageRows, "g"},
        {"German", kMaxLanguageRows + 1, ""},  // beyond the rows the table holds
        {"French", 2, "e"},                    // a column beyond the bounds: English
        {"English", kMaxLanguageRows, "e"},
    };
    for (const Case& c : cases) {
        const MvLangParser parser(path, c.language);
        ASSERT_TRUE(parser.loaded()) << c.language;
        EXPECT_EQ(parser.columnCount(), kMaxLanguageColumns) << c.language;
        EXPECT_EQ(parser.englishColumn(), 2) << c.language;
        EXPECT_EQ(parser.getString(c.row), c.expected) << c.language << " row " << c.row;
    }
    const MvLangParser parser(path, "German");
    EXPECT_EQ(parser.targetColumn(), kMaxLanguageColumns);
    EXPECT_EQ(parser.getStringColumnRow(kMaxLanguageColumns, 1), "German");
    EXPECT_EQ(parser.getStringColumnRow(kMaxLanguageColumns + 1, 1), "");
    EXPECT_EQ(parser.getStringColumnRow(kMaxLanguageColumns + 1, 2), "");
    EXPECT_TRUE(trace_.Contains("MvLangParser::getColumnNum 80000"));
}

}  // namespace
