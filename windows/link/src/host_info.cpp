/*
 * Reads the computer name and turns the Windows version reported by GetVersionExA into a flag
 * value. The version query is tried first with the extended structure and then with the basic one.
 */
#include "link/host_info.h"

#include <array>
#include <cstdio>

#include "runtime/trace.h"
#include "win/system_info.h"

std::uint32_t WinVersionFlags = 0;

void GetComputerNameText(std::string& text) {
    std::array<char, 256> name{};
    win::DWORD size = name.size();
    // Yields an empty string when the name cannot be read.
    text = win::GetComputerNameA(name.data(), &size) != 0 ? std::string(name.data()) : std::string();
}

namespace {

std::uint32_t FlagsFor(win::DWORD major, win::DWORD minor) {
    switch (major) {
        case 6:
            // Only these major versions give flags; for example, major 6 minor 1 gives 0x03 and
            // major 6 minor 2 gives 0x08.
            return minor == 2 ? 0x08 : 0x03;
        case 5:
            return minor == 0 ? 0x0A : 0x02;
        case 4:
            return minor == 0 ? 0x04 : 0;
        default:
            return 0;
    }
}

}  // namespace

void GetWindowsVersion(std::uint32_t& flags) {
    flags = 0;
    win::DWORD major = 0;
    win::DWORD minor = 0;
    bool answered = false;
    win::OSVERSIONINFOEXA extended;
    extended.dwOSVersionInfoSize = sizeof extended;
    if (win::GetVersionExA(&extended) != 0) {
        major = extended.dwMajorVersion;
        minor = extended.dwMinorVersion;
        answered = true;
    } else {
        win::OSVERSIONINFOA basic;
        basic.dwOSVersionInfoSize = sizeof basic;
        if (win::GetVersionExA(&basic) != 0) {
            major = basic.dwMajorVersion;
            minor = basic.dwMinorVersion;
            answered = true;
        }
    }
    // When neither query answers, flags stays 0 and the log shows version 0-0.
    if (answered) {
        flags = FlagsFor(major, minor);
    }
    DebugPrint("GetWindowsVersion() : Windows Version Major-Minor : %u-%u, WinVer : %02X", major, minor,
               flags);
}
