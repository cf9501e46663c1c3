/*
 * Serves a Windows-style registry from an in-memory tree of RegKeyNode, through a table of
 * numbered handles inside RegistryStore::Impl. Every Impl method takes the store mutex. Handles
 * are resolved to nodes with their granted rights before any work is done. Changes mark the node's
 * root as dirty. Writes through a handle are flushed when that handle closes. Writes through a
 * predefined root, key deletions and RegFlushKey flush at once. The Reg* functions forward to
 * CurrentRegistry(), and TRegistry builds on them with one current key and its path, relative to a
 * chosen root.
 */
#include "win/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "registry_internal.h"

namespace win {

using detail::RegKeyNode;

namespace {

// Handles are unique in the process, so a handle of one store is never taken for a key of another.
std::uint32_t NextHandle() {
    // One counter shared by all stores, starting at 0x1000 and stepping by 4.
    static std::atomic<std::uint32_t> next{0x1000};
    return next.fetch_add(4);
}

// These bits are removed from the requested access before it is checked, so asking for a view
// never causes a refusal.
constexpr REGSAM kWow64Bits = 0x0300;  // view selection; every key here is in the one view

std::vector<std::string> SubKeysOf(HKEY key) {
    std::vector<std::string> names;
    std::array<char, kMaxKeyNameLength + 1> buffer{};
    DWORD length = 0;
    // Stops at the first error, which is either the end of the list or a name longer than the
    // buffer.
    for (DWORD i = 0; RegEnumKeyEx(key, i, buffer, &length) == ERROR_SUCCESS; ++i) {
        names.emplace_back(buffer.data(), length);
    }
    return names;
}

// Children first: a key that has sub-keys cannot be deleted.
LONG DeleteTree(HKEY base, std::string_view path) {
    {
        // Closed at the end of this block, before the key itself is deleted.
        ScopedKey target;
        if (RegOpenKeyEx(base, path, 0, KEY_ENUMERATE_SUB_KEYS, target.put()) == ERROR_SUCCESS) {
            for (const auto& child : SubKeysOf(target.get())) {
                // Errors from the children are ignored; if any child remains, the final delete
                // fails.
                DeleteTree(target.get(), child);
            }
        }
    }
    return RegDeleteKey(base, path);
}

}  // namespace

LONG RegistryStore::Impl::ResolveBase(HKEY key, std::shared_ptr<RegKeyNode>& node, REGSAM& granted) const {
    if (const auto r = detail::RootIndex(key)) {
        // Predefined roots have no table entry; they act with the root node's own rights.
        node = roots[static_cast<std::size_t>(*r)];
        granted = node->rights;
        return ERROR_SUCCESS;
    }
    const auto it = handles.find(static_cast<std::uint32_t>(key));
    if (it == handles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    node = it->second.key;
    granted = it->second.granted;
    // A handle can outlive its key; once the key is deleted, every use of the handle fails with
    // this error.
    return node->deleted ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

LONG RegistryStore::Impl::ResolveWith(HKEY key, REGSAM needed, std::shared_ptr<RegKeyNode>& node) const {
    REGSAM granted = 0;
    if (const LONG rc = ResolveBase(key, node, granted); rc != ERROR_SUCCESS) {
        return rc;
    }
    // A needed mask of 0 only checks that the handle is valid. Example: a handle granted only
    // KEY_QUERY_VALUE is refused when KEY_SET_VALUE is needed.
    return (granted & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

void RegistryStore::Impl::ValueChanged(HKEY key, const RegKeyNode& node) {
    MarkDirty(node.root);
    if (const auto it = handles.find(static_cast<std::uint32_t>(key)); it != handles.end()) {
        // The flush is deferred to Close, which checks this flag.
        it->second.changed = true;
    } else {
        FlushLocked();  // a root handle is never closed
    }
}

LONG RegistryStore::Impl::Open(HKEY key, std::string_view subKey, REGSAM sam, bool create, HKEY* result,
                               bool* created) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = HKEY{};
    // A path must be relative to the base; a leading backslash is rejected before any lookup.
    if (!subKey.empty() && subKey.front() == '\\') {
        return ERROR_BAD_PATHNAME;
    }
    const auto parts = detail::SplitKeyPath(subKey);
    if (!parts) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    REGSAM baseGranted = 0;
    if (const LONG rc = ResolveBase(key, node, baseGranted); rc != ERROR_SUCCESS) {
        return rc;
    }
    bool madeOne = false;
    for (const auto part : *parts) {
        auto child = node->Child(part);
        if (!child) {
            if (!create) {
                return ERROR_FILE_NOT_FOUND;
            }
            // Creation is checked against the parent node's own rights, not against the rights
            // granted to the handle.
            if ((node->rights & KEY_CREATE_SUB_KEY) == 0) {
                return ERROR_ACCESS_DENIED;
            }
            child = node->AddChild(part);
            MarkDirty(node->root);
            madeOne = true;
        }
        node = child;
    }
    // Example: KEY_READ together with a view bit asks for KEY_READ only.
    const REGSAM wanted = sam & ~kWow64Bits;
    if ((wanted & ~node->rights) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::uint32_t handle = NextHandle();
    // The grant is exactly what was asked for, not the node's full rights. A newly made key starts
    // as changed, so closing its handle flushes it.
    handles[handle] = Handle{node, wanted, madeOne};
    *result = HKEY{handle};
    if (created != nullptr) {
        *created = madeOne;
    }
    return ERROR_SUCCESS;
}

LONG RegistryStore::Impl::Close(HKEY key) {
    // Root handles are never in the table, so closing one needs no lock and always succeeds.
    if (detail::RootIndex(key)) {
        return ERROR_SUCCESS;
    }
    std::lock_guard lock(mutex);
    const auto it = handles.find(static_cast<std::uint32_t>(key));
    if (it == handles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    const bool changed = it->second.changed;
    handles.erase(it);
    if (changed) {
        // Flushes only after the entry is gone, and only when something was changed through this
        // handle.
        FlushLocked();
    }
    return ERROR_SUCCESS;
}

LONG RegistryStore::Impl::FlushKey(HKEY key) {
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    if (const LONG rc = ResolveWith(key, 0, node); rc != ERROR_SUCCESS) {
        return rc;
    }
    return FlushLocked() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegistryStore::Impl::Query(HKEY key, std::string_view name, DWORD* type, std::span<BYTE> data,
                                DWORD* byteCount) {
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    if (const LONG rc = ResolveWith(key, KEY_QUERY_VALUE, node); rc != ERROR_SUCCESS) {
        return rc;
    }
    const RegistryValue* value = node->FindValue(name);
    if (value == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = value->type;
    }
    if (byteCount != nullptr) {
        *byteCount = static_cast<DWORD>(value->data.size());
    }
    // A null buffer asks only for the size. Example: a 10-byte value with a 4-byte buffer returns
    // ERROR_MORE_DATA and a count of 10.
    if (data.data() == nullptr) {
        return ERROR_SUCCESS;
    }
    if (data.size() < value->data.size()) {
        return ERROR_MORE_DATA;
    }
    std::copy(value->data.begin(), value->data.end(), data.begin());
    return ERROR_SUCCESS;
}

LONG RegistryStore::Impl::Set(HKEY key, std::string_view name, DWORD type, std::span<const BYTE> data) {
    // The name is checked before locking; the data is copied into the node.
    if (!detail::IsSafeValueName(name)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    if (const LONG rc = ResolveWith(key, KEY_SET_VALUE, node); rc != ERROR_SUCCESS) {
        return rc;
    }
    node->SetValue(name, RegistryValue{type, std::vector<BYTE>(data.begin(), data.end())});
    ValueChanged(key, *node);
    return ERROR_SUCCESS;
}

LONG RegistryStore::Impl::EnumKey(HKEY key, DWORD index, std::string& name) {
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    if (const LONG rc = ResolveWith(key, KEY_ENUMERATE_SUB_KEYS, node); rc != ERROR_SUCCESS) {
        return rc;
    }
    if (index >= node->subkeys.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    // The index counts positions in the subkey map's order, walking from the start on every call.
    name = std::next(node->subkeys.begin(), static_cast<std::ptrdiff_t>(index))->second->name;
    return ERROR_SUCCESS;
}

LONG RegistryStore::Impl::EnumValue(HKEY key, DWORD index, std::string& name) {
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    if (const LONG rc = ResolveWith(key, KEY_QUERY_VALUE, node); rc != ERROR_SUCCESS) {
        return rc;
    }
    if (index >= node->values.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    // The index counts positions in the node's value list.
    name = node->values[index].first;
    return ERROR_SUCCESS;
}

LONG RegistryStore::Impl::DeleteKey(HKEY key, std::string_view subKey) {
    if (!subKey.empty() && subKey.front() == '\\') {
        return ERROR_BAD_PATHNAME;
    }
    const auto parts = detail::SplitKeyPath(subKey);
    if (!parts) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    // Any valid base handle is enough; the rights checked are those of the key being deleted.
    if (const LONG rc = ResolveWith(key, 0, node); rc != ERROR_SUCCESS) {
        return rc;
    }
    for (const auto part : *parts) {
        node = node->Child(part);
        if (!node) {
            return ERROR_FILE_NOT_FOUND;
        }
    }
    // Roots, keys with subkeys and keys without DELETE in their own rights cannot be removed.
    if (node->parent == nullptr || !node->subkeys.empty() || (node->rights & DELETE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    // Marked before unlinking, so handles still open on this key fail from now on.
    node->deleted = true;
    RegKeyNode* parent = node->parent;
    node->parent = nullptr;
    // This drops the parent's reference; the local shared pointer keeps the node alive until it
    // has been marked dirty.
    parent->subkeys.erase(node->name);
    MarkDirty(node->root);
    FlushLocked();
    return ERROR_SUCCESS;
}

LONG RegistryStore::Impl::DeleteValueOf(HKEY key, std::string_view name) {
    std::lock_guard lock(mutex);
    std::shared_ptr<RegKeyNode> node;
    if (const LONG rc = ResolveWith(key, KEY_SET_VALUE, node); rc != ERROR_SUCCESS) {
        return rc;
    }
    if (!node->RemoveValue(name)) {
        return ERROR_FILE_NOT_FOUND;
    }
    ValueChanged(key, *node);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// The plain calls.

LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD /*options*/, REGSAM sam, HKEY* result) {
    return CurrentRegistry().Open(key, subKey, sam, false, result, nullptr);
}

LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD /*reserved*/, REGSAM sam, HKEY* result,
                    DWORD* disposition) {
    bool created = false;
    const LONG rc = CurrentRegistry().Open(key, subKey, sam, true, result, &created);
    if (rc == ERROR_SUCCESS && disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return rc;
}

LONG RegCloseKey(HKEY key) {
    return CurrentRegistry().Close(key);
}

LONG RegFlushKey(HKEY key) {
    return CurrentRegistry().FlushKey(key);
}

LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* type, std::span<BYTE> data, DWORD* byteCount) {
    return CurrentRegistry().Query(key, name, type, data, byteCount);
}

LONG RegSetValueEx(HKEY key, std::string_view name, DWORD /*reserved*/, DWORD type,
                   std::span<const BYTE> data) {
    return CurrentRegistry().Set(key, name, type, data);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, std::span<char> name, DWORD* nameLength) {
    std::string found;
    const LONG rc = CurrentRegistry().EnumKey(key, index, found);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // Room is needed for the terminator too. Example: "abc" needs a span of 4, and the returned
    // length is 3.
    if (name.size() < found.size() + 1) {
        return ERROR_MORE_DATA;
    }
    std::copy(found.begin(), found.end(), name.begin());
    name[found.size()] = '\0';
    if (nameLength != nullptr) {
        *nameLength = static_cast<DWORD>(found.size());
    }
    return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, std::string& name) {
    return CurrentRegistry().EnumValue(key, index, name);
}

LONG RegDeleteKey(HKEY key, std::string_view subKey) {
    return CurrentRegistry().DeleteKey(key, subKey);
}

LONG RegDeleteValue(HKEY key, std::string_view name) {
    return CurrentRegistry().DeleteValueOf(key, name);
}

// ---------------------------------------------------------------------------------------------------------------
// ScopedKey

ScopedKey& ScopedKey::operator=(ScopedKey&& other) noexcept {
    if (this != &other) {
        // The key held by this object is closed before it takes over the other's key; the
        // self-check prevents closing the key it is about to keep.
        Reset();
        key_ = other.key_;
        other.key_ = HKEY{};
    }
    return *this;
}

void ScopedKey::Reset() {
    if (key_ != HKEY{}) {
        // The close result is ignored; the handle is considered released either way.
        RegCloseKey(key_);
        key_ = HKEY{};
    }
}

// ---------------------------------------------------------------------------------------------------------------
// TRegistry

TRegistry::TRegistry(REGSAM access) : access_(access) {}

TRegistry::~TRegistry() {
    CloseKey();
}

void TRegistry::SetRootKey(HKEY root) {
    // The current key belongs to the old root, so it is dropped.
    CloseKey();
    root_ = root;
}

HKEY TRegistry::BaseFor(std::string_view& key) const {
    // A leading backslash means an absolute path from the root. It is stripped here because Open
    // rejects it.
    if (!key.empty() && key.front() == '\\') {
        key.remove_prefix(1);
        return root_;
    }
    return current_ ? current_.get() : root_;
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
    // Worked out before BaseFor strips the backslash.
    const bool relative = key.empty() || key.front() != '\\';
    const HKEY base = BaseFor(key);
    HKEY opened{};
    const LONG rc = canCreate ? RegCreateKeyEx(base, key, 0, access_, &opened, nullptr)
                              : RegOpenKeyEx(base, key, 0, access_, &opened);
    if (rc != ERROR_SUCCESS) {
        return false;
    }
    // Example: a current path "Software" and key "App" give "Software\App"; the key "\Other" gives
    // "Other".
    std::string path = relative && current_ ? currentPath_ : std::string();
    if (!key.empty()) {
        path += (path.empty() ? "" : "\\") + std::string(key);
    }
    // The old key is closed only after the new one has opened, because it may have been the base,
    // and a failure leaves it current.
    CloseKey();
    current_ = ScopedKey(opened);
    currentPath_ = std::move(path);
    return true;
}

bool TRegistry::OpenKeyReadOnly(std::string_view key) {
    const REGSAM saved = access_;
    // If an attempt succeeds, access_ keeps that attempt for later opens; it is restored only when
    // both attempts fail.
    for (const REGSAM attempt : {KEY_READ, KEY_QUERY_VALUE}) {
        access_ = attempt;
        if (OpenKey(key, false)) {
            return true;
        }
    }
    access_ = saved;
    return false;
}

bool TRegistry::CreateKey(std::string_view key) {
    const HKEY base = BaseFor(key);
    ScopedKey created;
    // The new key is not made current; its handle closes at once, which also flushes a key that
    // was just made.
    return RegCreateKeyEx(base, key, 0, access_, created.put(), nullptr) == ERROR_SUCCESS;
}

bool TRegistry::KeyExists(std::string_view key) {
    const HKEY base = BaseFor(key);
    ScopedKey probe;
    return RegOpenKeyEx(base, key, 0, READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, probe.put()) ==
           ERROR_SUCCESS;
}

bool TRegistry::DeleteKey(std::string_view key) {
    const HKEY base = BaseFor(key);
    return DeleteTree(base, key) == ERROR_SUCCESS;
}

void TRegistry::CloseKey() {
    current_.Reset();
    currentPath_.clear();
}

bool TRegistry::ValueExists(std::string_view name) {
    // An empty span makes this a size-only query, so no data is copied.
    return current_ && RegQueryValueEx(current_.get(), name, nullptr, {}, nullptr) == ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(std::string_view name) {
    return current_ && RegDeleteValue(current_.get(), name) == ERROR_SUCCESS;
}

std::vector<std::string> TRegistry::GetKeyNames() {
    return current_ ? SubKeysOf(current_.get()) : std::vector<std::string>();
}

std::vector<std::string> TRegistry::GetValueNames() {
    std::vector<std::string> names;
    std::string name;
    // current_ is tested on every round, so a missing key gives an empty list.
    for (DWORD i = 0; current_ && RegEnumValue(current_.get(), i, name) == ERROR_SUCCESS; ++i) {
        names.push_back(name);
    }
    return names;
}

std::string TRegistry::ReadString(std::string_view name) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A missing or empty value reads as an empty string, before its type is checked.
    if (RegQueryValueEx(current_.get(), name, &type, {}, &size) != ERROR_SUCCESS || size == 0) {
        return {};
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
    }
    std::vector<BYTE> data(size);
    if (RegQueryValueEx(current_.get(), name, &type, data, &size) != ERROR_SUCCESS) {
        throw ERegistryException("Failed to get data for '" + std::string(name) + "'");
    }
    // Stops at the first terminator. Example: the stored bytes "abc\0" give "abc".
    const auto end = std::find(data.begin(), data.begin() + size, BYTE{0});
    return std::string(data.begin(), end);
}

void TRegistry::PutData(std::string_view name, DWORD type, std::span<const BYTE> data) {
    if (RegSetValueEx(current_.get(), name, 0, type, data) != ERROR_SUCCESS) {
        throw ERegistryException("Failed to set data for '" + std::string(name) + "'");
    }
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
    PutData(name, REG_SZ, StringData(value));
}

void TRegistry::WriteExpandString(std::string_view name, std::string_view value) {
    PutData(name, REG_EXPAND_SZ, StringData(value));
}

std::int32_t TRegistry::ReadInteger(std::string_view name) {
    DWORD type = REG_NONE;
    std::array<BYTE, 4> data{};
    DWORD size = 0;
    // A value longer than 4 bytes fails with ERROR_MORE_DATA, and a shorter one fails the size
    // test; both throw.
    if (RegQueryValueEx(current_.get(), name, &type, data, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != 4) {
        throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
    }
    // Assembled little-endian. Example: bytes 01 00 00 80 give 0x80000001, which is -2147483647.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
        (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24));
}

void TRegistry::WriteInteger(std::string_view name, std::int32_t value) {
    // Negative numbers are stored through their unsigned two's-complement form, so ReadInteger
    // gives back the same value.
    PutData(name, REG_DWORD, DwordData(static_cast<std::uint32_t>(value)));
}

}  // namespace win
