#include "appkit/foundation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/notice.h"

namespace appkit {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == ';')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string Unquote(std::string_view text) {
    text = Trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// One value per line: key, a tab, the value; backslash escapes keep tabs, line breaks and backslashes apart.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        ++i;
        out += text[i] == 't' ? '\t' : text[i] == 'n' ? '\n' : text[i];
    }
    return out;
}

}  // namespace

std::string EscapeText(std::string_view text) {
    return Escape(text);
}

std::string UnescapeText(std::string_view text) {
    return Unescape(text);
}

Bundle& Bundle::Main() {
    static Bundle& bundle = *new Bundle;
    return bundle;
}

bool Bundle::LoadStrings(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#' || text.substr(0, 2) == "//") {
            continue;
        }
        // The key ends at the '=' outside its quotes.
        bool quoted = false;
        std::size_t eq = std::string_view::npos;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                quoted = !quoted;
            } else if (text[i] == '=' && !quoted) {
                eq = i;
                break;
            }
        }
        if (eq == std::string_view::npos) {
            continue;
        }
        strings_[Unquote(text.substr(0, eq))] = Unquote(text.substr(eq + 1));
    }
    return true;
}

std::string Bundle::LocalizedString(std::string_view key, std::string_view value) const {
    if (const auto it = strings_.find(std::string(key)); it != strings_.end()) {
        return it->second;
    }
    return std::string(value.empty() ? key : value);
}

std::string FormatObjects(std::string_view format, std::initializer_list<std::string_view> objects) {
    std::string out;
    auto next = objects.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '@') {
            if (next != objects.end()) {
                out += *next++;
            }
            ++i;
        } else if (format[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += '%';
        }
    }
    return out;
}

std::filesystem::path UserDefaults::Folder() {
    if (const char* dir = std::getenv("PORTAVO_MAC_DEFAULTS_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return std::filesystem::path(xdg) / "portavo-mac" / "defaults";
    }
    // Without HOME, the account's home folder: never relative to wherever the program was started.
    const std::string home = runtime::HomeFolder();
    return std::filesystem::path(home.empty() ? "/" : home) / ".config" / "portavo-mac" / "defaults";
}

UserDefaults& UserDefaults::Standard() {
    static UserDefaults& defaults = *new UserDefaults;
    return defaults;
}

std::filesystem::path UserDefaults::PathOf(const std::string& name) const {
    // A domain name is a reverse-DNS identifier; anything that could leave the folder is replaced.
    std::string file;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        file += plain ? c : '_';
    }
    if (file.empty() || file.front() == '.') {
        file.insert(file.begin(), '_');
    }
    return Folder() / (file + ".defaults");
}

void UserDefaults::Load(const std::string& name) const {
    if (domains_.count(name) != 0) {
        return;
    }
    std::ifstream in(PathOf(name));
    if (!in) {
        domains_[name] = std::nullopt;
        return;
    }
    Domain domain;
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        domain[Unescape(std::string_view(line).substr(0, tab))] =
            Unescape(std::string_view(line).substr(tab + 1));
    }
    domains_[name] = std::move(domain);
}

std::optional<UserDefaults::Domain> UserDefaults::PersistentDomainForName(const std::string& name) const {
    Load(name);
    return domains_[name];
}

void UserDefaults::SetPersistentDomain(const Domain& domain, const std::string& name) {
    domains_[name] = domain;
    changed_.insert(name);
}

void UserDefaults::RemovePersistentDomain(const std::string& name) {
    domains_[name] = std::nullopt;
    changed_.insert(name);
}

bool UserDefaults::Synchronize() {
    bool ok = true;
    for (const std::string& name : changed_) {
        const std::filesystem::path path = PathOf(name);
        std::error_code ec;
        const std::optional<Domain>& domain = domains_[name];
        if (!domain) {
            std::filesystem::remove(path, ec);
            continue;
        }
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ostringstream text;
        for (const auto& [key, value] : *domain) {
            text << Escape(key) << '\t' << Escape(value) << '\n';
        }
        const std::string temp = path.string() + ".tmp";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            ok = false;
            continue;
        }
        const std::string bytes = text.str();
        bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        written = ::fsync(fd) == 0 && written;
        ::close(fd);
        if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
            ::unlink(temp.c_str());
            ok = false;
        }
    }
    changed_.clear();
    return ok;
}

}  // namespace appkit
