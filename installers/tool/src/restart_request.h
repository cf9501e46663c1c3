#pragma once
// The restart request file (kRestartRequestFile) beneath the root Tool installs into.

#include <string>

#include "tool/tool.h"

namespace tool {

// Removes the file (whatever is at its name; a link itself, never what it names) before the front end is
// told. False, logged, when something stays there: no request is taken then.
bool ClearRestartRequest(int root, const std::string& rootPath);

// Up to kRestartRequestLooks looks, each after a second: true, logged, once the file gives its first 3 bytes.
bool WaitForRestartRequest(int root, const std::string& rootPath);

// The restart the request asks for: the system's, or for a staged installation a record of it.
void RestartForRequest(const std::string& rootPath, bool staged);

}  // namespace tool
