#pragma once
// Programs and modules: starting a program through the shell's execute call and waiting for it, the running
// program's own path, and the run-time look-up of a system function.
//
// The shell's execute call starts programs only (no document associations); the file is started with an
// argument vector built from the parameter text by the rules a program's C run-time splits its command line
// with (blanks separate, double quotes group, backslashes escape quotes). Nothing passes through a command
// interpreter. Paths may use "\" or "/".

#include "win/driver_io.h"  // HANDLE, BOOL
#include "win/types.h"

namespace win {

using HMODULE = std::intptr_t;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();
using PBOOL = BOOL*;

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr unsigned long SEE_MASK_NOCLOSEPROCESS = 0x40;

struct SHELLEXECUTEINFOA {
    DWORD cbSize = 0;  // sizeof(SHELLEXECUTEINFOA)
    unsigned long fMask = 0;
    std::intptr_t hwnd = 0;
    const char* lpVerb = nullptr;  // nullptr or "open"
    const char* lpFile = nullptr;
    const char* lpParameters = nullptr;
    const char* lpDirectory = nullptr;
    int nShow = 0;
    HINSTANCE hInstApp = 0;
    void* lpIDList = nullptr;
    const char* lpClass = nullptr;
    std::intptr_t hkeyClass = 0;
    DWORD dwHotKey = 0;
    HANDLE hIcon = 0;
    HANDLE hProcess = 0;  // with SEE_MASK_NOCLOSEPROCESS: the started program, else 0
};

// Starts lpFile. On failure FALSE, last error set (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED), hProcess 0.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info);

// Waits for a process handle to end, or for a printer change handle (win/print_spooler.h) to be signalled
// (INFINITE: no time limit; other limits on the installed clock).
// WAIT_FAILED at once for a handle that is no process.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// The exit code of an ended process; STILL_ACTIVE (259) while it runs.
inline constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
// Process handles are closed with CloseHandle (win/driver_io.h), which knows them too.

// The full path of the running program (module 0 or the program's own handle). A path longer than the
// buffer is cut to size - 1 characters and terminated; the call then returns `size` with last error
// ERROR_INSUFFICIENT_BUFFER. Otherwise it returns the path's length.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
// nullptr: the program's own module. "kernel32" (any case, with or without ".dll") is the system module.
HMODULE GetModuleHandleA(const char* name);
// The system module exports IsWow64Process (unless a test says the system is too old for it).
FARPROC GetProcAddress(HMODULE module, const char* name);

// Another process of this computer, opened by its id. Only the right to end it (PROCESS_TERMINATE) is
// granted; any other right asked for is ERROR_ACCESS_DENIED. 0 with ERROR_INVALID_PARAMETER when there is no
// such process. The handle names that very process for its whole life, even once its id is taken by another;
// it is closed with CloseHandle.
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// Ends an opened process at once, with the system's kill signal: a process cannot be given an exit code from
// outside here, so `exitCode` is not used. FALSE with ERROR_ACCESS_DENIED when this user may not end it, and
// ERROR_INVALID_HANDLE for a handle that OpenProcess did not give.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

inline constexpr HANDLE kCurrentProcessPseudoHandle = -1;
HANDLE GetCurrentProcess();
// TRUE with *wow64 = whether the process is a 32-bit program on a 64-bit system.
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

namespace detail {
// CloseHandle's part for process handles: true when `handle` was one (and is now closed).
bool CloseProcessHandle(HANDLE handle);
}  // namespace detail

}  // namespace win
