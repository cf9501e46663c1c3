#pragma once
// What every unit of portavo shares: the registry key, the application title and the user-interface language.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

// The program's key: per-user settings under HKEY_CURRENT_USER; "Language" and "Product Version" under
// HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kRegProgramKey = "Software\\Quillon\\USB Device Server";
// The auto-connect settings of the devices live below the program's key followed by this.
inline constexpr std::string_view kRegAutoConnectSuffix = "\\Auto-Connect";

// The title before any language file was read. The single instance goes by this name, whatever title the
// language file gives the program later, so a running copy is always found.
inline constexpr std::string_view kLiteralAppTitle = "Quillon ZOZ Orozu Zedire Portavo";

// A text that worker threads read while the user-interface thread may replace it: a read is always a whole
// text, the one before or the one after the replacement.
class SharedText {
  public:
    explicit SharedText(std::string text = {}) : text_(std::move(text)) {}
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::string Get() const {
        std::lock_guard lock(mu_);
        return text_;
    }
    void Set(std::string text) {
        std::lock_guard lock(mu_);
        text_ = std::move(text);
    }
    operator std::string() const { return Get(); }
    bool operator==(std::string_view other) const {
        std::lock_guard lock(mu_);
        return text_ == other;
    }

  private:
    mutable std::mutex mu_;
    std::string text_;
};

// The application title: the literal title until the texts are loaded, then text 1 of LangStrings. Caption
// of every message box of the program.
extern SharedText AppTitle;
// The English name of the user-interface language (one of kLanguageNames once the entry ran).
extern SharedText CurrentLanguage;
