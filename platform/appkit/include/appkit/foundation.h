#pragma once
// What the Mac utility uses of the platform's foundation: the application bundle (its name, its localized
// strings table, its images by name), text formats with object placeholders, and user defaults kept in a file
// per domain.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace appkit {

// The application bundle: its information dictionary's name, the default strings table and the image names it
// carries.
class Bundle {
  public:
    static Bundle& Main();

    void SetName(std::string name) { name_ = std::move(name); }
    const std::string& Name() const { return name_; }  // "CFBundleName"

    // Lines "key" = "value"; (or key = value), '#' or "//" comments. Answers false when the file cannot be
    // read; the table is left as it was.
    bool LoadStrings(const std::filesystem::path& file);
    void SetString(std::string key, std::string value) { strings_[std::move(key)] = std::move(value); }
    // The text of `key`; when the table has none, `value` unless it is empty, else the key itself.
    std::string LocalizedString(std::string_view key, std::string_view value = {}) const;

    void AddImage(std::string name) { images_.insert(std::move(name)); }
    bool HasImage(std::string_view name) const { return images_.count(std::string(name)) != 0; }

  private:
    std::string name_;
    std::map<std::string, std::string> strings_;
    std::set<std::string, std::less<>> images_;
};

// Replaces each "%@" of `format`, in order, by the next of `objects` (inserted as they are, never read as a
// format themselves); a "%@" without an object left becomes empty, "%%" becomes "%", and any other "%"
// sequence stays as written.
std::string FormatObjects(std::string_view format, std::initializer_list<std::string_view> objects);

// Text with backslashes, tabs and line breaks written as "\\", "\t" and "\n", so that it fits one field of a
// tab-separated line; and back.
std::string EscapeText(std::string_view text);
std::string UnescapeText(std::string_view text);

// User defaults: persistent domains, each a dictionary of text values kept in a file of its own under the
// user's configuration folder (written whole to a temporary file, then renamed over the old one).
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

}  // namespace appkit
