/*
 * Keeps two in-memory key trees, one per root, and moves them to and from one text file per root
 * in a settings folder. A RegistryStore constructor builds an Impl, loads the folder's files
 * through ParseText and Apply, and only then pushes the Impl on a process-wide stack so that
 * CurrentRegistry hands it to the registry calls; the destructor removes it and flushes. Every
 * public method takes the Impl mutex, finds or makes nodes by backslash paths and marks the root
 * dirty on a change, and FlushLocked later writes each dirty root that may be persisted. Damaged
 * files are renamed aside or, when that fails, left untouched and never overwritten.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "registry_internal.h"
#include "runtime/files.h"
#include "runtime/notice.h"
#include "runtime/trace.h"
#include "win/registry_store.h"

namespace win {
namespace detail {

// Folds only ASCII a to z; bytes of 0x80 and above pass unchanged, so names are matched
// case-insensitively byte by byte without any locale.
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Strings of different length never match, so "Run" equals "RUN" but not "Run ".
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Compares UpperAscii bytes as unsigned, and a shorter prefix sorts first; "software" and
// "SOFTWARE" are equivalent, so a subkeys map holds only one of them and keeps the spelling
// inserted first.
bool NameLess::operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
        if (ca != cb) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

// Linear search in write order; the first case-insensitive match wins.
RegistryValue* RegKeyNode::FindValue(std::string_view valueName) {
    for (auto& [n, v] : values) {
        if (EqualNoCase(n, valueName)) {
            return &v;
        }
    }
    return nullptr;
}

// An existing value of any case is replaced in place and keeps its stored spelling and position;
// only a new name is appended, so the dump order stays the order in which names were first
// written.
void RegKeyNode::SetValue(std::string_view valueName, RegistryValue value) {
    if (RegistryValue* existing = FindValue(valueName)) {
        *existing = std::move(value);
        return;
    }
    values.emplace_back(std::string(valueName), std::move(value));
}

// False when no value matches, which lets callers skip marking the root dirty.
bool RegKeyNode::RemoveValue(std::string_view valueName) {
    const auto it = std::find_if(values.begin(), values.end(),
                                 [&](const auto& entry) { return EqualNoCase(entry.first, valueName); });
    if (it == values.end()) {
        return false;
    }
    values.erase(it);
    return true;
}

// The lookup goes through NameLess, so the case of childName does not matter.
std::shared_ptr<RegKeyNode> RegKeyNode::Child(std::string_view childName) const {
    const auto it = subkeys.find(std::string(childName));
    return it == subkeys.end() ? nullptr : it->second;
}

// A new child copies this node's rights and root, and subkeys owns it through shared_ptr; parent
// is a plain back pointer that DeleteKeyTree clears when it unlinks the child. created reports
// which case happened, so Make marks the root dirty only for a real creation.
std::shared_ptr<RegKeyNode> RegKeyNode::AddChild(std::string_view childName, bool* created) {
    if (auto existing = Child(childName)) {
        if (created != nullptr) {
            *created = false;
        }
        return existing;
    }
    auto node = std::make_shared<RegKeyNode>();
    node->name = std::string(childName);
    node->rights = rights;
    node->parent = this;
    node->root = root;
    subkeys.emplace(node->name, node);
    if (created != nullptr) {
        *created = true;
    }
    return node;
}

// Splits on backslashes and skips empty parts, so "" and "\\" give no parts (the root) and
// "a\\\\b" gives {"a","b"}; the views point into path, which must outlive the result. One
// non-empty part that fails IsSafeKeyName makes the whole path invalid.
std::optional<std::vector<std::string_view>> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The <= also handles the part after the last backslash; after it start becomes size()+1 and
    // the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            if (!IsSafeKeyName(part)) {
                return std::nullopt;
            }
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// Unlike a key name, an empty value name is accepted, because it is the default value written as @
// in the text form; only the length and control bytes are refused.
bool IsSafeValueName(std::string_view name) {
    if (name.size() > kMaxValueNameLength) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Only the two roots have trees: the user root is index 0 and the machine root index 1. Any other
// key gives nullopt, which every public method turns into failure.
std::optional<int> RootIndex(HKEY root) {
    if (root == HKEY_CURRENT_USER) {
        return 0;
    }
    if (root == HKEY_LOCAL_MACHINE) {
        return 1;
    }
    return std::nullopt;
}

// Any key that is not HKEY_LOCAL_MACHINE gets the current-user name, so callers pass only the two
// roots.
std::string RootName(HKEY root) {
    return root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// The rights of a new root node and the baseline that DumpRoot compares against: full access for
// the user root, read only for the machine root.
REGSAM DefaultRootRights(int rootIndex) {
    return rootIndex == 0 ? KEY_ALL_ACCESS : KEY_READ;
}

namespace {

// Flags the whole subtree; nodes that something else still holds through shared_ptr, such as
// Impl::Handle::key, keep the flag after the tree drops them.
void MarkDeleted(RegKeyNode& node) {
    node.deleted = true;
    for (auto& [n, child] : node.subkeys) {
        MarkDeleted(*child);
    }
}

// Overwrites the rights of the node and of every descendant, so rights set further down are lost.
void SetRightsBelow(RegKeyNode& node, REGSAM rights) {
    node.rights = rights;
    for (auto& [n, child] : node.subkeys) {
        SetRightsBelow(*child, rights);
    }
}

}  // namespace
}  // namespace detail

using detail::RegKeyNode;

// A key name must be 1 to kMaxKeyNameLength bytes long, with no control byte and no backslash,
// which would split it into two components.
bool IsSafeKeyName(std::string_view name) {
    if (name.empty() || name.size() > kMaxKeyNameLength) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\\' || u < 0x20 || u == 0x7f;
    });
}

// Turns any text into one key name: backslash, percent and control bytes become %XX with
// upper-case hex, e.g. "a\\b" gives "a%5Cb" and "50%" gives "50%25". Because percent itself is
// escaped, two different texts never escape to the same name.
std::string EscapeKeyName(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '%' || u < 0x20 || u == 0x7f) {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        } else {
            out += c;
        }
    }
    // Short enough, so the escaped text is the name itself.
    if (out.size() <= kMaxKeyNameLength) {
        return out;
    }
    // Too long for one name: a head of it and a hash of the whole text. "%~" never comes out of the escaping
    // above, so such a name cannot be taken by a shorter text.
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    // Leaves room for the 10-character tail that snprintf writes below, "%~" plus eight hex
    // digits; tail[11] holds those ten characters and the terminator.
    std::size_t head = kMaxKeyNameLength - 10;
    // Example: for out "ab%5C..." and head 4, out[2] is '%', so head drops to 3 and then to 2,
    // keeping "ab" and no partial escape.
    while (head > 0 && (out[head - 1] == '%' || (head > 1 && out[head - 2] == '%'))) {
        --head;  // never cut an escape in two
    }
    char tail[11];
    std::snprintf(tail, sizeof tail, "%%~%08x", hash);
    return out.substr(0, head) + tail;
}

// Data of a string value: the text bytes plus one terminating zero, so "hi" gives h, i, 0.
std::vector<BYTE> StringData(std::string_view text) {
    std::vector<BYTE> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

// Each item is followed by a zero, then one more zero ends the list: {"a","b"} gives a 0 b 0 0,
// and an empty list gives a single 0.
std::vector<BYTE> MultiStringData(const std::vector<std::string>& items) {
    std::vector<BYTE> data;
    for (const auto& item : items) {
        data.insert(data.end(), item.begin(), item.end());
        data.push_back(0);
    }
    data.push_back(0);
    return data;
}

// Little-endian, so 0x12345678 gives the bytes 78 56 34 12.
std::vector<BYTE> DwordData(std::uint32_t value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// ---------------------------------------------------------------------------------------------------------------
// Which store the registry calls see.

namespace {

// Guards only the Installed stack; each store's own mutex is separate.
std::mutex& InstallMutex() {
    static std::mutex m;
    return m;
}

// The live stores in construction order; the last one is the store that registry calls use.
std::vector<RegistryStore::Impl*>& Installed() {
    static std::vector<RegistryStore::Impl*> stack;
    return stack;
}

void Install(RegistryStore::Impl* impl) {
    std::lock_guard lock(InstallMutex());
    Installed().push_back(impl);
}

// Removes by pointer instead of popping, so stores may be destroyed in any order.
void Uninstall(RegistryStore::Impl* impl) {
    std::lock_guard lock(InstallMutex());
    auto& stack = Installed();
    stack.erase(std::remove(stack.begin(), stack.end(), impl), stack.end());
}

}  // namespace

// Returns the store installed most recently, or, while no store is alive, a process-wide default
// Impl that is created with no folder.
RegistryStore::Impl& CurrentRegistry() {
    {
        std::lock_guard lock(InstallMutex());
        if (!Installed().empty()) {
            return *Installed().back();
        }
    }
    static RegistryStore::Impl processDefault;
    return processDefault;
}

// ---------------------------------------------------------------------------------------------------------------
// The store.

RegistryStore::Impl::Impl() {
    // Each root starts with DefaultRootRights, which AddChild copies into every key created below
    // it.
    for (int i = 0; i < 2; ++i) {
        auto root = std::make_shared<RegKeyNode>();
        root->root = i;
        root->rights = detail::DefaultRootRights(i);
        roots[static_cast<std::size_t>(i)] = root;
    }
}

// A read-only walk: an invalid path and a missing component both give nullptr, and an empty path
// gives the root itself.
std::shared_ptr<RegKeyNode> RegistryStore::Impl::Find(int root, std::string_view path) const {
    const auto parts = detail::SplitKeyPath(path);
    if (!parts) {
        return nullptr;
    }
    auto node = roots[static_cast<std::size_t>(root)];
    for (const auto part : *parts) {
        node = node->Child(part);
        if (!node) {
            return nullptr;
        }
    }
    return node;
}

// Like Find, but creates missing components and marks the root dirty only when a key was really
// created; an invalid path creates nothing.
std::shared_ptr<RegKeyNode> RegistryStore::Impl::Make(int root, std::string_view path) {
    const auto parts = detail::SplitKeyPath(path);
    if (!parts) {
        return nullptr;
    }
    auto node = roots[static_cast<std::size_t>(root)];
    for (const auto part : *parts) {
        bool created = false;
        node = node->AddChild(part, &created);
        if (created) {
            MarkDirty(root);
        }
    }
    return node;
}

// Replays parsed steps in order. Every step first makes its key, so a Key step alone creates it; a
// Rights step then overwrites that key's rights and a Value step sets one value. Because DumpRoot
// writes a key's access line before its children's headers, children made later inherit the
// replayed rights. The root is marked dirty for every step, and Load undoes that after a clean
// load.
void RegistryStore::Impl::Apply(const std::vector<detail::TextStep>& steps) {
    using Kind = detail::TextStep::Kind;
    for (const auto& step : steps) {
        auto node = Make(step.root, step.path);
        if (!node) {
            continue;  // the parser checked every name; nothing reaches here
        }
        if (step.kind == Kind::Rights) {
            node->rights = step.rights;
        } else if (step.kind == Kind::Value) {
            node->SetValue(step.valueName, step.value);
        }
        MarkDirty(step.root);
    }
}

namespace {

std::string ErrnoText() {
    return std::strerror(errno);
}

// "HKEY_CURRENT_USER.txt.damaged-20240101-120000", with a number added when that name is taken.
std::filesystem::path SetAsideName(const std::filesystem::path& file) {
    // Uses local time to the second; when a name with that stamp already exists, a counter from 2
    // upward is appended until the name is free.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::filesystem::path candidate = file.string() + ".damaged-" + stamp;
    for (int n = 2; std::filesystem::exists(candidate); ++n) {
        candidate = file.string() + ".damaged-" + stamp + "-" + std::to_string(n);
    }
    return candidate;
}

// Reads the file as raw bytes; on failure reason is set and text is left untouched.
bool ReadWholeFile(const std::filesystem::path& file, std::string& text, std::string& reason) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        reason = "cannot be opened: " + ErrnoText();
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        reason = "cannot be read: " + ErrnoText();
        return false;
    }
    text = buffer.str();
    return true;
}

// Settings are read from and written to a folder only when nobody but this user can put files there: a folder
// of another owner, or one others may write to, could hold settings planted by someone else.
bool FolderIsOurs(const std::filesystem::path& folder, std::string& reason) {
    // stat follows symbolic links, so the folder a link points to is what gets checked.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        reason = "cannot be used: " + ErrnoText();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = "is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        reason = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // The mode is shown as three octal digits, e.g. a folder with mode 0775 gives "775".
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = "can be written by other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
                 std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Nothing is read from the folder and nothing written to it: the settings of this run stay in memory.
void RegistryStore::Impl::RefuseFolder(const std::string& reason) {
    // Clearing persist for both roots stops FlushLocked from writing; the folder itself stays
    // recorded, and the refusal goes into problems with no set-aside path.
    persist = {false, false};
    const std::string line = "registry folder " + folder->string() + " " + reason +
                             ": settings are not read from it and not stored";
    DebugLog("Registry : " + line);
    TellNotStored(line);
    problems.push_back(Problem{*folder, reason, {}});
}

// Runs once from the constructor, before the store is installed and without the mutex. A missing
// folder and its parents are created and restricted to the owner, so a new folder passes
// FolderIsOurs; errors collect in ec instead of being thrown.
void RegistryStore::Impl::Load() {
    std::error_code ec;
    if (!std::filesystem::exists(*folder, ec)) {
        std::filesystem::create_directories(*folder, ec);
        if (!ec) {
            std::filesystem::permissions(*folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        }
    }
    if (std::string reason; !FolderIsOurs(*folder, reason)) {
        RefuseFolder(reason);
        return;
    }
    // A folder that is ours but not writable still has its files read and persist set; later
    // writes fail and report through TellNotStored.
    if (::access(folder->c_str(), W_OK | X_OK) != 0) {
        TellNotStored(folder->string() + " is not a folder this user can write (" + ErrnoText() + ")");
    }
    for (int i = 0; i < 2; ++i) {
        const HKEY rootKey = i == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        const std::filesystem::path file = FileOf(*folder, rootKey);
        // Set before the existence test, so a root without a file is written on the first flush
        // that finds it dirty.
        persist[static_cast<std::size_t>(i)] = true;
        if (!std::filesystem::exists(file, ec)) {
            continue;
        }
        std::string text;
        std::string reason;
        std::vector<detail::TextStep> steps;
        bool good = ReadWholeFile(file, text, reason);
        if (good) {
            std::string error;
            // With endMark true, a file without its closing line counts as cut off and damaged.
            good = detail::ParseText(text, steps, &error, true);
            if (!good) {
                reason = "damaged: " + error;
            } else if (std::any_of(steps.begin(), steps.end(), [i](const auto& s) { return s.root != i; })) {
                good = false;
                reason = "damaged: it holds keys of the other root";
            }
        }
        if (good) {
            Apply(steps);
            // Apply marked the root dirty; clearing the flag avoids rewriting a file that matches
            // what was just read.
            dirty[static_cast<std::size_t>(i)] = false;
            continue;
        }
        Problem problem{file, reason, {}};
        const std::filesystem::path aside = SetAsideName(file);
        // Moving the damaged file out of the way lets a later flush write a new file in its place
        // while the old content is kept.
        if (::rename(file.c_str(), aside.c_str()) == 0) {
            problem.setAsideAs = aside;
        } else {
            // It stays where it is, and nothing of this run may overwrite it.
            persist[static_cast<std::size_t>(i)] = false;
        }
        DebugLog("Registry : " + file.string() + " " + reason +
                 (problem.setAsideAs.empty() ? std::string(" : left in place, not written")
                                             : " : set aside as " + problem.setAsideAs.string()));
        runtime::Notice("settings file " + file.string() + " " + reason +
                        (problem.setAsideAs.empty()
                             ? std::string("; it cannot be moved aside, so it is kept and not written")
                             : "; set aside as " + problem.setAsideAs.string() + ", starting without it"));
        problems.push_back(std::move(problem));
    }
}

// Caller holds mutex. With no folder the changes are dropped, and the result is still true. A root
// is written only when it is dirty and may persist, as one whole DumpRoot text with mode 0600; a
// failed write keeps the root dirty so a later flush tries again, and it makes the result false.
bool RegistryStore::Impl::FlushLocked() {
    if (!folder) {
        dirty = {false, false};
        return true;
    }
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        if (!dirty[idx] || !persist[idx]) {
            continue;
        }
        const HKEY rootKey = i == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        const std::filesystem::path file = FileOf(*folder, rootKey);
        std::string reason;
        if (runtime::WriteFileAtomically(file, detail::DumpRoot(*roots[idx], i), 0600, reason)) {
            dirty[idx] = false;
        } else {
            DebugLog("Registry : " + file.string() + " not written : " + reason);
            TellNotStored(reason);
            ok = false;
        }
    }
    return ok;
}

// A memory-only store: with no folder, FlushLocked never writes for it. It is installed at once.
RegistryStore::RegistryStore() : impl_(std::make_unique<Impl>()) {
    Install(impl_.get());
}

// Only the first reason reaches the user as a notice; later calls on the same store do nothing.
void RegistryStore::Impl::TellNotStored(const std::string& why) {
    if (!toldNotStored) {
        toldNotStored = true;
        runtime::Notice("settings cannot be stored: " + why);
    }
}

// An empty folder means no storage at all; otherwise Load runs before Install, so registry calls
// never see a half-loaded tree.
RegistryStore::RegistryStore(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
    if (folder.empty()) {
        // Kept in memory: nothing of this run is stored.
        impl_->TellNotStored("no home folder is known (set HOME or PORTAVO_REGISTRY_DIR)");
        Install(impl_.get());
        return;
    }
    impl_->folder = folder;
    impl_->Load();
    Install(impl_.get());
}

// Uninstalls first so that registry calls stop reaching this store, then writes pending changes;
// the result of FlushLocked is ignored, and its own log line and notice are the only report of a
// failure.
RegistryStore::~RegistryStore() {
    Uninstall(impl_.get());
    std::lock_guard lock(impl_->mutex);
    impl_->FlushLocked();
}

// Picks the settings folder: the dedicated environment variable when it is non-empty, then
// XDG_CONFIG_HOME only when it is absolute, then a folder under the home folder. The result is
// empty when no home folder is known, and the folder constructor turns that into a memory-only
// store.
std::filesystem::path RegistryStore::DefaultFolder() {
    if (const char* dir = std::getenv("PORTAVO_REGISTRY_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return std::filesystem::path(xdg) / "portavo" / "registry";
    }
    // Never relative to the current folder: without HOME the account's home folder is used.
    const std::string home = runtime::HomeFolder();
    if (home.empty()) {
        return {};
    }
    return std::filesystem::path(home) / ".config" / "portavo" / "registry";
}

// One file per root, named after RootName, e.g. HKEY_LOCAL_MACHINE.txt.
std::filesystem::path RegistryStore::FileOf(const std::filesystem::path& folder, HKEY root) {
    return folder / (detail::RootName(root) + ".txt");
}

const std::vector<RegistryStore::Problem>& RegistryStore::Problems() const {
    return impl_->problems;
}

// FlushLocked under the lock; false when any dirty root could not be written.
bool RegistryStore::Flush() {
    std::lock_guard lock(impl_->mutex);
    return impl_->FlushLocked();
}

// Creates every missing key along path; true also when the key already existed, false for an
// unknown root or an invalid path.
bool RegistryStore::CreateKey(HKEY root, std::string_view path) {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    return r && impl_->Make(*r, path) != nullptr;
}

bool RegistryStore::KeyExists(HKEY root, std::string_view path) const {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    return r && impl_->Find(*r, path) != nullptr;
}

// Root nodes have no parent, so an empty path cannot delete a root. Erasing the map entry drops
// the tree's owning reference, and the nodes live on only while something else holds them.
bool RegistryStore::DeleteKeyTree(HKEY root, std::string_view path) {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    if (!r) {
        return false;
    }
    auto node = impl_->Find(*r, path);
    if (!node || node->parent == nullptr) {
        return false;
    }
    detail::MarkDeleted(*node);
    node->parent->subkeys.erase(node->name);
    node->parent = nullptr;
    impl_->MarkDirty(*r);
    return true;
}

// The name is checked before the lock is taken; Make creates the key when needed, and the bytes
// are copied into the stored value.
bool RegistryStore::SetValue(HKEY root, std::string_view path, std::string_view name, DWORD type,
                             std::span<const BYTE> data) {
    const auto r = detail::RootIndex(root);
    if (!r || !detail::IsSafeValueName(name)) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    auto node = impl_->Make(*r, path);
    if (!node) {
        return false;
    }
    node->SetValue(name, RegistryValue{type, std::vector<BYTE>(data.begin(), data.end())});
    impl_->MarkDirty(*r);
    return true;
}

// This setter and the dword and multi-string setters only build the byte layout and then go
// through SetValue.
bool RegistryStore::SetString(HKEY root, std::string_view path, std::string_view name,
                              std::string_view text) {
    return SetValue(root, path, name, REG_SZ, StringData(text));
}

bool RegistryStore::SetDword(HKEY root, std::string_view path, std::string_view name, std::uint32_t value) {
    return SetValue(root, path, name, REG_DWORD, DwordData(value));
}

bool RegistryStore::SetMultiString(HKEY root, std::string_view path, std::string_view name,
                                   const std::vector<std::string>& items) {
    return SetValue(root, path, name, REG_MULTI_SZ, MultiStringData(items));
}

// Marks the root dirty only when a value was actually removed; a missing key or value returns
// false with no change.
bool RegistryStore::DeleteValue(HKEY root, std::string_view path, std::string_view name) {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    if (!r) {
        return false;
    }
    auto node = impl_->Find(*r, path);
    if (!node || !node->RemoveValue(name)) {
        return false;
    }
    impl_->MarkDirty(*r);
    return true;
}

// Returns a copy made under the lock, so the result stays valid while other threads change the
// tree.
std::optional<RegistryValue> RegistryStore::GetValue(HKEY root, std::string_view path,
                                                     std::string_view name) const {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    if (!r) {
        return std::nullopt;
    }
    auto node = impl_->Find(*r, path);
    if (!node) {
        return std::nullopt;
    }
    const RegistryValue* value = node->FindValue(name);
    return value ? std::optional<RegistryValue>(*value) : std::nullopt;
}

// Only REG_SZ and REG_EXPAND_SZ count. The text stops at the first zero byte, so a 0 b 0 gives
// "a", and data with no zero is taken whole. A missing value or another type gives an empty
// string, the same as an empty value.
std::string RegistryStore::GetString(HKEY root, std::string_view path, std::string_view name) const {
    const auto value = GetValue(root, path, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
        return {};
    }
    const auto end = std::find(value->data.begin(), value->data.end(), BYTE{0});
    return std::string(value->data.begin(), end);
}

// Names come in NameLess order with their stored case; an unknown root or a missing key gives an
// empty list.
std::vector<std::string> RegistryStore::SubKeyNames(HKEY root, std::string_view path) const {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> names;
    if (!r) {
        return names;
    }
    if (auto node = impl_->Find(*r, path)) {
        for (const auto& [n, child] : node->subkeys) {
            names.push_back(child->name);
        }
    }
    return names;
}

// With below the rights replace those of the whole subtree; otherwise only this key changes, and
// keys created under it later copy its rights through AddChild.
bool RegistryStore::SetRights(HKEY root, std::string_view path, REGSAM rights, bool below) {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    if (!r) {
        return false;
    }
    auto node = impl_->Find(*r, path);
    if (!node) {
        return false;
    }
    if (below) {
        detail::SetRightsBelow(*node, rights);
    } else {
        node->rights = rights;
    }
    impl_->MarkDirty(*r);
    return true;
}

std::optional<REGSAM> RegistryStore::RightsOf(HKEY root, std::string_view path) const {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    if (!r) {
        return std::nullopt;
    }
    auto node = impl_->Find(*r, path);
    return node ? std::optional<REGSAM>(node->rights) : std::nullopt;
}

// Parses everything before taking the lock, so a text with an error changes nothing; on success
// the steps are applied and the roots they touch are marked dirty. No closing line is required
// here.
bool RegistryStore::LoadText(std::string_view text, std::string* error) {
    std::vector<detail::TextStep> steps;
    if (!detail::ParseText(text, steps, error, false)) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->Apply(steps);
    return true;
}

bool RegistryStore::LoadTextFile(const std::filesystem::path& file, std::string* error) {
    std::string text;
    std::string reason;
    if (!ReadWholeFile(file, text, reason)) {
        if (error != nullptr) {
            *error = file.string() + " " + reason;
        }
        return false;
    }
    return LoadText(text, error);
}

// The text of one root as DumpRoot makes it; empty for an unknown root.
std::string RegistryStore::DumpText(HKEY root) const {
    const auto r = detail::RootIndex(root);
    std::lock_guard lock(impl_->mutex);
    return r ? detail::DumpRoot(*impl_->roots[static_cast<std::size_t>(*r)], *r) : std::string();
}

}  // namespace win
