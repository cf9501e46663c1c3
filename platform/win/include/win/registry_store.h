#pragma once
// The keys and values behind the registry calls: two trees, HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
//
// Key and value names compare without regard to case (ASCII), sub-keys enumerate in case-insensitive name
// order (so the order is the same in every run), values in the order they were first written. Every key
// carries the rights the user has on it; a new key gets the rights of its parent. HKEY_CURRENT_USER starts
// with full access, HKEY_LOCAL_MACHINE with read access only, as for a user without administrator rights.
//
// A store lives in memory, or in one file per root in a folder (see DefaultFolder). Files are written whole
// and atomically (temporary file, fsync, rename), when a key handle that changed something is closed, on
// Flush(), and when the store ends. A file that cannot be read back is reported in Problems(), traced and
// renamed aside; its root then starts empty, and the damaged file stays for a person to look at.
//
// One store is the registry of the process while it lives (the newest one when several live; they must end in
// the reverse order of their creation). Without any, the registry calls see an empty in-memory store of the
// process.
//
// The text form (LoadText, DumpText, and the files) is line based:
//
//     ; a comment (also '#')
//     [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\Vid_04b8&Pid_0005\ABC123]
//     access=read                  ; rights of the user here: all, read, write, none, read+write or 0x20019
//     "Service"="usbprint"         ; REG_SZ
//     "Path"=expand:"%WINDIR%\x"   ; REG_EXPAND_SZ
//     "DeviceType"=dword:00000001  ; REG_DWORD, hexadecimal
//     "Data"=hex:01,02,ff          ; REG_BINARY
//     "CompatibleIDs"=multi:"USB\Class_07&SubClass_01","USB\Class_07"   ; REG_MULTI_SZ
//     "Odd"=hex(7):61,00,62        ; any type, raw bytes
//     @="the default value"
//
// Roots may be abbreviated HKCU and HKLM. Unlike a .reg file, backslashes inside quotes are plain characters;
// a quote inside quotes is written twice. A section creates its key and the keys above it; a key made by a
// section takes the rights its parent has at that moment, so write access lines before the keys below them.
// Texts with control characters, and data that does not read back exactly in a friendly form, are written as
// hex(type). Files written by the store end with the line "; end", so a cut-off file is seen as damaged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win {

using LONG = std::int32_t;
using REGSAM = DWORD;

enum class HKEY : std::uint32_t {};
inline constexpr HKEY HKEY_CURRENT_USER{0x80000001u};
inline constexpr HKEY HKEY_LOCAL_MACHINE{0x80000002u};

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Results of the registry calls (beside those of win/types.h).
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;

inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// A key name may not be empty, longer than 255 bytes, hold a backslash (the path separator) or a control
// character. Names made from outside text (a device serial, a printer name) must pass this, or be escaped.
bool IsSafeKeyName(std::string_view name);

// Outside text as one key name, never a path: '%', '\' and control characters become %XX, so different texts
// stay different names. A text too long for one name is cut and ends in "%~" and a hash of the whole text.
std::string EscapeKeyName(std::string_view text);

struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Typed value data as the registry stores it.
std::vector<BYTE> StringData(std::string_view text);                       // text + NUL
std::vector<BYTE> MultiStringData(const std::vector<std::string>& items);  // each + NUL, then NUL
std::vector<BYTE> DwordData(std::uint32_t value);                          // little-endian

class RegistryStore {
  public:
    struct Problem {
        std::filesystem::path file;
        std::string reason;
        std::filesystem::path
            setAsideAs;  // empty when the file could not be renamed (then it is never written)
    };

    // Empty, in memory.
    RegistryStore();
    // Kept in `folder` (created when missing, mode 0700), one file per root; loaded now. A folder of another
    // user, or one that others may write to, is refused: nothing is read from it or written to it (reported
    // in Problems() and on standard error) and the store keeps its settings in memory.
    explicit RegistryStore(const std::filesystem::path& folder);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // $PORTAVO_REGISTRY_DIR when set; else $XDG_CONFIG_HOME/portavo/registry, or ~/.config/portavo/registry.
    static std::filesystem::path DefaultFolder();
    // The file that keeps `root` in `folder`.
    static std::filesystem::path FileOf(const std::filesystem::path& folder, HKEY root);

    const std::vector<Problem>& Problems() const;

    // Writes every root changed since the last write to its file. False when a write failed (the old file
    // then stays as it was). Always true for a store in memory.
    bool Flush();

    // The system's own access for fixtures and the device model: no rights are checked. Paths are relative to
    // the root, components separated by backslashes (empty components are skipped). A name that is not a safe
    // key name makes the call fail (false, or nothing found).
    bool CreateKey(HKEY root, std::string_view path);
    bool KeyExists(HKEY root, std::string_view path) const;
    bool DeleteKeyTree(HKEY root, std::string_view path);
    bool SetValue(HKEY root, std::string_view path, std::string_view name, DWORD type,
                  std::span<const BYTE> data);
    bool SetString(HKEY root, std::string_view path, std::string_view name, std::string_view text);
    bool SetDword(HKEY root, std::string_view path, std::string_view name, std::uint32_t value);
    bool SetMultiString(HKEY root, std::string_view path, std::string_view name,
                        const std::vector<std::string>& items);
    bool DeleteValue(HKEY root, std::string_view path, std::string_view name);
    std::optional<RegistryValue> GetValue(HKEY root, std::string_view path, std::string_view name) const;
    // A string value's text up to its first NUL; empty when absent or not REG_SZ/REG_EXPAND_SZ.
    std::string GetString(HKEY root, std::string_view path, std::string_view name) const;
    std::vector<std::string> SubKeyNames(HKEY root, std::string_view path) const;
    // Sets the rights of an existing key; keys below it keep theirs unless `below` is set.
    bool SetRights(HKEY root, std::string_view path, REGSAM rights, bool below = false);
    std::optional<REGSAM> RightsOf(HKEY root, std::string_view path) const;

    // Adds the keys and values of the text form to this store. On an error nothing is added and `error` says
    // which line is wrong.
    bool LoadText(std::string_view text, std::string* error = nullptr);
    bool LoadTextFile(const std::filesystem::path& file, std::string* error = nullptr);
    // The whole tree of `root` in the text form.
    std::string DumpText(HKEY root) const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace win
