/*
 * Answers computer-name and OS-version queries, taking each value from the test settings when one
 * is set and from the host otherwise. GetComputerNameA uses a set name as it stands, or else the
 * host name cut at its first dot, capped at MAX_COMPUTERNAME_LENGTH and upper-cased. Both
 * GetVersionExA forms fill their structure through one template that checks the size field and
 * whether the current answer covers that form.
 */
#include "win/system_info.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "internal.h"

namespace win {

namespace {

std::optional<std::string> ComputerName() {
    // A set setting wins even when it holds no name: the result is then empty and GetComputerNameA
    // fails with ERROR_NOT_SUPPORTED without asking the host.
    if (const auto setting = detail::ComputerNameSetting()) {
        return *setting;
    }
    std::array<char, 256> host{};
    // Passing one less than the array size keeps the last zero byte, so the buffer stays
    // terminated even when the name is cut.
    if (::gethostname(host.data(), host.size() - 1) != 0) {
        return std::nullopt;
    }
    std::string name(host.data());
    // Keeps the part before the first dot, e.g. "box.lan" becomes "box"; with no dot find gives
    // npos and the whole name stays.
    name = name.substr(0, name.find('.'));
    name.resize(std::min<std::size_t>(name.size(), MAX_COMPUTERNAME_LENGTH));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return name;
}

template <typename Info>
BOOL AnswerVersion(Info* info, bool answered) {
    // A null pointer or wrong size field is checked first, so it reports ERROR_INSUFFICIENT_BUFFER
    // even when the form is not answered.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(Info)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (!answered) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const testing::VersionAnswer answer = detail::CurrentVersionAnswer();
    info->dwMajorVersion = answer.major;
    info->dwMinorVersion = answer.minor;
    info->dwBuildNumber = 9200;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion.fill('\0');
    return 1;
}

}  // namespace

BOOL GetComputerNameA(char* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto name = ComputerName();
    if (!name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    // When the buffer is too small, size gets the needed count with the terminator; e.g. "BOX"
    // with size 3 sets size to 4, writes nothing and fails.
    if (*size < name->size() + 1) {
        *size = static_cast<DWORD>(name->size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    std::memcpy(buffer, name->c_str(), name->size() + 1);
    *size = static_cast<DWORD>(name->size());
    return 1;
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    static_assert(sizeof(OSVERSIONINFOA) == 148);
    return AnswerVersion(info, detail::CurrentVersionAnswer().basicAnswered);
}

BOOL GetVersionExA(OSVERSIONINFOEXA* info) {
    static_assert(sizeof(OSVERSIONINFOEXA) == 156);
    const testing::VersionAnswer answer = detail::CurrentVersionAnswer();
    if (!AnswerVersion(info, answer.extendedAnswered)) {
        return 0;
    }
    info->wServicePackMajor = 0;
    info->wServicePackMinor = 0;
    info->wSuiteMask = 0;
    info->wProductType = 1;
    return 1;
}

}  // namespace win
