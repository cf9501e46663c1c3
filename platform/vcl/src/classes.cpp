/*
 * Components destroy the components they own, newest first, and find them by name. String lists
 * wrap a vector, with index-checked access that ignores or answers empty for a bad index.
 */
#include "vcl/classes.h"

#include <algorithm>

namespace vcl {

TComponent::TComponent(TComponent* AOwner, std::string AName) : Name(std::move(AName)), owner_(AOwner) {}

TComponent::~TComponent() {
    // Reverse order of creation: what was made later may refer to what was made before.
    while (!owned_.empty()) {
        std::unique_ptr<TComponent> last = std::move(owned_.back());
        owned_.pop_back();
        last.reset();
    }
}

// Only directly owned components are searched, in order of creation; null slots are skipped, and
// the first of any duplicate names wins.
TComponent* TComponent::FindComponent(std::string_view name) const {
    for (const auto& c : owned_) {
        if (c && c->Name == name) {
            return c.get();
        }
    }
    return nullptr;
}

int TStrings::Add(std::string s) {
    items_.push_back(std::move(s));
    return Count() - 1;
}

void TStrings::Delete(int index) {
    if (index >= 0 && index < Count()) {
        items_.erase(items_.begin() + index);
    }
}

std::string TStrings::operator[](int index) const {
    // An index out of range gives an empty string rather than failing.
    return index >= 0 && index < Count() ? items_[static_cast<std::size_t>(index)] : std::string();
}

int TStrings::IndexOf(std::string_view s) const {
    const auto it = std::find(items_.begin(), items_.end(), s);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// Every string is followed by CRLF, the last one included: ["a","b"] gives "a\r\nb\r\n", and an
// empty list gives an empty string.
std::string TStrings::Text() const {
    std::string out;
    for (const auto& s : items_) {
        out += s;
        out += "\r\n";
    }
    return out;
}

}  // namespace vcl
