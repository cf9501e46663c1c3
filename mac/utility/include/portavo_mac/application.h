#pragma once
// The program entry's steps, shared by main and the tests: what runs before the application takes over, and
// the application's bundle.

#include <filesystem>
#include <string>

class AppController;

inline constexpr const char* kSoftwareVersion = "1.02.70";
inline constexpr const char* kUtilityName = "portavo-mac";

// Prints the version line, sets HostName (cut at its first '.'), reads the system version and this Mac's
// address, opens the driver connection and records the outcome in LanvioInitOK.
void PrepareProgram(const std::string& hostName);

// Loads the bundle: its name, the strings table of `resources` and the image names.
void LoadBundle(const std::filesystem::path& resources);

// One click of a text-mode user, as a line: "select TEXT" (the first row whose text begins with TEXT),
// "connect", "disconnect", "request", "accept", "reject", "cancel" (the button of this Mac's request sheet).
void UserCommand(AppController& c, const std::string& line);
