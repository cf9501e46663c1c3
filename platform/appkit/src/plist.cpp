/*
 * Wraps a libplist node in Plist, which owns it and frees it with plist_free. The file keeps
 * helpers that read a file or bytes into a PlistFile state (Broken on failure, Read with a value),
 * that write a plist as XML through an atomic file write, and that read a string from a
 * dictionary.
 */
#include "appkit/plist.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "runtime/files.h"

namespace appkit {

Plist::~Plist() {
    if (node_ != nullptr) {
        plist_free(node_);
    }
}

// The moved-from wrapper holds null, so its destructor frees nothing.
Plist::Plist(Plist&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}

Plist& Plist::operator=(Plist&& other) noexcept {
    if (this != &other) {
        if (node_ != nullptr) {
            plist_free(node_);
        }
        node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
}

// The caller owns the returned node and must free it; this wrapper then frees nothing.
plist_t Plist::release() {
    return std::exchange(node_, nullptr);
}

PlistFile ReadPlistFile(const std::filesystem::path& file) {
    PlistFile result;
    std::error_code ec;
    // symlink_status counts a link itself, even a dangling one, as present. If the status cannot
    // be read, ec is set and the file is treated as absent, keeping the result's default state.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
        return result;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    result.state = PlistFileState::Broken;
    // A stream failure other than reaching end of file makes the result Broken.
    if (!in.good() && !in.eof()) {
        return result;
    }
    return PlistFromBytes(bytes);
}

PlistFile PlistFromBytes(std::string_view bytes) {
    PlistFile result;
    result.state = PlistFileState::Broken;
    // Empty or oversized input is Broken without parsing, which also keeps the size within the
    // uint32_t cast below.
    if (bytes.empty() || bytes.size() > kLargestPlistFile) {
        return result;
    }
    plist_t node = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    // The result is Read only when libplist produced a node; otherwise it stays Broken.
    if (node != nullptr) {
        result.state = PlistFileState::Read;
        result.value = Plist(node);
    }
    return result;
}

std::optional<std::string> PlistToXml(const Plist& value) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(value.get(), &xml, &length);
    if (xml == nullptr) {
        return std::nullopt;
    }
    // The text is copied before libplist's buffer is freed.
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

bool WritePlistFileAtomically(const std::filesystem::path& file, const Plist& value, std::string& failure) {
    const std::optional<std::string> text = PlistToXml(value);
    if (!text) {
        failure = "no property list to write to " + file.string();
        return false;
    }
    // The file gets mode 0644; `failure` is filled whenever this returns false.
    return runtime::WriteFileAtomically(file, *text, 0644, failure);
}

std::optional<std::string> DictString(plist_t dict, const char* key) {
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(dict, key);
    // Yields nullopt unless `dict` is a dictionary whose `key` maps to a string node.
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) {
        return std::nullopt;
    }
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text, length);
}

}  // namespace appkit
