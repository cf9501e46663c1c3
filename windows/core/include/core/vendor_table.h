#pragma once
// The printer-vendor table "AFPrinter.ini" next to the program: which vendor a printer's or a scanner's model
// name belongs to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "AFPrinter.ini" next to the program as read at start: one list per section in file order, each holding the
// section's name and value pairs whose value is not empty. The first value is a vendor ID, the further ones
// fragments of that vendor's model names.
using AFPrinterSection = std::vector<std::pair<std::string, std::string>>;
extern std::vector<AFPrinterSection> AFIniStr;
// Reads the table from an INI text (sections "[name]", lines "name=value"; a repeated name, compared without
// regard to the case of ASCII letters, keeps its first value; ";" and "#" lines are comments). One pass over
// the text; `keyComparisons`, when given, gets how often two key names were compared to find repeats.
std::vector<AFPrinterSection> ParseAFPrinterIni(std::string_view text,
                                                std::uint64_t* keyComparisons = nullptr);
// The most of "AFPrinter.ini" that is read: a larger file is refused (the sample holds a few kilobytes).
inline constexpr std::size_t kMaxAFPrinterIniBytes = 1u << 20;
// The table of the file at `path`: empty when it is missing (traced), or is a link, not a regular file,
// larger than kMaxAFPrinterIniBytes or unreadable (traced and told on standard error). The file is opened
// without blocking, so a FIFO in its place holds nothing up.
std::vector<AFPrinterSection> ReadAFPrinterIniFrom(const std::string& path);

// Reads the table next to the program into AFIniStr at start, and its release at shutdown.
void ReadAFPrinterIni(const std::string& programFolder);
void FreeAFPrinterIni();
