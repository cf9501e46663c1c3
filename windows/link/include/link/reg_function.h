#pragma once
// The registry functions every setting of portavo goes through, and the four HKEY_LOCAL_MACHINE readers of
// the USB device classification. None reports failure: an output that cannot be read stays as each function
// says, and a write that fails is only traced.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/registry.h"

// Reads a string value into `text`. The key is first opened with full access: then an absent value gives an
// empty text and a value that is not a string leaves `text` as it was. When full access is refused, the key
// is opened for reading only, and `text` changes only when the value fits 256 bytes (so callers put their
// default in `text` first).
void RegReadString(win::HKEY root, std::string_view path, std::string_view name, std::string& text);
// Writes a string value (REG_EXPAND_SZ when `expandable`), creating the key when `create` is set; when full
// access is refused, through a key opened for writing only (never created there).
void RegWriteString(win::HKEY root, std::string_view path, std::string_view name, std::string_view value,
                    bool create, bool expandable);

// HKEY_LOCAL_MACHINE readers. `text` is empty unless the value (of any type) fits 256 bytes; it holds the
// data up to the first NUL.
void RegReadSz(std::string_view path, std::string_view name, std::string& text);
// `number` is 0 unless the value (of any type) fits 4 bytes.
void RegReadDword(std::string_view path, std::string_view name, std::uint32_t& number);
// `list` gets the texts of a multi-string value of up to 1024 bytes; never anything past its data.
void RegReadMultiSz(std::string_view path, std::string_view name, std::vector<std::string>& list);
// The name of the sub-key at `index`, or an empty text (also for a negative index).
std::string RegEnumSubKeys(std::string_view path, std::int32_t index);
