/*
 * Finds the folder of the running program, picks the 64-bit or 32-bit driver installer in it,
 * starts that installer hidden through ShellExecuteExA with fixed parameters, and waits for it to
 * end. Paths that do not fit MAX_PATH are refused with a message box, which is shown only when an
 * application object exists. WinMain wraps this and turns any exception into ShowException. Every
 * path returns 1.
 */
#include "launcher/install.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "vcl/forms.h"

namespace launcher {

namespace {

using IsWow64ProcessFn = win::BOOL (*)(win::HANDLE, win::PBOOL);

// When no application object exists, the message is dropped.
void Refuse(const std::string& text) {
    if (vcl::Application != nullptr) {
        vcl::Application->MessageBox(text, "Install", vcl::MB_OK | vcl::MB_ICONSTOP);
    }
}

}  // namespace

int StartDriverInstaller(bool programIs64Bit) {
    win::SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = win::SEE_MASK_NOCLOSEPROCESS;
    info.nShow = vcl::SW_HIDE;

    const std::optional<std::string> folder = GetExeDirectory();
    if (!folder) {
        Refuse(
            "The folder that holds Install has a path too long for Windows. Move the installation files "
            "to a shorter path and start Install again.");
        return 1;
    }
    const std::string file = *folder + "\\" + DriverInstallerName(programIs64Bit);
    // The +1 counts the terminating null, so a path of exactly MAX_PATH characters is refused.
    if (file.size() + 1 > win::MAX_PATH) {
        Refuse("The folder that holds Install has a path too long for Windows:\n" + *folder +
               "\nMove the installation files to a shorter path and start Install again.");
        return 1;
    }
    info.lpFile = file.c_str();
    info.lpParameters = kDriverInstallerParameters;

    win::ShellExecuteExA(&info);
    // A start that failed left hProcess empty: the wait returns at once.
    win::WaitForSingleObject(info.hProcess, win::INFINITE);
    // Only a returned process handle is closed.
    if (info.hProcess != 0) {
        win::CloseHandle(info.hProcess);
    }
    return 1;
}

bool IsWow64() {
    // When kernel32 has no IsWow64Process export, the answer is false.
    const win::FARPROC found = win::GetProcAddress(win::GetModuleHandleA("kernel32"), "IsWow64Process");
    if (found == nullptr) {
        return false;
    }
    const auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(found);
    win::BOOL wow64 = win::FALSE;
    if (!isWow64Process(win::GetCurrentProcess(), &wow64)) {
        return false;
    }
    return wow64 != win::FALSE;
}

std::optional<std::string> GetExeDirectory() {
    char buffer[win::MAX_PATH] = {};
    const win::DWORD n = win::GetModuleFileNameA(0, buffer, sizeof buffer);
    // A path that filled the buffer was cut: cutting it again at a separator would name another folder.
    if (n == 0 || n >= sizeof buffer) {
        return std::nullopt;
    }
    std::string path(buffer, n);
    // Example: "C:\a\Install.exe" gives "C:\a"; a name with no separator is kept whole.
    const std::size_t cut = path.find_last_of("\\/");
    if (cut != std::string::npos) {
        path.resize(cut);
    }
    return path;
}

const char* DriverInstallerName(bool programIs64Bit) {
    // Example: a 32-bit program on 64-bit Windows has programIs64Bit false and IsWow64 true, so it
    // gets LvDrvInst64.exe. A 64-bit program never calls IsWow64.
    return (programIs64Bit || IsWow64()) ? kDriverInstaller64 : kDriverInstaller32;
}

int WinMain(win::HINSTANCE, win::HINSTANCE, char*, int) {
    try {
        return StartDriverInstaller(kProgramIs64Bit);
    } catch (const std::exception& e) {
        if (vcl::Application != nullptr) {
            vcl::Application->ShowException(e);
        }
    } catch (...) {
        if (vcl::Application != nullptr) {
            // An exception that is not a std::exception is shown as a runtime_error with empty
            // text.
            vcl::Application->ShowException(std::runtime_error(""));
        }
    }
    return 1;
}

}  // namespace launcher
