// The text form of the registry store (described in win/registry_store.h).

#include <algorithm>
#include <cstdio>

#include "registry_internal.h"

namespace win::detail {
namespace {

// Control bytes are those below 0x20 and 0x7f, the same set that key and value names refuse.
bool IsControl(unsigned char u) {
    return u < 0x20 || u == 0x7f;
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

// Doubles every inner quote, so say"hi" becomes "say""hi"""; backslashes stay as they are.
// LineReader::Quoted undoes this.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

// Lower-case two-digit bytes joined by commas, e.g. {0x01,0xab} gives "01,ab"; empty data gives an
// empty string.
std::string HexBytes(const std::vector<BYTE>& data) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        if (i > 0) {
            out += ',';
        }
        out += buf;
    }
    return out;
}

// The texts of a multi-string when its data is exactly what MultiStringData makes of them.
std::optional<std::vector<std::string>> FriendlyMulti(const std::vector<BYTE>& data) {
    // Items are split at zeros and the last byte is left out: a 0 0 gives {"a"}, while for a 0 the
    // "a" has no zero of its own and the data is refused. Items with control bytes are refused
    // too, because Quoted would reject them on reading.
    if (data.empty() || data.back() != 0) {
        return std::nullopt;
    }
    std::vector<std::string> items;
    std::string current;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0) {
            items.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) {
        return std::nullopt;
    }
    if (MultiStringData(items) != data) {
        return std::nullopt;
    }
    if (std::any_of(items.begin(), items.end(), [](const std::string& s) { return HasControl(s); })) {
        return std::nullopt;
    }
    return items;
}

