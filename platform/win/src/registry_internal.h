#pragma once
// Inside of the registry store, shared by the store, its text form and the registry calls.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/registry_store.h"

namespace win::detail {

char UpperAscii(char c);
bool EqualNoCase(std::string_view a, std::string_view b);

struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct RegKeyNode {
    std::string name;
    REGSAM rights = KEY_ALL_ACCESS;
    std::vector<std::pair<std::string, RegistryValue>> values;  // in the order first written
    std::map<std::string, std::shared_ptr<RegKeyNode>, NameLess> subkeys;
    RegKeyNode* parent = nullptr;  // the owner of this node while it is in the tree
    bool deleted = false;
    int root = 0;

    RegistryValue* FindValue(std::string_view valueName);
    void SetValue(std::string_view valueName, RegistryValue value);
    bool RemoveValue(std::string_view valueName);
    std::shared_ptr<RegKeyNode> Child(std::string_view childName) const;
    // The existing child, or a new one with this node's rights.
    std::shared_ptr<RegKeyNode> AddChild(std::string_view childName, bool* created = nullptr);
};

// Components of a key path; empty components are skipped. Nothing when a component is not a safe key name.
std::optional<std::vector<std::string_view>> SplitKeyPath(std::string_view path);

bool IsSafeValueName(std::string_view name);
std::string RootName(HKEY root);
std::optional<int> RootIndex(HKEY root);

// The text form, read as a list of steps so that a text with an error changes nothing.
struct TextStep {
    enum class Kind { Key, Rights, Value } kind = Kind::Key;
    int root = 0;
    std::string path;
    REGSAM rights = 0;
    std::string valueName;
    RegistryValue value;
};
std::string DumpRoot(const RegKeyNode& root, int rootIndex);
// False with a message naming the line on an error. With `endMark` the text must end with the line "; end".
bool ParseText(std::string_view text, std::vector<TextStep>& steps, std::string* error, bool endMark);

REGSAM DefaultRootRights(int rootIndex);

}  // namespace win::detail

namespace win {

struct RegistryStore::Impl {
    struct Handle {
        std::shared_ptr<detail::RegKeyNode> key;
        REGSAM granted = 0;
        bool changed = false;
    };

    mutable std::mutex mutex;
    std::array<std::shared_ptr<detail::RegKeyNode>, 2> roots;
    std::array<bool, 2> dirty{false, false};
    std::array<bool, 2> persist{false, false};  // kept in a file that may be (over)written
    std::optional<std::filesystem::path> folder;
    std::vector<Problem> problems;
    bool toldNotStored = false;  // the user has been told once that settings cannot be stored
    std::map<std::uint32_t, Handle> handles;

    Impl();

    // Caller holds `mutex`.
    std::shared_ptr<detail::RegKeyNode> Find(int root, std::string_view path) const;
    std::shared_ptr<detail::RegKeyNode> Make(int root, std::string_view path);
    void MarkDirty(int root) { dirty[static_cast<std::size_t>(root)] = true; }
    bool FlushLocked();
    void Load();
    void TellNotStored(const std::string& why);
    void RefuseFolder(const std::string& reason);
    void Apply(const std::vector<detail::TextStep>& steps);

    // The registry calls (registry.cpp); each takes the lock itself.
    LONG ResolveBase(HKEY key, std::shared_ptr<detail::RegKeyNode>& node, REGSAM& granted) const;
    // The key behind `key` when its handle was opened with every right in `needed`; caller holds `mutex`.
    LONG ResolveWith(HKEY key, REGSAM needed, std::shared_ptr<detail::RegKeyNode>& node) const;
    // After a value of `node` changed through `key`: written at the handle's close, at once through a root.
    void ValueChanged(HKEY key, const detail::RegKeyNode& node);
    LONG Open(HKEY key, std::string_view subKey, REGSAM sam, bool create, HKEY* result, bool* created);
    LONG Close(HKEY key);
    LONG FlushKey(HKEY key);
    LONG Query(HKEY key, std::string_view name, DWORD* type, std::span<BYTE> data, DWORD* byteCount);
    LONG Set(HKEY key, std::string_view name, DWORD type, std::span<const BYTE> data);
    LONG EnumKey(HKEY key, DWORD index, std::string& name);
    LONG EnumValue(HKEY key, DWORD index, std::string& name);
    LONG DeleteKey(HKEY key, std::string_view subKey);
    LONG DeleteValueOf(HKEY key, std::string_view name);
};

// The store the registry calls of this process go to.
RegistryStore::Impl& CurrentRegistry();

}  // namespace win
