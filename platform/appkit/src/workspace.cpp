/*
 * Opens web addresses and launches or lists applications by bundle identifier. File-scope state
 * guarded by one mutex holds a replaceable URL opener, a map from identifier to command line, and
 * child processes started here. Launched applications are remembered with their identifier, and
 * finished ones are dropped whenever the running list is read. ProcessTable instead reads the
 * system process list and maps each executable back to its bundle's identifier.
 */
#include "appkit/workspace.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "appkit/foundation.h"
#include "runtime/process.h"
#include "runtime/web_address.h"

namespace appkit {

struct NSWorkspace::Started {
    std::string identifier;
    runtime::ChildProcess child;
};

namespace {

std::mutex g_mu;
NSWorkspace::URLOpener g_opener;
std::map<std::string, std::vector<std::string>> g_programs;
// Child processes started by openURL, kept so their exit status can be collected later.
std::vector<std::unique_ptr<runtime::ChildProcess>> g_openers;  // reaped as later opens come

std::vector<std::unique_ptr<NSWorkspace::Started>>& Children() {
    static auto* children = new std::vector<std::unique_ptr<NSWorkspace::Started>>;
    return *children;
}

}  // namespace

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static NSWorkspace& w = *new NSWorkspace;
    return w;
}

bool NSWorkspace::AcceptableURL(const std::string& url) {
    return runtime::IsPlainWebAddress(url);
}

NSWorkspace::URLOpener NSWorkspace::SetURLOpener(URLOpener opener) {
    std::lock_guard lock(g_mu);
    std::swap(g_opener, opener);
    return opener;
}

// The opener is copied under the lock and called unlocked, so it may call SetURLOpener itself.
// Without one, the desktop opener program is started with the address as its argument, and earlier
// opener children that have exited are reaped at that point.
bool NSWorkspace::openURL(const std::string& url) {
    if (!AcceptableURL(url)) {
        return false;
    }
    URLOpener opener;
    {
        std::lock_guard lock(g_mu);
        opener = g_opener;
    }
    if (opener) {
        return opener(url);
    }
    const std::string program = runtime::DesktopOpenerPath();
    if (program.empty()) {
        return false;
    }
    std::error_code error;
    auto child =
        std::make_unique<runtime::ChildProcess>(runtime::ChildProcess::Start(program, {program, url}, error));
    if (!child->Valid()) {
        return false;
    }
    std::lock_guard lock(g_mu);
    std::erase_if(g_openers, [](auto& c) { return c->TryWait().has_value(); });
    g_openers.push_back(std::move(child));
    return true;
}

// An empty argv removes the registration, so ProgramOf falls back to the environment again.
void NSWorkspace::SetApplicationProgram(const std::string& bundleIdentifier, std::vector<std::string> argv) {
    std::lock_guard lock(g_mu);
    if (argv.empty()) {
        g_programs.erase(bundleIdentifier);
    } else {
        g_programs[bundleIdentifier] = std::move(argv);
    }
}

// A registered command line wins. Otherwise the environment variable named by the prefix plus the
// identifier, with each non-alphanumeric byte turned into '_', is read: "com.example.App" maps to
// the prefix followed by "com_example_App". Only an absolute path is taken, as a one-element argv.
std::vector<std::string> NSWorkspace::ProgramOf(const std::string& bundleIdentifier) const {
    {
        std::lock_guard lock(g_mu);
        if (const auto it = g_programs.find(bundleIdentifier); it != g_programs.end()) {
            return it->second;
        }
    }
    std::string variable = "PORTAVO_MAC_APP_";
    for (const char c : bundleIdentifier) {
        variable += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    const char* program = std::getenv(variable.c_str());
    if (program == nullptr || *program != '/') {
        return {};
    }
    return {program};
}

// Returns true without starting another copy when an application with this identifier was already
// started here and is still running; other processes on the system are not consulted.
bool NSWorkspace::launchApplication(const std::string& bundleIdentifier) {
    for (const std::string& running : runningApplications()) {
        if (running == bundleIdentifier) {
            return true;
        }
    }
    const std::vector<std::string> argv = ProgramOf(bundleIdentifier);
    if (argv.empty()) {
        return false;
    }
    std::error_code error;
    auto started = std::make_unique<Started>();
    started->identifier = bundleIdentifier;
    started->child = runtime::ChildProcess::Start(argv.front(), argv, error);
    if (!started->child.Valid()) {
        return false;
    }
    std::lock_guard lock(g_mu);
    Children().push_back(std::move(started));
    return true;
}

std::vector<std::string> NSWorkspace::runningApplications() {
    std::lock_guard lock(g_mu);
    auto& children = Children();
    // Exited children are reaped and dropped here, so the list holds only live ones.
    std::erase_if(children, [](auto& s) { return s->child.TryWait().has_value(); });
    std::vector<std::string> out;
    for (const auto& s : children) {
        out.push_back(s->identifier);
    }
    return out;
}

bool RunningApplications::isRunning(const std::string& identifier) {
    const std::vector<std::string> ids = bundleIdentifiers();
    return std::find(ids.begin(), ids.end(), identifier) != ids.end();
}

// Scans numeric /proc entries, resolves each process's executable through its exe link and maps it
// to the bundle containing it. A bundle path's identifier, or the fact that it has none, is cached
// so each bundle is read once per scan. The result has one entry per process, so an identifier
// repeats when several processes come from one bundle.
std::vector<std::string> ProcessTable::bundleIdentifiers() {
    std::vector<std::string> ids;
    std::map<std::string, std::optional<std::string>> seen;  // bundle path -> identifier
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            continue;
        }
        std::string exe(4096, '\0');
        // readlink does not null-terminate, so the buffer is cut to the returned length below.
        const ssize_t n = ::readlink((it->path() / "exe").c_str(), exe.data(), exe.size());
        if (n <= 0) {
            continue;  // gone, or another user's
        }
        exe.resize(static_cast<std::size_t>(n));
        const std::optional<std::filesystem::path> bundle = BundlePathOfExecutable(exe);
        if (!bundle) {
            continue;
        }
        auto found = seen.find(bundle->string());
        if (found == seen.end()) {
            std::optional<std::string> id;
            if (std::optional<Bundle> b = Bundle::AtPath(*bundle)) {
                id = b->Identifier();
            }
            found = seen.emplace(bundle->string(), id).first;
        }
        if (found->second) {
            ids.push_back(*found->second);
        }
    }
    return ids;
}

}  // namespace appkit
