#pragma once
// The computer that portavo runs on: its name, and its system version as the flags several parts branch on.

#include <cstdint>
#include <string>

// Version flags, 0 until the main window's start-up fills them:
//   0x08  reported as 6.2               0x03  6.x other than 6.2
//   0x0A  5.0                           0x02  5.x other than 5.0
//   0x04  4.0                           0     anything else, or no answer
// Bit 8: offer a restart when the driver is missing; bits 1 or 8: prefer WIA; bit 4: enumerate adapters
// through the interface table; bits 2 or 4: the NT road of the print thread.
extern std::uint32_t WinVersionFlags;

// The computer's NetBIOS name; empty when the system does not answer.
void GetComputerNameText(std::string& text);

// Sets `flags` to 0, then to the value for the version the system reports, and traces it.
void GetWindowsVersion(std::uint32_t& flags);
