// Writes the sample language file from the program's own table of texts: UTF-16LE with its byte-order mark,
// TAB between cells, CR LF after every row. Row 1 names the languages (column 1 is the row number, never a
// language); the English column holds every text that has a row, the other languages' columns are empty, so
// the program falls back to English until a translator fills them.
//
// Usage: make_language_file OUTPUT

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/lang_strings.h"
#include "runtime/files.h"

namespace {

constexpr std::string_view kRowHeader = "Row";
static_assert(kLanguageNames[0] == "English", "the English column comes first");

// The texts are plain ASCII; anything else would need a real conversion and is refused.
bool AppendUtf16(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || c == '\t' || c == '\r' || c == '\n') {
            return false;
        }
        out += c;
        out += '\0';
    }
    return true;
}

bool AppendRow(std::string& out, const std::array<std::string, kLanguageNames.size() + 1>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) {
            out.append("\t\0", 2);
        }
        if (!AppendUtf16(out, cells[i])) {
            return false;
        }
    }
    out.append("\r\0\n\0", 4);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_language_file OUTPUT\n");
        return 2;
    }
    std::array<std::string, kLanguageFileRows + 1> english{};  // by row
    std::array<int, kLanguageFileRows + 1> owner{};            // the text that fills a row
    for (const LangText& t : kLangTexts) {
        for (const int row : {t.row, t.laterRow}) {
            if (row == 0) {
                continue;
            }
            if (owner[static_cast<std::size_t>(row)] != 0) {
                std::fprintf(stderr, "make_language_file: row %d belongs to texts %d and %d\n", row,
                             owner[static_cast<std::size_t>(row)], t.no);
                return 1;
            }
            owner[static_cast<std::size_t>(row)] = t.no;
            english[static_cast<std::size_t>(row)] = EnglishFileCell(t);
        }
    }

    std::string bytes("\xFF\xFE", 2);
    std::array<std::string, kLanguageNames.size() + 1> cells{};
    cells[0] = kRowHeader;
    for (std::size_t i = 0; i < kLanguageNames.size(); ++i) {
        cells[i + 1] = kLanguageNames[i];
    }
    bool ok = AppendRow(bytes, cells);
    for (int row = 2; row <= kLanguageFileRows && ok; ++row) {
        cells.fill({});
        cells[0] = std::to_string(row);
        cells[1] = english[static_cast<std::size_t>(row)];  // English is the first language column
        ok = AppendRow(bytes, cells);
    }
    if (!ok) {
        std::fprintf(stderr, "make_language_file: a text is not plain ASCII or holds a TAB or line break\n");
        return 1;
    }

    std::string failure;
    if (!runtime::WriteFileAtomically(argv[1], bytes, 0644, failure)) {
        std::fprintf(stderr, "make_language_file: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
