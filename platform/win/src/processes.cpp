/*
 * Emulates Windows process, module and architecture calls on top of POSIX processes.
 * ShellExecuteExA starts children and stores them under made-up handles in one locked table.
 * WaitForSingleObject, GetExitCodeProcess and CloseProcessHandle look those handles up.
 * OpenProcess keeps a pidfd under its own handle so that TerminateProcess signals that exact
 * process. Both kinds of handle come from one counter. The machine answer and the module path can
 * be overridden by the scoped testing helpers, which save and restore the previous override.
 */
#include "win/processes.h"
#include "win/print_spooler.h"

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/files.h"
#include "runtime/process.h"
#include "runtime/thread.h"
#include "win/test_hooks.h"

namespace win {

namespace {

// Value returned for the program itself. GetModuleFileNameA accepts it in the same way as a null
// module.
constexpr HMODULE kOwnModule = 0x400000;
// Value returned for kernel32. GetProcAddress resolves names only against this module.
constexpr HMODULE kSystemModule = 0x77000000;

struct ProcessEntry {
    // Serialises waits and exit-code queries on one child, so only one caller at a time reaps it.
    std::mutex mu;  // one waiter at a time reaps the child
    runtime::ChildProcess child;
};

// Shared by every call in this file; mu guards all fields, while each ProcessEntry has its own
// lock.
struct State {
    std::mutex mu;
    std::map<HANDLE, std::shared_ptr<ProcessEntry>> processes;
    // Processes opened by their id: a descriptor of each (a pidfd), which a reused id never reaches.
    std::map<HANDLE, std::shared_ptr<runtime::UniqueFd>> opened;
    // Counter shared by started and opened processes, stepped by 4, so a handle never names one of
    // each.
    HANDLE next = 0x7000;
    // Test override; when empty, the real machine is asked on each call.
    std::optional<testing::MachineAnswer> machine;
    std::optional<std::string> moduleFileName;
};

State& TheState() {
    static State s;
    return s;
}

testing::MachineAnswer RealMachine() {
    testing::MachineAnswer m;
    utsname u{};
    if (::uname(&u) == 0) {
        // Any machine name containing "64" counts as a 64-bit system; if uname fails the field
        // keeps its default.
        m.systemBits = std::string_view(u.machine).find("64") != std::string_view::npos ? 64 : 32;
    }
    // The program's own width comes from its pointer size, e.g. 8 bytes gives 64.
    m.programBits = static_cast<int>(sizeof(void*) * 8);
    return m;
}

testing::MachineAnswer Machine() {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    return s.machine ? *s.machine : RealMachine();
}

std::string OwnPath() {
    {
        State& s = TheState();
        std::lock_guard lock(s.mu);
        if (s.moduleFileName) {
            return *s.moduleFileName;
        }
    }
    // readlink does not append a terminator and truncates at the buffer size, so the string is cut
    // to the returned length; on failure it becomes empty.
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path;
}

// Returns a shared copy, so the entry outlives a concurrent close while a caller still waits on
// it.
std::shared_ptr<ProcessEntry> FindProcess(HANDLE handle) {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    auto it = s.processes.find(handle);
    return it == s.processes.end() ? nullptr : it->second;
}

std::string NativePath(const char* path) {
    std::string p(path);
    // Windows separators become POSIX ones; nothing else in the path is translated.
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// The C run-time's split of a command line into arguments.
std::vector<std::string> SplitParameters(std::string_view text) {
    // Example: `"a b" c` gives ["a b", "c"]; `a\\"b c"` gives `a\b c`; `"a""b"` gives `a"b`.
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false;
    // Set by any non-blank character, including a quote, so `""` yields one empty argument.
    bool haveArg = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if ((c == ' ' || c == '\t') && !inQuotes) {
            if (haveArg) {
                args.push_back(std::move(current));
                current.clear();
                haveArg = false;
            }
            ++i;
            continue;
        }
        haveArg = true;
        if (c == '\\') {
            std::size_t k = 0;
            // Counts the whole run of backslashes, because their meaning depends on whether a
            // quote follows.
            while (i + k < text.size() && text[i + k] == '\\') {
                ++k;
            }
            if (i + k < text.size() && text[i + k] == '"') {
                // Before a quote, each pair of backslashes becomes one backslash; with three, one
                // backslash is kept and the quote is literal.
                current.append(k / 2, '\\');
                if (k % 2 == 1) {
                    current.push_back('"');
                    i += k + 1;
                } else {
                    i += k;  // the quote toggles on the next round
                }
            } else {
                // Backslashes not followed by a quote are kept as they are.
                current.append(k, '\\');
                i += k;
            }
            continue;
        }
        if (c == '"') {
            // Inside quotes, a doubled quote gives one literal quote and does not close the quoted
            // section.
            if (inQuotes && i + 1 < text.size() && text[i + 1] == '"') {
                current.push_back('"');
                i += 2;
            } else {
                inQuotes = !inQuotes;
                ++i;
            }
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (haveArg) {
        args.push_back(std::move(current));
    }
    return args;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
    // cbSize must match exactly; this is how the call checks that the structure layout is the one
    // it expects.
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA) || info->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared first so that every failure path leaves no handle behind.
    info->hProcess = 0;
    if (info->lpVerb != nullptr && !EqualsNoCase(info->lpVerb, "open")) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const std::string file = NativePath(info->lpFile);
    // argv[0] is the translated file path; the parameters follow as the C run-time would split
    // them.
    std::vector<std::string> argv{file};
    if (info->lpParameters != nullptr) {
        for (std::string& a : SplitParameters(info->lpParameters)) {
            argv.push_back(std::move(a));
        }
    }
    const std::string directory =
        info->lpDirectory != nullptr ? NativePath(info->lpDirectory) : std::string{};
    std::error_code error;
    runtime::ChildProcess child = runtime::ChildProcess::Start(file, argv, error, directory);
    if (!child.Valid()) {
        // Only EACCES is kept as a distinct error; every other start failure is reported as
        // file-not-found.
        SetLastError(error.value() == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    auto entry = std::make_shared<ProcessEntry>();
    entry->child = std::move(child);
    State& s = TheState();
    std::lock_guard lock(s.mu);
    const HANDLE handle = s.next;
    s.next += 4;
    s.processes[handle] = std::move(entry);
    // The handle is always stored, but the caller only sees it when it asks for it.
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0) {
        info->hProcess = handle;
    }
    // Without the mask nobody can wait for it: the table keeps it until the program ends.
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // Printer-change handles come from a different table and are served by the print spooler code.
    if (detail::IsPrinterChangeHandle(handle)) {
        return detail::WaitPrinterChange(handle, milliseconds);
    }
    std::shared_ptr<ProcessEntry> entry = FindProcess(handle);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Taken after FindProcess has released the global lock, so a long wait never blocks other
    // handle lookups.
    std::lock_guard lock(entry->mu);
    if (milliseconds == INFINITE) {
        return entry->child.Wait() < 0 ? WAIT_FAILED : WAIT_OBJECT_0;
    }
    // Checks first, so a child that has already ended returns at once even with a zero timeout.
    if (entry->child.TryWait()) {
        return WAIT_OBJECT_0;
    }
    pollfd fd{entry->child.EndDescriptor(), POLLIN, 0};
    const runtime::WaitResult r = runtime::WaitFds(std::span(&fd, 1), milliseconds);
    // A readable end descriptor that still cannot be reaped is reported as a timeout, not as
    // failure.
    if (r == runtime::WaitResult::Ready && entry->child.TryWait()) {
        return WAIT_OBJECT_0;
    }
    return r == runtime::WaitResult::Failed ? WAIT_FAILED : WAIT_TIMEOUT;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    std::shared_ptr<ProcessEntry> entry = FindProcess(process);
    if (entry == nullptr || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(entry->mu);
    // Never blocks on the child itself, but it waits for the entry lock while another caller is
    // inside an infinite wait.
    const std::optional<int> status = entry->child.TryWait();
    *exitCode = status ? static_cast<DWORD>(runtime::ExitCodeOf(*status)) : STILL_ACTIVE;
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
    if (module != 0 && module != kOwnModule) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::string path = OwnPath();
    // Example: a 12-character path with size 8 copies 7 characters and a terminator, then returns
    // 8.
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

HMODULE GetModuleHandleA(const char* name) {
    if (name == nullptr) {
        return kOwnModule;
    }
    if (EqualsNoCase(name, "kernel32") || EqualsNoCase(name, "kernel32.dll")) {
        return kSystemModule;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == kSystemModule && name != nullptr && std::string_view(name) == "IsWow64Process" &&
        Machine().exportsIsWow64Process) {
        return reinterpret_cast<FARPROC>(&IsWow64Process);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
    // Only terminate access is granted; any other mask, even one that includes it, is refused.
    if (desiredAccess != PROCESS_TERMINATE) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // Ids must fit a positive pid_t; zero is excluded.
    if (processId == 0 || processId > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The descriptor refers to the process itself, so killing through it never reaches a later
    // process that reuses the id.
    auto fd = std::make_shared<runtime::UniqueFd>(
        static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0)));
    if (!*fd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = TheState();
    std::lock_guard lock(s.mu);
    const HANDLE handle = s.next;
    s.next += 4;
    s.opened[handle] = std::move(fd);
    return handle;
}

BOOL TerminateProcess(HANDLE process, UINT) {
    // The descriptor is copied out under the lock, so a concurrent close cannot release it during
    // the signal.
    std::shared_ptr<runtime::UniqueFd> fd;
    {
        State& s = TheState();
        std::lock_guard lock(s.mu);
        const auto it = s.opened.find(process);
        if (it != s.opened.end()) {
            fd = it->second;
        }
    }
    if (fd == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A process that has already gone counts as terminated.
    if (::syscall(SYS_pidfd_send_signal, fd->get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return kCurrentProcessPseudoHandle;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64) {
    if (process != kCurrentProcessPseudoHandle || wow64 == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const testing::MachineAnswer m = Machine();
    *wow64 = (m.programBits == 32 && m.systemBits == 64) ? TRUE : FALSE;
    return TRUE;
}

namespace detail {

bool CloseProcessHandle(HANDLE handle) {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    // A handle lives in only one of the two maps; erasing from both finds it wherever it is.
    return s.processes.erase(handle) + s.opened.erase(handle) > 0;
}

}  // namespace detail

namespace testing {

ScopedMachine::ScopedMachine(MachineAnswer answer) {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    // The previous override is saved, so nested scopes unwind in reverse order.
    previous_ = std::exchange(s.machine, answer);
}

ScopedMachine::~ScopedMachine() {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    s.machine = previous_;
}

ScopedModuleFileName::ScopedModuleFileName(std::string path) {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    previous_ = std::exchange(s.moduleFileName, std::move(path));
}

ScopedModuleFileName::~ScopedModuleFileName() {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    s.moduleFileName = std::move(previous_);
}

}  // namespace testing

}  // namespace win
