#pragma once
// The folders the shell knows by kind: the Windows folder (where TWAIN sources are installed), the user's
// documents and pictures. Here: $PORTAVO_WINDOWS_DIR or ~/.local/share/portavo/windows, ~/Documents and
// ~/Pictures, unless a test put folders of its own in place. Paths come back without a trailing separator;
// empty when nothing is known.

#include <functional>
#include <optional>
#include <string>

namespace win {

inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_MYPICTURES = 0x0027;

std::string GetWindowsDirectoryA();
// CSIDL_PERSONAL or CSIDL_MYPICTURES; empty for any other.
std::string SHGetFolderPathA(int csidl);

// The shell's folder browser: the folder the user picked, none when cancelled. Without a desktop to ask, the
// browser installed by the program (or a test) answers; with none installed nothing is picked.
using FolderBrowser =
    std::function<std::optional<std::string>(const std::string& initial, const std::string& title)>;
FolderBrowser SetFolderBrowser(FolderBrowser browser);
std::optional<std::string> BrowseForFolderPath(const std::string& initial, const std::string& title);

// Tests: where each kind lies from now on; an empty text goes back to the default.
void SetKnownFoldersForTest(const std::string& windows, const std::string& documents,
                            const std::string& pictures);

}  // namespace win
