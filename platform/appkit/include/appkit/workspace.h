#pragma once
// The workspace: opening web addresses in the desktop's browser and starting applications by their bundle
// identifier, with the list of the applications it started that still run.
//
// Everything is started with an argument vector, never through a command interpreter. A web address is
// opened only when it is an "http://" or "https://" address of printable characters without blanks or
// quotes. An application's identifier names a program through the settings (SetApplicationProgram, or the
// environment variable PORTAVO_MAC_APP_<identifier with every character other than a letter or digit made
// '_'>); an identifier without a program cannot be started.

#include <functional>
#include <string>
#include <vector>

namespace appkit {

class NSWorkspace {
  public:
    static NSWorkspace& sharedWorkspace();

    // Whether `url` is an address openURL hands on.
    static bool AcceptableURL(const std::string& url);
    // Opens an acceptable address; false when it is refused or the opener cannot be started.
    bool openURL(const std::string& url);
    // Who opens addresses: true when started. Empty: the desktop's opener found on PATH.
    using URLOpener = std::function<bool(const std::string& url)>;
    URLOpener SetURLOpener(URLOpener opener);

    // Starts the application of `bundleIdentifier`; when it already runs it is left as it is (brought
    // forward). False when it has no program or the program cannot be started.
    bool launchApplication(const std::string& bundleIdentifier);
    // The bundle identifiers of the applications started here that still run.
    std::vector<std::string> runningApplications();
    void SetApplicationProgram(const std::string& bundleIdentifier, std::vector<std::string> argv);

    struct Started;

  private:
    NSWorkspace() = default;
    std::vector<std::string> ProgramOf(const std::string& bundleIdentifier) const;
};

// The applications running on this computer, known by their bundle identifiers.
class RunningApplications {
  public:
    virtual ~RunningApplications() = default;
    // The bundle identifier of every running application this user may see (one entry per process).
    virtual std::vector<std::string> bundleIdentifiers() = 0;
    bool isRunning(const std::string& identifier);
};

// Every process whose program lies in a bundle (".../X.app/Contents/MacOS/program"), named by that bundle's
// identifier.
class ProcessTable : public RunningApplications {
  public:
    std::vector<std::string> bundleIdentifiers() override;
};

}  // namespace appkit
