#pragma once
// What the product code asks the system about the computer itself: its name and its version.

#include <array>

#include "win/types.h"

namespace win {

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// The computer's name: the host name up to its first dot, upper-cased, at most 15 characters. *size holds the
// buffer's size in bytes and receives the name's length; a buffer too small fails with ERROR_BUFFER_OVERFLOW
// and *size set to the size needed.
BOOL GetComputerNameA(char* buffer, DWORD* size);

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize = 0;  // 148: the caller sets it before the call
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    std::array<char, 128> szCSDVersion{};
};

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize = 0;  // 156
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    std::array<char, 128> szCSDVersion{};
    WORD wServicePackMajor = 0;
    WORD wServicePackMinor = 0;
    WORD wSuiteMask = 0;
    BYTE wProductType = 0;
    BYTE wReserved = 0;
};

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// The version the system reports. It answers as a system of the NT family that reports itself as 6.2 (what a
// program without a compatibility manifest sees on every later system too), unless a test set another answer.
// A size field that does not match its record fails with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExA(OSVERSIONINFOA* info);
BOOL GetVersionExA(OSVERSIONINFOEXA* info);

}  // namespace win
