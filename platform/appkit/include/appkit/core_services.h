#pragma once
// The system's version, as the Mac programs ask for it (Gestalt). The system is the Mac root the stand-ins
// take the system's own files from: PORTAVO_MAC_ROOT (an absolute path) or "/". Its version is the
// ProductVersion ("X.Y" or "X.Y.Z") of System/Library/CoreServices/SystemVersion.plist beneath that root,
// reached without following a link. Without that file the system is 10.9.0, the band of today's systems; a
// file that is there but gives no version (no property list, no such key, a link, a file larger than
// 64 KiB) counts as 10.9.0 too, and is said once on standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace appkit {

using OSType = std::uint32_t;
using OSErr = std::int16_t;
using SInt32 = std::int32_t;

inline constexpr OSErr noErr = 0;
inline constexpr OSErr gestaltUndefSelectorErr = -5551;

constexpr OSType FourCharCode(const char (&code)[5]) {
    return (static_cast<OSType>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<OSType>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<OSType>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<OSType>(static_cast<unsigned char>(code[3]));
}
// The version as four decimal digits, 0xMMmb: the major number's two and the minor and bug-fix numbers' one
// each, which stop at 9 (10.4.11 is 0x1049).
inline constexpr OSType gestaltSystemVersion = FourCharCode("sysv");
inline constexpr OSType gestaltSystemVersionMajor = FourCharCode("sys1");
inline constexpr OSType gestaltSystemVersionMinor = FourCharCode("sys2");
inline constexpr OSType gestaltSystemVersionBugFix = FourCharCode("sys3");

// Answers the four selectors above; any other is gestaltUndefSelectorErr.
OSErr Gestalt(OSType selector, SInt32* response);

inline constexpr const char* kMacRootVariable = "PORTAVO_MAC_ROOT";
inline constexpr const char* kSystemVersionFile = "System/Library/CoreServices/SystemVersion.plist";

struct SystemVersionNumbers {
    int major = 10;
    int minor = 9;
    int bugFix = 0;
};

// The Mac root: what SetMacRoot set, else PORTAVO_MAC_ROOT when it is an absolute path, else "/".
std::string MacRoot();
// A program that works on another Mac's root (an installation into a staged root) makes it the system's;
// empty goes back to the variable.
void SetMacRoot(std::string root);

// "X.Y" or "X.Y.Z", digits only.
std::optional<SystemVersionNumbers> ParseSystemVersion(std::string_view text);

// The running system's version as a program asks it of Gestalt: the packed answer up to 10.3.15 (0x103F),
// above it the three numbers one by one; 10.0.0 where Gestalt does not answer.
SystemVersionNumbers GestaltSystemVersion();
// The version numbers of a packed gestaltSystemVersion answer.
SystemVersionNumbers SystemVersionFromPacked(std::uint32_t sysv);

}  // namespace appkit
