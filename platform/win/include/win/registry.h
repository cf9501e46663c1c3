#pragma once
// The registry calls of the programs, in the two shapes they use: the plain calls (RegOpenKeyEx and its
// companions) and the class library's registry object (TRegistry). Both go to the installed store
// (win/registry_store.h) and check the rights the user has on each key when it is opened, as Windows does.
//
// Paths: components separated by backslashes, relative to the key given; empty components are skipped; a path
// that begins with a backslash is refused (ERROR_BAD_PATHNAME). The registry knows no parent references, so a
// path only ever leads down from its key; a name built from outside text must still pass IsSafeKeyName (or go
// through EscapeKeyName), or a backslash in it would lead to another key.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "win/registry_store.h"

namespace win {

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM sam, HKEY* result);
LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD reserved, REGSAM sam, HKEY* result,
                    DWORD* disposition);
// Closing a handle that changed something writes the store's files.
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);
// Copies the value into `data` and sets *byteCount (when given) to the value's size. A buffer smaller than
// the value gets nothing and ERROR_MORE_DATA; a span without storage asks for the size only. The data is
// returned as stored: a string value carries its terminating NUL only when it was written with one.
LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::span<BYTE> data, DWORD* byteCount);
LONG RegSetValueEx(HKEY key, std::string_view name, DWORD reserved, DWORD type, std::span<const BYTE> data);
// The name of the sub-key at `index`, NUL terminated, into `name`; *nameLength (when given) gets its length.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::span<char> name, DWORD* nameLength);
LONG RegEnumValue(HKEY key, DWORD index, std::string& name);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise, as on Windows).
LONG RegDeleteKey(HKEY key, std::string_view subKey);
LONG RegDeleteValue(HKEY key, std::string_view name);

// Closes its key when it ends.
class ScopedKey {
  public:
    ScopedKey() = default;
    explicit ScopedKey(HKEY key) : key_(key) {}
    ~ScopedKey() { Reset(); }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    ScopedKey(ScopedKey&& other) noexcept : key_(other.key_) { other.key_ = HKEY{}; }
    ScopedKey& operator=(ScopedKey&& other) noexcept;

    HKEY get() const { return key_; }
    HKEY* put() {
        Reset();
        return &key_;
    }
    explicit operator bool() const { return key_ != HKEY{}; }
    void Reset();

  private:
    HKEY key_{};
};

// Raised by TRegistry where the class library raises.
class ERegistryException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The class library's registry object: a root key, at most one open key, reads and writes on it.
class TRegistry {
  public:
    explicit TRegistry(REGSAM access = KEY_ALL_ACCESS);
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return root_; }
    void SetRootKey(HKEY root);  // closes the open key
    REGSAM Access() const { return access_; }
    void SetAccess(REGSAM access) { access_ = access; }
    HKEY CurrentKey() const { return current_.get(); }
    const std::string& CurrentPath() const { return currentPath_; }

    // A key that begins with a backslash is taken from the root; otherwise from the open key, if any.
    bool OpenKey(std::string_view key, bool canCreate);
    bool OpenKeyReadOnly(std::string_view key);
    bool CreateKey(std::string_view key);
    bool KeyExists(std::string_view key);
    // Deletes the key with everything below it.
    bool DeleteKey(std::string_view key);
    void CloseKey();

    bool ValueExists(std::string_view name);
    bool DeleteValue(std::string_view name);
    std::vector<std::string> GetKeyNames();
    std::vector<std::string> GetValueNames();

    // An absent or empty value reads as an empty text; a value of another type raises ERegistryException.
    std::string ReadString(std::string_view name);
    // Raise ERegistryException when the value cannot be set.
    void WriteString(std::string_view name, std::string_view value);
    void WriteExpandString(std::string_view name, std::string_view value);
    // REG_DWORD values; reading an absent value or one of another type raises ERegistryException.
    std::int32_t ReadInteger(std::string_view name);
    void WriteInteger(std::string_view name, std::int32_t value);

  private:
    HKEY BaseFor(std::string_view& key) const;
    void PutData(std::string_view name, DWORD type, std::span<const BYTE> data);

    REGSAM access_;
    HKEY root_ = HKEY_CURRENT_USER;
    ScopedKey current_;
    std::string currentPath_;
};

}  // namespace win
