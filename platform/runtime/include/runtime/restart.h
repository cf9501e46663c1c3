#pragma once
// The computer's restart, as the programs ask for it. The installers' staged installations and portavo's
// restart offer write it down and never do it, so that what the user chose can be seen (by the user in the
// file, by a test) without the computer going down; an installation into the system asks the system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr const char* kRestartRecordName = "restart-requests";

// Adds the line "restart requested by WHO" to the file kRestartRecordName in the folder `folder` beneath
// `root` ("" for the root itself). The root is made where missing and taken as named; the folders beneath
// it are made where missing and reached without following a link, and the file is never written through
// one. The file's path, or nothing with `failure` saying why.
std::optional<std::string> RecordRestart(const std::filesystem::path& root, std::string_view folder,
                                         std::string_view who, std::string& failure);

// Asks the system to restart (systemctl reboot, started with an argument vector); it goes down in its own
// order, every file written out first. False with `failure` saying why when it could not be asked.
bool RequestSystemRestart(std::string& failure);

}  // namespace runtime
