#pragma once
// The shell's open of a document: here, web addresses only, opened in the desktop's browser.
//
// An address is handed to the desktop's opener ("xdg-open", found on PATH) as one argument of an argument
// vector; nothing passes through a command interpreter. Only "http://" and "https://" addresses of printable
// characters without blanks are opened. Tests put an opener of their own in place, which records instead of
// starting a browser.

#include <cstdint>
#include <functional>
#include <string>

#include "win/types.h"

namespace win {

using HINSTANCE_RESULT = std::intptr_t;
// Results above 32 are success; the failures as the shell numbers them.
inline constexpr HINSTANCE_RESULT SE_ERR_FNF = 2;
inline constexpr HINSTANCE_RESULT SE_ERR_ACCESSDENIED = 5;
inline constexpr HINSTANCE_RESULT SE_ERR_NOASSOC = 31;
inline constexpr HINSTANCE_RESULT kShellExecuteDone = 42;

// Opens `file` with the default action (`verb` nullptr or "open"). `parameters` and `directory` must be
// empty for a document.
HINSTANCE_RESULT ShellExecuteA(std::intptr_t hwnd, const char* verb, const char* file, const char* parameters,
                               const char* directory, int showCommand);

// Who opens an accepted address: true when it was started. Empty: the desktop's opener.
using UrlOpener = std::function<bool(const std::string& url)>;
// Installs `opener` and returns the one it replaces.
UrlOpener SetUrlOpener(UrlOpener opener);

// A local file or folder opened with its default program (the desktop's opener). The path is one argument of
// an argument vector; only an absolute path of something that exists is opened. True when it was started.
bool OpenPath(const std::string& path);
using PathOpener = std::function<bool(const std::string& path)>;
// Installs who opens paths (tests record instead) and returns the one it replaces; empty: the desktop's.
PathOpener SetPathOpener(PathOpener opener);

// Whether `url` is one ShellExecuteA opens.
bool AcceptableUrl(const std::string& url);

}  // namespace win
