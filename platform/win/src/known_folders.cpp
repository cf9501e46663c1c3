/*
 * Answers the Windows directory and the Documents and Pictures paths from test overrides first,
 * then from the environment or the home directory. It also holds a replaceable folder-picker
 * callback. One mutex guards the overrides and the callback, and an empty string means there is no
 * answer.
 */
#include "win/known_folders.h"

#include <cstdlib>
#include <mutex>

namespace win {

namespace {

std::mutex g_mutex;
std::string g_windows, g_documents, g_pictures;
FolderBrowser g_browser;

std::string Home() {
    const char* home = std::getenv("HOME");
    // HOME counts only when it is an absolute path. Anything else gives an empty home, which Under
    // turns into an empty answer.
    return home != nullptr && *home == '/' ? std::string(home) : std::string();
}

std::string Under(const std::string& home, const char* rest) {
    return home.empty() ? std::string() : home + rest;
}

}  // namespace

std::string GetWindowsDirectoryA() {
    std::lock_guard lock(g_mutex);
    if (!g_windows.empty()) {
        return g_windows;
    }
    // An absolute directory from the environment is used when no test override is set. A relative
    // value is ignored.
    if (const char* dir = std::getenv("PORTAVO_WINDOWS_DIR"); dir != nullptr && *dir == '/') {
        return dir;
    }
    return Under(Home(), "/.local/share/portavo/windows");
}

std::string SHGetFolderPathA(int csidl) {
    std::lock_guard lock(g_mutex);
    if (csidl == CSIDL_PERSONAL) {
        return !g_documents.empty() ? g_documents : Under(Home(), "/Documents");
    }
    if (csidl == CSIDL_MYPICTURES) {
        return !g_pictures.empty() ? g_pictures : Under(Home(), "/Pictures");
    }
    // Any other CSIDL has no answer.
    return {};
}

FolderBrowser SetFolderBrowser(FolderBrowser browser) {
    std::lock_guard lock(g_mutex);
    // The previous browser is returned so that a caller can put it back.
    FolderBrowser before = std::move(g_browser);
    g_browser = std::move(browser);
    return before;
}

std::optional<std::string> BrowseForFolderPath(const std::string& initial, const std::string& title) {
    FolderBrowser browser;
    {
        std::lock_guard lock(g_mutex);
        // The callback is copied under the lock and called without it, so a browser may itself
        // call into this file.
        browser = g_browser;
    }
    return browser ? browser(initial, title) : std::nullopt;
}

void SetKnownFoldersForTest(const std::string& windows, const std::string& documents,
                            const std::string& pictures) {
    std::lock_guard lock(g_mutex);
    g_windows = windows;
    g_documents = documents;
    g_pictures = pictures;
}

}  // namespace win
