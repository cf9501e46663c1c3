#pragma once
// Scratch folders and files for tests that install, start and record programs. Header only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/wait.h"

namespace test_support {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it when the object goes.
class ScratchFolder {
  public:
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/portavo-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchFolder() {
        std::error_code ec;
        // A test may have taken rights away from something inside; give them back so all of it goes.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_symlink(ec) && it->is_directory(ec)) {
                ::chmod(it->path().c_str(), 0700);
            }
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Leaves the folder in place when the object goes.
    void Forget() { path_.clear(); }

  private:
    std::filesystem::path path_;
};

// For its life, the process's home is a scratch folder: HOME and the XDG folders point into it, and the
// variables that name the programs' own data folders are unset, so that everything a test (or a program it
// starts) keeps for "the user" lands there and the real home of whoever runs the tests stays untouched. Put
// back on destruction; the folder is removed by the process that made it only.
class ScratchHome {
  public:
    ScratchHome() : owner_(::getpid()) {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        const std::filesystem::path home = folder_.path() / "home";
        std::error_code ec;
        std::filesystem::create_directories(home, ec);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        for (const char* name : kProgramFolders) {
            ::unsetenv(name);
        }
    }
    ~ScratchHome() {
        if (::getpid() != owner_) {
            folder_.Forget();  // a child that ends through exit() leaves its parent's folder alone
            return;
        }
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            saved_[i] ? ::setenv(kVariables[i], saved_[i]->c_str(), 1) : ::unsetenv(kVariables[i]);
        }
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    std::filesystem::path home() const { return folder_.path() / "home"; }

  private:
    static constexpr const char* kProgramFolders[] = {"PORTAVO_REGISTRY_DIR", "PORTAVO_SPOOL_DIR",
                                                      "PORTAVO_WINDOWS_DIR", "PORTAVO_MAC_DEFAULTS_DIR",
                                                      "PORTAVO_MAC_ROOT"};
    static constexpr const char* kVariables[] = {"HOME",
                                                 "XDG_CONFIG_HOME",
                                                 "XDG_DATA_HOME",
                                                 "XDG_CACHE_HOME",
                                                 "PORTAVO_REGISTRY_DIR",
                                                 "PORTAVO_SPOOL_DIR",
                                                 "PORTAVO_WINDOWS_DIR",
                                                 "PORTAVO_MAC_DEFAULTS_DIR",
                                                 "PORTAVO_MAC_ROOT"};
    pid_t owner_;
    ScratchFolder folder_;
    std::vector<std::optional<std::string>> saved_;
};

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Mac beneath `root` says it is system `version` ("10.6.8"): its SystemVersion.plist, which the Mac
// programs read when PORTAVO_MAC_ROOT names `root`.
inline void WriteSystemVersion(const std::filesystem::path& root, const std::string& version) {
    WriteText(root / "System/Library/CoreServices/SystemVersion.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>ProductVersion</key>\n\t<string>" +
                  version + "</string>\n</dict>\n</plist>\n");
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A copy of a program (mode 0755) at `to`.
inline void CopyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

// A copy of the fake program (tests/support/fake_program.cpp) at `to`; with `held` it waits at its gate
// until Release; it ends with `exitCode`.
inline void PlaceFakeProgram(const std::filesystem::path& fake, const std::filesystem::path& to,
                             bool held = false, int exitCode = 0) {
    CopyProgram(fake, to);
    if (held) {
        ::mkfifo((to.string() + ".gate").c_str(), 0600);
    }
    if (exitCode != 0) {
        WriteText(to.string() + ".exit", std::to_string(exitCode));
    }
}

// Writes `bytes` into the FIFO `gate` and closes it, when a reader has it open (a writer that does not wait
// cannot open it before); false when none has.
inline bool TryWriteGate(const std::filesystem::path& gate, std::string_view bytes) {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool written = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == std::ssize(bytes);
    ::close(fd);
    return written;
}

// Lets a held fake program go on once it waits at its gate; false when it never came there (bounded).
inline bool ReleaseFakeProgram(const std::filesystem::path& program) {
    return WaitUntil([&] { return TryWriteGate(program.string() + ".gate", "q"); });
}

inline std::filesystem::path ArgsOf(const std::filesystem::path& program) {
    return program.string() + ".args";
}

// An application bundle's Info.plist: its identifier and program, the name "Test Product" and version "9.9".
inline void WriteBundleInfo(const std::filesystem::path& bundle, const std::string& identifier,
                            const std::string& executable) {
    WriteText(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "<key>CFBundleIdentifier</key><string>" +
                  identifier +
                  "</string>\n"
                  "<key>CFBundleExecutable</key><string>" +
                  executable +
                  "</string>\n"
                  "<key>CFBundleName</key><string>Test Product</string>\n"
                  "<key>CFBundleShortVersionString</key><string>9.9</string>\n"
                  "</dict>\n</plist>\n");
}

// Everything under `top`, one line an entry (sorted): its path, kind and mode, and a file's content or a
// link's target, never following a link. Two snapshots that are equal show that nothing there changed.
inline std::vector<std::string> SnapshotTree(const std::filesystem::path& top) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string line =
            it->path().lexically_relative(top).string() + " " + std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) {
            line += "link -> " + std::filesystem::read_symlink(it->path(), ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            line += "folder";
        } else {
            line += "file: " + ReadText(it->path());
        }
        lines.push_back(line);
    }
    if (ec) {
        lines.push_back("(cannot walk " + top.string() + ": " + ec.message() + ")");
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Runs `read`, which may open the FIFO at `path`, on a thread of its own: true once it has returned within
// `bound`. False when it was still blocked then, after the FIFO's writing end was opened so that it returns:
// a reader that blocks on a FIFO fails its test instead of hanging it.
inline bool ReturnsWithoutAWriter(const std::filesystem::path& path, const std::function<void()>& read,
                                  std::chrono::seconds bound) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(bound) == std::future_status::ready) {
        done.get();
        return true;
    }
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    done.wait();
    if (writer >= 0) {
        ::close(writer);
    }
    return false;
}

}  // namespace test_support
