#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "minikit/bundle.h"
#include "minikit/foundation.h"
#include "minikit/plist.h"
#include "tool/tool.h"

namespace tool {

namespace fs = std::filesystem;
using minikit::NSLog;

namespace {

constexpr const char* kAutoLaunched = "AutoLaunchedApplicationDictionary";

bool MakeParent(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return !ec;
}

// A text value of an autostart entry: backslash and control characters escaped.
std::string EscapeValue(std::string_view text) {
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

bool AddLoginwindowItem(const std::string& preferencesFile, const std::string& applicationPath) {
    minikit::PlistFile read = minikit::ReadPlistFile(preferencesFile);
    if (read.state == minikit::PlistFileState::Broken ||
        (read.state == minikit::PlistFileState::Read &&
         plist_get_node_type(read.value.get()) != PLIST_DICT)) {
        // Writing a fresh dictionary would lose what the file holds.
        NSLog("%s is no readable preferences file; the login item is not added", preferencesFile.c_str());
        return false;
    }
    minikit::Plist domain =
        read.state == minikit::PlistFileState::Read ? std::move(read.value) : minikit::Plist::NewDict();
    plist_t items = plist_dict_get_item(domain.get(), kAutoLaunched);
    if (items == nullptr || plist_get_node_type(items) != PLIST_ARRAY) {
        plist_dict_set_item(domain.get(), kAutoLaunched, plist_new_array());
        items = plist_dict_get_item(domain.get(), kAutoLaunched);
    }
    bool found = false;
    for (uint32_t i = 0; i < plist_array_get_size(items); ++i) {
        const std::optional<std::string> path = minikit::DictString(plist_array_get_item(items, i), "Path");
        if (path && *path == applicationPath) {
            NSLog("Found!");
            found = true;
        }
    }
    if (found) {
        return true;
    }
    NSLog("Add Login Items");
    minikit::Plist entry = minikit::Plist::NewDict();
    plist_dict_set_item(entry.get(), "Path", plist_new_string(applicationPath.c_str()));
    plist_dict_set_item(entry.get(), "Hide", plist_new_bool(1));
    plist_array_append_item(items, entry.release());
    std::error_code ec;
    if (!MakeParent(preferencesFile) || !minikit::WritePlistFileAtomically(preferencesFile, domain, ec)) {
        NSLog("Cannot store the login item in %s: %s", preferencesFile.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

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

bool AddAutostartEntry(const std::string& autostartFolder, const std::string& applicationPath) {
    std::string program = "portavo-mac";
    if (std::optional<minikit::NSBundle> app = minikit::NSBundle::bundleWithPath(applicationPath)) {
        if (std::optional<std::string> name = app->objectForInfoDictionaryKey("CFBundleExecutable")) {
            program = *name;
        }
    }
    const std::string executable = applicationPath + "/Contents/MacOS/" + program;
    const std::string entry = std::string("[Desktop Entry]\nType=Application\nName=") + kApplicationName +
                              "\nExec=" + EscapeValue(QuoteExecArgument(executable)) +
                              "\nX-Portavo-Application=" + EscapeValue(applicationPath) + "\n";
    const fs::path file = fs::path(autostartFolder) / kAutostartEntry;
    {
        std::ifstream in(file, std::ios::binary);
        const std::string present((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (present == entry) {
            NSLog("Found!");
            return true;
        }
    }
    NSLog("Add Login Items =  %s", file.c_str());
    std::error_code ec;
    if (!MakeParent(file) || !minikit::WriteFileAtomically(file, entry, 0644, ec)) {
        NSLog("Cannot store the login item in %s: %s", file.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

}  // namespace tool
