#pragma once
// The running applications, known by their bundle identifiers.

#include <string>
#include <vector>

namespace minikit {

class RunningApplications {
  public:
    virtual ~RunningApplications() = default;
    // The bundle identifier of every running application this user may see (one entry per process).
    virtual std::vector<std::string> bundleIdentifiers() = 0;
    bool isRunning(const std::string& identifier);
};

// The applications of this computer: every process whose program lies in a bundle
// (".../X.app/Contents/MacOS/program"), named by that bundle's identifier.
class ProcessTable : public RunningApplications {
  public:
    std::vector<std::string> bundleIdentifiers() override;
};

}  // namespace minikit