// Picks the friendliest form that reads back to the same type and bytes: a quoted string only when
// the data ends in one zero with no zero or control byte before it, dword only for exactly four
// bytes, multi only when FriendlyMulti accepts the data. Anything else becomes hex: for REG_BINARY
// or hex(type): with the type number, so no value is lost.
std::string ValueText(const RegistryValue& value) {
    const auto& d = value.data;
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !d.empty() && d.back() == 0) {
        const std::string text(d.begin(), d.end() - 1);
        if (text.find('\0') == std::string::npos && !HasControl(text)) {
            return (value.type == REG_EXPAND_SZ ? "expand:" : "") + Quote(text);
        }
    }
    if (value.type == REG_DWORD && d.size() == 4) {
        char buf[16];
        const std::uint32_t v = static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
                                (static_cast<std::uint32_t>(d[2]) << 16) |
                                (static_cast<std::uint32_t>(d[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", v);
        return buf;
    }
    if (value.type == REG_MULTI_SZ) {
        if (const auto items = FriendlyMulti(d)) {
            std::string out = "multi:";
            for (std::size_t i = 0; i < items->size(); ++i) {
                out += (i > 0 ? "," : "") + Quote((*items)[i]);
            }
            return out;
        }
    }
    if (value.type == REG_BINARY) {
        return "hex:" + HexBytes(d);
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
    return buf + HexBytes(d);
}

// Only exact matches get a word; any other combination is written as 0x and hex digits, which
// ParseRights reads back.
std::string RightsText(REGSAM rights) {
    if (rights == KEY_ALL_ACCESS) {
        return "all";
    }
    if (rights == KEY_READ) {
        return "read";
    }
    if (rights == KEY_WRITE) {
        return "write";
    }
    if (rights == (KEY_READ | KEY_WRITE)) {
        return "read+write";
    }
    if (rights == 0) {
        return "none";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", rights);
    return buf;
}

// Writes the header, then access only when it differs from the parent's rights, then the values in
// write order, then the children in NameLess order. On reading, each child is created after its
// parent's access line and inherits those rights through AddChild, so the lines left out come back
// right. The empty value name is written as @.
void DumpNode(const RegKeyNode& node, const std::string& path, REGSAM parentRights, std::string& out) {
    out += "[" + path + "]\n";
    if (node.rights != parentRights) {
        out += "access=" + RightsText(node.rights) + "\n";
    }
    for (const auto& [name, value] : node.values) {
        out += (name.empty() ? std::string("@") : Quote(name)) + "=" + ValueText(value) + "\n";
    }
    for (const auto& [key, child] : node.subkeys) {
        DumpNode(*child, path + "\\" + child->name, node.rights, out);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Reading.

class LineReader {
  public:
    explicit LineReader(std::string_view line) : s_(line) {}

    void SkipSpaces() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) {
            ++pos_;
        }
    }
    // Also skips blanks; a ';' or '#' starts a trailing comment, so in "dword:1 ; x" the reader is
    // at its end after the digit.
    bool AtEnd() {
        SkipSpaces();
        return pos_ == s_.size() || s_[pos_] == ';' || s_[pos_] == '#';
    }
    bool Take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // An exact, case-sensitive match at the current position; nothing is consumed on a mismatch.
    bool TakeWord(std::string_view word) {
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }
    // A doubled quote inside stands for one quote; a control byte or the end of the line before
    // the closing quote makes it fail.
    std::optional<std::string> Quoted() {
        if (!Take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') {
                if (Take('"')) {
                    out += '"';
                    continue;
                }
                return out;
            }
            if (IsControl(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
            out += c;
        }
        return std::nullopt;
    }
    // Reads up to maxDigits + 1 digits, so an overlong number is refused instead of being split:
    // with maxDigits 8, "123456789" fails. No digit at all also fails.
    std::optional<std::uint32_t> Hex(std::size_t maxDigits) {
        std::uint32_t v = 0;
        std::size_t digits = 0;
        while (pos_ < s_.size() && digits < maxDigits + 1) {
            const char c = s_[pos_];
            int d = -1;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            }
            if (d < 0) {
                break;
            }
            v = (v << 4) | static_cast<std::uint32_t>(d);
            ++digits;
            ++pos_;
        }
        if (digits == 0 || digits > maxDigits) {
            return std::nullopt;
        }
        return v;
    }
    // An empty or comment-only rest gives no bytes. Each byte is one or two hex digits, so "ab, c"
    // gives ab 0c; a trailing comma fails because a byte must follow it.
    std::optional<std::vector<BYTE>> HexList() {
        std::vector<BYTE> out;
        SkipSpaces();
        if (AtEnd()) {
            return out;
        }
        for (;;) {
            SkipSpaces();
            const auto b = Hex(2);
            if (!b) {
                return std::nullopt;
            }
            out.push_back(static_cast<BYTE>(*b));
            SkipSpaces();
            if (!Take(',')) {
                return out;
            }
        }
    }
    std::string_view Rest() const { return s_.substr(pos_); }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Words joined by '+' are ORed, so "read+write" gives KEY_READ | KEY_WRITE and "none" adds
// nothing. An empty text or an empty word, as in "read+", fails, and "0x" needs 1 to 8 hex digits
// with nothing after them.
std::optional<REGSAM> ParseRights(std::string_view text) {
    REGSAM rights = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view word = text.substr(start, end - start);
        if (word == "all") {
            rights |= KEY_ALL_ACCESS;
        } else if (word == "read") {
            rights |= KEY_READ;
        } else if (word == "write") {
            rights |= KEY_WRITE;
        } else if (word == "none") {
        } else if (word.size() > 2 && word.substr(0, 2) == "0x") {
            LineReader r(word.substr(2));
            const auto v = r.Hex(8);
            if (!v || !r.Rest().empty()) {
                return std::nullopt;
            }
            rights |= *v;
        } else {
            return std::nullopt;
        }
        start = end + 1;
    }
    return rights;
}

// The prefixes are tried before a plain quoted text, and "hex(" before "hex:"; the caller checks
// that nothing but a comment follows. dword: takes up to 8 digits, so dword:1 is 1.
std::optional<RegistryValue> ParseValue(LineReader& r, std::string& why) {
    RegistryValue value;
    if (r.TakeWord("expand:")) {
        const auto text = r.Quoted();
        if (!text) {
            why = "expected a quoted text after expand:";
            return std::nullopt;
        }
        return RegistryValue{REG_EXPAND_SZ, StringData(*text)};
    }
    if (r.TakeWord("dword:")) {
        const auto v = r.Hex(8);
        if (!v) {
            why = "expected up to 8 hexadecimal digits after dword:";
            return std::nullopt;
        }
        return RegistryValue{REG_DWORD, DwordData(*v)};
    }
    // multi: with nothing after it stores an empty list, which is a single zero byte.
    if (r.TakeWord("multi:")) {
        std::vector<std::string> items;
        r.SkipSpaces();
        if (!r.AtEnd()) {
            for (;;) {
                r.SkipSpaces();
                const auto item = r.Quoted();
                if (!item) {
                    why = "expected quoted texts separated by commas after multi:";
                    return std::nullopt;
                }
                items.push_back(*item);
                r.SkipSpaces();
                if (!r.Take(',')) {
                    break;
                }
            }
        }
        return RegistryValue{REG_MULTI_SZ, MultiStringData(items)};
    }
    if (r.TakeWord("hex(")) {
        const auto type = r.Hex(8);
        if (!type || !r.Take(')') || !r.Take(':')) {
            why = "expected hex(type):";
            return std::nullopt;
        }
        const auto bytes = r.HexList();
        if (!bytes) {
            why = "expected two-digit hexadecimal bytes separated by commas";
            return std::nullopt;
        }
        return RegistryValue{*type, *bytes};
    }
    if (r.TakeWord("hex:")) {
        const auto bytes = r.HexList();
        if (!bytes) {
            why = "expected two-digit hexadecimal bytes separated by commas";
            return std::nullopt;
        }
        return RegistryValue{REG_BINARY, *bytes};
    }
    const auto text = r.Quoted();
    if (!text) {
        why = "expected a quoted text, expand:, dword:, multi:, hex: or hex(type):";
        return std::nullopt;
    }
    return RegistryValue{REG_SZ, StringData(*text)};
}

// Root names match case-insensitively in the long or the short form. The path is everything after
// the first backslash, so [HKCU] names the root itself and [HKCU\\a\\\\b] names a\\b, because
// empty parts are skipped.
bool ParseHeader(std::string_view line, int& root, std::string& path, std::string& why) {
    // The name ends at the last ']'; key names may hold ']' and spaces of their own.
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos || close == 0 ||
        line.substr(close + 1).find_first_not_of(" \t") != std::string_view::npos) {
        why = "a key line must end with ]";
        return false;
    }
    const std::string_view full = line.substr(1, close - 1);
    const std::size_t slash = full.find('\\');
    const std::string_view rootName = full.substr(0, slash);
    if (EqualNoCase(rootName, "HKEY_CURRENT_USER") || EqualNoCase(rootName, "HKCU")) {
        root = 0;
    } else if (EqualNoCase(rootName, "HKEY_LOCAL_MACHINE") || EqualNoCase(rootName, "HKLM")) {
        root = 1;
    } else {
        why = "unknown root \"" + std::string(rootName) + "\"";
        return false;
    }
    path = slash == std::string_view::npos ? std::string() : std::string(full.substr(slash + 1));
    if (!SplitKeyPath(path)) {
        why = "a key name is empty, too long, or holds a control character";
        return false;
    }
    return true;
}

}  // namespace

// The first line is a comment and the last is "; end", which ParseText requires under endMark, so
// a file cut off while being written is detected. The root's own rights are compared against
// DefaultRootRights.
std::string DumpRoot(const RegKeyNode& root, int rootIndex) {
    const std::string rootName = rootIndex == 0 ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
    std::string out = "; portavo registry, " + rootName + "\n";
    DumpNode(root, rootName, DefaultRootRights(rootIndex), out);
    out += "; end\n";
    return out;
}

// Builds the whole list before anything is applied and clears steps on any error, so a caller gets
// every step or none. The root and path of the latest header are attached to each line that
// follows it.
bool ParseText(std::string_view text, std::vector<TextStep>& steps, std::string* error, bool endMark) {
    steps.clear();
    bool inKey = false;
    int root = 0;
    std::string path;
    std::string lastLine;
    std::size_t lineNo = 0;
    std::size_t start = 0;
    const auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = "line " + std::to_string(lineNo) + ": " + why;
        }
        steps.clear();
        return false;
    };
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        // Accepts CRLF line ends as well.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) {
            continue;
        }
        line.remove_prefix(first);
        // Remembered before the comment test, because the closing "; end" is itself a comment
        // line; only leading blanks are removed, so it must be exactly "; end" after them.
        lastLine = std::string(line);
        if (line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            std::string why;
            if (!ParseHeader(line, root, path, why)) {
                return fail(why);
            }
            inKey = true;
            steps.push_back(TextStep{TextStep::Kind::Key, root, path, 0, {}, {}});
            continue;
        }
        if (!inKey) {
            return fail("a value or access line before the first [key] line");
        }
        LineReader r(line);
        // Value names are always quoted or @, so a bare access cannot be taken for one.
        if (r.TakeWord("access")) {
            r.SkipSpaces();
            if (!r.Take('=')) {
                return fail("expected access=");
            }
            r.SkipSpaces();
            std::string_view rest = r.Rest();
            // The rights word ends at a blank or a comment sign; whatever follows it may only be a
            // comment.
            const std::size_t stop = rest.find_first_of(" \t;#");
            const auto rights = ParseRights(rest.substr(0, stop));
            LineReader tail(stop == std::string_view::npos ? std::string_view() : rest.substr(stop));
            if (!rights || !tail.AtEnd()) {
                return fail(
                    "access must be all, read, write, none, read+write or 0x followed by a hex number");
            }
            steps.push_back(TextStep{TextStep::Kind::Rights, root, path, *rights, {}, {}});
            continue;
        }
        std::string name;
        // @ stands for the empty default value name.
        if (!r.Take('@')) {
            const auto quoted = r.Quoted();
            if (!quoted) {
                return fail("expected \"value name\"=..., @=..., access=... or [key]");
            }
            name = *quoted;
            // Quoted already refuses control bytes, so only the length limit can fail here.
            if (!IsSafeValueName(name)) {
                return fail("value name too long");
            }
        }
        r.SkipSpaces();
        if (!r.Take('=')) {
            return fail("expected = after the value name");
        }
        r.SkipSpaces();
        std::string why;
        auto value = ParseValue(r, why);
        if (!value) {
            return fail(why);
        }
        if (!r.AtEnd()) {
            return fail("unexpected text after the value");
        }
        steps.push_back(TextStep{TextStep::Kind::Value, root, path, 0, name, std::move(*value)});
    }
    // The error names the line after the last one, where the closing line should have been.
    if (endMark && lastLine != "; end") {
        ++lineNo;
        return fail("the closing line \"; end\" is missing (the file was cut off)");
    }
    return true;
}

}  // namespace win::detail
