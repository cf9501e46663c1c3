#pragma once
// portavo's entry: the user's language setting and its repair, the single instance (a second start brings the
// running copy forward and ends), the start at logon that the user switched off, then the program's windows
// and the message loop. Also what every unit shares: the registry key, the application title and the
// user-interface language.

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

// Reads the user's "Language" into CurrentLanguage. When it is not one of the 26 names: the machine-wide
// "Language" is set to "English" unless it is one of the first 24, and the user's language becomes "English",
// in CurrentLanguage and in the registry. The machine-wide value never becomes the user's language.
void CheckLanguageSetting();

// Whether this is the start at logon ("-mini" among the parameters, exactly) while the user switched it off
// ("AutoRun Check" reads "0"; an absent value counts as switched on).
bool AutoRunSwitchedOff();

// The running copy's answer to a second start, on the user-interface thread: a main window minimised is
// restored, a visible one brought to the top; one hidden in the tray is sent the activation message
// (1125, wParam 119, lParam 119) and shows itself.
void BringRunningCopyForward();

// Creates the program's windows through the application, the main window first. The program sets it to the
// shell's window creation before WinMain runs; tests put windows of their own here. Without one the entry
// creates no window and the program ends at once.
using CreateFormsFunction = void (*)();
extern CreateFormsFunction EntryCreateForms;

// How the entry ended: as the second copy, as a start at logon switched off, or after running the program.
enum class EntryOutcome { kSecondCopy, kAutoRunSwitchedOff, kRan };

// The entry's steps; makes the application object when none exists and ends it before it returns. The
// command line comes from vcl::SetCommandLine.
EntryOutcome RunEntry();

// The program's entry: RunEntry, exit code 0 on every path. The four arguments are not used.
int WinMain(void* hInstance, void* hPrevInstance, char* lpCmdLine, int nCmdShow);
