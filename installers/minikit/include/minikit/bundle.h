#pragma once
// Application bundles: a folder "<name>.app" with "Contents/Info.plist", the program in "Contents/MacOS"
// and string tables in "Contents/Resources/<language>.lproj/Localizable.strings" (property lists).

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace minikit {

class NSBundle {
  public:
    // The bundle at `path`; nothing when it has no readable Info.plist.
    static std::optional<NSBundle> bundleWithPath(const std::filesystem::path& path);
    // The bundle the running program lies in (".../X.app/Contents/MacOS/program"); nothing when it lies in
    // none.
    static std::optional<NSBundle> mainBundle();

    const std::string& bundlePath() const { return path_; }
    std::optional<std::string> bundleIdentifier() const {
        return objectForInfoDictionaryKey("CFBundleIdentifier");
    }
    // A text value of Info.plist.
    std::optional<std::string> objectForInfoDictionaryKey(const std::string& key) const;
    // The text of `key` in the string table of the first preferred language the bundle has, else of
    // "en"; the key itself when the table has no such text.
    std::string localizedStringForKey(const std::string& key) const;
    // The language whose table localizedStringForKey reads ("" when the bundle has none).
    const std::string& localization() const { return localization_; }

  private:
    std::string path_;
    std::map<std::string, std::string> info_;
    std::map<std::string, std::string> strings_;
    std::string localization_;
};

// The bundle folder of a program at ".../X.app/Contents/MacOS/<name>".
std::optional<std::filesystem::path> BundlePathOfExecutable(const std::filesystem::path& executable);

}  // namespace minikit
