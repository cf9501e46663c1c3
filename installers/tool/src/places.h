#pragma once
// Places beneath the root Tool installs into, reached one folder at a time without following a link.

#include <string>
#include <string_view>

#include "runtime/files.h"

namespace tool {

// A place beneath the root: "/Library/Extensions/kudsquillon.kext" is the name "kudsquillon.kext" in the
// folder "Library/Extensions".
struct Place {
    std::string folder;
    std::string name;
};
Place PlaceOf(std::string_view absolute);

// The folder `folder` beneath the open root (named `rootPath` in messages), made where missing with `make`.
// Empty with `failure` set when a link (or anything else) is in the way; empty with `failure` empty when,
// without `make`, a folder on the way is missing.
runtime::UniqueFd Reach(int root, const std::string& rootPath, const std::string& folder, bool make,
                        std::string& failure);

}  // namespace tool
