/*
 * Holds the program's numbered user-interface texts and fills them from the language file. Each
 * text starts as its English text from kLangTexts. LoadMulitLanguageStringForMorvane reads the
 * file for CurrentLanguage and replaces every text not marked English-only, adding a leading "&"
 * or a trailing " : " as its rule asks; text 1 also becomes AppTitle and the application title.
 * One mutex guards every read and write of the texts.
 */
#include "core/lang_strings.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/language_file.h"
#include "core/program.h"
#include "runtime/trace.h"
#include "vcl/forms.h"
#include "win/processes.h"

TLangStrings LangStrings;

namespace {

// One load step: the file row to read and the text number, from 1, that receives it.
struct RowLoad {
    int row;
    int no;
};

// Every (row, text) pair in ascending row order: where a text has two rows, the later one is loaded last and
// stays.
std::vector<RowLoad> LoadOrder() {
    std::vector<RowLoad> order;
    for (const LangText& t : kLangTexts) {
        if (t.rule == LangRule::kEnglishOnly) {
            continue;
        }
        order.push_back({t.row, t.no});
        if (t.laterRow != 0) {
            order.push_back({t.laterRow, t.no});
        }
    }
    // A stable sort keeps kLangTexts order among equal rows, so two texts sharing a row are loaded
    // in table order.
    std::stable_sort(order.begin(), order.end(),
                     [](const RowLoad& a, const RowLoad& b) { return a.row < b.row; });
    return order;
}

}  // namespace

bool IsUserLanguage(std::string_view name) {
    return std::find(kLanguageNames.begin(), kLanguageNames.end(), name) != kLanguageNames.end();
}

bool IsMachineLanguage(std::string_view name) {
    const auto end = kLanguageNames.begin() + static_cast<std::ptrdiff_t>(kMachineLanguageCount);
    return std::find(kLanguageNames.begin(), end, name) != end;
}

TLangStrings::TLangStrings() {
    RestoreDefaults();
}

std::string TLangStrings::operator[](int no) const {
    // A number outside 1 to kLangStringCount gives an empty text, and Set ignores it, so texts_ is
    // never indexed outside its slots.
    if (no < 1 || no > kLangStringCount) {
        return {};
    }
    std::lock_guard lock(mu_);
    return texts_[static_cast<std::size_t>(no - 1)];
}

void TLangStrings::Set(int no, std::string text) {
    if (no < 1 || no > kLangStringCount) {
        return;
    }
    std::lock_guard lock(mu_);
    texts_[static_cast<std::size_t>(no - 1)] = std::move(text);
}

void TLangStrings::RestoreDefaults() {
    std::lock_guard lock(mu_);
    for (const LangText& t : kLangTexts) {
        texts_[static_cast<std::size_t>(t.no - 1)] = std::string(t.english);
    }
}

std::string LanguageFilePath() {
    std::array<char, 4096> own{};
    const win::DWORD n = win::GetModuleFileNameA(0, own.data(), static_cast<win::DWORD>(own.size()));
    // A result as long as the buffer is treated as no path, so a possibly cut path is never used.
    const std::string_view program(own.data(), n < own.size() ? n : 0);
    const std::size_t slash = program.rfind('/');
    // Only an absolute '/' path is accepted: "/opt/app/prog" gives "/opt/app/Language.txt",
    // anything else an empty path.
    if (program.empty() || program.front() != '/' || slash == std::string_view::npos) {
        return {};
    }
    return std::string(program.substr(0, slash + 1)) + "Language.txt";
}

bool LoadMulitLanguageStringForMorvane(const std::string& path) {
    const std::string language = CurrentLanguage.Get();
    const MvLangParser parser(path, language);
    if (!parser.loaded()) {
        DebugPrint("Load language %s failed\n", language.c_str());
        return false;
    }
    // Built on the first load only and reused by every later one.
    static const std::vector<RowLoad> order = LoadOrder();
    for (const RowLoad& load : order) {
        const LangText& t = kLangTexts[static_cast<std::size_t>(load.no - 1)];
        std::string text = parser.getString(load.row);
        if (t.rule == LangRule::kAmpersandBefore) {
            text = std::string(1, '&').append(text);
        } else if (t.rule == LangRule::kColonAfter) {
            text += " : ";
        }
        if (t.no == 1) {
            AppTitle.Set(text);
            if (vcl::Application != nullptr) {
                vcl::Application->SetTitle(text);
            }
        }
        LangStrings.Set(t.no, std::move(text));
    }
    return true;
}

int LanguageCharset(std::string_view language) {
    if (language == "Japanese") {
        return 128;  // SHIFTJIS_CHARSET
    }
    if (language == "Korean") {
        return 129;  // HANGEUL_CHARSET
    }
    if (language == "Chinese Simplified") {
        return 134;  // GB2312_CHARSET
    }
    if (language == "Russian") {
        return 204;  // RUSSIAN_CHARSET
    }
    return 1;  // DEFAULT_CHARSET
}
