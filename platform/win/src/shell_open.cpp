/*
 * Opens web addresses and existing absolute paths through a replaceable opener function, or, when
 * none is set, by starting the desktop's opener program as a child process. ShellExecuteA accepts
 * only the open verb with no parameters or directory and an address that AcceptableUrl passes,
 * while OpenPath accepts only absolute paths that exist. Both calls and both setters take the same
 * mutex, so an opener is never swapped while one runs and the list of started children is touched
 * only under that lock.
 */
#include "win/shell_open.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/process.h"
#include "runtime/trace.h"
#include "runtime/web_address.h"

namespace win {

namespace {

std::mutex g_mu;
UrlOpener g_opener;
PathOpener g_pathOpener;
// Children are kept so they can be reaped; each successful DesktopOpen first drops those that
// TryWait reports finished.
std::vector<runtime::ChildProcess> g_started;  // reaped as later opens come

bool DesktopOpen(const std::string& url) {
    const std::string opener = runtime::DesktopOpenerPath();
    if (opener.empty()) {
        return false;
    }
    std::error_code error;
    runtime::ChildProcess child = runtime::ChildProcess::Start(opener, {opener, url}, error);
    if (!child.Valid()) {
        return false;
    }
    std::erase_if(g_started, [](runtime::ChildProcess& c) { return c.TryWait().has_value(); });
    g_started.push_back(std::move(child));
    return true;
}

bool Empty(const char* s) {
    return s == nullptr || *s == '\0';
}

}  // namespace

bool AcceptableUrl(const std::string& url) {
    return runtime::IsPlainWebAddress(url);
}

HINSTANCE_RESULT ShellExecuteA(std::intptr_t, const char* verb, const char* file, const char* parameters,
                               const char* directory, int) {
    // A null verb counts as open; any other verb, any parameters or a working directory is refused
    // before the address is looked at.
    if (file == nullptr || (verb != nullptr && std::string_view(verb) != "open") || !Empty(parameters) ||
        !Empty(directory)) {
        return SE_ERR_NOASSOC;
    }
    const std::string url = file;
    if (!AcceptableUrl(url)) {
        return SE_ERR_NOASSOC;
    }
    std::lock_guard lock(g_mu);
    // A set opener replaces the desktop program entirely; either one failing maps to SE_ERR_FNF.
    const bool started = g_opener ? g_opener(url) : DesktopOpen(url);
    return started ? kShellExecuteDone : SE_ERR_FNF;
}

UrlOpener SetUrlOpener(UrlOpener opener) {
    std::lock_guard lock(g_mu);
    // The previous opener is handed back so the caller can put it back later.
    UrlOpener before = std::move(g_opener);
    g_opener = std::move(opener);
    return before;
}

}  // namespace win

namespace win {

bool OpenPath(const std::string& path) {
    std::error_code error;
    if (path.empty() || path.front() != '/' || !std::filesystem::exists(path, error)) {
        return false;
    }
    std::lock_guard lock(g_mu);
    return g_pathOpener ? g_pathOpener(path) : DesktopOpen(path);
}

PathOpener SetPathOpener(PathOpener opener) {
    std::lock_guard lock(g_mu);
    PathOpener before = std::move(g_pathOpener);
    g_pathOpener = std::move(opener);
    return before;
}

}  // namespace win
