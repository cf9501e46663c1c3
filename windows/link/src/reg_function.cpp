/*
 * Reads and writes registry values. RegReadString and RegWriteString first try TRegistry with full
 * access, and only when that key will not open fall back to the raw API with query or write
 * rights. The other readers use the raw API under HKEY_LOCAL_MACHINE and clear their output first,
 * so a missing key or value leaves it empty or zero.
 */
#include "link/reg_function.h"

#include <algorithm>
#include <array>

#include "runtime/trace.h"

using namespace win;

namespace {

// The data up to its first NUL or its returned size, whichever comes first.
std::string TextOf(std::span<const BYTE> data, DWORD size) {
    // size is clamped to the buffer. For example, bytes "abc\0x" with size 5 give "abc", and a
    // size of 300 against 256 bytes reads only 256.
    const auto returned = data.first(std::min<std::size_t>(size, data.size()));
    const auto end = std::find(returned.begin(), returned.end(), BYTE{0});
    return std::string(returned.begin(), end);
}

}  // namespace

// Unlike RegReadSz, every failure here leaves the caller's text unchanged.
void RegReadString(HKEY root, std::string_view path, std::string_view name, std::string& text) {
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(root);
    // false: a missing key is not created, and the raw API is tried instead.
    if (registry.OpenKey(path, false)) {
        try {
            text = registry.ReadString(name);
        } catch (const ERegistryException&) {
            // A value of another type keeps the caller's text.
        }
        registry.CloseKey();
        return;
    }
    ScopedKey key;
    if (RegOpenKeyEx(root, path, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        DebugLog("OpenKey Fail in ReadString 2 : " + std::string(path) + " - " + std::string(name));
        return;
    }
    std::array<BYTE, 256> buffer{};
    DWORD size = 0;
    if (RegQueryValueEx(key.get(), name, nullptr, buffer, &size) == ERROR_SUCCESS) {
        text = TextOf(buffer, size);
    }
}

void RegWriteString(HKEY root, std::string_view path, std::string_view name, std::string_view value,
                    bool create, bool expandable) {
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(root);
    // Only this first path can create the key; the raw fallback only opens an existing one.
    if (registry.OpenKey(path, create)) {
        try {
            if (expandable) {
                registry.WriteExpandString(name, value);
            } else {
                registry.WriteString(name, value);
            }
        } catch (const ERegistryException&) {
            // Only traced on the second road; the first road drops it, as the class library's callers do.
        }
        registry.CloseKey();
        return;
    }
    ScopedKey key;
    if (RegOpenKeyEx(root, path, 0, KEY_WRITE, key.put()) != ERROR_SUCCESS) {
        DebugLog("OpenKey Fail in WriteString 2 : " + std::string(path) + " - " + std::string(name));
        return;
    }
    if (RegSetValueEx(key.get(), name, 0, expandable ? REG_EXPAND_SZ : REG_SZ, StringData(value)) !=
        ERROR_SUCCESS) {
        DebugLog("RegSetValueEx Fail in WriteString : " + std::string(path) + " - " + std::string(name));
    }
}

void RegReadSz(std::string_view path, std::string_view name, std::string& text) {
    text.clear();
    std::array<BYTE, 256> buffer{};
    ScopedKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return;
    }
    DWORD size = 0;
    if (RegQueryValueEx(key.get(), name, nullptr, buffer, &size) == ERROR_SUCCESS) {
        text = TextOf(buffer, size);
    }
}

// The bytes are assembled little-endian. For example, 01 02 00 00 gives 0x0201, which is 513; a
// missing key or value leaves 0.
void RegReadDword(std::string_view path, std::string_view name, std::uint32_t& number) {
    number = 0;
    ScopedKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return;
    }
    std::array<BYTE, 4> buffer{};
    DWORD size = 0;
    if (RegQueryValueEx(key.get(), name, nullptr, buffer, &size) == ERROR_SUCCESS) {
        // A shorter value fills only its own bytes of the zeroed buffer.
        number = static_cast<std::uint32_t>(buffer[0]) | (static_cast<std::uint32_t>(buffer[1]) << 8) |
                 (static_cast<std::uint32_t>(buffer[2]) << 16) |
                 (static_cast<std::uint32_t>(buffer[3]) << 24);
    }
}

// Splits the value at zero bytes and stops at a double zero. For example, "a\0b\0\0" gives a and
// b. Data cut short, "a\0b" with size 3, still gives a and b, through the tail step after the
// loop.
void RegReadMultiSz(std::string_view path, std::string_view name, std::vector<std::string>& list) {
    list.clear();
    std::array<BYTE, 1024> buffer{};
    ScopedKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return;
    }
    DWORD size = 0;
    if (RegQueryValueEx(key.get(), name, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return;
    }
    // Only the bytes the value returned are walked: data that does not end in NUL NUL (it is stored as
    // written) ends the list at its last byte instead of running on into the rest of the buffer.
    const std::span<const BYTE> data =
        std::span<const BYTE>(buffer).first(std::min<std::size_t>(size, buffer.size()));
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != 0) {
            continue;
        }
        list.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(start),
                          data.begin() + static_cast<std::ptrdiff_t>(i));
        start = i + 1;
        // A zero right after a string, or the end of the data, ends the list.
        if (start >= data.size() || data[start] == 0) {
            return;
        }
    }
    if (start < data.size()) {
        list.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(start), data.end());
    }
}

// Returns the name of subkey number index, or an empty string for a negative index, a missing key
// or an index past the last subkey. The length that RegEnumKeyEx returns bounds the name.
std::string RegEnumSubKeys(std::string_view path, std::int32_t index) {
    if (index < 0) {
        return {};
    }
    ScopedKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return {};
    }
    std::array<char, 256> name{};
    DWORD length = 0;
    if (RegEnumKeyEx(key.get(), static_cast<DWORD>(index), name, &length) != ERROR_SUCCESS) {
        return {};
    }
    return std::string(name.data(), length);
}
