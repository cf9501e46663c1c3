#pragma once
// Property lists (the Info.plist of a bundle, its string tables, preference domains), read and written
// through libplist.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace appkit {

// Owns one property-list node (and its children).
class Plist {
  public:
    Plist() = default;
    explicit Plist(plist_t node) : node_(node) {}
    ~Plist();
    Plist(Plist&& other) noexcept;
    Plist& operator=(Plist&& other) noexcept;
    Plist(const Plist&) = delete;
    Plist& operator=(const Plist&) = delete;

    static Plist NewDict() { return Plist(plist_new_dict()); }
    static Plist NewArray() { return Plist(plist_new_array()); }

    plist_t get() const { return node_; }
    // Hands the node to a container that takes it over (plist_dict_set_item, plist_array_append_item).
    plist_t release();
    explicit operator bool() const { return node_ != nullptr; }

  private:
    plist_t node_ = nullptr;
};

enum class PlistFileState { Missing, Read, Broken };

struct PlistFile {
    PlistFileState state = PlistFileState::Missing;
    Plist value;
};

// Reads an XML or binary property list. A file that is there but cannot be read or is no property list is
// Broken (so that a caller never mistakes it for an empty one and writes over what it held).
PlistFile ReadPlistFile(const std::filesystem::path& file);
// The property list in `bytes` (XML or binary): Broken when they hold none.
PlistFile PlistFromBytes(std::string_view bytes);
// The largest property-list file read.
inline constexpr std::size_t kLargestPlistFile = 64u * 1024u * 1024u;

// `value` as XML; nothing when libplist cannot write it.
std::optional<std::string> PlistToXml(const Plist& value);
// Replaces `file` with `value` as XML (mode 0644) as runtime::WriteFileAtomically does.
bool WritePlistFileAtomically(const std::filesystem::path& file, const Plist& value, std::string& failure);

// The string under `key` of a dictionary node.
std::optional<std::string> DictString(plist_t dict, const char* key);

}  // namespace appkit
