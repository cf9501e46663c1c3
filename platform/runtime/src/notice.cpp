/*
 * Writes messages and argument errors to the standard streams with control characters escaped, and
 * finds the user's home folder. Notice and CheckCommandLine both start their output with the short
 * program name and pass caller text through PrintableText, so a control byte in that text cannot
 * split the line or drive the terminal. HomeFolder prefers HOME and falls back to the password
 * database.
 */
#include "runtime/notice.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace runtime {

void Notice(std::string_view text) {
    std::string line = program_invocation_short_name;
    line += ": ";
    line += PrintableText(text);
    line += '\n';
    // One write, so that lines of several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Returns 0 after printing usage for --help or -h, and 2 after reporting the first argument that
// matches none of `flags` exactly. Returns nullopt when the caller should go on. Arguments are
// checked in order, so "x --help" yields 2.
std::optional<int> CheckCommandLine(int argc, char** argv, std::string_view usage,
                                    std::initializer_list<std::string_view> flags) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
        bool known = false;
        for (const std::string_view flag : flags) {
            known = known || arg == flag;
        }
        if (!known) {
            const std::string text = std::string(program_invocation_short_name) + ": unknown argument '" +
                                     PrintableText(arg) + "'\n" + std::string(usage);
            std::fwrite(text.data(), 1, text.size(), stderr);
            return 2;
        }
    }
    return std::nullopt;
}

// Bytes 0x20 to 0x7e and every byte from 0x80 up pass unchanged, which keeps UTF-8 intact. Other
// control bytes become \xNN: for example, byte 0x1b gives the four characters "\x1b".
std::string PrintableText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto control = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    };
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!control(c)) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

std::string HomeFolder() {
    // HOME counts only when it is absolute; an empty or relative value falls through to the
    // password entry.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    // sysconf returns -1 when it reports no limit, hence the 1024-byte start. ERANGE doubles the
    // buffer, for up to eight tries, and any other failure gives an empty string.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            return found->pw_dir;
        }
        break;
    }
    return {};
}

}  // namespace runtime
