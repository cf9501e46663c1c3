/*
 * Registers the installed application to start at login, in one of two forms. AddLoginwindowItem
 * reads the loginwindow preferences beneath the root, appends a Path and Hide dictionary to its
 * AutoLaunchedApplicationDictionary array unless an entry already has that Path, and writes the
 * file back atomically. AddAutostartEntry writes a desktop entry whose Exec line starts the
 * bundle's executable, and skips the write when the file already holds the same text. Both reach
 * their folder through Reach, which makes missing folders, and both log and return false on
 * failure.
 */
#include "appkit/foundation.h"
#include "appkit/plist.h"
#include "places.h"
#include "runtime/files.h"
#include "tool/tool.h"

namespace tool {

using appkit::NSLog;

namespace {

constexpr const char* kAutoLaunched = "AutoLaunchedApplicationDictionary";
// An autostart entry is a few lines: anything longer is not ours.
constexpr std::size_t kLongestEntry = 64 * 1024;

// A text value of an autostart entry: backslash and control characters escaped.
std::string EscapeValue(std::string_view text) {
    // Only these four characters are escaped; "a\tb" with a real tab becomes a, backslash, t, b,
    // and other control characters pass unchanged.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool AddLoginwindowItem(int root, const std::string& rootPath, const std::string& applicationPath) {
    const Place place = PlaceOf(kLoginwindowPreferences);
    const std::string shownFolder = runtime::PathBeneath(rootPath, place.folder);
    const std::string shown = runtime::PathBeneath(rootPath, kLoginwindowPreferences);
    std::string failure;
    // A link or other obstacle on the way to the folder stops this before anything is read.
    const runtime::UniqueFd folder = Reach(root, rootPath, place.folder, true, failure);
    if (!folder) {
        NSLog("The login item is not added: %s", failure.c_str());
        return false;
    }
    appkit::PlistFile read;
    std::error_code ec;
    if (const std::optional<std::string> bytes =
            runtime::ReadFileAt(folder.get(), place.name, appkit::kLargestPlistFile, ec)) {
        read = appkit::PlistFromBytes(*bytes);
    } else if (ec != std::errc::no_such_file_or_directory) {
        read.state = appkit::PlistFileState::Broken;  // a link there included: it is not read through
    }
    if (read.state == appkit::PlistFileState::Broken ||
        (read.state == appkit::PlistFileState::Read && plist_get_node_type(read.value.get()) != PLIST_DICT)) {
        // Writing a fresh dictionary would lose what the file holds.
        NSLog("%s is no readable preferences file; the login item is not added", shown.c_str());
        return false;
    }
    appkit::Plist domain =
        read.state == appkit::PlistFileState::Read ? std::move(read.value) : appkit::Plist::NewDict();
    plist_t items = plist_dict_get_item(domain.get(), kAutoLaunched);
    // A value under the key that is not an array is replaced by an empty array.
    if (items == nullptr || plist_get_node_type(items) != PLIST_ARRAY) {
        plist_dict_set_item(domain.get(), kAutoLaunched, plist_new_array());
        // Fetched again, so that `items` is the array the dictionary now holds.
        items = plist_dict_get_item(domain.get(), kAutoLaunched);
    }
    bool found = false;
    // Compares each entry's Path exactly with `applicationPath`; any match means the item is
    // present.
    for (uint32_t i = 0; i < plist_array_get_size(items); ++i) {
        const std::optional<std::string> path = appkit::DictString(plist_array_get_item(items, i), "Path");
        if (path && *path == applicationPath) {
            NSLog("Found!");
            found = true;
        }
    }
    if (found) {
        return true;
    }
    NSLog("Add Login Items");
    appkit::Plist entry = appkit::Plist::NewDict();
    plist_dict_set_item(entry.get(), "Path", plist_new_string(applicationPath.c_str()));
    plist_dict_set_item(entry.get(), "Hide", plist_new_bool(1));
    // release hands the entry's node to the array, which owns it from here on.
    plist_array_append_item(items, entry.release());
    const std::optional<std::string> xml = appkit::PlistToXml(domain);
    if (!xml) {
        failure = "no property list to write";
    }
    // `failure` holds either the serialisation problem or what the atomic write reports.
    if (!xml || !runtime::WriteFileAtomicallyAt(folder.get(), place.name, *xml, 0644, failure, shownFolder)) {
        NSLog("Cannot store the login item in %s: %s", shown.c_str(), failure.c_str());
        return false;
    }
    return true;
}

// Percent signs are doubled; an empty argument, or one with a reserved character, is wrapped in
// double quotes with " ` $ and backslash escaped: "50%" gives 50%%, and "/A B" gives "/A B" in
// quotes.
std::string QuoteExecArgument(std::string_view argument) {
    // A literal percent sign is doubled, so that it is not taken for a field code.
    std::string unquoted;
    for (char c : argument) {
        unquoted.push_back(c);
        if (c == '%') {
            unquoted.push_back('%');
        }
    }
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted as "" so that it still forms an argument.
    if (!unquoted.empty() && unquoted.find_first_of(reserved) == std::string::npos) {
        return unquoted;
    }
    std::string quoted = "\"";
    for (char c : unquoted) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

bool AddAutostartEntry(int root, const std::string& rootPath, const std::string& applicationPath) {
    // Used when the bundle cannot be opened or names no CFBundleExecutable.
    std::string program = "portavo-mac";
    if (std::optional<appkit::Bundle> app = appkit::Bundle::AtPath(applicationPath)) {
        if (std::optional<std::string> name = app->InfoValue("CFBundleExecutable")) {
            program = *name;
        }
    }
    const std::string executable = applicationPath + "/Contents/MacOS/" + program;
    // Quoting comes before value escaping, so a backslash that quoting adds is doubled again: a$b
    // becomes "a\$b", which is stored as "a\\$b".
    const std::string entry = std::string("[Desktop Entry]\nType=Application\nName=") + kApplicationName +
                              "\nExec=" + EscapeValue(QuoteExecArgument(executable)) +
                              "\nX-Portavo-Application=" + EscapeValue(applicationPath) + "\n";
    const std::string shownFolder = runtime::PathBeneath(rootPath, kAutostartFolder);
    const std::string shown = runtime::PathBeneath(shownFolder, kAutostartEntry);
    std::string failure;
    const Place place = PlaceOf(std::string(kAutostartFolder) + "/" + kAutostartEntry);
    const runtime::UniqueFd folder = Reach(root, rootPath, place.folder, true, failure);
    if (!folder) {
        NSLog("The login item is not added: %s", failure.c_str());
        return false;
    }
    std::error_code ec;
    // A failed or over-long read gives no value, which never equals `entry`, so the file is then
    // written.
    if (runtime::ReadFileAt(folder.get(), place.name, kLongestEntry, ec) == entry) {
        NSLog("Found!");
        return true;
    }
    NSLog("Add Login Items =  %s", shown.c_str());
    // The whole entry is replaced atomically with mode 0644.
    if (!runtime::WriteFileAtomicallyAt(folder.get(), place.name, entry, 0644, failure, shownFolder)) {
        NSLog("Cannot store the login item in %s: %s", shown.c_str(), failure.c_str());
        return false;
    }
    return true;
}

}  // namespace tool
