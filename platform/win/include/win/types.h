#pragma once
// The integer types and error numbers that the Windows calls of the product code are written in.

#include <array>
#include <cstdint>

namespace win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using ULONG = std::uint32_t;
using BOOL = int;
using u_short = std::uint16_t;
using u_int = unsigned int;
using u_long = std::uint32_t;

// System error numbers (GetLastError and the IP helper results).
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_NO_DATA = 232;

// A class, interface or device-interface identifier.
struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    std::array<BYTE, 8> Data4{};

    bool operator==(const GUID&) const = default;
};

// The calling thread's last system error.
DWORD GetLastError();
void SetLastError(DWORD code);

}  // namespace win
