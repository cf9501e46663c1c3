#pragma once
// What the Mac programs use of the platform's foundation: application bundles (their information dictionary,
// their localized strings tables, their images by name), text formats with object placeholders, the system
// log, the user's preferred languages and home folder, and user defaults kept in a file per domain.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace appkit {

// An application bundle: a folder "<name>.app" with "Contents/Info.plist", its program in "Contents/MacOS"
// and its strings tables in "Contents/Resources/<language>.lproj/Localizable.strings"; or the program's own
// bundle as it sets itself up (Main).
class Bundle {
  public:
    static Bundle& Main();
    // The bundle at `path`, with the strings table of the first preferred language it has, else of "en";
    // nothing when it has no readable Info.plist.
    static std::optional<Bundle> AtPath(const std::filesystem::path& path);
    // The bundle the running program lies in (".../X.app/Contents/MacOS/program"); nothing when it lies in
    // none.
    static std::optional<Bundle> OfThisProgram();

    const std::string& Path() const { return path_; }
    // A text value of the information dictionary (Info.plist).
    std::optional<std::string> InfoValue(const std::string& key) const;
    std::optional<std::string> Identifier() const { return InfoValue("CFBundleIdentifier"); }
    // The language whose strings table AtPath loaded ("" when none).
    const std::string& Localization() const { return localization_; }

    void SetName(std::string name) { name_ = std::move(name); }
    const std::string& Name() const { return name_; }  // "CFBundleName"

    // A strings table: a property list (XML or binary) of texts, or lines "key" = "value"; (or key = value)
    // with '#' or "//" comments. Answers false when the file cannot be read; the table is left as it was.
    bool LoadStrings(const std::filesystem::path& file);
    void SetString(std::string key, std::string value) { strings_[std::move(key)] = std::move(value); }
    // The text of `key`; when the table has none, `value` unless it is empty, else the key itself.
    std::string LocalizedString(std::string_view key, std::string_view value = {}) const;

    void AddImage(std::string name) { images_.insert(std::move(name)); }
    bool HasImage(std::string_view name) const { return images_.count(std::string(name)) != 0; }

  private:
    std::string path_;
    std::string name_;
    std::map<std::string, std::string> info_;
    std::map<std::string, std::string> strings_;
    std::string localization_;
    std::set<std::string, std::less<>> images_;
};

// The bundle folder of a program at ".../X.app/Contents/MacOS/<name>".
std::optional<std::filesystem::path> BundlePathOfExecutable(const std::filesystem::path& executable);

// One line to standard error, with the program's name and process number, and to the trace (tests read it
// through runtime::TraceCapture). The text is formatted without a size limit.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The user's preferred languages, the most preferred first ("AppleLanguages"): the language part of each
// entry of LANGUAGE, then of LC_ALL, LC_MESSAGES and LANG ("ja_JP.UTF-8" gives "ja"); "en" when none names
// one. "C" and "POSIX" name none.
std::vector<std::string> PreferredLanguages();

// The user's home folder: HOME, else the account's; "/" when none is known.
std::string NSHomeDirectory();

// Replaces each "%@" of `format`, in order, by the next of `objects` (inserted as they are, never read as a
// format themselves); a "%@" without an object left becomes empty, "%%" becomes "%", and any other "%"
// sequence stays as written.
std::string FormatObjects(std::string_view format, std::initializer_list<std::string_view> objects);

// Text with backslashes, tabs and line breaks written as "\\", "\t" and "\n", so that it fits one field of a
// tab-separated line; and back.
std::string EscapeText(std::string_view text);
std::string UnescapeText(std::string_view text);

// User defaults: persistent domains, each a dictionary of text values kept in a file of its own under the
// user's configuration folder (replaced whole, as runtime::WriteFileAtomically does).
class UserDefaults {
  public:
    using Domain = std::map<std::string, std::string>;

    // The folder: PORTAVO_MAC_DEFAULTS_DIR when set, else $XDG_CONFIG_HOME/portavo-mac/defaults, else
    // ~/.config/portavo-mac/defaults.
    static std::filesystem::path Folder();
    static UserDefaults& Standard();

    std::optional<Domain> PersistentDomainForName(const std::string& name) const;
    void SetPersistentDomain(const Domain& domain, const std::string& name);
    void RemovePersistentDomain(const std::string& name);
    // Writes every changed domain; false when a write failed (the old file stays whole).
    bool Synchronize();

  private:
    std::filesystem::path PathOf(const std::string& name) const;
    // The domain as read from its file, loaded once.
    void Load(const std::string& name) const;

    mutable std::map<std::string, std::optional<Domain>> domains_;
    std::set<std::string> changed_;
};

namespace testing {
// What PreferredLanguages answers while it lives.
class ScopedPreferredLanguages {
  public:
    explicit ScopedPreferredLanguages(std::vector<std::string> languages);
    ~ScopedPreferredLanguages();
    ScopedPreferredLanguages(const ScopedPreferredLanguages&) = delete;
    ScopedPreferredLanguages& operator=(const ScopedPreferredLanguages&) = delete;

  private:
    std::vector<std::string> previous_;
    bool hadPrevious_ = false;
};
}  // namespace testing

}  // namespace appkit
