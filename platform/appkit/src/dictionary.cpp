/*
 * Reads typed values from the Dictionary's map, whose entries hold either text or a 64-bit
 * integer, converting between the two on request.
 */
#include "appkit/dictionary.h"

#include <charconv>

namespace appkit {

std::string Dictionary::Text(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) {
        return {};
    }
    if (const auto* text = std::get_if<std::string>(&it->second)) {
        return *text;
    }
    // Numbers come back as decimal text; a missing key gives empty text.
    return std::to_string(std::get<std::int64_t>(it->second));
}

std::int64_t Dictionary::Number(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) {
        return 0;
    }
    if (const auto* number = std::get_if<std::int64_t>(&it->second)) {
        return *number;
    }
    const std::string& text = std::get<std::string>(it->second);
    std::int64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parses a leading number: "12abc" gives 12, while "abc" or a missing key gives 0.
    return r.ec == std::errc() ? value : 0;
}

}  // namespace appkit
