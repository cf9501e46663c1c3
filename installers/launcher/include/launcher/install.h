#pragma once
// Install: starts the outside driver installer that matches the width of Windows, from Install's own folder,
// hidden, with the fixed parameters, and waits until it has ended. It has no window of its own.

#include <optional>
#include <string>

#include "win/processes.h"

namespace launcher {

inline constexpr const char* kDriverInstaller64 = "LvDrvInst64.exe";
inline constexpr const char* kDriverInstaller32 = "LvDrvInst.exe";
inline constexpr const char* kDriverInstallerParameters = "quillonuds install";

// Whether this is a 32-bit program on 64-bit Windows (false where the system cannot say).
bool IsWow64();

// Install's folder: the program's full path cut before its last "\" or "/" (a path without either is
// returned whole). Nothing when the path does not fit the platform's path length.
std::optional<std::string> GetExeDirectory();

// The driver installer for this Windows: the 64-bit one on 64-bit Windows, whether Install itself is a
// 64-bit program or a 32-bit one running there.
const char* DriverInstallerName(bool programIs64Bit);

inline constexpr bool kProgramIs64Bit = sizeof(void*) == 8;

// The steps of the entry for a program of the given width: start the installer from Install's folder and
// wait for it. Returns 1.
int StartDriverInstaller(bool programIs64Bit);

// The entry. Exit code: always 1. A folder path too long for the platform is refused with a message and
// nothing is started.
int WinMain(win::HINSTANCE instance, win::HINSTANCE previous, char* commandLine, int show);

}  // namespace launcher
