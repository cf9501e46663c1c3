#pragma once
// The reader of the language file "Language.txt": a table of texts in UTF-16LE with a byte-order mark, rows
// ending in CR LF, cells separated by TAB, row 1 naming the language of each column by its English name. A
// parser reads the whole file once when it is made and keeps no handle open; it hands out cells by column and
// row, and texts in the wanted language with English where the wanted cell is empty. It knows nothing about
// which row means what.
//
// Texts come out as the program's narrow texts (UTF-8), with each backslash-n pair of a cell turned into CR
// LF. Every walk through the text stops at its end as well as at CR or TAB, so no file, however malformed,
// makes a lookup read outside what was read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A cell's text is cut to this many bytes (at a character boundary), so one cell never grows without bound.
inline constexpr std::size_t kMaxCellBytes = 10239;
// A larger file is refused as memory that cannot be had: the real file is a few hundred kilobytes.
inline constexpr std::uintmax_t kMaxLanguageFileBytes = 16u * 1024u * 1024u;
// The table's bounds: the real file has 27 columns and under 200 rows. Columns and rows beyond them are not
// part of the table, so a hostile file costs one pass over its text and no more.
inline constexpr int kMaxLanguageColumns = 64;
inline constexpr int kMaxLanguageRows = 1024;

class MvLangParser {
  public:
    // Reads the file at `path` and finds the columns of "English" and of `language` in its header row. A file
    // that cannot be opened or read, is not a regular file, is too large or does not begin with the
    // byte-order mark FF FE leaves the parser unloaded (traced).
    MvLangParser(const std::string& path, const std::string& language);

    bool loaded() const { return loaded_; }
    int columnCount() const { return columnCount_; }      // at most kMaxLanguageColumns
    int englishColumn() const { return englishColumn_; }  // 0 when the header names no "English"
    int targetColumn() const { return targetColumn_; }    // 0 when the header does not name the language

    // Positions are indexes of 16-bit units into the text (after the byte-order mark).
    // The cells of the header row: TABs before the first CR, plus 1.
    int getColumnNum() const;
    // The start of the next cell of the row that holds `pos`, or none at the row's CR or the end of the text.
    std::optional<std::size_t> nextCell(std::size_t pos) const;
    // The start of the next row (two units behind the row's CR), or none when that is the end of the text or
    // no CR comes before the end.
    std::optional<std::size_t> nextRow(std::size_t pos) const;
    // The cell starting at `pos` up to its TAB, CR, a NUL unit or the end of the text, cut to kMaxCellBytes.
    std::string cellToAnsi(std::size_t pos) const;

    // The cell at `column` and `row` (both from 1); empty when the file has no such cell or is not loaded,
    // and for a column or row beyond the table's bounds.
    std::string getStringColumnRow(int column, int row) const;
    // The row's text in the wanted language; where that cell is empty or missing, in English; else empty.
    std::string getString(int row) const;

  private:
    // Finds where the rows (up to kMaxLanguageRows) and the header cells (up to kMaxLanguageColumns) begin.
    void IndexRowsAndHeader();

    bool loaded_ = false;
    std::u16string text_;
    // Where each row begins and where each header cell begins, found by one walk when the file is read.
    std::vector<std::size_t> rowStarts_;
    std::vector<std::size_t> headerCells_;
    int columnCount_ = 0;
    int englishColumn_ = 0;
    int targetColumn_ = 0;
};
