// The printer-vendor table next to the program.
#include "core/vendor_table.h"

#include <filesystem>
#include <optional>
#include <unordered_set>

#include "core/records.h"
#include "runtime/files.h"
#include "runtime/notice.h"
#include "runtime/trace.h"

// Filled by ReadAFPrinterIni, emptied by FreeAFPrinterIni; it stays empty when the file is missing
// or refused.
std::vector<AFPrinterSection> AFIniStr;

namespace {

// Changes only ASCII A to Z; every other byte passes unchanged.
std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

// Each bracketed line starts a new section whose name is not kept; entries before the first
// section are dropped. Within a section, the first non-empty value of a name (compared
// case-insensitively) wins: "Model=A" then "model=B" keeps Model=A. If given, keyComparisons
// receives how many name equality tests the set made.
std::vector<AFPrinterSection> ParseAFPrinterIni(std::string_view text, std::uint64_t* keyComparisons) {
    std::uint64_t comparisons = 0;
    // A section's kept key names, lower-cased: a repeated name is found in one look, however many it holds.
    const auto equal = [&comparisons](const std::string& a, const std::string& b) {
        ++comparisons;
        return a == b;
    };
    std::unordered_set<std::string, std::hash<std::string>, decltype(equal)> kept(
        16, std::hash<std::string>{}, equal);
    std::vector<AFPrinterSection> sections;
    runtime::ForEachLine(text, [&](std::string_view line) {
        const std::string t = Trimmed(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            return;
        }
        if (t.front() == '[' && t.back() == ']') {
            sections.emplace_back();
            // Names are unique per section only: the same name in two sections is kept in both.
            kept.clear();
            return;
        }
        const auto eq = t.find('=');
        if (sections.empty() || eq == std::string::npos) {
            return;
        }
        const std::string name = Trimmed(std::string_view(t).substr(0, eq));
        const std::string value = Trimmed(std::string_view(t).substr(eq + 1));
        // An empty value is never recorded as seen, so "Model=" followed by "MODEL=X" still keeps
        // MODEL=X.
        if (!value.empty() && kept.insert(LowerAscii(name)).second) {
            sections.back().emplace_back(name, value);
        }
    });
    if (keyComparisons != nullptr) {
        *keyComparisons = comparisons;
    }
    return sections;
}

// A bare file name is opened in the current folder. A missing file, including a missing folder,
// only logs and gives an empty table. Any other failure also tells the user through
// runtime::Notice, and likewise gives an empty table.
std::vector<AFPrinterSection> ReadAFPrinterIniFrom(const std::string& path) {
    const std::filesystem::path file(path);
    std::error_code error;
    const runtime::UniqueFd folder =
        runtime::OpenFolder(file.parent_path().empty() ? "." : file.parent_path(), error);
    std::optional<std::string> text;
    if (folder) {
        text = runtime::ReadFileAt(folder.get(), file.filename().string(), kMaxAFPrinterIniBytes, error);
    }
    if (!text && error == std::errc::no_such_file_or_directory) {
        DebugLog("File not found (Auto-Connect Printer Anti) : " + path);
        return {};
    }
    if (!text) {
        const std::string why = runtime::WhyNotRead(error, kMaxAFPrinterIniBytes);
        DebugLog("File refused (Auto-Connect Printer Anti) : " + path + " " + why);
        runtime::Notice(path + " " + why + ": no printer model is greyed or questioned");
        return {};
    }
    return ParseAFPrinterIni(*text);
}

void ReadAFPrinterIni(const std::string& programFolder) {
    // Reads AFPrinter.ini inside the given program folder and replaces the whole table with what
    // it finds.
    AFIniStr = ReadAFPrinterIniFrom((std::filesystem::path(programFolder) / "AFPrinter.ini").string());
}

void FreeAFPrinterIni() {
    AFIniStr.clear();
}
