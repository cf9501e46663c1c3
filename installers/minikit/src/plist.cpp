/*
 * Wraps libplist nodes in Plist, which owns and frees its node, and reads and writes plist files
 * with it. ReadPlistFile tells a missing file apart from one that exists but cannot be parsed;
 * WritePlistFileAtomically serializes to XML and hands the text to WriteFileAtomically. DictString
 * takes one string value out of a dictionary node.
 */
#include "minikit/plist.h"

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "minikit/foundation.h"

namespace minikit {

Plist::~Plist() {
    if (node_ != nullptr) {
        plist_free(node_);
    }
}

// The moved-from Plist holds null, so only one owner frees the node.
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

// Ownership passes to the caller, who must free the node.
plist_t Plist::release() {
    return std::exchange(node_, nullptr);
}

PlistFile ReadPlistFile(const std::filesystem::path& file) {
    PlistFile result;
    std::error_code ec;
    // symlink_status counts a link, even a dangling one, as present; only a missing path returns
    // with the state untouched.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
        return result;
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // From here every failure, whether a read error, an empty file, more than 64 MiB or content
    // that does not parse, reports Broken.
    result.state = PlistFileState::Broken;
    if (!in.good() && !in.eof()) {
        return result;
    }
    if (bytes.empty() || bytes.size() > 64u * 1024u * 1024u) {
        return result;
    }
    plist_t node = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    if (node != nullptr) {
        result.state = PlistFileState::Read;
        result.value = Plist(node);
    }
    return result;
}

bool WritePlistFileAtomically(const std::filesystem::path& file, const Plist& value, std::error_code& error) {
    error.clear();
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(value.get(), &xml, &length);
    if (xml == nullptr) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const std::string text(xml, length);
    plist_to_xml_free(xml);
    // The XML text is written with mode 0644.
    return WriteFileAtomically(file, text, 0644, error);
}

std::optional<std::string> DictString(plist_t dict, const char* key) {
    // A node that is not a dictionary, a missing key and a value that is not a string all give
    // nullopt.
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(dict, key);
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

}  // namespace minikit
